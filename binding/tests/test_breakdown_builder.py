"""TableBuilder.breakdown and BreakdownBuilder: arguments, level operations, level changes,
scalar columns, consumption and the assembled graph."""

import datetime
import json
import re

import pytest

from tavlo import (BreakdownBuilder, DataType, ForkBranchBuilder, PartitionBranchBuilder,
                   TableBuilder, col, lit_int, lit_str, sql_column)

UNIQUE = r"@[A-Za-z0-9]{7}"
CONSUMED = "BreakdownBuilder already consumed"
EXPECTED_OP = "Expected level operation dict with 'type' key (sort/filter/limit)"
HIERARCHY = ["LEVEL_VALUE", "LEVEL_NAME", "NODE_ID", "PARENT_NODE_ID", "NODE_NAME"]


def sales(table="t"):
    return TableBuilder([sql_column(n, DataType.Int, "v", n)
                         for n in ("region", "city", "amount")]).set_table_name(table)


def bd(tb=None, keys=("region", "city"), aggs=(("amount", "sum"),), **kw):
    return (tb or sales()).breakdown("tree", list(keys), list(aggs), **kw)


def normalized(tb):
    """The graph JSON with every unique suffix replaced, for comparing two builds."""
    return re.sub(UNIQUE, "@_", tb.build_json())


def graph(tb):
    return json.loads(tb.build_json())


def oracle(text):
    return json.dumps(json.loads(text), indent=2, ensure_ascii=False)


def walk(value):
    yield value
    if isinstance(value, dict):
        for v in value.values():
            yield from walk(v)
    elif isinstance(value, list):
        for v in value:
            yield from walk(v)


# ---------------------------------------------------------------- the classes


# The first line of each docstring is its summary sentence alone; any detail
# follows after a blank line.
FIRST_LINES = [
    (TableBuilder, "breakdown", "Create a breakdown operation"),
    (ForkBranchBuilder, "breakdown", "Create a breakdown operation"),
    (PartitionBranchBuilder, "breakdown", "Create a breakdown operation"),
    (BreakdownBuilder, "num_levels", "Get the number of breakdown levels"),
    (BreakdownBuilder, "modify_level", "Modify a specific breakdown level"),
    (BreakdownBuilder, "add_scalar_column",
     "Add a scalar column with a constant value to the breakdown result"),
    (BreakdownBuilder, "aggregation_names", "Get the list of aggregation column names"),
    (BreakdownBuilder, "with_breakdown_name", "Set/change the breakdown name"),
]


@pytest.mark.parametrize("cls, name, first_line", FIRST_LINES,
                         ids=[f"{c.__name__}.{n}" for c, n, _ in FIRST_LINES])
def test_docstring_first_line_is_the_summary_sentence(cls, name, first_line):
    lines = getattr(cls, name).__doc__.split("\n")
    assert lines[0] == first_line
    assert len(lines) == 1 or (lines[1] == "" and lines[2].strip())


def test_class_has_no_constructor_and_keeps_its_docs_and_method_order():
    with pytest.raises(TypeError):
        BreakdownBuilder()
    assert BreakdownBuilder.__doc__ == "Python wrapper for BreakdownBuilder"
    assert [k for k in BreakdownBuilder.__dict__ if not k.startswith("__")] == [
        "add_scalar_column", "with_breakdown_name", "aggregation_names", "modify_level",
        "num_levels", "to_table_builder"]
    # The whole docstring, not just its first line.
    assert BreakdownBuilder.to_table_builder.__doc__ == \
        "Convert the breakdown builder back to a table builder"
    methods = [k for k in TableBuilder.__dict__ if not k.startswith("__")]
    assert methods[methods.index("group_by") + 1:methods.index("list_current_columns")] == [
        "partition", "fork", "breakdown", "unpivot_builder"]


