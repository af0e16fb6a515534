"""Property tests of the reblocking between caller blocks and model hops."""

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

try:
    import zor_sdk_testing as hooks
except ImportError:  # a build without the test hooks
    hooks = None
pytestmark = pytest.mark.skipif(hooks is None, reason="needs a test build")


def worst_remainder(block: int, hop: int) -> int:
    """The largest (k * block) mod hop a fixed block sequence can leave behind."""
    cycle = hop // math.gcd(block, hop)
    return max((k * block % hop for k in range(1, cycle)), default=0)


def assert_delayed(output: list[float], delay: int) -> None:
    expected = [0.0] * delay + [float(i + 1) for i in range(max(len(output) - delay, 0))]
    assert output == expected[: len(output)]


@settings(max_examples=200, deadline=None, derandomize=True)
@given(block=st.integers(1, 700), hop=st.integers(1, 700), calls=st.integers(1, 40))
def test_fixed_blocks_never_run_short_and_come_out_delayed_by_d(block, hop, calls):
    delay, refused, output = hooks.reblock(block, hop, False, [block] * calls)
    assert delay == worst_remainder(block, hop)
    assert refused == 0
    assert len(output) == block * calls
    assert_delayed(output, delay)


@settings(max_examples=200, deadline=None, derandomize=True)
@given(data=st.data(), block=st.integers(1, 600), hop=st.integers(1, 600))
def test_variable_blocks_never_run_short_and_come_out_delayed_by_d(data, block, hop):
    calls = data.draw(st.lists(st.integers(0, block), max_size=60))
    delay, refused, output = hooks.reblock(block, hop, True, calls)
    assert delay == hop - 1
    assert refused == 0
    assert len(output) == sum(calls)
    assert_delayed(output, delay)


@settings(max_examples=200, deadline=None, derandomize=True)
@given(data=st.data(), block=st.integers(1, 300), hop=st.integers(1, 300), variable=st.booleans())
def test_calls_that_do_not_fit_are_refused_without_disturbing_the_stream(
    data, block, hop, variable
):
    calls = data.draw(st.lists(st.integers(0, 2 * block + hop), max_size=40))
    delay, refused, output = hooks.reblock(block, hop, variable, calls)
    fits = (lambda n: n <= block) if variable else (lambda n: n == block)
    assert refused == sum(1 for n in calls if not fits(n))
    assert len(output) == sum(n for n in calls if fits(n))
    assert_delayed(output, delay)
