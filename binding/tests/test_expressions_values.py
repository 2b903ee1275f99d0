"""Model values built by the expression classes and functions, checked in
their JSON form (compact texts below, compared after parsing)."""

import datetime
import json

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



def _find_with_columns(node):
    if isinstance(node, dict):
        if "WithColumns" in node:
            return node["WithColumns"]
        children = node.values()
    elif isinstance(node, list):
        children = node
    else:
        return None
    for child in children:
        found = _find_with_columns(child)
        if found is not None:
            return found
    return None


def expr_json(expr):
    """The parsed JSON form of an expression, as the graph JSON writes it in
    a with_column operation. Builds that define TAVLO_EXPRESSION_TEST_HOOK
    also offer the expression writer directly."""
    hook = getattr(expr, "_json", None)
    if hook is not None:
        return json.loads(hook())
    builder = getattr(t, "TableBuilder", None)
    if builder is None or not hasattr(builder, "build_json"):
        pytest.skip("no way to write an expression yet")
    table = builder([t.sql_column("x", t.DataType.Int, "v", "x")])
    table.with_column("out", expr)
    pairs = _find_with_columns(json.loads(table.build_json()))
    assert pairs is not None and pairs[0][0] == "out"
    return pairs[0][1]

A = '{"Value":{"Node":"a"}}'
B = '{"Value":{"Node":"b"}}'
C = '{"Value":{"Node":"c"}}'
ONE = '{"Value":{"Int":1}}'
TRUE = '{"Value":{"Bool":true}}'
SO_FFF = '{"descending":false,"nulls_last":false,"maintain_order":false}'


def check(expr, expected):
    assert expr_json(expr) == json.loads(expected)


def truth(e):
    return '{"Equals":[%s,%s,false]}' % (e, TRUE)


# --- leaves ---------------------------------------------------------------

@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: col("a"), A),
        (lambda: left_col("a"), '{"Value":{"Node":["__LEFT__","a"]}}'),
        (lambda: right_col("b"), '{"Value":{"Node":["__RIGHT__","b"]}}'),
        (lambda: col(name="a"), A),
        (lambda: col(""), '{"Value":{"Node":""}}'),
        (lambda: lit_str("x\"\\\n"), '{"Value":{"String":"x\\"\\\\\\n"}}'),
        (lambda: lit_str("\u00e9/"), '{"Value":{"String":"\u00e9/"}}'),
        (lambda: lit_int(-(2**63)), '{"Value":{"Int":-9223372036854775808}}'),
        (lambda: lit_int(True), ONE),
        (lambda: lit_float(1), '{"Value":{"Dec":1.0}}'),
        (lambda: lit_float(float("nan")), '{"Value":{"Dec":null}}'),
        (lambda: lit_float(value=2.5), '{"Value":{"Dec":2.5}}'),
        (lambda: lit_bool(True), TRUE),
        (lambda: lit_bool(False), '{"Value":{"Bool":false}}'),
        (lambda: row_index(), '{"RowNumber":{"offset":0}}'),
        (lambda: row_index(None), '{"RowNumber":{"offset":0}}'),
        (lambda: row_index(-1), '{"RowNumber":{"offset":-1}}'),
        (lambda: row_index(offset=7), '{"RowNumber":{"offset":7}}'),
        (lambda: len_(), '{"AggExpression":"Len"}'),
    ],
)
def test_leaves(build, expected):
    check(build(), expected)


def test_lit_bool_accepts_numpy_bool():
    np = pytest.importorskip("numpy")
    check(lit_bool(np.bool_(True)), TRUE)
    check(lit_value(np.bool_(False)), '{"Value":{"Bool":false}}')
    check(when_condition(col("a")).then(np.bool_(True)).otherwise(np.bool_(False)),
          '{"RuleSet":{"rules":[{"condition":%s,"on_match":%s,"priority":null}],'
          '"default":{"Value":{"Bool":false}}}}' % (truth(A), TRUE))
    check(col("a").sort(descending=np.bool_(True)),
          '{"Sort":{"input":%s,"sort_options":{"descending":true,"nulls_last":false,'
          '"maintain_order":false}}}' % A)