def test_breakdown_moves_the_table_out_and_the_result_comes_back_in_a_new_builder():
    tb = sales()
    b = tb.breakdown("tree", ["region", "city"], [("amount", "sum")])
    assert isinstance(b, BreakdownBuilder)
    assert b.num_levels() == 3
    assert re.fullmatch("default_uninit_table" + UNIQUE, tb.current_table_name())
    assert tb.list_current_columns() == []
    assert tb.with_column("k", lit_int(1)) is tb
    out = b.to_table_builder()
    assert isinstance(out, TableBuilder) and out is not tb
    assert out.current_table_name() == "tree"
    assert out.list_current_columns() == ["amount"] + HIERARCHY + ["NODE_ORDER", "NODE_ORDER_PATH"]
    nodes = graph(out)
    names = [n["name"] for n in nodes]
    # The moved table is part of the result's graph, under its own name.
    assert "t" in names and names[-1] == "tree"
    assert not any(n.startswith("default_uninit_table") for n in names)
    assert sum(n["spec"]["type"] == "GroupBy" for n in nodes) == 3


def test_signature_and_keywords():
    tb = sales()
    b = tb.breakdown(breakdown_name="tree", grouping_keys=("region",),
                     aggregations=[("amount", "avg")], filter=None, level_operations=None,
                     node_id_separator=None)
    assert b.num_levels() == 2
    with pytest.raises(TypeError):
        sales().breakdown("tree", ["region"])
    with pytest.raises(TypeError):
        sales().breakdown("tree", ["region"], [], None, None, None, None)
    with pytest.raises(TypeError):
        sales().breakdown("tree", ["region"], [], separator=":")


# ---------------------------------------------------------------- argument errors


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(breakdown_name=1), TypeError,
     "argument 'breakdown_name': 'int' object cannot be converted to 'str'"),
    (dict(grouping_keys="region"), TypeError,
     "argument 'grouping_keys': Can't extract `str` to `Vec`"),
    (dict(grouping_keys=["region", 2]), TypeError,
     "argument 'grouping_keys': 'int' object cannot be converted to 'str'"),
    (dict(grouping_keys=None), TypeError,
     "argument 'grouping_keys': 'NoneType' object cannot be converted to 'Sequence'"),
    (dict(aggregations="amount"), TypeError,
     "argument 'aggregations': Can't extract `str` to `Vec`"),
    (dict(aggregations=[["amount", "sum"]]), TypeError,
     "argument 'aggregations': 'list' object cannot be converted to 'PyTuple'"),
    (dict(aggregations=[("amount", 1)]), TypeError,
     "argument 'aggregations': 'int' object cannot be converted to 'str'"),
    (dict(aggregations=[("amount", "sum", "x")]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (dict(filter=col("amount").eq_condition(lit_int(1))), TypeError,
     "argument 'filter': 'Condition' object cannot be converted to 'Expression'"),
    (dict(filter="region"), TypeError,
     "argument 'filter': 'str' object cannot be converted to 'Expression'"),
    (dict(node_id_separator=1), TypeError,
     "argument 'node_id_separator': 'int' object cannot be converted to 'str'"),
    # Conversion errors come before the aggregation types and the level operations.
    (dict(aggregations=[("amount", "Sum")], node_id_separator=1), TypeError,
     "argument 'node_id_separator': 'int' object cannot be converted to 'str'"),
    (dict(aggregations=[("amount", "Sum")], level_operations=5), ValueError,
     "Unknown aggregation type: Sum"),
    # Case matters, and only the four names are known.
    (dict(aggregations=[("amount", "sum"), ("amount", "average")]), ValueError,
     "Unknown aggregation type: average"),
    (dict(aggregations=[("amount", "count")]), ValueError, "Unknown aggregation type: count"),
])
def test_argument_errors_leave_the_receiver_as_it_was(kwargs, exc, message):
    tb = sales()
    args = dict(breakdown_name="tree", grouping_keys=["region"], aggregations=[("amount", "sum")])
    args.update(kwargs)
    with pytest.raises(exc) as e:
        tb.breakdown(**args)
    if message is not None:
        assert str(e.value) == message
    assert tb.current_table_name() == "t"
    assert tb.list_current_columns() == ["region", "city", "amount"]


def test_group_by_accepts_aggregation_names_that_breakdown_refuses():
    sales().group_by(["region"], [("amount", "Sum"), ("amount", "average")])
    for name in ("Sum", "average", "AVG"):
        with pytest.raises(ValueError, match=f"^Unknown aggregation type: {name}$"):
            bd(aggs=[("amount", name)])


# ---------------------------------------------------------------- filter and separator


