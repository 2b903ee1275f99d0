"""Python values to JSON and back, seen through http_column params."""
import datetime
import math
from collections import OrderedDict

import pytest

from _tavlo_rs import http_column


def roundtrip(value):
    """Converts `value` to JSON (as a param) and back to Python."""
    return http_column("c", "Int", "v", {"k": value}).to_dict()["params"]["k"]


def params_repr(params):
    text = repr(http_column("c", "Int", "v", params))
    return text[text.index("params=") + len("params="):-1]


class MyInt(int):
    pass


class MyDate(datetime.date):
    pass


@pytest.mark.parametrize("value,expected", [
    (None, None),
    (True, True),
    (False, False),
    (1, 1),
    (MyInt(7), 7),
    (9223372036854775807, 9223372036854775807),
    (-9223372036854775808, -9223372036854775808),
    (1.5, 1.5),
    (-0.0, -0.0),
    ("", ""),
    ("héllo", "héllo"),
    ([], []),
    ({}, {}),
    ([1, [2, {"x": None}]], [1, [2, {"x": None}]]),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
     "2024-01-02T03:04:05+02:00"),
    (datetime.datetime(1, 2, 3, 4, 5, 6), "0001-02-03T04:05:06"),
    (datetime.date(2024, 1, 2), "2024-01-02"),
    (datetime.date(1, 2, 3), "0001-02-03"),
    (datetime.date(999, 12, 31), "0999-12-31"),
    (MyDate(2024, 1, 2), "2024-01-02"),
])
def test_roundtrip(value, expected):
    result = roundtrip(value)
    assert result == expected
    assert type(result) is type(expected)


def test_bool_stays_bool_and_int_stays_number():
    assert params_repr({"a": True, "b": 1}) == '{"a": Bool(true), "b": Number(1)}'


def test_dict_keeps_its_order_inside():
    value = roundtrip(OrderedDict([("b", 1), ("a", 2)]))
    assert list(value) == ["b", "a"]


@pytest.mark.parametrize("value,exc,message", [
    (float("nan"), ValueError, "Invalid float value for JSON"),
    (float("inf"), ValueError, "Invalid float value for JSON"),
    (-math.inf, ValueError, "Invalid float value for JSON"),
    ([1, float("inf")], ValueError, "Invalid float value for JSON"),
    ((1, 2), TypeError, "Cannot convert Python type 'tuple' to JSON"),
    ({1, 2}, TypeError, "Cannot convert Python type 'set' to JSON"),
    (frozenset(), TypeError, "Cannot convert Python type 'frozenset' to JSON"),
    (b"x", TypeError, "Cannot convert Python type 'bytes' to JSON"),
    ({1: "x"}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"ok": {2.5: 1}}, TypeError, "'float' object cannot be converted to 'str'"),
])
def test_conversion_errors(value, exc, message):
    with pytest.raises(exc) as info:
        roundtrip(value)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_decimal_is_refused():
    import decimal
    with pytest.raises(TypeError, match="^Cannot convert Python type 'Decimal' to JSON$"):
        roundtrip(decimal.Decimal("1.5"))


@pytest.mark.parametrize("value", [9223372036854775808, -9223372036854775809, 2 ** 100])
def test_int_out_of_range_raises_overflow(value):
    with pytest.raises(OverflowError):
        roundtrip(value)


def test_lone_surrogate_raises_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        roundtrip("\udc80")


def test_errors_of_called_methods_pass_through():
    class BadDate(datetime.date):
        def isoformat(self):
            raise LookupError("no format")

    class WeirdDateTime(datetime.datetime):
        def isoformat(self):
            return 5

    with pytest.raises(LookupError, match="no format"):
        roundtrip(BadDate(2024, 1, 1))
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
        roundtrip(WeirdDateTime(2024, 1, 1))


def test_self_containing_list_and_dict_raise_recursion_error():
    items = [1]
    items.append(items)
    mapping = {}
    mapping["me"] = mapping
    for value in (items, mapping):
        with pytest.raises(RecursionError):
            roundtrip(value)


def test_deep_nesting_raises_recursion_error_even_with_a_high_limit():
    import sys
    deep = []
    for _ in range(200000):
        deep = [deep]
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            roundtrip(deep)
    finally:
        sys.setrecursionlimit(old)
    # Nesting within the limit converts.
    nested = []
    for _ in range(100):
        nested = [nested]
    assert roundtrip(nested) == nested


def test_nesting_in_a_thread_with_a_small_stack():
    import threading
    nested = []
    for _ in range(50):
        nested = [nested]
    results = []
    old = threading.stack_size(256 * 1024)
    try:
        t = threading.Thread(target=lambda: results.append(roundtrip(nested)))
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert results == [nested]
