"""Partitions: PartitionContext, PartitionBranchBuilder and TableBuilder.partition()."""

import gc
import json
import re

import pytest

from tavlo import (DataType, PartitionBranchBuilder, PartitionContext, TableBuilder, col, lit_int,
                   sql_column)

UNIQUE = r"@[A-Za-z0-9]{7}"
PENDING = ("Partition context is in an invalid state. It must only be used after finishing pending "
           "branches")
UNION_PENDING = "Cannot union partitions. Do you have pending branches?"
FINISHED = "Partition branch builder in an invalid state, have you already called finish_branch?"


def src(name, view="v"):
    return sql_column(name, DataType.Int, view, name)


def colj(name):
    return {"Value": {"Node": name}}


def select_of(*names):
    return {"Select": [[n, colj(n)] for n in names]}


def sql_node(name, view="v"):
    return {"name": name, "spec": {
        "type": "SqlValueNode", "sql_projection": name, "data_view_name": view,
        "data_type": "Int", "column_name": name}}


def table_json(name, value_nodes, operations):
    return {"name": name, "spec": {"type": "Table", "value_nodes": value_nodes,
                                   "table_operations": operations}}


def pretty(obj):
    return json.dumps(obj, indent=2, ensure_ascii=False)


def graph(tb):
    text = tb.build_json()
    assert pretty(json.loads(text)) == text
    return json.loads(text)


def ab(name="T"):
    return TableBuilder([src("a"), src("b")]).set_table_name(name)


def partition_id_of(branch):
    m = re.fullmatch(r"(partition_" + UNIQUE + r")partition_branch_(\d+)", branch.current_table_name())
    assert m, branch.current_table_name()
    return m.group(1), int(m.group(2))


def filters(tb):
    """The Filter conditions of each branch table, by branch table name."""
    return {n["name"]: [op["Filter"] for op in n["spec"]["table_operations"] if "Filter" in op]
            for n in graph(tb) if "partition_branch_" in n["name"]}


A = {"Greater": [colj("a"), {"Value": {"Int": 1}}]}
B = {"Less": [colj("b"), {"Value": {"Int": 5}}]}


def a_cond():
    return col("a") > lit_int(1)


def b_cond():
    return col("b") < lit_int(5)


# ---------------------------------------------------------------- classes


def test_classes():
    assert PartitionContext.__doc__ == "Context for partition operations"
    assert PartitionBranchBuilder.__doc__ == "Branch builder with full TableOps capabilities"
    for cls in (PartitionContext, PartitionBranchBuilder):
        with pytest.raises(TypeError):
            cls()
    assert PartitionContext.create_branch.__text_signature__ == "($self, expression)"
    assert PartitionContext.branch_remaining.__text_signature__ == "($self)"
    assert PartitionContext.union.__text_signature__ == "($self)"
    assert TableBuilder.partition.__text_signature__ == "($self)"
    for name in ("filter", "join", "with_columns_from", "group_by", "fork", "partition",
                 "list_current_columns", "set_table_name"):
        assert getattr(PartitionBranchBuilder, name).__doc__ == getattr(TableBuilder, name).__doc__
    assert PartitionBranchBuilder.finish_branch.__text_signature__ == "($self)"


# ---------------------------------------------------------------- branches and union


def test_partition_then_union_at_once():
    tb = ab()
    part = tb.partition()
    assert type(part) is PartitionContext
    assert re.fullmatch("default_uninit_table" + UNIQUE, tb.current_table_name())
    assert part.union() is tb
    g = graph(tb)
    assert tb.list_current_columns() == []
    assert g[0]["spec"] == {"type": "Union", "inputs": [], "columns": None}
    assert g[1:4] == [sql_node("a"), sql_node("b"), table_json("T", ["a", "b"], [select_of("a", "b")])]
    assert re.fullmatch("partition_" + UNIQUE, g[4]["name"])
    assert g[4]["spec"] == {"type": "Fork", "value_nodes": [["T", "a"], ["T", "b"]]}
    assert g[5] == table_json(tb.current_table_name(), [], [])


