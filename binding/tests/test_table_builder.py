"""TableBuilder: construction, naming, detach, build_json and the column and row operations."""

import json
import re

import pytest

from tavlo import (DataType, TableBuilder, col, lit_int, lit_str, sql_column,
                   http_column)

UNIQUE = r"@[A-Za-z0-9]{7}"


def colj(name):
    return {"Value": {"Node": name}}


def src(name, view="v", projection=None, dt=DataType.Int):
    return sql_column(name, dt, view, projection if projection is not None else name)


def sql_node(name, view="v", projection=None, dt="Int"):
    return {"name": name, "spec": {
        "type": "SqlValueNode", "sql_projection": projection if projection is not None else name,
        "data_view_name": view, "data_type": dt, "column_name": name}}


def ab():
    return TableBuilder([src("a"), src("b")])


def graph(tb):
    return json.loads(tb.build_json())


def table_node(tb):
    return graph(tb)[-1]


def ops(tb):
    return table_node(tb)["spec"]["table_operations"]


def last_op(tb):
    return ops(tb)[-1]


def select_of(*names):
    return {"Select": [[n, colj(n)] for n in names]}


def pretty(obj):
    return json.dumps(obj, indent=2, ensure_ascii=False)


# ---------------------------------------------------------------- the walk-through


def test_column_walk_through():
    tb = TableBuilder([sql_column("a", DataType.Int, "v", "a"), sql_column("b", DataType.Int, "v", "b")])
    tb.with_column("a", col("b"))
    assert tb.list_current_columns() == ["b", "a"]
    tb.with_row_number("b")
    assert tb.list_current_columns() == ["b", "a", "b"]
    tb.rename_multiple([("a", "x"), ("a", "c")])
    assert tb.list_current_columns() == ["b", "c", "b"]
    tb.drop("b")
    assert tb.list_current_columns() == ["c"]
    assert ops(tb) == [
        select_of("a", "b"),
        {"WithColumns": [["a", colj("b")]]},
        {"WithRowNumber": ["b", None]},
        {"Select": [["b", colj("b")], ["c", colj("a")], ["b", colj("b")]]},
        select_of("c"),
    ]


# ---------------------------------------------------------------- class and constructor


def test_class_frame():
    assert TableBuilder.__module__ == "builtins"
    assert TableBuilder.__doc__ == "Main Python table builder with state management"
    assert TableBuilder.__text_signature__ == "(source_nodes)"
    tb = TableBuilder([])
    with pytest.raises(AttributeError):
        tb.anything = 1


def test_forked_child_draws_names_of_its_own():
    # The generator of this thread exists before the fork; the child must not
    # carry on with the parent's copy of it.
    import os

    TableBuilder([]).current_table_name()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            names = [TableBuilder([]).current_table_name() for _ in range(3)]
            os.write(write_end, " ".join(names).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    parent = [TableBuilder([]).current_table_name() for _ in range(3)]
    with os.fdopen(read_end, "rb") as pipe:
        child = pipe.read().decode().split()
    os.waitpid(pid, 0)
    assert len(child) == 3
    assert set(child).isdisjoint(parent)


def test_constructor_exact_json():
    tb = TableBuilder([src("a", "orders", "SUM(x)", DataType.Float)])
    name = tb.current_table_name()
    assert re.fullmatch("tbl_from_source_nodes_" + UNIQUE, name)
    assert tb.list_current_columns() == ["a"]
    expected = (
        '[\n'
        '  {\n'
        '    "name": "a",\n'
        '    "spec": {\n'
        '      "type": "SqlValueNode",\n'
        '      "sql_projection": "SUM(x)",\n'
        '      "data_view_name": "orders",\n'
        '      "data_type": "Float",\n'
        '      "column_name": "a"\n'
        '    }\n'
        '  },\n'
        '  {\n'
        f'    "name": "{name}",\n'
        '    "spec": {\n'
        '      "type": "Table",\n'
        '      "value_nodes": [\n'
        '        "a"\n'
        '      ],\n'
        '      "table_operations": [\n'
        '        {\n'
        '          "Select": [\n'
        '            [\n'
        '              "a",\n'
        '              {\n'
        '                "Value": {\n'
        '                  "Node": "a"\n'
        '                }\n'
        '              }\n'
        '            ]\n'
        '          ]\n'
        '        }\n'
        '      ]\n'
        '    }\n'
        '  }\n'
        ']')
    assert tb.build_json() == expected


def test_empty_constructor():
    tb = TableBuilder([])
    assert tb.list_current_columns() == []
    assert tb.build_json() == pretty([{"name": tb.current_table_name(), "spec": {
        "type": "Table", "value_nodes": [], "table_operations": [{"Select": []}]}}])


def test_constructor_with_http_source_and_tuple():
    h = http_column("h", "String", "api", {"b": 1, "a": [True, None]})
    tb = TableBuilder((src("a"), h))
    g = graph(tb)
    assert g[1] == {"name": "h", "spec": {
        "type": "HttpValueNode", "params": {"a": [True, None], "b": 1},
        "data_view_name": "api", "data_type": "String", "column_name": "h"}}
    assert list(g[1]["spec"]["params"]) == ["a", "b"]
    assert g[2]["spec"]["value_nodes"] == ["a", "h"]
    assert tb.list_current_columns() == ["a", "h"]


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match=r"^argument 'source_nodes': "):
        TableBuilder("ab")
    with pytest.raises(TypeError, match=r"^argument 'source_nodes': "):
        TableBuilder(5)
    with pytest.raises(TypeError) as e:
        TableBuilder([src("a"), 5])
    assert str(e.value) == "argument 'source_nodes': 'int' object cannot be converted to 'SourceNode'"
    with pytest.raises(TypeError):
        TableBuilder()
    with pytest.raises(TypeError):
        TableBuilder([], [])
    assert TableBuilder(source_nodes=[src("a")]).list_current_columns() == ["a"]


