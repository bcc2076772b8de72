"""Values whose conversions run host code that changes the container they sit in, as a caller's
callbacks may while a native loop walks that container."""


class Meddler:
    """A number whose first float conversion runs `act` before answering `value`."""

    def __init__(self, value, act):
        self.value, self.act = value, act

    def __float__(self):
        act, self.act = self.act, None
        if act:
            act()
        return float(self.value)


class MeddlingText:
    """An object whose first text form runs `act`; its text is `text`."""

    def __init__(self, text, act):
        self.text, self.act = text, act

    def __str__(self):
        act, self.act = self.act, None
        if act:
            act()
        return self.text

    __repr__ = __str__


def emptied(container):
    """An action that empties the container and drops what it held."""
    return container.clear


class MeddlingDict(dict):
    """A dict whose first item look-up runs `act`."""

    def __init__(self, data, act):
        super().__init__(data)
        self.act = act

    def __getitem__(self, key):
        act, self.act = self.act, None
        if act:
            act()
        return super().__getitem__(key)


class MeddlingRecord:
    """A one-qubit circuit record without gates whose first look-up of `n_qubits` runs `act`."""

    def __init__(self, act):
        self.act, self.gates, self.parameters = act, [], {}

    @property
    def n_qubits(self):
        act, self.act = self.act, None
        if act:
            act()
        return 1
