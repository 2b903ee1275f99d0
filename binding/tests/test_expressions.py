"""The Python surface of the expression classes: docstrings, signatures,
argument handling and every error message."""

import datetime
import inspect
import re

import pytest

import _tavlo_rs as t
from _tavlo_rs import (
    col,
    left_col,
    lit_bool,
    lit_date,
    lit_datetime,
    lit_float,
    lit_int,
    lit_str,
    lit_value,
    right_col,
    row_index,
    when_condition,
)
from _tavlo_rs import len as len_

CLASSES = ["Expression", "Condition", "WhenBuilder", "ThenBuilder", "ChainedWhenBuilder"]


def raises(exc, message):
    """pytest.raises matching the whole message exactly."""
    return pytest.raises(exc, match="^" + re.escape(message) + "$")


def not_converted(type_name, target="Expression"):
    return "'%s' object cannot be converted to '%s'" % (type_name, target)


def check_error(call, exc, message):
    """call() raises exc with exactly `message`; with message None, with a
    message of its own that carries no "argument '...'" prefix."""
    if message is None:
        with pytest.raises(exc) as info:
            call()
        assert not str(info.value).startswith("argument ")
    else:
        with raises(exc, message):
            call()


def check_type_error_prefix(call, prefix):
    """call() raises a plain TypeError whose message starts with `prefix`."""
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value).startswith(prefix)


# --- classes ----------------------------------------------------------------------

def test_classes_are_registered_without_constructors():
    docs = {
        "Expression": "Python wrapper for expressions with full operation support",
        "Condition": "Python wrapper for Condition",
        "WhenBuilder": "Builder that requires a `then` clause after a `when` clause",
        "ThenBuilder": "Builder that allows chaining more `when` clauses or finishing with `otherwise`",
        "ChainedWhenBuilder": "Builder for chained when clauses that requires a `then` clause",
    }
    for name in CLASSES:
        cls = getattr(t, name)
        assert cls.__name__ == name and cls.__qualname__ == name
        assert cls.__module__ == "builtins"
        assert cls.__doc__ == docs[name]
        with pytest.raises(TypeError):
            cls()
        assert name in t.__all__
    assert type(col("a")) is t.Expression
    assert type(col("a").eq_condition(col("b"))) is t.Condition
    assert type(when_condition(col("a"))) is t.WhenBuilder
    assert type(when_condition(col("a")).then(1)) is t.ThenBuilder
    assert type(when_condition(col("a")).then(1).when(col("b"))) is t.ChainedWhenBuilder


def test_objects_have_no_attributes_and_no_hash():
    e = col("a")
    with pytest.raises(AttributeError):
        e.x = 1
    with pytest.raises(TypeError, match="unhashable"):
        hash(e)
    with pytest.raises(TypeError, match="unhashable"):
        {e: 1}
    c = e.eq_condition(e)
    assert [n for n in dir(c) if not n.startswith("__")] == []
    with pytest.raises(TypeError):
        c & c


def test_builder_states_offer_only_their_methods():
    w = when_condition(col("a"))
    assert not hasattr(w, "otherwise") and not hasattr(w, "when")
    th = w.then(1)
    assert not hasattr(th, "then")
    assert not hasattr(th.when(col("b")), "otherwise")


EXPRESSION_METHODS = [
    "is_null", "sum", "count", "mean", "median", "min", "max", "abs", "std", "var", "n_unique",
    "null", "first", "last", "product", "round", "coalesce", "contains", "starts_with",
    "ends_with", "zfill", "uppercase", "lowercase", "replace", "replace_n", "replace_all",
    "strip_chars", "strip_chars_end", "strip_chars_start", "strip_prefix", "strip_suffix",
    "eq_condition", "lt_condition", "le_condition", "gt_condition", "ge_condition",
    "is_null_condition", "rank", "sort", "over",
]


def test_expression_methods_in_order():
    own = [n for n, v in vars(t.Expression).items() if not n.startswith("_")]
    assert own == EXPRESSION_METHODS