def test_one_branch_exact_json():
    tb = TableBuilder([src("a")]).set_table_name("T")
    part = tb.partition()
    b = part.create_branch(col("a"))
    pid, n = partition_id_of(b)
    assert n == 0
    assert b.list_current_columns() == ["a"]
    assert b.finish_branch() is part
    assert part.union() is tb
    assert tb.current_table_name() == pid + "partition_branch_0"
    expected = (
        '[\n'
        '  {\n'
        '    "name": "a",\n'
        '    "spec": {\n'
        '      "type": "SqlValueNode",\n'
        '      "sql_projection": "a",\n'
        '      "data_view_name": "v",\n'
        '      "data_type": "Int",\n'
        '      "column_name": "a"\n'
        '    }\n'
        '  },\n'
        '  {\n'
        '    "name": "T",\n'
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
        '  },\n'
        '  {\n'
        f'    "name": "{pid}",\n'
        '    "spec": {\n'
        '      "type": "Fork",\n'
        '      "value_nodes": [\n'
        '        [\n'
        '          "T",\n'
        '          "a"\n'
        '        ]\n'
        '      ]\n'
        '    }\n'
        '  },\n'
        '  {\n'
        f'    "name": "{pid}partition_branch_0",\n'
        '    "spec": {\n'
        '      "type": "Table",\n'
        '      "value_nodes": [\n'
        '        [\n'
        f'          "{pid}",\n'
        '          "a"\n'
        '        ]\n'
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
        '        },\n'
        '        {\n'
        '          "Filter": {\n'
        '            "Equals": [\n'
        '              {\n'
        '                "Value": {\n'
        '                  "Node": "a"\n'
        '                }\n'
        '              },\n'
        '              {\n'
        '                "Value": {\n'
        '                  "Bool": true\n'
        '                }\n'
        '              },\n'
        '              false\n'
        '            ]\n'
        '          }\n'
        '        }\n'
        '      ]\n'
        '    }\n'
        '  }\n'
        ']'
    )
    assert tb.build_json() == expected
    assert json.dumps(json.loads(expected), indent=2, ensure_ascii=False) == expected


def test_two_branches_graph():
    tb = ab()
    part = tb.partition()
    b0 = part.create_branch(a_cond())
    pid, _ = partition_id_of(b0)
    b0.select_columns(["a"]).finish_branch()
    b1 = part.branch_remaining()
    assert partition_id_of(b1) == (pid, 1)
    b1.finish_branch()
    assert part.union() is tb
    g = graph(tb)
    union_name = g[2]["name"]
    refs = [[pid, "a"], [pid, "b"]]
    assert g == [
        table_json(pid + "partition_branch_0", refs, [select_of("a", "b"), {"Filter": A}, select_of("a")]),
        table_json(pid + "partition_branch_1", refs,
                   [select_of("a", "b"), {"Filter": {"And": [{"Not": A}]}}]),
        {"name": union_name, "spec": {"type": "Union", "columns": None,
                                      "inputs": [pid + "partition_branch_0", pid + "partition_branch_1"]}},
        sql_node("a"), sql_node("b"),
        table_json("T", ["a", "b"], [select_of("a", "b")]),
        {"name": pid, "spec": {"type": "Fork", "value_nodes": [["T", "a"], ["T", "b"]]}},
        table_json(tb.current_table_name(), [[union_name, "a"], [union_name, "a"], [union_name, "b"]], []),
    ]
    assert re.fullmatch("union_" + UNIQUE, union_name)
    assert tb.list_current_columns() == ["a", "b"]


@pytest.mark.parametrize("calls,expected", [
    (["rest"], [{"And": []}]),
    (["A", "B", "rest"], [A, B, {"And": [{"Not": A}, {"Not": B}]}]),
    (["A", "B", "rest", "rest"], [A, B, {"And": [{"Not": A}, {"Not": B}]},
                                  {"And": [{"Not": A}, {"Not": B},
                                           {"Not": {"And": [{"Not": A}, {"Not": B}]}}]}]),
    (["rest", "A"], [{"And": []}, A]),
    (["col"], [{"Equals": [colj("a"), {"Value": {"Bool": True}}, False]}]),
])
def test_branch_conditions(calls, expected):
    tb = ab()
    part = tb.partition()
    for call in calls:
        if call == "rest":
            b = part.branch_remaining()
        else:
            b = part.create_branch({"A": a_cond, "B": b_cond, "col": lambda: col("a")}[call]())
        pid = partition_id_of(b)[0]
        # a filter added on the branch is not a condition of the partition
        b.filter(col("b") > lit_int(0)).finish_branch()
    part.union()
    got = filters(tb)
    extra = {"Greater": [colj("b"), {"Value": {"Int": 0}}]}
    assert got == {f"{pid}partition_branch_{i}": [c, extra] for i, c in enumerate(expected)}


