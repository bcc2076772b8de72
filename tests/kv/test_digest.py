import hashlib

import pytest

import kv_probe as p

# Lengths around the block (64) and padding (56) boundaries, and several blocks.
LENGTHS = [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 8000]


@pytest.mark.parametrize("n", LENGTHS)
def test_sha256_matches_hashlib(n):
    data = bytes((i * 131 + 7) % 256 for i in range(n))
    expected = hashlib.sha256(data)
    assert p.sha256_hex(data) == expected.hexdigest()
    assert p.sha256_portable(data) == expected.digest()
    assert p.sha256_hex(data, 16) == expected.hexdigest()[:16]
