"""Forks: ForkContext, ForkBranchBuilder and TableBuilder.fork()."""

import gc
import json
import re

import pytest

from tavlo import (DataType, ForkBranchBuilder, ForkContext, JoinMode, TableBuilder, col, lit_int,
                   sql_column)

UNIQUE = r"@[A-Za-z0-9]{7}"
PENDING = "Fork context is in an invalid state. It must only be used after finishing pending branches"
UNION_PENDING = "Cannot union forks. Do you have pending branches?"
FINISHED = "Fork branch builder in an invalid state, have you already called finish_branch?"
NO_TABLE = "Fork context is in an invalid state. Inner table is missing"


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


def fork_json(name, table, columns):
    return {"name": name, "spec": {"type": "Fork", "value_nodes": [[table, c] for c in columns]}}


def pretty(obj):
    return json.dumps(obj, indent=2, ensure_ascii=False)


def graph(tb):
    text = tb.build_json()
    assert pretty(json.loads(text)) == text
    return json.loads(text)


def union_node(g):
    (union,) = [n for n in g if n["spec"]["type"] == "Union"]
    return union


def ab(name="T"):
    return TableBuilder([src("a"), src("b")]).set_table_name(name)


def fork_id_of(branch):
    name = branch.current_table_name()
    m = re.fullmatch(r"(fork_" + UNIQUE + r")table_branch_(\d+)_" + UNIQUE, name)
    assert m, name
    return m.group(1), int(m.group(2))


def finished_branch(fork):
    b = fork.add_branch()
    b.finish_branch()
    return b


# ---------------------------------------------------------------- classes


def test_classes():
    assert ForkContext.__doc__ == "Context for fork operations"
    assert ForkBranchBuilder.__doc__ == "Fork branch builder with full TableOps capabilities"
    for cls in (ForkContext, ForkBranchBuilder):
        with pytest.raises(TypeError):
            cls()
    assert ForkContext.add_branch.__text_signature__ == "($self)"
    assert ForkContext.union.__text_signature__ == "($self)"
    assert ForkContext.join_branches.__text_signature__ == (
        "($self, left_branch_index, right_branch_index, join_mode, join_on, suffix)")
    assert TableBuilder.fork.__text_signature__ == "($self)"
    assert ForkBranchBuilder.finish_branch.__text_signature__ == "($self)"
    # the branch builder offers TableBuilder's table methods with the same docs
    for name in ("filter", "sort", "limit", "offset", "offset_limit", "drop", "with_column",
                 "with_row_number", "rename", "rename_multiple", "select_columns", "select",
                 "join", "with_columns_from", "group_by", "partition", "fork", "breakdown", "unpivot_builder",
                 "list_current_columns", "current_table_name", "detach", "set_table_name"):
        assert getattr(ForkBranchBuilder, name).__doc__ == getattr(TableBuilder, name).__doc__, name
    for name in ("build_json", "execute", "union"):
        assert not hasattr(ForkBranchBuilder, name)


# ---------------------------------------------------------------- fork, branches, union


def test_fork_leaves_a_placeholder_and_branches_read_the_fork():
    tb = ab().filter(col("a") > lit_int(1))
    fork = tb.fork()
    assert type(fork) is ForkContext
    assert re.fullmatch("default_uninit_table" + UNIQUE, tb.current_table_name())
    assert tb.list_current_columns() == []
    b = fork.add_branch()
    assert type(b) is ForkBranchBuilder
    fork_id, n = fork_id_of(b)
    assert n == 0
    assert b.list_current_columns() == ["a", "b"]
    assert b.finish_branch() is fork
    b1 = fork.add_branch()
    assert fork_id_of(b1) == (fork_id, 1)
    assert b1.finish_branch() is fork


def test_one_untouched_branch_exact_json():
    tb = TableBuilder([src("a")]).set_table_name("T")
    fork = tb.fork()
    b = fork.add_branch()
    branch = b.current_table_name()
    fork_id, _ = fork_id_of(b)
    b.finish_branch()
    assert fork.union() is tb
    assert tb.current_table_name() == branch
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
        f'    "name": "{fork_id}",\n'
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
        f'    "name": "{branch}",\n'
        '    "spec": {\n'
        '      "type": "Table",\n'
        '      "value_nodes": [\n'
        '        [\n'
        f'          "{fork_id}",\n'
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
        '        }\n'
        '      ]\n'
        '    }\n'
        '  }\n'
        ']'
    )
    assert tb.build_json() == expected
    assert json.dumps(json.loads(expected), indent=2, ensure_ascii=False) == expected