def test_same_source_twice_is_one_node_and_listed_twice():
    tb = TableBuilder([src("a"), src("a")])
    g = graph(tb)
    assert [n["name"] for n in g] == ["a", tb.current_table_name()]
    assert g[1]["spec"]["value_nodes"] == ["a", "a"]
    assert ops(tb) == [select_of("a", "a")]
    assert tb.list_current_columns() == ["a", "a"]


def test_two_different_nodes_with_one_name_fail_build_json():
    tb = TableBuilder([src("id", "v1"), src("id", "v2")])
    with pytest.raises(ValueError) as e:
        tb.build_json()
    assert "Node name 'id' is used by two different nodes" in str(e.value)
    # the builder stays usable
    tb.select_columns(["id"])
    assert tb.list_current_columns() == ["id"]


# ---------------------------------------------------------------- naming and detach


def test_set_table_name_and_current_table_name():
    tb = ab()
    assert tb.set_table_name("t1") is tb
    assert tb.current_table_name() == "t1"
    assert tb.list_current_columns() == ["a", "b"]
    assert table_node(tb)["name"] == "t1"
    # neither form nor uniqueness is checked
    tb.set_table_name("")
    assert tb.current_table_name() == ""
    tb.set_table_name("a")
    with pytest.raises(ValueError, match="Node name 'a' is used by two different nodes"):
        tb.build_json()
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        tb.set_table_name(5)


def test_detach():
    tb = ab().set_table_name("old")
    tb.with_column("c", lit_int(1))
    assert tb.detach("d") is tb
    assert tb.current_table_name() == "d"
    assert tb.list_current_columns() == ["a", "b", "c"]
    assert tb.build_json() == pretty([{"name": "d", "spec": {
        "type": "Table",
        "value_nodes": [["old", "a"], ["old", "b"], ["old", "c"]],
        "table_operations": []}}])
    tb.filter(col("a") > lit_int(1))
    assert [n["name"] for n in graph(tb)] == ["d"]
    with pytest.raises(TypeError, match=r"^argument 'new_table_name': "):
        tb.detach(None)


def test_build_json_leaves_builder_unchanged():
    tb = ab()
    first = tb.build_json()
    assert tb.build_json() == first
    tb.limit(3)
    assert tb.build_json() != first


# ---------------------------------------------------------------- calling rules