class _Tz(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(hours=2)


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: lit_date(datetime.date(2025, 1, 31)), '{"Value":{"Date":"2025-01-31"}}'),
        (lambda: lit_date(datetime.date(1, 1, 1)), '{"Value":{"Date":"0001-01-01"}}'),
        # a datetime is a date: the time is dropped
        (lambda: lit_date(datetime.datetime(2025, 1, 31, 10, 30)), '{"Value":{"Date":"2025-01-31"}}'),
        (lambda: lit_datetime(datetime.datetime(2025, 1, 31, 10, 30, 0)),
         '{"Value":{"DateTime":"2025-01-31T10:30:00"}}'),
        (lambda: lit_datetime(datetime.datetime(2025, 1, 31, 10, 30, 0, 123456)),
         '{"Value":{"DateTime":"2025-01-31T10:30:00.123456"}}'),
        (lambda: lit_datetime(datetime.datetime(2025, 1, 31, 10, 30, 0, 250)),
         '{"Value":{"DateTime":"2025-01-31T10:30:00.00025"}}'),
        # the offset is dropped, the wall clock kept
        (lambda: lit_datetime(datetime.datetime(2025, 1, 31, 10, 30, tzinfo=_Tz())),
         '{"Value":{"DateTime":"2025-01-31T10:30:00"}}'),
        (lambda: lit_value(datetime.datetime(2025, 1, 31, 10, 30)),
         '{"Value":{"DateTime":"2025-01-31T10:30:00"}}'),
        (lambda: lit_value(datetime.date(2025, 1, 31)), '{"Value":{"Date":"2025-01-31"}}'),
        (lambda: lit_value(True), TRUE),
        (lambda: lit_value(5), '{"Value":{"Int":5}}'),
        (lambda: lit_value(-1), '{"Value":{"Int":-1}}'),
        (lambda: lit_value(2.5), '{"Value":{"Dec":2.5}}'),
        (lambda: lit_value(2**70), '{"Value":{"Dec":1.1805916207174113e+21}}'),
        (lambda: lit_value("x"), '{"Value":{"String":"x"}}'),
    ],
)
def test_dates_and_lit_value(build, expected):
    check(build(), expected)


# --- methods without arguments ---------------------------------------------

@pytest.mark.parametrize(
    "method, expected",
    [
        ("abs", '{"MathFn":{"Abs":%s}}' % A),
        ("min", '{"AggExpression":{"Min":{"input":%s,"propagate_nans":false}}}' % A),
        ("max", '{"AggExpression":{"Max":{"input":%s,"propagate_nans":false}}}' % A),
        ("first", '{"AggExpression":{"First":%s}}' % A),
        ("last", '{"AggExpression":{"Last":%s}}' % A),
        ("sum", '{"AggExpression":{"Sum":%s}}' % A),
        ("product", '{"AggExpression":{"Product":%s}}' % A),
        ("count", '{"AggExpression":{"Count":[%s,false]}}' % A),
        ("mean", '{"AggExpression":{"Mean":%s}}' % A),
        ("median", '{"AggExpression":{"Median":%s}}' % A),
        ("std", '{"AggExpression":{"StandardDeviation":[%s,1]}}' % A),
        ("var", '{"AggExpression":{"Variance":[%s,1]}}' % A),
        ("n_unique", '{"AggExpression":{"NUnique":%s}}' % A),
        ("null", '{"Null":%s}' % A),
        ("is_null", '{"Condition":{"IsEmpty":%s}}' % A),
        ("uppercase", '{"StringFn":{"Uppercase":%s}}' % A),
        ("lowercase", '{"StringFn":{"Lowercase":%s}}' % A),
    ],
)
def test_no_argument_methods(method, expected):
    e = col("a")
    check(getattr(e, method)(), expected)
    check(e, A)  # the receiver is unchanged