def group_by_filters(tb):
    return [n["spec"]["filter"] for n in graph(tb) if n["spec"]["type"] == "GroupBy"]


def test_filter_forms():
    # No filter: True on every level's group-by.
    assert group_by_filters(bd().to_table_builder()) == ["True"] * 3
    # A comparison is used as the condition it is.
    [f0, f1] = group_by_filters(bd(keys=["region"], filter=col("amount") > lit_int(5))
                                .to_table_builder())
    for f in (f0, f1):
        assert list(f) == ["Greater"]
        assert f["Greater"][0]["Value"]["Node"][1] == "amount"
        assert f["Greater"][1] == {"Value": {"Int": 5}}
    # Any other expression must equal true.
    [f] = group_by_filters(bd(keys=[], filter=col("amount")).to_table_builder())
    assert list(f) == ["Equals"]
    assert f["Equals"][1:] == [{"Value": {"Bool": True}}, False]
    assert f["Equals"][0]["Value"]["Node"][1] == "amount"


def separators(tb):
    """The separators of the NODE_ID and PARENT_NODE_ID concatenations of every level."""
    found = set()
    for v in walk(graph(tb)):
        if isinstance(v, list) and len(v) == 2 and v[0] in ("NODE_ID", "PARENT_NODE_ID"):
            found |= {e["StringConcat"]["separator"] for e in walk(v[1])
                      if isinstance(e, dict) and "StringConcat" in e}
    return found


@pytest.mark.parametrize("separator, expected", [(None, {":"}), ("", {""}), ("/", {"/"})])
def test_node_id_separator(separator, expected):
    assert separators(bd(node_id_separator=separator).to_table_builder()) == expected


# ---------------------------------------------------------------- level operations


LIMIT5 = {"type": "limit", "limit": 5}


@pytest.mark.parametrize("a, b", [
    # One item alone, a one-item list, a pair with None levels, an "operation" dict.
    (LIMIT5, [LIMIT5]),
    (LIMIT5, [(None, LIMIT5)]),
    (LIMIT5, {"operation": LIMIT5}),
    (LIMIT5, [{"operation": LIMIT5, "levels": None}]),
    # "levels" that is no pair of ints means every level.
    (LIMIT5, {"operation": LIMIT5, "levels": [1, 3]}),
    (LIMIT5, {"operation": LIMIT5, "levels": (-1, 3)}),
    (LIMIT5, {"operation": LIMIT5, "levels": (1, 2, 3)}),
    # A dict without "operation" is the operation; its "levels" key is ignored.
    ({"type": "sort", "by": "city"}, {"type": "sort", "by": "city", "levels": (1, 2)}),
    # Ranges given as a pair or through "levels" agree.
    ([((1, 3), LIMIT5)], [{"operation": LIMIT5, "levels": (1, 3)}]),
    # The type is compared after lower-casing; other keys are ignored.
    ({"type": "LIMIT", "limit": 5}, {"type": "Limit", "limit": 5, "whatever": 1}),
    ({"type": "SoRt", "by": ["city"]}, {"type": "sort", "by": "city"}),
    # Filter conditions follow the boolean-expression rule.
    ({"type": "filter", "condition": col("amount") == lit_int(1)},
     {"type": "FILTER", "condition": col("amount") == lit_int(1)}),
    # Bools are ints.
    ([((True, 3), LIMIT5)], [((1, 3), LIMIT5)]),
])
def test_equivalent_level_operation_forms(a, b):
    assert normalized(bd(level_operations=a).to_table_builder()) == \
        normalized(bd(level_operations=b).to_table_builder())


@pytest.mark.parametrize("a, b", [
    (None, LIMIT5),
    (LIMIT5, {"type": "limit", "limit": 6}),
    (LIMIT5, {"type": "limit", "limit": 5, "offset": 1}),
    (LIMIT5, [((1, 3), LIMIT5)]),
    ([((1, 3), LIMIT5)], [((1, 2), LIMIT5)]),
    ({"type": "limit"}, {"type": "limit", "offset": 0}),
    ({"type": "sort", "by": "city"}, {"type": "sort", "by": {"column": "city", "order": "desc"}}),
    ({"type": "filter", "condition": col("amount")},
     {"type": "filter", "condition": col("amount") == lit_int(1)}),
    ([LIMIT5], [LIMIT5, LIMIT5]),
])
def test_different_level_operations_give_different_graphs(a, b):
    assert normalized(bd(level_operations=a).to_table_builder()) != \
        normalized(bd(level_operations=b).to_table_builder())


