import inspect

import pytest

import _zelkor


def test_version_and_class():
    assert _zelkor.__version__ == "0.2.0"
    assert list(vars(_zelkor))[-2:] == ["zelkor", "__version__"]
    assert _zelkor.zelkor.__name__ == "zelkor"
    assert str(inspect.signature(_zelkor.zelkor)) == "(path, salt=0)"


@pytest.mark.parametrize(
    "args, exc",
    [
        ((b"/tmp/x",), TypeError),
        ((42,), TypeError),
        (("/tmp/x", -1), OverflowError),
        (("/tmp/x", 1 << 64), OverflowError),
        ((), TypeError),
    ],
)
def test_bad_constructor_arguments(args, exc):
    with pytest.raises(exc):
        _zelkor.zelkor(*args)