def test_every_table_method_returns_the_receiver():
    tb = ab()
    o = TableBuilder([src("a2", "w"), src("k", "w")])
    calls = [
        lambda: tb.select([("a", "a"), ("b", "b")]),
        lambda: tb.select_columns(["a", "b"]),
        lambda: tb.rename("a", "a"),
        lambda: tb.rename_multiple([]),
        lambda: tb.drop([]),
        lambda: tb.with_column("c", lit_int(1)),
        lambda: tb.with_row_number("rn", 1),
        lambda: tb.filter(col("a") > lit_int(1)),
        lambda: tb.sort("a"),
        lambda: tb.limit(1),
        lambda: tb.offset(1),
        lambda: tb.offset_limit(1, 2),
        lambda: tb.set_table_name("t"),
        lambda: tb.detach("t2"),
        lambda: tb.join(o, "Inner", [], None),
        lambda: tb.with_columns_from(o, [], "Left", []),
        lambda: tb.group_by("a", []),
    ]
    for call in calls:
        assert call() is tb


def test_argument_matching():
    tb = ab()
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'new_name'"):
        tb.rename("a")
    with pytest.raises(TypeError, match=r"takes"):
        tb.limit(1, 2)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'count'"):
        tb.limit(count=1)
    with pytest.raises(TypeError, match=r"multiple values for argument 'limit'"):
        tb.limit(1, limit=2)
    with pytest.raises(TypeError):
        tb.list_current_columns(1)
    assert tb.rename(new_name="z", old_name="a").list_current_columns() == ["z", "b"]
    assert tb.offset_limit(limit=2, offset=1) is tb
    assert last_op(tb) == {"Limit": {"offset": 1, "limit": 2}}


def test_receiver_must_be_a_table_builder():
    with pytest.raises(TypeError):
        TableBuilder.limit(5, 1)
    with pytest.raises(TypeError):
        TableBuilder.list_current_columns("x")


# ---------------------------------------------------------------- select


def test_select():
    tb = ab()
    assert tb.select([(col("a"), "x"), ("b", "y")]) is tb
    assert last_op(tb) == {"Select": [["x", colj("a")], ["y", colj("b")]]}
    assert tb.list_current_columns() == ["x", "y"]
    tb.select([])
    assert last_op(tb) == {"Select": []}
    assert tb.list_current_columns() == []


def test_select_expressions_are_kept_as_given():
    tb = ab()
    tb.select([(col("a") + lit_int(2), "s"), (lit_str("k"), "s")])
    assert last_op(tb) == {"Select": [
        ["s", {"BinaryExpression": {"operator": "Add", "left": colj("a"),
                                    "right": {"Value": {"Int": 2}}}}],
        ["s", {"Value": {"String": "k"}}]]}
    assert tb.list_current_columns() == ["s", "s"]


def test_select_errors_leave_table_unchanged():
    tb = ab()
    before = tb.build_json()
    msg = "select() expects tuples of (Expression or str, str)"
    for bad in ([(1, "x")], [("a", "x"), (col("a").eq_condition(col("b")), "y")], [(None, "x")]):
        with pytest.raises(TypeError) as e:
            tb.select(bad)
        assert str(e.value) == msg
    with pytest.raises(ValueError) as e:
        tb.select([("a", "x", "z")])
    assert str(e.value) == "expected tuple of length 2, but got tuple of length 3"
    for bad in ([("a", 5)], "ab", [["a", "x"]], 7):
        with pytest.raises(TypeError, match=r"^argument 'selections': "):
            tb.select(bad)
    assert tb.build_json() == before


def test_select_structure_errors_come_before_first_item_check():
    tb = ab()
    # the element (1, "x") would fail the first-item check, but the later
    # element fails the structural conversion first
    with pytest.raises(TypeError, match=r"^argument 'selections': "):
        tb.select([(1, "x"), ("a", 2)])


# ---------------------------------------------------------------- select_columns, rename, drop


def test_select_columns():
    tb = ab()
    tb.select_columns(["b", "a", "nope", "b"])
    assert last_op(tb) == select_of("b", "a", "nope", "b")
    assert tb.list_current_columns() == ["b", "a", "nope", "b"]
    tb.select_columns(("a",))
    assert tb.list_current_columns() == ["a"]
    for bad in ("a", [1], None):
        with pytest.raises(TypeError, match=r"^argument 'columns': "):
            tb.select_columns(bad)