def test_level_operations_choose_the_window_variant():
    def level_table_names(level_operations):
        return [re.sub(UNIQUE, "@_", n["name"])
                for n in graph(bd(level_operations=level_operations).to_table_builder())
                if re.match("brk_with_derived_tree_lvl", n["name"])]
    assert len(level_table_names(None)) == 3
    assert level_table_names([]) == level_table_names(None)
    # Even a range that covers no level selects the window variant.
    assert level_table_names([((1, 1), LIMIT5)]) == []
    assert level_table_names({"type": "LIMIT"}) == []


class LyingDict(dict):
    def __contains__(self, key):
        return key == "operation" or dict.__contains__(self, key)


@pytest.mark.parametrize("level_operations, exc, message", [
    ((), TypeError, EXPECTED_OP),
    ([()], TypeError, EXPECTED_OP),
    (([1, 3], LIMIT5), TypeError, EXPECTED_OP),
    (((1,), LIMIT5), TypeError, EXPECTED_OP),
    ((None, LIMIT5, 3), TypeError, EXPECTED_OP),
    ([((-1, 3), LIMIT5)], TypeError, EXPECTED_OP),
    ([((1, 2 ** 64), LIMIT5)], TypeError, EXPECTED_OP),
    (5, TypeError, EXPECTED_OP),
    ("limit", TypeError, EXPECTED_OP),
    ({"by": "a"}, TypeError, EXPECTED_OP),
    ({"operation": 5}, TypeError, EXPECTED_OP),
    ({"operation": [LIMIT5]}, TypeError, EXPECTED_OP),
    ([(None, 5)], TypeError, EXPECTED_OP),
    (LyingDict({"type": "limit"}), TypeError, "Missing 'operation' key"),
    ({"type": 5}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"type": "top"}, ValueError, "Unknown level operation type: top"),
    ({"type": "Top"}, ValueError, "Unknown level operation type: Top"),
    ({"type": "sort"}, TypeError, "Missing 'by' key for sort operation"),
    ({"type": "sort", "by": 5}, TypeError,
     "Expected SortBy, str, or dict with keys: column_name/column[, sort_direction][, nulls_last]"),
    ({"type": "sort", "by": {"order": "asc"}}, TypeError, "Missing 'column_name' or 'expression"),
    ({"type": "sort", "by": {"column": "a", "order": "up"}}, TypeError,
     "Expected sort direction 'asc'/'desc' or SortOrder"),
    ({"type": "filter"}, TypeError, "Missing 'condition' key for filter operation"),
    ({"type": "filter", "condition": "amount"}, TypeError,
     "'str' object cannot be converted to 'Expression'"),
    ({"type": "limit", "limit": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"type": "limit", "limit": 2 ** 32}, OverflowError,
     "out of range integral type conversion attempted"),
    ({"type": "limit", "limit": None}, TypeError, None),
    ({"type": "limit", "limit": 1.5}, TypeError, None),
    ({"type": "limit", "offset": 2 ** 63}, OverflowError, None),
    ({"type": "limit", "offset": "1"}, TypeError, None),
    # The first failing item of a list ends the call.
    ([LIMIT5, {"type": "top"}, {"type": 5}], ValueError, "Unknown level operation type: top"),
])
def test_level_operation_errors(level_operations, exc, message):
    tb = sales()
    with pytest.raises(exc) as e:
        bd(tb, level_operations=level_operations)
    if message is not None:
        assert str(e.value) == message
    # Refused before the table moved.
    assert tb.current_table_name() == "t"
    assert tb.list_current_columns() == ["region", "city", "amount"]


def test_limit_edge_values_are_accepted():
    for op in ({"type": "limit", "limit": 0, "offset": -2 ** 63},
               {"type": "limit", "limit": 2 ** 32 - 1, "offset": 2 ** 63 - 1},
               [((0, 2 ** 64 - 1), {"type": "limit"})]):
        assert bd(level_operations=op).num_levels() == 3


