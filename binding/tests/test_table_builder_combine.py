"""TableBuilder: join, with_columns_from, group_by and union."""

import json
import re

import pytest

from tavlo import (DataType, JoinMode, TableBuilder, col, left_col, lit_int, right_col,
                   sql_column)

UNIQUE = r"@[A-Za-z0-9]{7}"


def colj(name):
    return {"Value": {"Node": name}}


def refj(node, column):
    return column if node in ("", column) else [node, column]


def src(name, view="v"):
    return sql_column(name, DataType.Int, view, name)


def sql_node(name, view="v"):
    return {"name": name, "spec": {
        "type": "SqlValueNode", "sql_projection": name, "data_view_name": view,
        "data_type": "Int", "column_name": name}}


def select_of(*names):
    return {"Select": [[n, colj(n)] for n in names]}


def graph(tb):
    return json.loads(tb.build_json())


def pretty(obj):
    return json.dumps(obj, indent=2, ensure_ascii=False)


def left_table():
    return TableBuilder([src("id"), src("a")]).set_table_name("L")


def right_table():
    # "id" is the same source node as on the left; "b" reads another view
    return TableBuilder([src("id"), src("b", "w")]).set_table_name("R")


def table_json(name, value_nodes, operations):
    return {"name": name, "spec": {"type": "Table", "value_nodes": value_nodes,
                                   "table_operations": operations}}


# ---------------------------------------------------------------- join


def test_join_exact_json():
    left, right = left_table(), right_table()
    right_before = right.build_json()
    assert left.join(right, "Inner", [(left_col("id"), right_col("id"))], None) is left
    g = graph(left)
    join_name = g[-2]["name"]
    table_name = left.current_table_name()
    assert re.fullmatch("join_L_R" + UNIQUE, join_name)
    assert re.fullmatch(re.escape(join_name) + "_table" + UNIQUE, table_name)
    assert left.list_current_columns() == ["id", "a", "id_right", "b"]
    expected = [
        sql_node("id"), sql_node("a"), table_json("L", ["id", "a"], [select_of("id", "a")]),
        sql_node("b", "w"), table_json("R", ["id", "b"], [select_of("id", "b")]),
        {"name": join_name, "spec": {
            "type": "Join", "left": "L", "right": "R", "join_mode": "Inner",
            "join_on": [[{"Value": {"Node": ["__LEFT__", "id"]}},
                         {"Value": {"Node": ["__RIGHT__", "id"]}}]],
            "suffix": "_right", "left_branch_name": None, "right_branch_name": None}},
        table_json(table_name, [[join_name, c] for c in ("id", "a", "id_right", "b")], []),
    ]
    assert left.build_json() == pretty(expected)
    assert right.build_json() == right_before


@pytest.mark.parametrize("mode, suffix, inputs", [
    ("Left", "_r", ["id", "a", "id_r", "b"]),
    # an empty suffix is a suffix: the clashing column keeps its name
    (JoinMode.Full, "", ["id", "a", "id", "b"]),
    ("Semi", None, ["id", "a"]),
    (JoinMode.Anti, "_x", ["id", "a"]),
    ("Cross", None, ["id", "a", "id_right", "b"]),
])
def test_join_modes_and_suffixes(mode, suffix, inputs):
    left = left_table()
    left.join(right_table(), mode, [], suffix)
    assert left.list_current_columns() == list(dict.fromkeys(inputs))
    g = graph(left)
    assert g[-1]["spec"]["value_nodes"] == [[g[-2]["name"], c] for c in inputs]
    join = g[-2]["spec"]
    assert join["join_mode"] == (mode if isinstance(mode, str) else mode.value)
    assert join["suffix"] == ("_right" if suffix is None else suffix)
    assert join["join_on"] == []


def test_join_keyword_arguments_and_tuple_join_on():
    left = left_table()
    left.join(suffix=None, join_on=((col("id"), col("id")),), join_mode="Right",
              right_table=right_table())
    assert graph(left)[-2]["spec"]["join_on"] == [[colj("id"), colj("id")]]