def test_chaining_nests_and_receiver_is_reusable():
    e = col("a")
    s = e.sum()
    check(e.mean(), '{"AggExpression":{"Mean":%s}}' % A)
    check(s.over(), '{"Over":{"input":{"AggExpression":{"Sum":%s}},"partition_by":null,'
                    '"order_by":null,"options":"GroupsToRows"}}' % A)
    check(e.abs().abs(), '{"MathFn":{"Abs":{"MathFn":{"Abs":%s}}}}' % A)
    check(e.uppercase().lowercase(), '{"StringFn":{"Lowercase":{"StringFn":{"Uppercase":%s}}}}' % A)


# --- round, sort, rank ------------------------------------------------------

def test_round():
    for decimals in (0, 2, 4294967295):
        check(col("a").round(decimals),
              '{"Round":{"input":%s,"decimals":%d,"round_mode":"HalfAwayFromZero"}}' % (A, decimals))
    check(col("a").round(decimals=True),
          '{"Round":{"input":%s,"decimals":1,"round_mode":"HalfAwayFromZero"}}' % A)


def test_sort():
    check(col("a").sort(), '{"Sort":{"input":%s,"sort_options":%s}}' % (A, SO_FFF))
    check(col("a").sort(True, False, True),
          '{"Sort":{"input":%s,"sort_options":{"descending":true,"nulls_last":false,'
          '"maintain_order":true}}}' % A)
    check(col("a").sort(nulls_last=True),
          '{"Sort":{"input":%s,"sort_options":{"descending":false,"nulls_last":true,'
          '"maintain_order":false}}}' % A)


def rank_json(method, descending, seed):
    return ('{"MathFn":{"Rank":{"input":%s,"rank_options":{"method":"%s","descending":%s},'
            '"seed":%s}}}' % (A, method, descending, seed))


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, rank_json("Average", "false", "null")),
        ({"method": "min", "seed": 5}, rank_json("Min", "false", "5")),
        ({"method": "MAX"}, rank_json("Max", "false", "null")),
        ({"method": "DENSE", "descending": True}, rank_json("Dense", "true", "null")),
        ({"method": "Average"}, rank_json("Average", "false", "null")),
        ({"method": "ordinal", "seed": None}, rank_json("Ordinal", "false", "null")),
        ({"method": "random", "seed": 0}, rank_json("Random", "false", "0")),
        ({"seed": 2**64 - 1}, rank_json("Average", "false", "18446744073709551615")),
    ],
)
def test_rank(kwargs, expected):
    check(col("a").rank(**kwargs), expected)


def test_rank_positional():
    check(col("a").rank("dense", True, 3), rank_json("Dense", "true", "3"))


# --- over -----------------------------------------------------------------

def over_json(partition_by="null", order_by="null", options="GroupsToRows", inp=A):
    return ('{"Over":{"input":%s,"partition_by":%s,"order_by":%s,"options":"%s"}}'
            % (inp, partition_by, order_by, options))


def test_over():
    a = col("a")
    check(a.over(), over_json())
    check(a.over(partition_by=[col("b")]), over_json("[%s]" % B))
    check(a.over(partition_by=(col("b"), col("c"))), over_json("[%s,%s]" % (B, C)))
    check(a.over(partition_by=[]), over_json("[]"))

    class Reversed(list):
        def __iter__(self):
            return reversed(self[:])

    check(a.over(partition_by=Reversed([col("b"), col("c")])), over_json("[%s,%s]" % (C, B)))
    # flags are not recorded without order_by
    check(a.over(order_descending=True, order_nulls_last=True), over_json())
    check(a.over(order_by=[], order_descending=True),
          over_json(order_by='[[],{"descending":true,"nulls_last":false,"maintain_order":false}]'))
    check(a.over(None, [col("c")], False, True, "explode"),
          over_json(order_by='[[%s],{"descending":false,"nulls_last":true,"maintain_order":false}]' % C,
                    options="Explode"))
    check(a.over(mapping="GroupsToRows"), over_json())
    check(a.over(mapping="groupstorows"), over_json())
    check(a.over(mapping="EXPLODE"), over_json(options="Explode"))
    check(a.sum().over(partition_by=[col("c")], order_by=[col("d")], order_descending=True),
          '{"Over":{"input":{"AggExpression":{"Sum":{"Value":{"Node":"a"}}}},"partition_by":'
          '[{"Value":{"Node":"c"}}],"order_by":[[{"Value":{"Node":"d"}}],{"descending":true,'
          '"nulls_last":false,"maintain_order":false}],"options":"GroupsToRows"}}')