SUMMARIES = {
    "abs": "Calculate absolute value",
    "min": "Minimum aggregation",
    "max": "Maximum aggregation",
    "first": "First value in group",
    "last": "Last value in group",
    "sum": "Sum aggregation",
    "product": "Product of values",
    "count": "Count aggregation",
    "mean": "Average aggregation",
    "median": "Median aggregation",
    "std": "Standard deviation aggregation",
    "var": "Variance aggregation",
    "n_unique": "Returns the number of unique (distinct) values",
    "null": "Converts all values to null while preserving the datatype",
    "is_null": "True if the value is null or empty",
    "uppercase": "Convert string to uppercase",
    "lowercase": "Convert string to lowercase",
    "is_null_condition": "True if the value is null or empty",
}

SIGNATURES = {
    "round": ("round($self, decimals)", "Round to the specified number of decimal places"),
    "sort": ("sort($self, descending=False, nulls_last=False, maintain_order=False)",
             "Sort expression with flexible options"),
    "rank": ('rank($self, method="average", descending=False, seed=None)',
             "Rank values with flexible options"),
    "over": ('over($self, partition_by=None, order_by=None, order_descending=False, '
             'order_nulls_last=False, mapping="groups_to_rows")',
             "Apply a window function over partitions with optional ordering"),
    "coalesce": ("coalesce($self, others)", "Returns the first non-null value from the given expressions."),
    "zfill": ("zfill($self, len)", "Pad string with leading zeros to reach specified length"),
    "strip_chars": ("strip_chars($self, chars)", "Remove leading and trailing occurrences of specified characters"),
    "strip_chars_end": ("strip_chars_end($self, chars)", "Remove trailing occurrences of specified characters"),
    "strip_chars_start": ("strip_chars_start($self, chars)", "Remove leading occurrences of specified characters"),
    "strip_prefix": ("strip_prefix($self, prefix)", "Remove an exact substring prefix if present"),
    "strip_suffix": ("strip_suffix($self, suffix)", "Remove an exact substring suffix if present"),
    "replace": ("replace($self, pattern, value, literal)", "Replace the first occurrence of a pattern with a value"),
    "replace_all": ("replace_all($self, pattern, value, literal)", "Replace all occurrences of a pattern with a value"),
    "replace_n": ("replace_n($self, pattern, value, literal, n)", "Replace n occurrences of a pattern with a value"),
    "contains": ("contains($self, other)", "Check if string contains substring"),
    "starts_with": ("starts_with($self, other)", "Check if string starts with substring"),
    "ends_with": ("ends_with($self, other)", "Check if string ends with substring"),
    "eq_condition": ("eq_condition($self, other)", "Creates an equality condition (for use with when())"),
    "lt_condition": ("lt_condition($self, other)", "Creates a less than condition (for use with when())"),
    "le_condition": ("le_condition($self, other)",
                     "Creates a less than or equal condition (for use with when())"),
    "gt_condition": ("gt_condition($self, other)", "Creates a greater than condition (for use with when())"),
    "ge_condition": ("ge_condition($self, other)",
                     "Creates a greater than or equal condition (for use with when())"),
}


def test_method_docstrings_and_signatures():
    for name, summary in SUMMARIES.items():
        method = getattr(t.Expression, name)
        assert method.__text_signature__ == "($self)"
        assert method.__doc__ == summary
        assert str(inspect.signature(getattr(col("a"), name))) == "()"
    for name, (signature, description) in SIGNATURES.items():
        method = getattr(t.Expression, name)
        assert method.__text_signature__ == signature[len(name):]
        assert method.__doc__.startswith(description), name
    for name in ("sort", "rank", "over", "coalesce"):
        doc = t.Expression.__dict__[name].__doc__
        assert "# Arguments" in doc and "# Examples" in doc and "from tavlo import col" in doc
    assert "A single fallback expression or a list of fallback expressions to check in order" in \
        t.Expression.coalesce.__doc__
    assert str(inspect.signature(col("a").rank)) == "(method='average', descending=False, seed=None)"
    assert str(inspect.signature(col("a").over)) == (
        "(partition_by=None, order_by=None, order_descending=False, order_nulls_last=False, "
        "mapping='groups_to_rows')")


