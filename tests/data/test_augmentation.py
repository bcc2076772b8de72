import logging

import albumentations as A
import numpy as np
import pytest

from korvid.data.augmentation import (AugmentationPipeline, ClassicalAugmentation, HybridAugmentation,
                                      QuantumAugmentation, create_augmentation)
from support.helpers import run_fresh

LOG = "korvid.data.augmentation"


def reference_apply(data, seed, calls, p=0.5, phase=0.1, noise=0.01, rot=0.1):
    """The perturbations written with numpy, drawing in the documented order."""
    rng = np.random.RandomState(seed)
    outs = []
    for _ in range(calls):
        x = data.copy()
        if rng.random_sample() < p:
            x = x + rng.uniform(-phase, phase, x.shape)
        if rng.random_sample() < p:
            x = x + rng.normal(0, noise, x.shape)
            n = np.linalg.norm(x, axis=1, keepdims=True)
            n[n == 0] = 1
            x = x / n
        if rng.random_sample() < p:
            a = rng.uniform(-rot, rot, x.shape[0])
            y = x.copy()
            y[:, 0] = np.cos(a) * x[:, 0] - np.sin(a) * x[:, 1]
            y[:, 1] = np.sin(a) * x[:, 0] + np.cos(a) * x[:, 1]
            x = y
        outs.append(x)
    return outs