def test_rename():
    tb = ab()
    tb.rename("a", "z")
    assert last_op(tb) == {"Select": [["z", colj("a")], ["b", colj("b")]]}
    tb.rename("missing", "q")
    assert last_op(tb) == select_of("z", "b")
    tb.rename("z", "b")
    assert tb.list_current_columns() == ["b", "b"]
    with pytest.raises(TypeError, match=r"^argument 'new_name': "):
        tb.rename("a", 1)
    with pytest.raises(TypeError, match=r"^argument 'old_name': "):
        tb.rename(1, 1)


def test_rename_multiple():
    tb = ab()
    tb.rename_multiple([("a", "b"), ("b", "a")])
    assert last_op(tb) == {"Select": [["b", colj("a")], ["a", colj("b")]]}
    assert tb.list_current_columns() == ["b", "a"]
    # renamings do not chain
    tb = TableBuilder([src("a"), src("b"), src("c")])
    tb.rename_multiple([("a", "b"), ("b", "c"), ("zz", "y")])
    assert tb.list_current_columns() == ["b", "c", "c"]
    tb.rename_multiple([])
    assert last_op(tb) == select_of("b", "c", "c")
    with pytest.raises(ValueError) as e:
        tb.rename_multiple([("a", "b", "c")])
    assert str(e.value) == "expected tuple of length 2, but got tuple of length 3"
    for bad in ([("a", 1)], [["a", "b"]], "ab"):
        with pytest.raises(TypeError, match=r"^argument 'rename_tuples': "):
            tb.rename_multiple(bad)


def test_drop():
    one, many = ab(), ab()
    one.drop("a")
    many.drop(["a"])
    assert last_op(one) == last_op(many) == select_of("b")
    tb = ab()
    tb.drop(["nope"])
    assert last_op(tb) == select_of("a", "b")
    tb.drop(("a", "b"))
    assert last_op(tb) == {"Select": []}
    assert tb.list_current_columns() == []
    for bad in (5, None, [1], ["a", None]):
        with pytest.raises(TypeError) as e:
            ab().drop(bad)
        assert str(e.value) == "drop 'columns' parameter must be a string or list of strings"


def test_drop_removes_every_column_of_the_name():
    tb = TableBuilder([src("a"), src("b")])
    tb.select_columns(["a", "b", "a"])
    tb.drop("a")
    assert tb.list_current_columns() == ["b"]


# ---------------------------------------------------------------- with_column, with_row_number


def test_with_column():
    tb = ab()
    tb.with_column("a", col("b") * lit_int(3))
    assert last_op(tb) == {"WithColumns": [["a", {"BinaryExpression": {
        "operator": "Multiply", "left": colj("b"), "right": {"Value": {"Int": 3}}}}]]}
    assert tb.list_current_columns() == ["b", "a"]
    tb.with_column("n", lit_str("x"))
    assert tb.list_current_columns() == ["b", "a", "n"]


def test_with_column_refuses_condition_objects():
    tb = ab()
    with pytest.raises(TypeError) as e:
        tb.with_column("c", col("a").eq_condition(col("b")))
    assert str(e.value) == "argument 'expression': 'Condition' object cannot be converted to 'Expression'"
    with pytest.raises(TypeError, match=r"^argument 'expression': 'str' object"):
        tb.with_column("c", "a")
    with pytest.raises(TypeError, match=r"^argument 'column_name': "):
        tb.with_column(None, col("a"))
    assert ops(tb) == [select_of("a", "b")]


def test_with_row_number():
    tb = ab()
    tb.with_row_number("rn")
    assert last_op(tb) == {"WithRowNumber": ["rn", None]}
    tb.with_row_number("rn", 1)
    assert last_op(tb) == {"WithRowNumber": ["rn", 1]}
    tb.with_row_number("r2", offset=4294967295)
    assert last_op(tb) == {"WithRowNumber": ["r2", 4294967295]}
    tb.with_row_number("r3", None)
    assert last_op(tb) == {"WithRowNumber": ["r3", None]}
    assert tb.list_current_columns() == ["a", "b", "rn", "rn", "r2", "r3"]
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError):
            tb.with_row_number("x", bad)
    with pytest.raises(TypeError, match=r"^argument 'offset': "):
        tb.with_row_number("x", "1")
    assert len(ops(tb)) == 5