def test_a_condition_object_in_a_filter_operation_is_refused():
    with pytest.raises(TypeError) as e:
        bd(level_operations={"type": "filter", "condition": col("amount").gt_condition(lit_int(1))})
    assert str(e.value) == "'Condition' object cannot be converted to 'Expression'"


# ---------------------------------------------------------------- BreakdownBuilder


def test_num_levels_and_aggregation_names():
    assert bd(keys=[]).num_levels() == 1
    assert bd(keys=("region",)).num_levels() == 2
    b = bd(aggs=[("amount", "sum"), ("amount", "avg"), ("city", "unique"), ("x", "median")])
    assert b.num_levels() == 3
    assert b.aggregation_names() == ["amount", "amount", "city", "x"]
    assert bd(aggs=[]).aggregation_names() == []


def test_modify_level_index_rules():
    b = bd()
    keep = lambda t: t
    with pytest.raises(IndexError) as e:
        b.modify_level(3, keep)
    assert str(e.value) == "Level index 3 out of range (0-2)"
    assert b.modify_level(2, keep) is b
    one = bd(keys=[])
    one.modify_level(0, keep)
    with pytest.raises(IndexError, match=r"^Level index 1 out of range \(0-0\)$"):
        one.modify_level(1, keep)
    with pytest.raises(OverflowError):
        b.modify_level(-1, keep)
    with pytest.raises(TypeError, match="^argument 'level_index': "):
        b.modify_level("0", keep)
    with pytest.raises(TypeError, match="^argument 'level_index': "):
        b.modify_level(1.0, keep)
    with pytest.raises(TypeError):
        b.modify_level(0)


def test_modify_level_replaces_the_level_table_with_the_returned_builder():
    plain = bd()
    b = bd()
    seen = []

    def add_column(t):
        seen.append((t.current_table_name(), t.list_current_columns()))
        return t.with_column("extra", lit_int(1))

    assert b.modify_level(1, add_column) is b
    name, columns = seen[0]
    assert re.fullmatch("brk_with_derived_tree_lvl1_" + UNIQUE, name)
    assert columns == ["amount"] + HIERARCHY
    assert b.num_levels() == 3 and b.aggregation_names() == ["amount"]
    out = b.to_table_builder()
    # The extra column joins the union's columns, before the ordering columns.
    assert out.list_current_columns() == \
        ["amount"] + HIERARCHY + ["extra", "NODE_ORDER", "NODE_ORDER_PATH"]
    assert normalized(out) != normalized(plain.to_table_builder())
    level = [n for n in graph(out) if n["name"] == name][0]
    assert level["spec"]["table_operations"][-1] == \
        {"WithColumns": [["extra", {"Value": {"Int": 1}}]]}


def test_modifier_works_on_a_copy_and_only_its_result_counts():
    b = bd(keys=["region"])
    kept = []

    def modifier(t):
        kept.append(t)
        t.with_column("lost", lit_int(1))
        other = sales("other")
        return other

    b.modify_level(0, modifier)
    # Later changes to the builder given to the modifier change nothing.
    kept[0].with_column("later", lit_int(2))
    out = b.to_table_builder()
    names = {n["name"] for n in graph(out)}
    assert "other" in names
    text = out.build_json()
    assert '"lost"' not in text and '"later"' not in text


def test_modifier_failures_leave_the_level_unchanged():
    b = bd()
    before = normalized(bd().to_table_builder())

    class Boom(Exception):
        pass

    def boom(t):
        raise Boom("no")

    with pytest.raises(Boom):
        b.modify_level(1, boom)
    with pytest.raises(TypeError) as e:
        b.modify_level(1, lambda t: None)
    assert str(e.value) == "'NoneType' object cannot be converted to 'TableBuilder'"
    with pytest.raises(TypeError) as e:
        b.modify_level(1, lambda t: b)
    assert str(e.value) == "'BreakdownBuilder' object cannot be converted to 'TableBuilder'"
    with pytest.raises(TypeError):
        b.modify_level(1, 5)
    # Each modifier saw the level as it was built.
    seen = []
    b.modify_level(1, lambda t: seen.append(t.list_current_columns()) or t)
    assert seen == [["amount"] + HIERARCHY]
    assert normalized(b.to_table_builder()) == before