def test_seeded_runs_give_numpys_numbers(caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    data = np.random.default_rng(0).normal(size=(20, 6))
    q = QuantumAugmentation(random_seed=11)
    got = [q.apply(data) for _ in range(6)]
    for g, w in zip(got, reference_apply(data, 11, 6)):
        np.testing.assert_array_equal(g, w)
    assert QuantumAugmentation(phase_shift_range=1).phase_shift_range == 1.0
    assert "Initialized QuantumAugmentation: phase_shift=1.0, amplitude_noise=0.01, rotation=0.1" in caplog.messages


def test_probability_bounds_and_steps():
    data = np.random.default_rng(1).normal(size=(8, 4))
    none = QuantumAugmentation(probability=0, random_seed=2)
    out = none.apply(data)
    assert out is not data and np.array_equal(out, data)
    all_on = QuantumAugmentation(probability=1, random_seed=2)
    np.testing.assert_allclose(np.linalg.norm(all_on.apply(data), axis=1), 1)
    q = QuantumAugmentation(random_seed=3)
    assert np.abs(q._phase_shift(data) - data).max() <= 0.1
    z = data * np.exp(1j)
    np.testing.assert_allclose(np.abs(q._phase_shift(z)), np.abs(z))
    flat = np.ones(5)
    assert q._random_rotation(flat) is flat
    assert q._amplitude_noise(np.ones((2, 3, 4))).shape == (2, 3, 4)
    wide = q._random_rotation(data)
    np.testing.assert_array_equal(wide[:, 2:], data[:, 2:])
    np.testing.assert_allclose(np.linalg.norm(wide, axis=1), np.linalg.norm(data, axis=1))
    with pytest.raises(TypeError):
        QuantumAugmentation(probability="high")


class Identity:
    """A stand-in library whose pipeline returns images untouched, to see the conversions."""

    def Compose(self, steps):
        return lambda image: {"image": image}

    def __getattr__(self, name):
        return lambda **kwargs: name


def test_classical_pipeline_and_conversions(caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    c = ClassicalAugmentation()
    assert c.transforms == ["horizontal_flip", "rotate"] and c.albumentations_available
    kinds = [type(t).__name__ for t in c.pipeline.transforms]
    assert kinds == ["HorizontalFlip", "Rotate"] and c.pipeline.transforms[1].limit == (-15, 15)
    assert "Initialized ClassicalAugmentation with transforms: ['horizontal_flip', 'rotate']" in caplog.messages
    assert ClassicalAugmentation([]).transforms == ["horizontal_flip", "rotate"]
    assert ClassicalAugmentation.DEFAULT_TRANSFORMS["gaussian_noise"] == {"var_limit": (10, 50), "p": 0.3}
    named = ClassicalAugmentation(["brightness", "contrast", "gaussian_noise", "blur", "vertical_flip", "nope"], probability=1.0)
    got = [(type(t).__name__, t.p) for t in named.pipeline.transforms]
    assert got == [("RandomBrightnessContrast", 1.0), ("RandomBrightnessContrast", 1.0), ("GaussNoise", 1.0),
                   ("Blur", 1.0), ("VerticalFlip", 1.0)]
    assert named.pipeline.transforms[0].contrast_limit == (0, 0) and named.pipeline.transforms[1].brightness_limit == (0, 0)
    np.testing.assert_allclose(named.pipeline.transforms[2].std_range, (np.sqrt(10) / 255, np.sqrt(50) / 255))
    configured = ClassicalAugmentation(["blur"], {"VerticalFlip": {"p": 1.0}, "NoSuchClass": {}})
    assert [type(t).__name__ for t in configured.pipeline.transforms] == ["VerticalFlip"]

    c._build_pipeline(Identity())
    floats = np.array([[[0.5, 1.0], [0.0, 0.25]]])
    np.testing.assert_array_equal(c.apply(floats), (np.floor(floats * 255) / 255).astype(np.float32))
    bytes_ = np.array([[[0, 255], [3, 128]]], dtype=np.uint8)
    out = c.apply(bytes_)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, bytes_.astype(np.float32) / 255.0)
    # values outside [0, 255] are clipped, not wrapped around
    wild = np.array([[[-0.5, 0.5], [1.0, 0.0]]])
    assert c.apply(wild)[0, 0, 0] == 0.0
    big = np.array([[[300.0, 2.0], [-4.0, 0.0]]])
    np.testing.assert_array_equal(c.apply(big)[0], np.array([[255, 2], [0, 0]], dtype=np.float32) / 255.0)


def test_classical_without_the_library():
    out = run_fresh("import numpy as np\nfrom korvid.data.augmentation import ClassicalAugmentation\n"
                      "c = ClassicalAugmentation()\nx = np.ones((1, 2, 2))\nprint(c.albumentations_available, c.apply(x) is x)\n", without=("albumentations",)).stdout
    assert out.strip() == "False True"


def test_hybrid_pipeline_and_factory(caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    h = HybridAugmentation()
    assert h.classical_aug is None and h.quantum_aug.probability == 0.5
    assert "Initialized HybridAugmentation: classical_first=True" in caplog.messages
    assert HybridAugmentation([]).classical_aug is None
    with pytest.raises(TypeError):
        HybridAugmentation(quantum_config={"probability": 0.1})
    seq = []

    class Recorder:
        def __init__(self, tag):
            self.tag = tag

        def apply(self, data):
            seq.append(self.tag)
            return data + 1

    h2 = HybridAugmentation(["blur"], apply_classical_first=False)
    h2.classical_aug, h2.quantum_aug = Recorder("c"), Recorder("q")
    assert h2.apply(0) == 2 and seq == ["q", "c"]
    items = []
    pipe = AugmentationPipeline(items)
    assert caplog.messages[-1] == "Initialized AugmentationPipeline with 0 augmentations"
    assert pipe.apply(5) == 5
    items.append(Recorder("x"))
    assert pipe(1) == 2 == pipe.apply(1)
    with pytest.raises(TypeError, match="augmentations"):
        AugmentationPipeline(None)
    assert type(create_augmentation()) is QuantumAugmentation
    blur = create_augmentation("classical", transforms=["blur"], probability=0.2)
    assert [(type(t).__name__, t.p) for t in blur.pipeline.transforms] == [("Blur", 0.2)]
    with pytest.raises(ValueError, match="^Unsupported augmentation type: Quantum. Use 'quantum', 'classical', or 'hybrid'$"):
        create_augmentation("Quantum")
    with pytest.raises(TypeError, match="augmentation_type"):
        create_augmentation(None)
