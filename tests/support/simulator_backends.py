"""The package's local backends of the backend interface, each made fresh: the parameters of tests
that run one computation on every simulator (imported when called, so a test file loads without them)."""


def lightning():
    from korvid.backends.ostrakel import LightningBackend
    return LightningBackend()


def qsim():
    from korvid.backends.hallowen import QsimBackend
    return QsimBackend()


def mock():
    from korvid.backends.backend_manager import MockQuantumBackend
    return MockQuantumBackend()