def test_modifier_calling_back_into_the_breakdown_builder_meets_its_borrow():
    b = bd()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.modify_level(0, lambda t: b.num_levels())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.modify_level(0, lambda t: b.aggregation_names())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.modify_level(0, lambda t: b.to_table_builder())
    # The given TableBuilder is free; the builder is usable afterwards.
    b.modify_level(0, lambda t: t.filter(col("amount") > lit_int(0)))
    assert b.num_levels() == 3
    assert b.to_table_builder().current_table_name() == "tree"


def scalar_ops(tb):
    ops = graph(tb)[-1]["spec"]["table_operations"]
    last_select = max(i for i, op in enumerate(ops) if "Select" in op)
    return ops[last_select + 1:]


class AsIndex:
    def __index__(self):
        return 7


class AsFloat:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize("value, literal", [
    (True, {"Bool": True}),
    (False, {"Bool": False}),
    (3, {"Int": 3}),
    (-2 ** 63, {"Int": -2 ** 63}),
    (2 ** 63, {"Dec": 9.223372036854776e18}),
    (2 ** 70, {"Dec": 1.1805916207174113e21}),
    (3.5, {"Dec": 3.5}),
    (AsIndex(), {"Int": 7}),
    (AsFloat(), {"Dec": 2.5}),
    ("x", {"String": "x"}),
    ("", {"String": ""}),
])
def test_scalar_values(value, literal):
    b = bd()
    assert b.add_scalar_column("k", value) is b
    out = b.to_table_builder()
    assert scalar_ops(out) == [{"WithColumns": [["k", {"Value": literal}]]}]
    assert out.list_current_columns()[-1] == "k"


@pytest.mark.parametrize("value", [None, datetime.date(2024, 1, 1), [1], b"x", 10 ** 400])
def test_scalar_values_of_no_accepted_kind(value):
    b = bd()
    b.add_scalar_column("ok", 1)
    with pytest.raises(TypeError) as e:
        b.add_scalar_column("k", value)
    assert str(e.value) == "Scalar value must be int, float, str, or bool"
    assert scalar_ops(b.to_table_builder()) == [{"WithColumns": [["ok", {"Value": {"Int": 1}}]]}]


def test_scalar_columns_come_last_in_the_order_added():
    b = bd(keys=[])
    b.add_scalar_column("a", 1).add_scalar_column("NODE_NAME", "x").add_scalar_column("a", 2)
    with pytest.raises(TypeError, match="^argument 'column_name': "):
        b.add_scalar_column(1, 1)
    with pytest.raises(TypeError):
        b.add_scalar_column("k")
    out = b.to_table_builder()
    assert [op["WithColumns"][0][0] for op in scalar_ops(out)] == ["a", "NODE_NAME", "a"]
    assert out.list_current_columns() == \
        ["amount", "LEVEL_VALUE", "LEVEL_NAME", "NODE_ID", "PARENT_NODE_ID", "NODE_ORDER",
         "NODE_ORDER_PATH", "NODE_NAME", "a"]


def test_with_breakdown_name_names_the_result_only():
    b = bd()
    assert b.with_breakdown_name("first") is b
    b.with_breakdown_name("second")
    with pytest.raises(TypeError, match="^argument 'name': "):
        b.with_breakdown_name(None)
    out = b.to_table_builder()
    assert out.current_table_name() == "second"
    names = [n["name"] for n in graph(out)]
    assert names[-1] == "second"
    # The level tables keep the name they were built with.
    assert sum(bool(re.fullmatch("brk_with_derived_tree_lvl[0-2]_" + UNIQUE, n)) for n in names) == 3