def test_two_branches_union_graph():
    tb = ab()
    fork = tb.fork()
    b0 = fork.add_branch().filter(col("a") > lit_int(1)).set_table_name("B0")
    b0.finish_branch()
    b1 = fork.add_branch()
    fork_id, n = fork_id_of(b1)
    assert n == 1
    b1.select_columns(["b"]).set_table_name("B1").finish_branch()
    assert fork.union() is tb
    g = graph(tb)
    union_name = union_node(g)["name"]
    assert re.fullmatch("union_" + UNIQUE, union_name)
    assert re.fullmatch("table_" + UNIQUE, tb.current_table_name())
    branch_refs = [[fork_id, "a"], [fork_id, "b"]]
    # the branches and their union, the input table, the fork node, the union table
    assert g == [
        table_json("B0", branch_refs, [select_of("a", "b"), {"Filter": {"Greater": [
            colj("a"), {"Value": {"Int": 1}}]}}]),
        table_json("B1", branch_refs, [select_of("a", "b"), select_of("b")]),
        {"name": union_name, "spec": {"type": "Union", "inputs": ["B0", "B1"], "columns": None}},
        sql_node("a"), sql_node("b"),
        table_json("T", ["a", "b"], [select_of("a", "b")]),
        fork_json(fork_id, "T", ["a", "b"]),
        table_json(tb.current_table_name(),
                   [[union_name, "a"], [union_name, "b"], [union_name, "b"]], []),
    ]
    assert tb.list_current_columns() == ["a", "b"]


def test_union_without_branches():
    tb = ab()
    fork = tb.fork()
    assert fork.union() is tb
    g = graph(tb)
    assert tb.list_current_columns() == []
    assert g[0]["spec"] == {"type": "Union", "inputs": [], "columns": None}
    assert [n["name"] for n in g[1:4]] == ["a", "b", "T"]
    assert g[4] == fork_json(g[4]["name"], "T", ["a", "b"])
    assert g[5] == table_json(tb.current_table_name(), [], [])
    assert len(g) == 6


def test_operations_on_the_forked_builder_are_lost_and_second_fork_starts_from_placeholder():
    tb = ab()
    fork = tb.fork()
    tb.select_columns(["zzz"])
    second = tb.fork()
    finished_branch(fork)
    fork.union()
    assert tb.list_current_columns() == ["a", "b"]
    finished_branch(second)
    second.union()  # the last union wins: the fork of the placeholder
    assert tb.list_current_columns() == ["zzz"]


def test_branch_methods_chain_and_change_only_the_branch():
    tb = ab()
    fork = tb.fork()
    b = fork.add_branch()
    assert b.with_column("c", col("a")) is b
    assert b.rename("a", "x").drop("b").sort("x").limit(3).offset(1).offset_limit(1, 2) is b
    assert b.list_current_columns() == ["x", "c"]
    assert b.set_table_name("named") is b
    assert b.current_table_name() == "named"
    assert b.detach("d") is b
    assert b.current_table_name() == "d"
    b.finish_branch()
    fork.union()
    assert tb.current_table_name() == "d"
    assert tb.list_current_columns() == ["x", "c"]


# ---------------------------------------------------------------- join_branches


def three_branches():
    tb = ab()
    fork = tb.fork()
    for name in ("X", "Y", "Z"):
        fork.add_branch().set_table_name(name).finish_branch()
    return tb, fork


def join_nodes(tb):
    return {n["name"]: n["spec"] for n in graph(tb) if n["spec"]["type"] == "Join"}


@pytest.mark.parametrize("left,right,expected", [
    (2, 0, [("Z", "X"), "Y"]),
    (0, 2, [("X", "Z"), "Y"]),
    (1, 0, [("Y", "X"), "Z"]),
])
def test_join_branches_places_the_join_at_the_lower_index(left, right, expected):
    tb, fork = three_branches()
    on = [(col("a"), col("a"))]
    assert fork.join_branches(left, right, JoinMode.Inner, on, None) is fork
    fork.union()
    g = graph(tb)
    union = union_node(g)["spec"]
    assert len(union["inputs"]) == 2
    joins = join_nodes(tb)
    assert len(joins) == 1
    (join_name, join), = joins.items()
    assert (join["left"], join["right"]) == expected[0]
    assert join["join_mode"] == "Inner" and join["suffix"] == "_right"
    assert re.fullmatch(f"{join_name}_table" + UNIQUE, union["inputs"][0])
    assert union["inputs"][1] == expected[1]


