import dataclasses

import pytest

import kv_probe as p


@dataclasses.dataclass
class Plain:
    name: str
    count: int = 0
    tags: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Checked:
    low: int
    high: int

    def __post_init__(self):
        if self.low > self.high:
            raise ValueError("low above high")
        self.span = self.high - self.low


@dataclasses.dataclass(frozen=True)
class Frozen:
    x: float
    y: float


@dataclasses.dataclass(slots=True)
class Slotted:
    a: int
    b: int


@dataclasses.dataclass
class Derived:
    value: int
    seen: list = dataclasses.field(default_factory=lambda: ["made"], init=False)


@pytest.mark.parametrize("cls, rows", [
    (Plain, [("a", 1, ["t"]), ("b", 2, [])]),
    (Checked, [(1, 3), (2, 2)]),
    (Frozen, [(0.5, 1.5)]),
    (Slotted, [(1, 2), (3, 4)]),
    (Derived, [(7,), (8,)]),
])
def test_records_are_those_the_class_itself_makes(cls, rows):
    made = p.make_records(cls, rows)
    expected = [cls(*row) for row in rows]
    assert made == expected and all(type(r) is cls for r in made)
    for record, reference in zip(made, expected):
        assert repr(record) == repr(reference)
        if hasattr(reference, "__dict__"):
            assert list(vars(record)) == list(vars(reference))  # fields set in declaration order


def test_values_are_stored_as_given_without_copies():
    tags = ["shared"]
    (record,) = p.make_records(Plain, [("a", 1, tags)])
    assert record.tags is tags


def test_a_classes_own_checks_still_run():
    with pytest.raises(ValueError, match="low above high"):
        p.make_records(Checked, [(1, 2), (5, 1)])
    (record,) = p.make_records(Checked, [(1, 4)])
    assert record.span == 3
    (frozen,) = p.make_records(Frozen, [(1.0, 2.0)])
    with pytest.raises(dataclasses.FrozenInstanceError):
        frozen.x = 3.0
    assert p.make_records(Derived, [(1,)])[0].seen == ["made"]


def test_a_row_of_the_wrong_length_is_refused():
    with pytest.raises(RuntimeError, match="wrong number of field values"):
        p.make_records(Plain, [("a", 1)])
