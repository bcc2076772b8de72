import pytest

import engine_probe as ep

# The dense kernels run 512-bit loops where the CPU has them, else 256-bit
# ones; tests that take `vector_width` run under each width this CPU has.
WIDTHS = sorted({ep.vector_bits(0), 256}, reverse=True)


@pytest.fixture(params=WIDTHS, ids=lambda bits: f"{bits}bit")
def vector_width(request):
    ep.vector_bits(request.param)
    yield request.param
    ep.vector_bits(0)
