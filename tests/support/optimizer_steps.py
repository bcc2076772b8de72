"""The trainer's Adam update written over numpy: the tests' reference and the benchmark's peer.
`state` is the trainer's optimiser dictionary ("m", "v", "t", "beta1", "beta2", "epsilon")."""
import numpy as np


def numpy_adam(state, p, g, lr):
    if state["m"] is None:
        state["m"], state["v"] = np.zeros_like(p), np.zeros_like(p)
    state["t"] += 1
    state["m"] = state["beta1"] * state["m"] + (1 - state["beta1"]) * g
    state["v"] = state["beta2"] * state["v"] + (1 - state["beta2"]) * g ** 2
    m_hat = state["m"] / (1 - state["beta1"] ** state["t"])
    v_hat = state["v"] / (1 - state["beta2"] ** state["t"])
    return p - lr * m_hat / (np.sqrt(v_hat) + state["epsilon"])


class NumpyUpdate:
    """The optimisation loop's update rules as numpy expressions: gradient descent, momentum 0.9 and
    Adam (beta1 0.9, beta2 0.999, epsilon 1e-8, through numpy_adam)."""

    def __init__(self, lr, method):
        self.lr, self.method, self.velocity = lr, method, None
        self.state = {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-8}

    m = property(lambda self: self.state["m"], lambda self, value: self.state.__setitem__("m", value))
    v = property(lambda self: self.state["v"], lambda self, value: self.state.__setitem__("v", value))
    t = property(lambda self: self.state["t"])

    def update(self, p, g):
        if self.method == "gradient_descent":
            return p - self.lr * g
        if self.method == "momentum":
            if self.velocity is None:
                self.velocity = np.zeros_like(p)
            self.velocity = 0.9 * self.velocity + (1 - 0.9) * g
            return p - self.lr * self.velocity
        return numpy_adam(self.state, p, g, self.lr)