def test_consumed_builder_refuses_every_method_after_converting_arguments():
    b = bd()
    out = b.to_table_builder()
    calls = [
        lambda: b.to_table_builder(),
        lambda: b.num_levels(),
        lambda: b.aggregation_names(),
        lambda: b.modify_level(0, lambda t: t),
        lambda: b.modify_level(99, lambda t: t),
        lambda: b.add_scalar_column("k", 1),
        lambda: b.add_scalar_column("k", None),
        lambda: b.with_breakdown_name("x"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == CONSUMED
    with pytest.raises(OverflowError):
        b.modify_level(-1, lambda t: t)
    with pytest.raises(TypeError, match="^argument 'column_name': "):
        b.add_scalar_column(1, 1)
    with pytest.raises(TypeError, match="^argument 'name': "):
        b.with_breakdown_name(1)
    assert out.current_table_name() == "tree"


def test_wrong_receiver_types():
    tb = sales()
    with pytest.raises(TypeError):
        BreakdownBuilder.num_levels(tb)
    with pytest.raises(TypeError):
        TableBuilder.breakdown(bd(), "x", [], [])


# ---------------------------------------------------------------- the graph


def test_graph_json_matches_the_oracle_and_ends_as_expected():
    b = sales().breakdown("tree", [], [("amount", "sum")])
    b.add_scalar_column("flag", True).add_scalar_column("label", "é\"x")
    text = b.to_table_builder().build_json()
    assert oracle(text) == text
    tail = (
        '            [\n'
        '              "NODE_ORDER_PATH",\n'
        '              {\n'
        '                "Value": {\n'
        '                  "Node": "NODE_ORDER_PATH"\n'
        '                }\n'
        '              }\n'
        '            ]\n'
        '          ]\n'
        '        },\n'
        '        {\n'
        '          "WithColumns": [\n'
        '            [\n'
        '              "flag",\n'
        '              {\n'
        '                "Value": {\n'
        '                  "Bool": true\n'
        '                }\n'
        '              }\n'
        '            ]\n'
        '          ]\n'
        '        },\n'
        '        {\n'
        '          "WithColumns": [\n'
        '            [\n'
        '              "label",\n'
        '              {\n'
        '                "Value": {\n'
        '                  "String": "é\\"x"\n'
        '                }\n'
        '              }\n'
        '            ]\n'
        '          ]\n'
        '        }\n'
        '      ]\n'
        '    }\n'
        '  }\n'
        ']')
    assert text.endswith(tail)


def test_group_by_level_exact_text():
    b = sales().breakdown("tree", [], [("amount", "sum")])
    text = b.to_table_builder().build_json()
    [group] = re.findall(r'  \{\n    "name": "group_by@[A-Za-z0-9]{7}",\n.*?\n  \}', text, re.S)
    group = re.sub(UNIQUE, "@_", group)
    assert group == (
        '  {\n'
        '    "name": "group_by@_",\n'
        '    "spec": {\n'
        '      "type": "GroupBy",\n'
        '      "attributes": [],\n'
        '      "value_nodes": [\n'
        '        {\n'
        '          "Sum": [\n'
        '            "brk_fork_tree_@_table_branch_0_@_",\n'
        '            "amount"\n'
        '          ]\n'
        '        }\n'
        '      ],\n'
        '      "filter": "True"\n'
        '    }\n'
        '  }')


@pytest.mark.parametrize("kwargs", [
    dict(),
    dict(keys=[]),
    dict(keys=["region", "city", "amount"], aggs=[("amount", "sum"), ("city", "unique")]),
    dict(level_operations=[((1, 3), {"type": "sort", "by": [{"column": "amount", "order": "desc"}]}),
                           (None, {"type": "filter", "condition": col("amount") > lit_int(0)}),
                           ((2, 3), {"type": "limit", "limit": 2, "offset": 1})],
         filter=col("city") == lit_str("ü\n"), node_id_separator="→"),
])
def test_json_oracle_and_building_twice(kwargs):
    first = bd(**kwargs).to_table_builder()
    second = bd(**kwargs).to_table_builder()
    text = first.build_json()
    assert oracle(text) == text
    assert normalized(first) == normalized(second)
    assert first.build_json() != second.build_json()


def test_filters_nested_past_the_bound_are_refused():
    # the deepest expression the model accepts; as a filter it gains one level
    deepest = col("amount")
    while True:
        try:
            deepest = deepest + lit_int(1)
        except ValueError:
            break
    tb = sales()
    with pytest.raises(ValueError, match="nested too deeply"):
        bd(tb, filter=deepest)
    with pytest.raises(ValueError, match="nested too deeply"):
        bd(tb, level_operations={"type": "filter", "condition": deepest})
    assert tb.current_table_name() == "t"
    # Sort keys at the bound are accepted, and the result is written.
    json.loads(bd(tb, level_operations={"type": "sort", "by": deepest}).to_table_builder().build_json())
