"""The engine's refusal texts: named templates filled in order (message.h)."""

import pytest

import engine_probe as ep


@pytest.mark.parametrize("q, n, text", [
    (5, 3, "qubit 5 out of range for 3 qubits"),
    (0, -1, "qubit 0 out of range for -1 qubits"),
    (2 ** 64 - 1, -2 ** 63, f"qubit {2 ** 64 - 1} out of range for {-2 ** 63} qubits"),
])
def test_integers_are_written_in_decimal(q, n, text):
    assert ep.message_of_counts(q, n) == text


@pytest.mark.parametrize("name, c, at, text", [
    ("base-2 text", "x", 2, "base-2 text names 'x' at 2"),
    ("", "'", 0, " names ''' at 0"),
    ("{}", "{", 7, "{} names '{' at 7"),  # a value's own braces are left as they are
])
def test_text_and_characters_go_in_as_they_are(name, c, at, text):
    assert ep.message_of_pieces(name, c, at) == text


def test_a_template_without_values_is_its_text():
    assert ep.message_plain() == "no values"