def test_builder_docstrings():
    then_doc = "Accepts Expression, str, int, float, or bool"
    assert t.WhenBuilder.then.__text_signature__ == "($self, value)"
    assert t.WhenBuilder.then.__doc__.startswith("Specifies the value to return when the condition is true")
    assert then_doc in t.WhenBuilder.then.__doc__
    assert t.ChainedWhenBuilder.then.__doc__.startswith(
        "Specifies the value to return when the current condition is true")
    assert then_doc in t.ChainedWhenBuilder.then.__doc__
    assert t.ThenBuilder.when.__text_signature__ == "($self, condition)"
    assert t.ThenBuilder.when.__doc__.startswith("Adds another conditional clause to the chain")
    assert t.ThenBuilder.otherwise.__text_signature__ == "($self, value)"
    assert t.ThenBuilder.otherwise.__doc__.startswith("Sets a default value and constructs the finished rule set")
    assert then_doc in t.ThenBuilder.otherwise.__doc__


FUNCTION_DOCS = {
    "col": ("(name)", "Create a column reference expression"),
    "left_col": ("(name)", "Create a column reference to a column from the left table in a join context."),
    "right_col": ("(name)", "Create a column reference to a column from the right table in a join context."),
    "lit_str": ("(value)", "Create a literal string expression"),
    "lit_int": ("(value)", "Create a literal integer expression"),
    "lit_float": ("(value)", "Create a literal float expression"),
    "lit_bool": ("(value)", "Create a literal boolean expression"),
    "lit_date": ("(value)", "Create a literal date expression from a Python date object"),
    "lit_datetime": ("(value)", "Create a literal datetime expression from a Python datetime object"),
    "lit_value": ("(value)", "Create a literal expression from various Python types"),
    "when_condition": ("(condition)", "Creates a new conditional expression builder starting with a `when` clause"),
    "row_index": ("(offset=None)", "Create an expression containing the index of the current row"),
    "len": ("()", "Create an expression that returns the number of rows (length) in the current context."),
}


def test_module_function_docs():
    for name, (signature, summary) in FUNCTION_DOCS.items():
        fn = getattr(t, name)
        assert fn.__name__ == name
        assert fn.__text_signature__ == signature
        assert fn.__doc__.startswith(summary), name
        assert str(inspect.signature(fn)) == signature
    assert "Accepts: int, float, str, bool, date, or datetime" in t.lit_value.__doc__ or \
        "Accepts: int, float, str, bool, date, datetime" in t.lit_value.__doc__
    for name in ("left_col", "right_col"):
        doc = getattr(t, name).__doc__
        assert "with_columns_from()" in doc and "# Arguments" in doc and "# Returns" in doc
    assert "__LEFT__" in t.left_col.__doc__ and "__RIGHT__" in t.right_col.__doc__
    assert "lit_date(date(2025, 1, 31))" in t.lit_date.__doc__
    assert "lit_datetime(datetime(2025, 1, 31, 10, 30, 0))" in t.lit_datetime.__doc__
    assert "This is equivalent to `COUNT(*)` in SQL. It returns the total number of rows" in t.len.__doc__
    assert "from tavlo import" in t.when_condition.__doc__ and '"Active User"' in t.when_condition.__doc__