# --- coalesce ---------------------------------------------------------------

def test_coalesce():
    a, one = col("a"), lit_int(1)
    expected = '{"Coalesce":[%s,%s]}' % (A, ONE)
    check(a.coalesce(one), expected)
    check(a.coalesce([one]), expected)
    check(a.coalesce(others=(one,)), expected)
    check(a.coalesce([]), '{"Coalesce":[%s]}' % A)
    check(a.coalesce([col("b"), one]), '{"Coalesce":[%s,%s,%s]}' % (A, B, ONE))


# --- text methods -------------------------------------------------------------

X = '{"Value":{"String":"x"}}'
Y = '{"Value":{"String":"y"}}'


def test_string_functions():
    a, x, y = col("a"), lit_str("x"), lit_str("y")
    check(a.zfill(lit_int(3)), '{"StringFn":{"Zfill":{"input":%s,"len":{"Value":{"Int":3}}}}}' % A)
    for method, variant, field in [
        ("strip_chars", "StripChars", "chars"),
        ("strip_chars_end", "StripCharsEnd", "chars"),
        ("strip_chars_start", "StripCharsStart", "chars"),
        ("strip_prefix", "StripPrefix", "prefix"),
        ("strip_suffix", "StripSuffix", "suffix"),
    ]:
        check(getattr(a, method)(x), '{"StringFn":{"%s":{"input":%s,"%s":%s}}}' % (variant, A, field, X))
        check(getattr(a, method)(**{field: x}),
              '{"StringFn":{"%s":{"input":%s,"%s":%s}}}' % (variant, A, field, X))
    check(x.strip_chars(lit_str(" ")),
          '{"StringFn":{"StripChars":{"input":%s,"chars":{"Value":{"String":" "}}}}}' % X)


def replace_json(literal, n):
    return ('{"StringFn":{"ReplaceN":{"input":%s,"pattern":%s,"value":%s,"literal":%s,"n":%s}}}'
            % (A, X, Y, literal, n))


def test_replace_family():
    a, x, y = col("a"), lit_str("x"), lit_str("y")
    check(a.replace(x, y, True), replace_json("true", "1"))
    check(a.replace_all(x, y, False), replace_json("false", "null"))
    check(a.replace_n(x, y, False, None), replace_json("false", "null"))
    check(a.replace_n(x, y, True, 1), replace_json("true", "1"))
    check(a.replace_n(x, y, False, 0), replace_json("false", "0"))
    check(a.replace_n(pattern=x, value=y, literal=False, n=-2), replace_json("false", "-2"))
    check(col("a").replace(lit_str("-"), lit_str("_"), True),
          '{"StringFn":{"ReplaceN":{"input":{"Value":{"Node":"a"}},"pattern":{"Value":{"String":"-"}},'
          '"value":{"Value":{"String":"_"}},"literal":true,"n":1}}}')


def test_text_conditions():
    a = col("a")
    check(a.contains("x"), '{"Condition":{"Contains":[%s,"x",false]}}' % A)
    check(a.contains(""), '{"Condition":{"Contains":[%s,"",false]}}' % A)
    check(a.starts_with(other="x"), '{"Condition":{"StartsWith":[%s,"x",false]}}' % A)
    check(a.ends_with("\u00e9"), '{"Condition":{"EndsWith":[%s,"\u00e9",false]}}' % A)


# --- operators ----------------------------------------------------------------