def test_join_with_itself_is_a_borrow_conflict():
    tb = left_table()
    before = tb.build_json()
    with pytest.raises(RuntimeError) as e:
        tb.join(tb, "Inner", [], None)
    assert str(e.value) == "Already mutably borrowed"
    with pytest.raises(RuntimeError) as e:
        tb.with_columns_from(tb, [], "Inner", [])
    assert str(e.value) == "Already mutably borrowed"
    assert tb.build_json() == before


def test_join_argument_errors():
    tb = left_table()
    before = tb.build_json()
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'suffix'"):
        tb.join(right_table(), "Inner", [])
    with pytest.raises(TypeError) as e:
        tb.join(5, "bad", [], None)
    assert str(e.value) == "argument 'right_table': 'int' object cannot be converted to 'TableBuilder'"
    for mode, msg in (("inner", "Unknown join mode"), ("", "Unknown join mode"),
                      (1, "Invalid join mode"), (None, "Invalid join mode")):
        with pytest.raises(ValueError) as e:
            tb.join(right_table(), mode, [], None)
        assert str(e.value) == msg
    for bad in ("ab", [(col("a"),)], [(col("a"), 1)], [(col("a"), col("b").eq_condition(col("c")))],
                [[col("a"), col("b")]]):
        with pytest.raises((TypeError, ValueError)) as e:
            tb.join(right_table(), "Inner", bad, None)
        if e.type is TypeError:
            assert str(e.value).startswith("argument 'join_on': ")
    with pytest.raises(TypeError, match=r"^argument 'suffix': "):
        tb.join(right_table(), "Inner", [], 5)
    assert tb.build_json() == before


def test_join_keeps_earlier_operations_in_the_graph():
    left = left_table().filter(col("a") > lit_int(0))
    right = right_table().limit(10)
    left.join(right, "Inner", [], None)
    g = {n["name"]: n["spec"] for n in graph(left)}
    assert g["L"]["table_operations"][-1] == {"Filter": {"Greater": [colj("a"), {"Value": {"Int": 0}}]}}
    assert g["R"]["table_operations"][-1] == {"Limit": {"offset": None, "limit": 10}}


# ---------------------------------------------------------------- with_columns_from


def test_with_columns_from_rewrites_side_markers():
    left = TableBuilder([src("id"), src("v")]).set_table_name("L")
    other = TableBuilder([src("id"), src("w", "o")]).set_table_name("O")
    other_before = other.build_json()
    result = left.with_columns_from(
        other,
        [("w2", right_col("w")), ("v", left_col("v") + lit_int(1)), ("r", right_col("id")),
         ("l", left_col("id")), ("p", col("id"))],
        "Left",
        [(left_col("id"), right_col("id"))])
    assert result is left
    t = left.current_table_name()
    g = graph(left)
    assert g[-1]["name"] == t
    assert re.fullmatch("join_L_O" + UNIQUE + "_table" + UNIQUE, t)
    join = g[-2]
    assert join["spec"]["suffix"] == "_right"
    assert join["spec"]["join_mode"] == "Left"
    assert g[-1]["spec"]["value_nodes"] == [[join["name"], c] for c in ("id", "v", "id_right", "w")]
    assert g[-1]["spec"]["table_operations"] == [
        {"WithColumns": [
            ["w2", {"Value": {"Node": [t, "w"]}}],
            ["v", {"BinaryExpression": {"operator": "Add", "left": {"Value": {"Node": [t, "v"]}},
                                        "right": {"Value": {"Int": 1}}}}],
            ["r", {"Value": {"Node": [t, "id_right"]}}],
            ["l", {"Value": {"Node": [t, "id"]}}],
            ["p", colj("id")],
        ]},
        select_of("id", "w2", "v", "r", "l", "p"),
    ]
    assert left.list_current_columns() == ["id", "w2", "v", "r", "l", "p"]
    assert other.build_json() == other_before