def test_join_branches_four_branches_and_suffix():
    tb = ab()
    fork = tb.fork()
    for name in "WXYZ":
        fork.add_branch().set_table_name(name).finish_branch()
    fork.join_branches(left_branch_index=0, right_branch_index=2, join_mode="Left",
                       join_on=[], suffix="_s")
    fork.union()
    (join,) = join_nodes(tb).values()
    assert (join["left"], join["right"], join["join_mode"], join["suffix"]) == ("W", "Y", "Left", "_s")
    assert union_node(graph(tb))["spec"]["inputs"][1:] == ["X", "Z"]


def test_branch_added_after_a_join_repeats_a_number():
    tb, fork = three_branches()
    fork.join_branches(0, 1, "Inner", [], None)
    b = fork.add_branch()
    assert fork_id_of(b)[1] == 2


@pytest.mark.parametrize("left,right,exc,message", [
    (3, 0, IndexError, "Branch index 3 is out of range: the fork has 3 finished branches"),
    (0, 7, IndexError, "Branch index 7 is out of range: the fork has 3 finished branches"),
    (1, 1, ValueError, "Cannot join branch 1 with itself"),
])
def test_join_branches_refusals_leave_the_branches(left, right, exc, message):
    tb, fork = three_branches()
    with pytest.raises(exc) as e:
        fork.join_branches(left, right, "Inner", [], None)
    assert str(e.value) == message
    fork.union()
    assert union_node(graph(tb))["spec"]["inputs"] == ["X", "Y", "Z"]