# --- argument matching -------------------------------------------------------------

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: col("a").round(), "Expression.round() missing 1 required positional argument: 'decimals'"),
        (lambda: col("a").round(1, 2), "Expression.round() takes 1 positional arguments but 2 were given"),
        (lambda: col("a").round(1, decimals=2), "Expression.round() got multiple values for argument 'decimals'"),
        (lambda: col("a").round(digits=2), "Expression.round() got an unexpected keyword argument 'digits'"),
        (lambda: col("a").rank("min", False, None, 1),
         "Expression.rank() takes from 0 to 3 positional arguments but 4 were given"),
        (lambda: col("a").replace(lit_str("x"), lit_str("y")),
         "Expression.replace() missing 1 required positional argument: 'literal'"),
        (lambda: col("a").replace_n(lit_str("x"), lit_str("y"), False),
         "Expression.replace_n() missing 1 required positional argument: 'n'"),
        (lambda: col(), "col() missing 1 required positional argument: 'name'"),
        (lambda: row_index(1, 2), "row_index() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: when_condition(cond=col("a")), "when_condition() got an unexpected keyword argument 'cond'"),
        (lambda: when_condition(col("a")).then(), "WhenBuilder.then() missing 1 required positional argument: 'value'"),
    ],
)
def test_argument_matching(call, message):
    with raises(TypeError, message):
        call()


def test_no_argument_callables_refuse_arguments():
    with pytest.raises(TypeError):
        col("a").sum(1)
    with pytest.raises(TypeError):
        len_(1)
    with pytest.raises(TypeError):
        col("a").is_null_condition(col("b"))


# --- argument conversion of the methods ------------------------------------------------

@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: col("a").round(-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: col("a").round(4294967296), OverflowError, "out of range integral type conversion attempted"),
        (lambda: col("a").rank(seed=-1), OverflowError, None),
        (lambda: col("a").rank(seed=2**64), OverflowError, None),
        (lambda: col("a").rank(method=" dense"), ValueError,
         "Invalid rank method ' dense'. Use: average, min, max, dense, ordinal, or random"),
        (lambda: col("a").rank(method="Bogus"), ValueError,
         "Invalid rank method 'Bogus'. Use: average, min, max, dense, ordinal, or random"),
        (lambda: col("a").rank(method="\uff24ENSE"), ValueError,
         "Invalid rank method '\uff24ENSE'. Use: average, min, max, dense, ordinal, or random"),
        (lambda: col("a").over(mapping="groups-to-rows"), ValueError,
         "Invalid window mapping 'groups-to-rows'. Use: groups_to_rows or explode"),
        (lambda: col("a").over(mapping="Explode "), ValueError,
         "Invalid window mapping 'Explode '. Use: groups_to_rows or explode"),
        (lambda: col("a").over(partition_by=col("b")), TypeError,
         "argument 'partition_by': 'Expression' object cannot be converted to 'Sequence'"),
        (lambda: col("a").over(partition_by=5), TypeError,
         "argument 'partition_by': 'int' object cannot be converted to 'Sequence'"),
        (lambda: col("a").over(order_by=[col("b"), 1]), TypeError,
         "argument 'order_by': 'int' object cannot be converted to 'Expression'"),
        (lambda: col("a").coalesce("x"), TypeError,
         "argument 'others': 'str' object cannot be converted to 'Expression'"),
        (lambda: col("a").coalesce([col("b"), 1]), TypeError,
         "argument 'others': 'list' object cannot be converted to 'Expression'"),
        (lambda: col("a").coalesce(None), TypeError,
         "argument 'others': 'NoneType' object cannot be converted to 'Expression'"),
        (lambda: col("a").zfill(3), TypeError, "argument 'len': 'int' object cannot be converted to 'Expression'"),
        (lambda: col("a").strip_prefix("x"), TypeError,
         "argument 'prefix': 'str' object cannot be converted to 'Expression'"),
        (lambda: col("a").replace(lit_str("x"), "y", True), TypeError,
         "argument 'value': 'str' object cannot be converted to 'Expression'"),
        (lambda: col("a").replace_n(lit_str("x"), lit_str("y"), True, 2**63), OverflowError, None),
        (lambda: col("a").eq_condition(5), TypeError,
         "argument 'other': 'int' object cannot be converted to 'Expression'"),
        (lambda: col("a").ge_condition(col("b").eq_condition(col("c"))), TypeError,
         "argument 'other': 'Condition' object cannot be converted to 'Expression'"),
    ],
)
def test_method_argument_errors(call, exc, message):
    check_error(call, exc, message)


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda: col("a").round(2.0), "argument 'decimals': "),
        (lambda: col("a").round("2"), "argument 'decimals': "),
        (lambda: col("a").rank(seed=1.5), "argument 'seed': "),
        (lambda: col("a").rank(method=1), "argument 'method': "),
        (lambda: col("a").rank(descending=1), "argument 'descending': "),
        (lambda: col("a").sort(1), "argument 'descending': "),
        (lambda: col("a").sort(maintain_order=None), "argument 'maintain_order': "),
        (lambda: col("a").over(order_descending=None), "argument 'order_descending': "),
        (lambda: col("a").over(order_by=[], order_nulls_last=0), "argument 'order_nulls_last': "),
        (lambda: col("a").over(partition_by="ab"), "argument 'partition_by': "),
        (lambda: col("a").over(mapping=None), "argument 'mapping': "),
        (lambda: col("a").contains(lit_str("x")), "argument 'other': "),
        (lambda: col("a").starts_with(None), "argument 'other': "),
        (lambda: col("a").replace(lit_str("x"), lit_str("y"), 1), "argument 'literal': "),
        (lambda: col("a").replace_n(lit_str("x"), lit_str("y"), True, 1.0), "argument 'n': "),
    ],
)
def test_method_type_errors_carry_the_parameter(call, prefix):
    check_type_error_prefix(call, prefix)