def test_with_columns_from_replaced_column_moves_to_end_once():
    left = TableBuilder([src("id"), src("v"), src("z")])
    left.with_columns_from(TableBuilder([src("k", "o")]), [("v", right_col("k"))], JoinMode.Inner, [])
    assert left.list_current_columns() == ["id", "z", "v"]
    left.with_columns_from(TableBuilder([src("k", "o")]), [], "Inner", [])
    assert left.list_current_columns() == ["id", "z", "v"]


def test_with_columns_from_argument_errors():
    tb = left_table()
    before = tb.build_json()
    with pytest.raises(TypeError) as e:
        tb.with_columns_from(None, [], "Inner", [])
    assert str(e.value) == "argument 'other': 'NoneType' object cannot be converted to 'TableBuilder'"
    for bad in ("ab", [("c",)], [(1, col("a"))], [("c", "a")], [("c", col("a").eq_condition(col("b")))]):
        with pytest.raises((TypeError, ValueError)) as e:
            tb.with_columns_from(right_table(), bad, "Inner", [])
        if e.type is TypeError:
            assert str(e.value).startswith("argument 'columns': ")
    with pytest.raises(ValueError, match="^Unknown join mode$"):
        tb.with_columns_from(right_table(), [], "LEFT", [])
    with pytest.raises(TypeError, match=r"^argument 'join_on': "):
        tb.with_columns_from(right_table(), [], "Left", None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'join_on'"):
        tb.with_columns_from(right_table(), [], "Left")
    assert tb.build_json() == before


# ---------------------------------------------------------------- group_by


def test_group_by_exact_json():
    tb = TableBuilder([src("k"), src("x"), src("y")]).set_table_name("T")
    tb.filter(col("x") > lit_int(0))
    assert tb.group_by(["k"], [("x", "SUM"), ("y", "Average"), ("x", "median"), ("k", "Unique"),
                               ("y", "avg")]) is tb
    g = graph(tb)
    group = g[-3]["name"]
    name = tb.current_table_name()
    assert re.fullmatch("group_by" + UNIQUE, group)
    assert re.fullmatch("table_" + UNIQUE, name)
    expected = [
        sql_node("k"), sql_node("x"), sql_node("y"),
        {"name": group, "spec": {
            "type": "GroupBy",
            "attributes": [["T", "k"]],
            "value_nodes": [{"Sum": ["T", "x"]}, {"Avg": ["T", "y"]}, {"Median": ["T", "x"]},
                            {"Unique": ["T", "k"]}, {"Avg": ["T", "y"]}],
            "filter": "True"}},
        table_json("T", ["k", "x", "y"], [
            select_of("k", "x", "y"),
            {"Filter": {"Greater": [colj("x"), {"Value": {"Int": 0}}]}}]),
        table_json(name, [[group, c] for c in ("k", "x", "y", "x", "k", "y")], []),
    ]
    assert tb.build_json() == pretty(expected)
    assert tb.list_current_columns() == ["k", "x", "y"]


def test_group_by_keys_forms():
    tb = TableBuilder([src("a"), src("b"), src("x")])
    tb.group_by(("a", "b"), [("x", "sum")])
    assert tb.list_current_columns() == ["a", "b", "x"]
    tb = TableBuilder([src("a"), src("x")])
    tb.group_by("a", [])
    assert tb.list_current_columns() == ["a"]
    assert graph(tb)[-3]["spec"]["value_nodes"] == []
    tb = TableBuilder([src("a")])
    tb.group_by([], [])
    assert tb.list_current_columns() == []


def test_group_by_errors():
    tb = TableBuilder([src("a"), src("x")])
    before = tb.build_json()
    for by in (5, None, [1], ["a", None]):
        with pytest.raises(TypeError) as e:
            tb.group_by(by, [("x", "sum")])
        assert str(e.value) == "group_by 'by' parameter must be a string or list of strings"
    for agg in ("count", "CoUnt", "avgs", "", "mean"):
        with pytest.raises(ValueError) as e:
            tb.group_by("a", [("x", "sum"), ("x", agg)])
        assert str(e.value) == (
            f"Unknown aggregation type: '{agg}'. Must be one of: sum, avg, median, unique")
    # aggregations are converted before by
    for aggs in ("x", [("x",)], [("x", 1)], [["x", "sum"]], None):
        with pytest.raises((TypeError, ValueError)) as e:
            tb.group_by(5, aggs)
        if e.type is TypeError:
            assert str(e.value).startswith("argument 'aggregations': ")
    assert tb.build_json() == before


# ---------------------------------------------------------------- union


def test_union_of_two_builders():
    a = TableBuilder([src("x"), src("y")]).set_table_name("A")
    # different source nodes under one name would clash, so b renames its sources
    b = TableBuilder([src("bx", "w"), src("by", "w")]).rename_multiple(
        [("bx", "x"), ("by", "y")]).set_table_name("B")
    a_before = a.build_json()
    u = TableBuilder.union([a, b])
    assert u is not a and u is not b
    assert a.build_json() == a_before
    g = graph(u)
    union_name = g[-2]["name"]
    assert re.fullmatch("union_" + UNIQUE, union_name)
    assert re.fullmatch("table_" + UNIQUE, u.current_table_name())
    expected = [
        sql_node("x"), sql_node("y"), table_json("A", ["x", "y"], [select_of("x", "y")]),
        sql_node("bx", "w"), sql_node("by", "w"),
        table_json("B", ["bx", "by"], [select_of("bx", "by"),
                                      {"Select": [["x", colj("bx")], ["y", colj("by")]]}]),
        {"name": union_name, "spec": {"type": "Union", "inputs": ["A", "B"], "columns": None}},
        table_json(u.current_table_name(),
                   [[union_name, "x"], [union_name, "y"], [union_name, "x"], [union_name, "y"]], []),
    ]
    assert u.build_json() == pretty(expected)
    assert u.list_current_columns() == ["x", "y"]


def test_union_of_one_is_a_copy_under_the_same_name():
    a = TableBuilder([src("x")]).limit(3)
    u = TableBuilder.union([a])
    assert u is not a
    assert u.current_table_name() == a.current_table_name()
    assert u.build_json() == a.build_json()
    u.limit(1)
    assert u.build_json() != a.build_json()


def test_union_of_the_same_builder_twice():
    a = TableBuilder([src("x"), src("y")]).set_table_name("A")
    u = a.union([a, a])  # static method, callable on an instance
    g = graph(u)
    assert g[-2]["spec"]["inputs"] == ["A", "A"]
    assert [n["name"] for n in g].count("A") == 1
    assert g[-1]["spec"]["value_nodes"] == [[g[-2]["name"], "x"], [g[-2]["name"], "y"]]


def test_union_of_nothing():
    u = TableBuilder.union([])
    assert u.list_current_columns() == []
    g = graph(u)
    assert g[0]["spec"] == {"type": "Union", "inputs": [], "columns": None}
    assert g[1]["spec"] == {"type": "Table", "value_nodes": [], "table_operations": []}
    assert isinstance(u, TableBuilder)


def test_union_argument_errors():
    a = TableBuilder([src("x")])
    with pytest.raises(TypeError) as e:
        TableBuilder.union([a, 5])
    assert str(e.value) == "argument 'table_builders': 'int' object cannot be converted to 'TableBuilder'"
    for bad in ("ab", 5, None):
        with pytest.raises(TypeError, match=r"^argument 'table_builders': "):
            TableBuilder.union(bad)
    with pytest.raises(TypeError):
        TableBuilder.union()
    assert TableBuilder.union(table_builders=(a,)).current_table_name() == a.current_table_name()