def test_create_branch_argument_errors():
    part = ab().partition()
    for bad, type_name in ((col("a").gt_condition(lit_int(1)), "Condition"), ("a", "str")):
        with pytest.raises(TypeError) as e:
            part.create_branch(bad)
        assert str(e.value) == (f"argument 'expression': '{type_name}' object cannot be converted "
                                "to 'Expression'")
    with pytest.raises(TypeError):
        part.create_branch()
    # the context stayed idle
    b = part.create_branch(expression=a_cond())
    assert partition_id_of(b)[1] == 0
    # an argument error comes before the state error
    with pytest.raises(TypeError, match="^argument 'expression': "):
        part.create_branch(5)
    b.finish_branch()


# ---------------------------------------------------------------- states


def test_context_states():
    tb = ab()
    part = tb.partition()
    b = part.create_branch(a_cond())
    for call in (lambda: part.create_branch(a_cond()), part.branch_remaining):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == PENDING
    with pytest.raises(RuntimeError) as e:
        part.union()
    assert str(e.value) == UNION_PENDING
    assert b.finish_branch() is part
    with pytest.raises(RuntimeError) as e:
        b.finish_branch()
    assert str(e.value) == "Branch has been finished already."
    assert part.branch_remaining().finish_branch() is part
    assert part.union() is tb
    for call, message in ((part.union, UNION_PENDING), (part.branch_remaining, PENDING),
                          (lambda: part.create_branch(a_cond()), PENDING)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
    assert len(filters(tb)) == 2


@pytest.mark.parametrize("name,args", [
    ("filter", (col("a") > lit_int(1),)), ("sort", ("a",)), ("limit", (1,)), ("offset", (1,)),
    ("offset_limit", (1, 2)), ("drop", (["a"],)), ("with_column", ("c", col("a"))),
    ("with_row_number", ("n", 1)), ("rename", ("a", "b")), ("rename_multiple", ([("a", "b")],)),
    ("select_columns", (["a"],)), ("select", ([(col("a"), "x")],)),
    ("group_by", (["a"], [("b", "avg")])), ("detach", ("d",)), ("set_table_name", ("n",)),
    ("list_current_columns", ()), ("current_table_name", ()), ("unpivot_builder", ()),
    ("breakdown", ("tree", ["a"], [("b", "sum")])),
])
def test_finished_branch_refuses_table_methods(name, args):
    part = ab().partition()
    b = part.branch_remaining()
    b.finish_branch()
    with pytest.raises(RuntimeError) as e:
        getattr(b, name)(*args)
    assert str(e.value) == FINISHED


def test_finished_branch_other_calls_and_argument_order():
    part = ab().partition()
    b = part.branch_remaining()
    b.finish_branch()
    with pytest.raises(RuntimeError) as e:
        b.partition()
    assert str(e.value) == "Partition context is in an invalid state. Inner table is missing"
    with pytest.raises(RuntimeError) as e:
        b.fork()
    assert str(e.value) == "Fork context is in an invalid state. Inner table is missing"
    with pytest.raises(TypeError) as e:
        b.drop(5)
    assert str(e.value) == "drop 'columns' parameter must be a string or list of strings"
    with pytest.raises(TypeError, match="^argument 'expr': "):
        b.filter("a")


def test_branch_join():
    part = ab().partition()
    b = part.branch_remaining()
    other_part = TableBuilder([src("a"), src("c", "w")]).partition()
    other = other_part.create_branch(col("c") > lit_int(0))
    fork_branch = ab().fork().add_branch()
    for bad in (TableBuilder([]), fork_branch):
        with pytest.raises(TypeError) as e:
            b.join(bad, "Inner", [], None)
        assert str(e.value) == (f"argument 'right_table': '{type(bad).__name__}' object cannot be "
                                "converted to 'PartitionBranchBuilder'")
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.with_columns_from(b, [], "Inner", [])
    assert b.join(other, "Left", [(col("a"), col("a"))], None) is b
    assert b.list_current_columns() == ["a", "b", "a_right", "c"]
    assert other.list_current_columns() == ["a", "c"]
    other.finish_branch()
    with pytest.raises(RuntimeError) as e:
        b.join(other, "Left", [], None)
    assert str(e.value) == FINISHED
    b.finish_branch()


def test_set_table_name_names_the_union_input():
    tb = ab()
    part = tb.partition()
    b = part.create_branch(a_cond())
    assert b.set_table_name("first") is b
    b.finish_branch()
    part.branch_remaining().detach("second").finish_branch()
    part.union()
    g = graph(tb)
    (union,) = [n for n in g if n["spec"]["type"] == "Union"]
    assert union["spec"]["inputs"] == ["first", "second"]


def test_operations_on_the_partitioned_builder_are_lost():
    tb = ab()
    part = tb.partition()
    tb.select_columns(["x"])
    part.branch_remaining().finish_branch()
    part.union()
    assert tb.list_current_columns() == ["a", "b"]


def test_destroyed_open_branch_takes_the_state():
    tb = ab()
    part = tb.partition()
    part.branch_remaining()
    gc.collect()
    with pytest.raises(RuntimeError, match=re.escape(UNION_PENDING)):
        part.union()


# ---------------------------------------------------------------- nesting


def test_nested_partition_writes_into_the_branch():
    tb = ab()
    outer = tb.partition()
    b = outer.create_branch(a_cond())
    inner = b.partition()
    b.select_columns(["lost"])  # acts on the placeholder
    inner.create_branch(b_cond()).finish_branch()
    inner.branch_remaining().finish_branch()
    assert inner.union() is b
    assert b.list_current_columns() == ["a", "b"]
    b.finish_branch()
    outer.union()
    g = graph(tb)
    assert [n["spec"]["type"] for n in g].count("Fork") == 2
    assert len(filters(tb)) == 3


def test_nested_partition_after_the_branch_finished():
    tb = ab()
    outer = tb.partition()
    b = outer.branch_remaining()
    inner = b.partition()
    b.finish_branch()
    with pytest.raises(RuntimeError) as e:
        inner.union()
    assert str(e.value) == "Partition branch builder in an invalid state"
    with pytest.raises(RuntimeError, match=re.escape(UNION_PENDING)):
        inner.union()
    outer.union()
    assert tb.list_current_columns() == []


def test_partition_of_a_fork_branch():
    tb = ab()
    fork = tb.fork()
    fb = fork.add_branch()
    part = fb.partition()
    part.branch_remaining().finish_branch()
    assert part.union() is fb
    assert fb.list_current_columns() == ["a", "b"]
    fb.finish_branch()
    fork.union()

    fork = ab().fork()
    fb = fork.add_branch()
    part = fb.partition()
    fb.finish_branch()
    with pytest.raises(RuntimeError) as e:
        part.union()
    assert str(e.value) == ("Fork branch builder in an invalid state, have you already called "
                            "finish_branch?")


def test_union_into_a_busy_table_builder_changes_nothing():
    class Key:
        @property
        def column(self):
            part.union()
            return "a"

    tb = ab()
    part = tb.partition()
    part.branch_remaining().set_table_name("R").finish_branch()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        tb.sort(Key())
    assert part.union() is tb
    assert tb.current_table_name() == "R"


def test_branch_conditions_within_the_nesting_bound():
    # the deepest expression and the deepest comparison that the model accepts
    deepest = col("a")
    while True:
        try:
            deepest = deepest + lit_int(1)
        except ValueError:
            break
    deep_condition = col("a") > lit_int(0)
    while True:
        try:
            deep_condition = ~deep_condition
        except ValueError:
            break
    part = ab().partition()
    # Equals(expression, true) is one level deeper than the model accepts
    with pytest.raises(ValueError, match="nested too deeply"):
        part.create_branch(deepest)
    part.create_branch(deep_condition).finish_branch()
    # Not(condition) inside And(...) would pass the bound too
    with pytest.raises(ValueError, match="nested too deeply"):
        part.branch_remaining()
    assert part.create_branch(col("a")).finish_branch() is part
    tb = part.union()
    json.loads(tb.build_json())