def test_first_failing_argument_is_reported():
    with pytest.raises(TypeError, match="^argument 'pattern': "):
        col("a").replace(1, 2, 3)
    with pytest.raises(TypeError, match="^argument 'descending': "):
        col("a").sort(1, 2, 3)


def test_flag_ignored_without_order_by_is_still_checked():
    with pytest.raises(TypeError, match="^argument 'order_descending': "):
        col("a").over(order_descending="yes")


def test_unencodable_text_is_not_prefixed():
    with pytest.raises(UnicodeEncodeError):
        col("a").contains("\ud800")
    with pytest.raises(UnicodeEncodeError):
        col("\ud800")
    with pytest.raises(UnicodeEncodeError):
        col("a").rank(method="\ud800")


def test_failed_call_leaves_receiver_usable():
    e = col("a")
    with pytest.raises(TypeError):
        e.coalesce([col("b"), 1])
    assert type(e.coalesce([col("b")])) is t.Expression


# --- operators ----------------------------------------------------------------------

def test_operators_return_not_implemented_for_other_operands():
    a = col("a")
    assert (a == 1) is False
    assert (a != None) is True  # noqa: E711
    assert (a == a.eq_condition(a)) is False
    for other in (1, 1.5, "x", True, None, a.eq_condition(a)):
        for op in ("__add__", "__sub__", "__mul__", "__truediv__", "__and__", "__or__",
                   "__lt__", "__le__", "__gt__", "__ge__", "__eq__", "__ne__"):
            assert getattr(a, op)(other) is NotImplemented
    with pytest.raises(TypeError, match="unsupported operand"):
        a + 1
    with pytest.raises(TypeError, match="unsupported operand"):
        1 + a
    with pytest.raises(TypeError, match="unsupported operand"):
        a & a.eq_condition(a)
    with pytest.raises(TypeError, match="not supported between"):
        a < 1


def test_only_the_specified_operators_exist():
    a = col("a")
    for expr in (lambda: -a, lambda: +a, lambda: a % a, lambda: a // a, lambda: a ** a,
                 lambda: abs(a), lambda: a ^ a):
        with pytest.raises(TypeError):
            expr()
    own = vars(t.Expression)
    for name in ("__iadd__", "__bool__", "__neg__", "__pos__", "__mod__", "__floordiv__", "__pow__",
                 "__abs__", "__xor__", "__hash__"):
        assert own.get(name) in (None,), name


def test_subclass_objects_are_not_constructible():
    # the classes are final: no subclassing from Python
    with pytest.raises(TypeError):
        type("Sub", (t.Expression,), {})


