"""The one mapping between qubits, amplitude indices and bitstrings, and base-2 text (bitorder.h)."""

import numpy as np
import pytest

import engine_probe as ep


def test_bit_order_of_indices_and_bitstrings():
    assert ep.index_to_bitstring(6, 3) == "011"
    assert ep.bitstring_to_index("011") == 6
    assert ep.index_to_bitstring(0, 0) == ""
    for i in range(16):
        assert ep.bitstring_to_index(ep.index_to_bitstring(i, 4)) == i
    # X on qubit 0 of |000>: index 1, printed with qubit 0 first.
    c = ep.Circuit(3).append("X", [0])
    state = ep.simulate(c)
    assert np.argmax(abs(state)) == 1
    assert ep.index_to_bitstring(1, 3) == "100"
    # CNOT(control 2, target 0) from |q2=1>: flips qubit 0.
    out = ep.simulate(ep.Circuit(3).append("X", [2]).append("CNOT", [2, 0]))
    assert np.argmax(abs(out)) == 0b101
    with pytest.raises(ValueError):
        ep.bitstring_to_index("01x")


@pytest.mark.parametrize("index, n", [(6, 3), (0, 0), (0, 3), (1, 1), (12345, 20), (2 ** 63 + 1, 64), (2 ** 64 - 1, 70),
                                      (5, 2), (2 ** 64 - 1, 0)])
def test_base2_text_puts_qubit_0_rightmost_as_format_writes_it(index, n):
    """Within the index's qubits it is the bitstring reversed; a wider index keeps every digit, and no
    qubits still write one."""
    text = ep.index_to_base2(index, n)
    assert text == format(index, f"0{n}b")
    if n and index < 2 ** n:
        assert text == ep.index_to_bitstring(index, n)[::-1]


def test_bitstrings_wider_than_an_index_read_0_past_its_bits():
    assert ep.index_to_bitstring(2 ** 64 - 1, 70) == "1" * 64 + "0" * 6


@pytest.mark.parametrize("text", ["110", "0110", "1", "0", "", "1" * 63, "0" * 63, "1" + "0" * 62,
                                  format(12345, "020b")])
def test_base2_text_reads_back_as_int_reads_it(text):
    index = ep.base2_to_index(text)
    assert index == int(text or "0", 2)
    assert ep.index_to_base2(index, len(text)) == (text or "0")


@pytest.mark.parametrize("text, message", [
    ("1" * 64, "base-2 text of 64 characters: an index holds at most 63"),
    ("0" * 100, "base-2 text of 100 characters: an index holds at most 63"),
    ("01x", "base-2 text holds a character other than '0' and '1' at 2"),
    ("2", "base-2 text holds a character other than '0' and '1' at 0"),
    (" 1", "base-2 text holds a character other than '0' and '1' at 0"),
])
def test_base2_text_past_an_index_or_of_other_characters_is_refused(text, message):
    with pytest.raises(ValueError) as error:
        ep.base2_to_index(text)
    assert str(error.value) == message