@pytest.mark.parametrize("args,exc,message", [
    ((-1, 0, "Inner", [], None), OverflowError, None),
    (("0", 0, "Inner", [], None), TypeError, "argument 'left_branch_index': "),
    ((0, 1.5, "Inner", [], None), TypeError, "argument 'right_branch_index': "),
    ((0, 1, "inner", [], None), ValueError, "Unknown join mode"),
    ((0, 1, 1, [], None), ValueError, "Invalid join mode"),
    ((0, 1, "Inner", "ab", None), TypeError, "argument 'join_on': "),
    ((0, 1, "Inner", [(col("a"),)], None), ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
    ((0, 1, "Inner", [], 5), TypeError, "argument 'suffix': "),
])
def test_join_branches_argument_errors_come_before_the_state(args, exc, message):
    tb, fork = three_branches()
    pending = fork.add_branch()  # no state: argument errors still come first
    with pytest.raises(exc) as e:
        fork.join_branches(*args)
    if message is not None:
        assert str(e.value).startswith(message)
    with pytest.raises(RuntimeError, match=re.escape(PENDING)):
        fork.join_branches(0, 1, "Inner", [], None)
    pending.finish_branch()
    fork.join_branches(0, 1, "Inner", [], None)
    with pytest.raises(TypeError):
        fork.join_branches(0, 1, "Inner", [])


# ---------------------------------------------------------------- states


def test_context_states():
    tb = ab()
    fork = tb.fork()
    b = fork.add_branch()
    for call in (fork.add_branch, lambda: fork.join_branches(0, 0, "Inner", [], None)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == PENDING
    with pytest.raises(RuntimeError) as e:
        fork.union()
    assert str(e.value) == UNION_PENDING
    # the pending branch is unaffected
    assert b.list_current_columns() == ["a", "b"]
    b.finish_branch()
    assert fork.union() is tb
    for call, message in ((fork.union, UNION_PENDING), (fork.add_branch, PENDING),
                          (lambda: fork.join_branches(0, 1, "Inner", [], None), PENDING)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message


FINISHED_CALLS = [
    ("filter", (col("a") > lit_int(1),)), ("sort", ("a",)), ("limit", (1,)), ("offset", (1,)),
    ("offset_limit", (1, 2)), ("drop", ("a",)), ("with_column", ("c", col("a"))),
    ("with_row_number", ("n",)), ("rename", ("a", "b")), ("rename_multiple", ([("a", "b")],)),
    ("select_columns", (["a"],)), ("select", ([("a", "x")],)), ("group_by", ("a", [("b", "sum")])),
    ("detach", ("d",)), ("set_table_name", ("n",)), ("list_current_columns", ()),
    ("current_table_name", ()), ("unpivot_builder", ()),
    ("breakdown", ("tree", ["a"], [("b", "sum")])),
]


@pytest.mark.parametrize("name,args", FINISHED_CALLS)
def test_finished_branch_refuses_table_methods(name, args):
    fork = ab().fork()
    b = finished_branch(fork)
    with pytest.raises(RuntimeError) as e:
        getattr(b, name)(*args)
    assert str(e.value) == FINISHED


def test_finished_branch_other_calls():
    fork = ab().fork()
    b = finished_branch(fork)
    with pytest.raises(RuntimeError) as e:
        b.finish_branch()
    assert str(e.value) == "Branch has been finished already."
    with pytest.raises(RuntimeError) as e:
        b.fork()
    assert str(e.value) == NO_TABLE
    with pytest.raises(RuntimeError) as e:
        b.partition()
    assert str(e.value) == "Partition context is in an invalid state. Inner table is missing"
    # an argument error is reported before the finished branch
    with pytest.raises(TypeError) as e:
        b.drop(5)
    assert str(e.value) == "drop 'columns' parameter must be a string or list of strings"
    with pytest.raises(TypeError, match="^argument 'limit': "):
        b.limit("x")
    with pytest.raises(OverflowError):
        b.limit(-1)
    with pytest.raises(ValueError, match="Unknown join mode"):
        b.join(finished_branch(ab().fork()), "inner", [], None)
    # the finished branch's table is in the context
    fork.union()


def test_branch_join_arguments():
    tb = ab()
    fork = tb.fork()
    b = fork.add_branch()
    other_fork = TableBuilder([src("a"), src("c", "w")]).set_table_name("O").fork()
    other = other_fork.add_branch().set_table_name("OB")
    for bad in (TableBuilder([]), ab().partition().branch_remaining()):
        with pytest.raises(TypeError) as e:
            b.join(bad, "Inner", [], None)
        assert str(e.value) == (f"argument 'right_table': '{type(bad).__name__}' object cannot be "
                                "converted to 'ForkBranchBuilder'")
    with pytest.raises(TypeError, match="^argument 'other': "):
        b.with_columns_from(TableBuilder([]), [], "Inner", [])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.join(b, "Inner", [], None)
    assert b.list_current_columns() == ["a", "b"]
    # an open branch of another fork is copied into the join and stays usable
    assert b.join(other, "Inner", [(col("a"), col("a"))], None) is b
    assert b.list_current_columns() == ["a", "b", "a_right", "c"]
    assert other.list_current_columns() == ["a", "c"]
    assert b.with_columns_from(other, [("z", col("c"))], "Left", []) is b
    assert b.list_current_columns() == ["a", "b", "a_right", "c", "z"]
    other.finish_branch()
    for call in (lambda: b.join(other, "Inner", [], None),
                 lambda: b.with_columns_from(other, [], "Inner", [])):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == FINISHED
    # the argument errors of the twin come first, even with a finished argument builder
    with pytest.raises(ValueError, match="Invalid join mode"):
        b.join(other, 3, [], None)
    b.finish_branch()
    fork.union()
    assert tb.list_current_columns() == ["a", "b", "a_right", "c", "z"]


def test_branch_group_by_and_select():
    tb = ab()
    fork = tb.fork()
    b = fork.add_branch()
    b.group_by("a", [("b", "SUM")])
    assert b.list_current_columns() == ["a", "b"]
    with pytest.raises(TypeError, match=re.escape("select() expects tuples of (Expression or str, str)")):
        b.select([(1, "x")])
    with pytest.raises(ValueError, match="Unknown aggregation type: 'count'"):
        b.group_by("a", [("b", "count")])
    b.finish_branch()
    fork.union()
    types = [n["spec"]["type"] for n in graph(tb)]
    assert types == ["GroupBy", "Table", "SqlValueNode", "SqlValueNode", "Table", "Fork", "Table"]


def test_unpivot_builder_of_a_branch():
    tb = ab()
    fork = tb.fork()
    b = fork.add_branch()
    branch = b.current_table_name()
    unpivot = b.unpivot_builder()
    assert re.fullmatch("default_uninit_table" + UNIQUE, b.current_table_name())
    unpivoted = unpivot.add_retained_column("a").add_column_mapping("b", "value").into_table()
    assert type(unpivoted) is TableBuilder
    nodes = {n["name"]: n["spec"]["type"] for n in graph(unpivoted)}
    assert nodes[branch] == "Table" and "Unpivot" in nodes.values()
    b.finish_branch()
    fork.union()
    assert tb.list_current_columns() == []


def test_breakdown_of_a_branch():
    tb = ab()
    fork = tb.fork()
    b = fork.add_branch()
    branch = b.current_table_name()
    breakdown = b.breakdown("tree", ["a"], [("b", "sum")])
    assert re.fullmatch("default_uninit_table" + UNIQUE, b.current_table_name())
    result = breakdown.to_table_builder()
    assert type(result) is TableBuilder
    assert branch in {n["name"] for n in graph(result)}
    b.finish_branch()
    # arguments are read before the state: a bad one is reported on a finished branch too
    with pytest.raises(TypeError, match="^argument 'breakdown_name': "):
        b.breakdown(5, ["a"], [("b", "sum")])
    fork.union()
    assert tb.list_current_columns() == []


def test_destroyed_pending_branch_takes_the_state():
    tb = ab()
    fork = tb.fork()
    fork.add_branch()
    gc.collect()
    with pytest.raises(RuntimeError, match=re.escape(UNION_PENDING)):
        fork.union()
    with pytest.raises(RuntimeError, match=re.escape(PENDING)):
        fork.add_branch()
    assert tb.list_current_columns() == []


def test_context_and_branch_keep_their_owners_alive():
    fork = ab().fork()  # only the context refers to the builder
    b = fork.add_branch()
    del fork
    gc.collect()
    ctx = b.finish_branch()
    tb = ctx.union()
    assert type(tb) is TableBuilder
    assert tb.list_current_columns() == ["a", "b"]


# ---------------------------------------------------------------- nesting


def test_nested_fork_writes_into_the_branch():
    tb = ab()
    outer = tb.fork()
    b = outer.add_branch()
    inner = b.fork()
    assert re.fullmatch("default_uninit_table" + UNIQUE, b.current_table_name())
    b.select_columns(["lost"])  # acts on the placeholder
    inner.add_branch().set_table_name("I0").finish_branch()
    inner.add_branch().set_table_name("I1").finish_branch()
    assert inner.union() is b
    assert b.list_current_columns() == ["a", "b"]
    b.finish_branch()
    assert outer.union() is tb
    g = graph(tb)
    forks = [n["name"] for n in g if n["spec"]["type"] == "Fork"]
    assert len(forks) == 2
    assert [n["spec"]["type"] for n in g].count("Union") == 1
    # the inner fork reads the outer branch table, which reads the outer fork
    inner_fork = next(n for n in g if n["spec"]["type"] == "Fork" and n["name"] != forks[0])
    assert inner_fork["spec"]["value_nodes"][0][1] == "a"


def test_nested_fork_after_the_branch_finished():
    tb = ab()
    outer = tb.fork()
    b = outer.add_branch()
    inner = b.fork()
    b.finish_branch()  # hands the placeholder to the outer fork
    finished_branch(inner)
    with pytest.raises(RuntimeError) as e:
        inner.union()
    assert str(e.value) == FINISHED
    # the inner context is used up
    with pytest.raises(RuntimeError, match=re.escape(UNION_PENDING)):
        inner.union()
    outer.union()
    assert tb.list_current_columns() == []


def test_fork_of_a_partition_branch():
    tb = ab()
    part = tb.partition()
    pb = part.branch_remaining()
    fork = pb.fork()
    finished_branch(fork)
    assert fork.union() is pb
    assert pb.list_current_columns() == ["a", "b"]
    pb.finish_branch()
    part.union()
    assert [n["spec"]["type"] for n in graph(tb)].count("Fork") == 2

    part = ab().partition()
    pb = part.branch_remaining()
    fork = pb.fork()
    pb.finish_branch()
    with pytest.raises(RuntimeError) as e:
        fork.union()
    assert str(e.value) == "Partition branch builder in an invalid state"


# ---------------------------------------------------------------- busy objects


class CallingKey:
    """A sort key whose column is read through an attribute, running `call` meanwhile."""

    def __init__(self, call):
        self.call = call

    @property
    def column(self):
        self.call()
        return "a"


class CallingJoinMode:
    """A JoinMode look-alike whose value runs `call` when it is read."""
    _tavlo_join_mode_marker = True

    def __init__(self, call):
        self.call = call

    @property
    def value(self):
        self.call()
        return "Inner"


def test_union_into_a_busy_parent_changes_nothing():
    tb = ab()
    outer = tb.fork()
    b = outer.add_branch()
    inner = b.fork()
    inner.add_branch().set_table_name("I").finish_branch()
    # b is held by its own sort() while the key runs inner.union()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.sort(CallingKey(inner.union))
    # the inner context is still idle, and b still holds its placeholder
    assert re.fullmatch("default_uninit_table" + UNIQUE, b.current_table_name())
    assert inner.union() is b
    assert b.current_table_name() == "I"


def test_finish_branch_into_a_busy_context_keeps_the_branch_open():
    tb = ab()
    fork = tb.fork()
    b = fork.add_branch()
    # the context is held by its own join_branches() while the join mode is read
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        fork.join_branches(0, 1, CallingJoinMode(b.finish_branch), [], None)
    assert b.list_current_columns() == ["a", "b"]
    assert b.finish_branch() is fork
    assert fork.union() is tb