# --- conditions and the when chain ---------------------------------------------------------

@pytest.mark.parametrize("value", [True, None, 1, "x"])
def test_when_refuses_non_conditions(value):
    with raises(TypeError, "when() requires a Condition or boolean Expression"):
        when_condition(value)
    with raises(TypeError, "when() requires a Condition or boolean Expression"):
        when_condition(col("a")).then(1).when(value)


@pytest.mark.parametrize("value", [None, 10**400, [1], col("a").eq_condition(col("b")), object()])
def test_rule_values_refused(value):
    with raises(TypeError, "then() value must be Expression, str, int, float, or bool"):
        when_condition(col("a")).then(value)
    chained = when_condition(col("a")).then(1).when(col("b"))
    with raises(TypeError, "then() value must be Expression, str, int, float, or bool"):
        chained.then(value)
    with raises(TypeError, "otherwise() value must be Expression, str, int, float, or bool"):
        when_condition(col("a")).then(1).otherwise(value)


def test_rule_value_with_failing_conversions_falls_through():
    class Index:
        def __index__(self):
            raise ValueError("boom")

        def __float__(self):
            return 2.5

    # the integer conversion's error is dropped before the float one is tried
    assert type(when_condition(col("a")).then(Index())) is t.ThenBuilder


# --- module functions -------------------------------------------------------------

@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: lit_date("2025-01-31"), TypeError, "lit_date() requires a datetime.date object"),
        (lambda: lit_datetime(datetime.date(2025, 1, 31)), TypeError,
         "lit_datetime() requires a datetime.datetime object"),
        (lambda: lit_value(None), TypeError, "lit() accepts int, float, str, bool, date, or datetime"),
        (lambda: lit_value(col("a")), TypeError, "lit() accepts int, float, str, bool, date, or datetime"),
        (lambda: lit_value(10**400), TypeError, "lit() accepts int, float, str, bool, date, or datetime"),
        (lambda: lit_int(2**63), OverflowError, None),
        (lambda: row_index(2**63), OverflowError, None),
        (lambda: lit_float(10**400), OverflowError, None),
    ],
)
def test_function_errors(call, exc, message):
    check_error(call, exc, message)


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda: col(5), "argument 'name': 'int' object cannot be converted to '"),
        (lambda: left_col(None), "argument 'name': 'NoneType' object cannot be converted to '"),
        (lambda: right_col(b"x"), "argument 'name': 'bytes' object cannot be converted to '"),
        (lambda: lit_str(1), "argument 'value': 'int' object cannot be converted to '"),
        (lambda: lit_bool(1), "argument 'value': 'int' object cannot be converted to '"),
        (lambda: lit_bool(None), "argument 'value': 'NoneType' object cannot be converted to '"),
        (lambda: lit_int(2.5), "argument 'value': "),
        (lambda: lit_int("1"), "argument 'value': "),
        (lambda: lit_float("1.5"), "argument 'value': "),
        (lambda: row_index(1.5), "argument 'offset': "),
    ],
)
def test_function_type_errors(call, prefix):
    check_type_error_prefix(call, prefix)


class FakeDate(datetime.date):
    """A date whose fields are overridden, to reach the range checks."""

    def __new__(cls, **fields):
        self = super().__new__(cls, 2025, 1, 31)
        self._fields = fields
        return self

    def __getattribute__(self, name):
        fields = object.__getattribute__(self, "_fields") if name != "_fields" else None
        if fields is not None and name in fields:
            value = fields[name]
            if isinstance(value, BaseException):
                raise value
            return value
        return object.__getattribute__(self, name)


class FakeDateTime(datetime.datetime):
    def __new__(cls, **fields):
        self = super().__new__(cls, 2025, 1, 31, 10, 30)
        self._fields = fields
        return self

    __getattribute__ = FakeDate.__getattribute__


