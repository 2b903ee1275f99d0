"""Glue paths that the module's own classes do not reach yet, through the
test-only module _tavlo_glue_probe (built with the test suites)."""
import sys

import pytest

probe = pytest.importorskip("_tavlo_glue_probe")


@pytest.fixture
def p():
    return probe.Probe(3)


@pytest.mark.parametrize("call,expected", [
    (lambda p: p.markers(1, 2, c=3), "a=1,b=2,c=3,d=-"),
    (lambda p: p.markers(1, b=2, d=4, c=3), "a=1,b=2,c=3,d=4"),
    (lambda p: probe.positional_only(1, c=2), "a=1,b=-,c=2"),
    (lambda p: probe.positional_only(1, 2, c=3), "a=1,b=2,c=3"),
])
def test_markers_match(p, call, expected):
    assert call(p) == expected


@pytest.mark.parametrize("call,message", [
    (lambda p: p.markers(1, 2), "Probe.markers() missing 1 required keyword argument: 'c'"),
    (lambda p: p.markers(1, 2, 3), "Probe.markers() takes 2 positional arguments but 3 were given"),
    (lambda p: p.markers(a=1, b=2, c=3),
     "Probe.markers() got some positional-only arguments passed as keyword arguments: 'a'"),
    (lambda p: probe.positional_only(a=1, b=2, c=3),
     "positional_only() got some positional-only arguments passed as keyword arguments: 'a' and 'b'"),
    (lambda p: probe.positional_only(1), "positional_only() missing 1 required keyword argument: 'c'"),
    (lambda p: probe.positional_only(1, 2, 3),
     "positional_only() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda p: p.set(), "Probe.set() missing 1 required positional argument: 'n'"),
    (lambda p: p.set(1, n=2), "Probe.set() got multiple values for argument 'n'"),
])
def test_marker_messages(p, call, message):
    with pytest.raises(TypeError) as info:
        call(p)
    assert str(info.value) == message


def test_borrow_conflicts(p):
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.call_shared(lambda: p.set(5))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.call_exclusive(lambda: p.n)
    # Shared borrows nest, and every borrow is given back after a failure.
    assert p.call_shared(lambda: p.call_shared(lambda: p.n)) == 4
    p.set(10)
    assert p.n == 10


def test_failing_class_attribute():
    with pytest.raises(RuntimeError) as info:
        probe.broken_type()
    assert str(info.value) == "An error occurred while initializing `Broken.boom`"
    assert isinstance(info.value.__cause__, KeyError)


def test_type_that_cannot_be_made_is_an_internal_error(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    with pytest.raises(SystemError, match="^failed to create type object for Broken$"):
        probe.make_broken()
    assert isinstance(reported[0], RuntimeError)


@pytest.mark.parametrize("call,exc,message", [
    (probe.fatal_error, SystemError, "something impossible happened"),
    (probe.out_of_memory, MemoryError, ""),
    (probe.std_error, SystemError, "library failure"),
])
def test_internal_errors_become_exceptions(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
