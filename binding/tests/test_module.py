import _tavlo_rs
import tavlo


def test_version_and_docstring():
    assert _tavlo_rs.__version__ == "0.6.0"
    assert _tavlo_rs.__doc__ == "Python bindings for Tavlo Engine - New Architecture"
    assert tavlo.__version__ == "0.6.0"