def test_arithmetic_operators():
    a, b = col("a"), col("b")
    for op, name in [
        (lambda x, y: x + y, "Add"),
        (lambda x, y: x - y, "Subtract"),
        (lambda x, y: x * y, "Multiply"),
        (lambda x, y: x / y, "Divide"),
    ]:
        check(op(a, b), '{"BinaryExpression":{"operator":"%s","left":%s,"right":%s}}' % (name, A, B))
    check(a + lit_int(1), '{"BinaryExpression":{"operator":"Add","left":%s,"right":%s}}' % (A, ONE))
    before = a
    a += b
    assert a is not before
    check(before, A)
    check(a, '{"BinaryExpression":{"operator":"Add","left":%s,"right":%s}}' % (A, B))


def test_comparison_operators():
    a, b = col("a"), col("b")
    check(a == b, '{"Condition":{"Equals":[%s,%s,false]}}' % (A, B))
    check(a != b, '{"Condition":{"Not":{"Equals":[%s,%s,false]}}}' % (A, B))
    check(a < b, '{"Condition":{"Less":[%s,%s]}}' % (A, B))
    check(a <= b, '{"Condition":{"LessOrEqual":[%s,%s]}}' % (A, B))
    check(a > b, '{"Condition":{"Greater":[%s,%s]}}' % (A, B))
    check(a >= b, '{"Condition":{"GreaterOrEqual":[%s,%s]}}' % (A, B))
    # a condition operand stays as it is
    check((a > b) == col("c"),
          '{"Condition":{"Equals":[{"Condition":{"Greater":[%s,%s]}},%s,false]}}' % (A, B, C))
    check((a > b) + col("c"),
          '{"BinaryExpression":{"operator":"Add","left":{"Condition":{"Greater":[%s,%s]}},"right":%s}}'
          % (A, B, C))
    assert expr_json(~(a == b)) == expr_json(a != b)


def test_logical_operators():
    x, y, z = col("x"), col("y"), col("z")
    X_, Y_, Z_ = '{"Value":{"Node":"x"}}', '{"Value":{"Node":"y"}}', '{"Value":{"Node":"z"}}'
    check(x & y, '{"Condition":{"And":[%s,%s]}}' % (truth(X_), truth(Y_)))
    check(x | y, '{"Condition":{"Or":[%s,%s]}}' % (truth(X_), truth(Y_)))
    check(~x, '{"Condition":{"Not":%s}}' % truth(X_))
    check(~~x, '{"Condition":{"Not":{"Not":%s}}}' % truth(X_))
    check((x & y) & z, '{"Condition":{"And":[{"And":[%s,%s]},%s]}}' % (truth(X_), truth(Y_), truth(Z_)))
    check(x & lit_bool(False),
          '{"Condition":{"And":[%s,%s]}}' % (truth(X_), truth('{"Value":{"Bool":false}}')))
    # a condition operand gives its condition itself
    check((x > y) | ~z,
          '{"Condition":{"Or":[{"Greater":[%s,%s]},{"Not":%s}]}}' % (X_, Y_, truth(Z_)))
    check((x + y) & z,
          '{"Condition":{"And":[%s,%s]}}'
          % (truth('{"BinaryExpression":{"operator":"Add","left":%s,"right":%s}}' % (X_, Y_)), truth(Z_)))


def test_every_expression_is_truthy():
    a, b, c = col("a"), col("b"), col("c")
    check(a < b < c, '{"Condition":{"Less":[%s,%s]}}' % (B, C))
    assert bool(a == b) is True
    assert (not a) is False


# --- conditions and rule sets --------------------------------------------------