@pytest.mark.parametrize(
    "fields, exc, start",
    [
        ({"year": 10000}, ValueError, "Invalid date: "),
        ({"year": -10000}, ValueError, "Invalid date: "),
        ({"month": 13}, ValueError, "Invalid date: "),
        ({"day": 0}, ValueError, "Invalid date: "),
        ({"month": 2, "day": 30}, ValueError, "Invalid date: "),
        ({"year": 2023, "month": 2, "day": 29}, ValueError, "Invalid date: "),
        ({"year": 40000}, OverflowError, "out of range integral type conversion attempted"),
        ({"day": 300}, OverflowError, "out of range integral type conversion attempted"),
        ({"year": "2025"}, TypeError, ""),
        ({"month": KeyError("gone")}, KeyError, ""),
    ],
)
def test_date_field_checks(fields, exc, start):
    with pytest.raises(exc) as info:
        lit_date(FakeDate(**fields))
    assert str(info.value).startswith(start)
    with pytest.raises(exc):
        lit_value(FakeDate(**fields))


def test_date_checks_name_the_field():
    with pytest.raises(ValueError, match="month") as info:
        lit_date(FakeDate(month=13))
    assert "13" in str(info.value)
    with pytest.raises(ValueError, match="day"):
        lit_date(FakeDate(month=2, day=30))


@pytest.mark.parametrize(
    "fields, exc, start",
    [
        ({"hour": 24}, ValueError, "Invalid datetime: "),
        ({"minute": 60}, ValueError, "Invalid datetime: "),
        ({"second": 60}, ValueError, "Invalid datetime: "),
        ({"microsecond": 5_000_000}, ValueError, "Invalid datetime: "),
        ({"microsecond": -1}, ValueError, "Invalid datetime: "),
        ({"month": 0}, ValueError, "Invalid datetime: "),
        ({"hour": 128}, OverflowError, "out of range integral type conversion attempted"),
        ({"microsecond": 2**31}, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_datetime_field_checks(fields, exc, start):
    with pytest.raises(exc) as info:
        lit_datetime(FakeDateTime(**fields))
    assert str(info.value).startswith(start)
    with pytest.raises(exc):
        lit_value(FakeDateTime(**fields))


def test_fake_values_are_sane():
    # the same objects without overrides are accepted
    assert type(lit_date(FakeDate())) is t.Expression
    assert type(lit_datetime(FakeDateTime())) is t.Expression
    assert type(lit_value(FakeDateTime())) is t.Expression


# --- nesting bound -------------------------------------------------------------------------

DEEP = re.compile(r"^expression is nested too deeply \(more than (\d+) levels\)$")


def nested(depth):
    e = col("a")
    for _ in range(depth - 1):
        e = e.abs()
    return e


@pytest.fixture(scope="module")
def bound():
    """The deepest nesting the model accepts, found by building until refused."""
    e, depth = col("a"), 1
    while True:
        try:
            e = e.abs()
        except ValueError as error:
            match = DEEP.match(str(error))
            assert match, str(error)
            assert int(match.group(1)) == depth
            return depth
        depth += 1
        assert depth < 100_000


def test_nesting_past_the_bound_is_refused(bound):
    deepest = nested(bound)
    for build in [
        lambda: deepest.abs(),
        lambda: deepest + col("b"),
        lambda: col("b") < deepest,
        lambda: deepest.eq_condition(col("b")),
        lambda: col("b").over(partition_by=[deepest]),
        # the truth condition adds a level
        lambda: when_condition(deepest),
        lambda: when_condition(col("b")).then(1).when(deepest),
        lambda: when_condition(col("b")).then(deepest).otherwise(0),
    ]:
        with pytest.raises(ValueError, match=DEEP):
            build()
    # values at the bound stay usable where nothing nests them further
    assert type(when_condition(col("b")).then(deepest)) is t.ThenBuilder
    assert type(nested(bound - 1).sum()) is t.Expression


def test_a_loop_of_operators_stops_at_the_bound():
    e = col("a")
    with pytest.raises(ValueError, match=DEEP):
        for _ in range(100_000):
            e = e + lit_int(1)
