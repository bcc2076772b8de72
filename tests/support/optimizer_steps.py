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