@pytest.mark.parametrize(
    "method, variant, third",
    [
        ("eq_condition", "Equals", ",false"),
        ("lt_condition", "Less", ""),
        ("le_condition", "LessOrEqual", ""),
        ("gt_condition", "Greater", ""),
        ("ge_condition", "GreaterOrEqual", ""),
    ],
)
def test_condition_methods(method, variant, third):
    c = getattr(col("a"), method)(col("b"))
    assert type(c) is t.Condition
    otherwise = when_condition(c).then(1).otherwise(0)
    check(otherwise, '{"RuleSet":{"rules":[{"condition":{"%s":[%s,%s%s]},"on_match":%s,"priority":null}],'
                     '"default":{"Value":{"Int":0}}}}' % (variant, A, B, third, ONE))
    c2 = getattr(col("a"), method)(other=col("b"))
    assert type(c2) is t.Condition


def rule(cond, value):
    return '{"condition":%s,"on_match":%s,"priority":null}' % (cond, value)


def rule_set(rules, default):
    return '{"RuleSet":{"rules":[%s],"default":%s}}' % (",".join(rules), default)


def test_when_condition_arguments():
    a, one = col("a"), lit_int(1)
    check(when_condition(a > one).then(1).otherwise(0),
          rule_set([rule('{"Greater":[%s,%s]}' % (A, ONE), ONE)], '{"Value":{"Int":0}}'))
    check(when_condition(col("flag")).then(1).otherwise(0),
          rule_set([rule(truth('{"Value":{"Node":"flag"}}'), ONE)], '{"Value":{"Int":0}}'))
    check(when_condition(condition=a.is_null_condition()).then(1).otherwise(0),
          rule_set([rule('{"IsEmpty":%s}' % A, ONE)], '{"Value":{"Int":0}}'))


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, TRUE),
        (False, '{"Value":{"Bool":false}}'),
        (1, ONE),
        (-1, '{"Value":{"Int":-1}}'),
        (1.5, '{"Value":{"Dec":1.5}}'),
        ("x", X),
        (2**70, '{"Value":{"Dec":1.1805916207174113e+21}}'),
    ],
)
def test_rule_values(value, expected):
    cond = truth(A)
    check(when_condition(col("a")).then(value).otherwise(value), rule_set([rule(cond, expected)], expected))
    check(when_condition(col("a")).then(value=lit_int(1)).when(condition=col("a")).then(value=value)
          .otherwise(value=value),
          rule_set([rule(cond, ONE), rule(cond, expected)], expected))


def test_rule_value_expressions_are_kept_as_they_are():
    gt = col("x") > lit_int(0)
    gt_json = '{"Condition":{"Greater":[{"Value":{"Node":"x"}},{"Value":{"Int":0}}]}}'
    check(when_condition(col("a")).then(gt).otherwise(gt), rule_set([rule(truth(A), gt_json)], gt_json))


def test_builders_are_not_consumed():
    c1, c2 = col("a") > lit_int(1), col("b") > lit_int(2)
    t1 = when_condition(c1).then(lit_str("x"))
    one = t1.otherwise(lit_str("z"))
    two = t1.when(c2).then(lit_str("y")).otherwise(lit_str("z"))
    r1 = rule('{"Greater":[%s,%s]}' % (A, ONE), X)
    r2 = rule('{"Greater":[%s,{"Value":{"Int":2}}]}' % B, Y)
    z = '{"Value":{"String":"z"}}'
    check(one, rule_set([r1], z))
    check(two, rule_set([r1, r2], z))
    check(t1.otherwise(lit_str("z")), rule_set([r1], z))
    w = when_condition(c1)
    check(w.then(1).otherwise(0), rule_set([rule('{"Greater":[%s,%s]}' % (A, ONE), ONE)], '{"Value":{"Int":0}}'))
    check(w.then(2).otherwise(0), rule_set([rule('{"Greater":[%s,%s]}' % (A, ONE), '{"Value":{"Int":2}}')],
                                           '{"Value":{"Int":0}}'))


def test_documented_rule_set():
    e = when_condition(col("s") == lit_str("x")).then("A").otherwise("B")
    check(e, '{"RuleSet":{"rules":[{"condition":{"Equals":[{"Value":{"Node":"s"}},{"Value":{"String":"x"}},'
             'false]},"on_match":{"Value":{"String":"A"}},"priority":null}],"default":{"Value":{"String":"B"}}}}')