# ---------------------------------------------------------------- filter


def test_filter_condition_expression_is_used_directly():
    tb = ab()
    tb.filter(col("a") > lit_int(1))
    assert last_op(tb) == {"Filter": {"Greater": [colj("a"), {"Value": {"Int": 1}}]}}
    tb.filter((col("a") == lit_str("x")) & ~col("flag"))
    assert last_op(tb) == {"Filter": {"And": [
        {"Equals": [colj("a"), {"Value": {"String": "x"}}, False]},
        {"Not": {"Equals": [colj("flag"), {"Value": {"Bool": True}}, False]}}]}}


def test_filter_plain_expression_becomes_equals_true():
    tb = ab()
    tb.filter(col("flag"))
    assert last_op(tb) == {"Filter": {"Equals": [colj("flag"), {"Value": {"Bool": True}}, False]}}
    assert tb.list_current_columns() == ["a", "b"]


def test_filter_refuses_condition_objects():
    tb = ab()
    with pytest.raises(TypeError) as e:
        tb.filter(col("a").gt_condition(lit_int(1)))
    assert str(e.value) == "argument 'expr': 'Condition' object cannot be converted to 'Expression'"
    with pytest.raises(TypeError, match=r"^argument 'expr': "):
        tb.filter(True)
    assert len(ops(tb)) == 1


# ---------------------------------------------------------------- sort, limit, offset


def test_sort_records_keys():
    tb = ab()
    tb.sort(["a", {"column": "b", "order": "desc", "nulls_last": True}])
    assert last_op(tb) == {"Sort": [
        {"by": colj("a"), "descending": False, "nulls_last": True},
        {"by": colj("b"), "descending": True, "nulls_last": True}]}
    assert tb.list_current_columns() == ["a", "b"]


def test_limit_offset():
    tb = ab()
    tb.limit(5)
    assert last_op(tb) == {"Limit": {"offset": None, "limit": 5}}
    tb.offset(-5)
    assert last_op(tb) == {"Limit": {"offset": -5, "limit": None}}
    tb.offset_limit(10, 0)
    assert last_op(tb) == {"Limit": {"offset": 10, "limit": 0}}
    tb.offset(10).limit(5)
    assert ops(tb)[-2:] == [{"Limit": {"offset": 10, "limit": None}},
                            {"Limit": {"offset": None, "limit": 5}}]
    tb.offset_limit(-(2 ** 63), 4294967295)
    assert last_op(tb) == {"Limit": {"offset": -(2 ** 63), "limit": 4294967295}}
    tb.offset(2 ** 63 - 1)
    assert last_op(tb) == {"Limit": {"offset": 2 ** 63 - 1, "limit": None}}
    assert tb.list_current_columns() == ["a", "b"]


def test_limit_offset_errors():
    tb = ab()
    n = len(ops(tb))
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError) as e:
            tb.limit(bad)
        assert str(e.value) == "out of range integral type conversion attempted"
        with pytest.raises(OverflowError) as e:
            tb.offset_limit(0, bad)
        assert str(e.value) == "out of range integral type conversion attempted"
    for bad in (2 ** 63, -(2 ** 63) - 1):
        with pytest.raises(OverflowError):
            tb.offset(bad)
    with pytest.raises(TypeError, match=r"^argument 'limit': "):
        tb.limit("5")
    with pytest.raises(TypeError, match=r"^argument 'limit': "):
        tb.limit(1.0)
    with pytest.raises(TypeError, match=r"^argument 'offset': "):
        tb.offset(None)
    # converted in parameter order: offset first
    with pytest.raises(TypeError, match=r"^argument 'offset': "):
        tb.offset_limit("x", -1)
    assert len(ops(tb)) == n


def test_filter_refuses_a_condition_nested_past_the_bound():
    # the deepest expression the model accepts
    deepest = col("a")
    while True:
        try:
            deepest = deepest + lit_int(1)
        except ValueError:
            break
    tb = ab()
    tb.with_column("x", deepest)
    tb.sort(deepest)
    # a plain expression becomes Equals(expression, true): one level more
    with pytest.raises(ValueError, match="nested too deeply"):
        tb.filter(deepest)
    assert len(ops(tb)) == 3
    json.loads(tb.build_json())
