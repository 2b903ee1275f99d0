"""UnpivotBuilder: collecting retained columns, mappings and generated names, consumption,
and the graph of the table that into_table() returns."""

import json
import random
import re

import pytest

from tavlo import DataType, TableBuilder, UnpivotBuilder, col, sql_column

UNIQUE = r"@[A-Za-z0-9]{7}"
CONSUMED = "UnpivotBuilder already consumed"


def src(name, dt=DataType.Int):
    return sql_column(name, dt, "v", name)


def builder(*names, table="t"):
    return TableBuilder([src(n) for n in names]).set_table_name(table)


def graph(tb):
    return json.loads(tb.build_json())


def unpivot_node(tb):
    [node] = [n for n in graph(tb) if n["spec"]["type"] == "Unpivot"]
    return node


def oracle(text):
    return json.dumps(json.loads(text), indent=2, ensure_ascii=False)


# ---------------------------------------------------------------- the class


def test_class_has_no_constructor_and_keeps_its_doc_and_method_order():
    with pytest.raises(TypeError):
        UnpivotBuilder()
    assert UnpivotBuilder.__doc__ == (
        "Python wrapper for UnPivotBuilder\n"
        "Transforms wide format data to long format by converting columns to rows.")
    assert [k for k in UnpivotBuilder.__dict__ if not k.startswith("__")] == [
        "add_retained_column", "add_retained_columns", "add_column_mapping",
        "add_column_mapping_by_type", "with_write_unpivoted_column_name",
        "with_write_unpivoted_column_type", "with_attribute_index_name", "with_index_name",
        "into_table"]
    assert TableBuilder.unpivot_builder.__doc__.startswith("Create an unpivot operation builder")


def test_unpivot_builder_moves_the_table_out_and_leaves_the_placeholder():
    tb = builder("id", "x")
    u = tb.unpivot_builder()
    assert isinstance(u, UnpivotBuilder)
    assert re.fullmatch("default_uninit_table" + UNIQUE, tb.current_table_name())
    assert tb.list_current_columns() == []
    # The placeholder's graph is its own Table node alone, and it stays usable.
    assert graph(tb) == [{"name": tb.current_table_name(),
                          "spec": {"type": "Table", "value_nodes": [], "table_operations": []}}]
    assert tb.with_column("k", col("id")) is tb
    assert tb.list_current_columns() == ["k"]
    # The moved table is the input of the unpivot, under its own name.
    out = u.add_retained_column("id").into_table()
    assert out is not tb
    assert graph(out)[-2]["name"] == "t"
    with pytest.raises(TypeError, match="takes no arguments"):
        tb.unpivot_builder(1)


def test_every_collecting_method_returns_the_builder_itself():
    u = builder("a").unpivot_builder()
    calls = [
        lambda: u.add_retained_column("a"),
        lambda: u.add_retained_columns(["a"]),
        lambda: u.add_column_mapping("a", "v"),
        lambda: u.add_column_mapping_by_type(["a"], "Int", "v"),
        lambda: u.with_write_unpivoted_column_name("n"),
        lambda: u.with_write_unpivoted_column_type("ty"),
        lambda: u.with_attribute_index_name("ai"),
        lambda: u.with_index_name("i"),
    ]
    for call in calls:
        assert call() is u


# ---------------------------------------------------------------- output columns


@pytest.mark.parametrize("build, columns", [
    # Targets: distinct, in byte order, after the retained columns.
    (lambda u: u.add_column_mapping("a", "v").add_column_mapping("b", "v").add_column_mapping("c", "u"),
     ["u", "v"]),
    (lambda u: u.add_column_mapping("x", "val").add_retained_column("name").add_retained_column("id"),
     ["name", "id", "val"]),
    (lambda u: u.add_column_mapping("x", "a").add_column_mapping("y", "B").add_column_mapping("z", "ab"),
     ["B", "a", "ab"]),
    (lambda u: u.add_column_mapping("x", "é").add_column_mapping("y", "z").add_column_mapping("w", "Z"),
     ["Z", "z", "é"]),
    # Generated columns follow in their fixed order, each only when set.
    (lambda u: u.with_index_name("i").add_column_mapping("x", "v"), ["v", "i"]),
    (lambda u: u.with_index_name("i").with_attribute_index_name("ai")
     .with_write_unpivoted_column_type("ty").with_write_unpivoted_column_name("n"),
     ["n", "ty", "ai", "i"]),
    # Names are not compared across the groups.
    (lambda u: u.add_retained_column("v").add_column_mapping("x", "v").with_index_name("v"),
     ["v", "v", "v"]),
    # The last setter call wins; adders keep duplicates.
    (lambda u: u.with_index_name("i1").with_index_name("i2").add_retained_columns(("a", "a")),
     ["a", "a", "i2"]),
    (lambda u: u, []),
])
def test_output_columns(build, columns):
    u = builder("a").unpivot_builder()
    build(u)
    out = u.into_table()
    # The table reads every output column; its column list shows each name once.
    assert out.list_current_columns() == list(dict.fromkeys(columns))
    unpivot = unpivot_node(out)["name"]
    assert [v if isinstance(v, list) else [v, v] for v in graph(out)[-1]["spec"]["value_nodes"]] == \
        [[unpivot, c] for c in columns]


# ---------------------------------------------------------------- the graph


def test_graph_of_into_table_exact_text():
    tb = TableBuilder([src("id"), src("x", DataType.Float)]).set_table_name("t")
    u = tb.unpivot_builder()
    u.add_retained_column("id").add_column_mapping("x", "val")
    u.add_column_mapping_by_type(["x", "id"], DataType.Float, "f").with_attribute_index_name("attr")
    out = u.into_table()
    text = out.build_json()
    assert oracle(text) == text
    names = re.findall(r'"name": "((?:unpivot_|table_)' + UNIQUE + ')"', text)
    assert [n.split("@")[0] for n in names] == ["unpivot_", "table_"]
    assert out.current_table_name() == names[1]
    text = text.replace(names[0], "U").replace(names[1], "R")
    source = lambda name, dt: (
        '  {\n'
        f'    "name": "{name}",\n'
        '    "spec": {\n'
        '      "type": "SqlValueNode",\n'
        f'      "sql_projection": "{name}",\n'
        '      "data_view_name": "v",\n'
        f'      "data_type": "{dt}",\n'
        f'      "column_name": "{name}"\n'
        '    }\n'
        '  },\n')
    select = lambda name: (
        '            [\n'
        f'              "{name}",\n'
        '              {\n'
        '                "Value": {\n'
        f'                  "Node": "{name}"\n'
        '                }\n'
        '              }\n'
        '            ]')
    ref = lambda indent, node, name: (
        f'{indent}[\n{indent}  "{node}",\n{indent}  "{name}"\n{indent}]')
    expected = (
        '[\n'
        + source("id", "Int") + source("x", "Float") +
        '  {\n'
        '    "name": "U",\n'
        '    "spec": {\n'
        '      "type": "Unpivot",\n'
        '      "retained_columns": [\n'
        + ref("        ", "t", "id") + '\n'
        '      ],\n'
        '      "column_mappings": [\n'
        '        {\n'
        '          "source": {\n'
        '            "ByName": [\n'
        '              "t",\n'
        '              "x"\n'
        '            ]\n'
        '          },\n'
        '          "target_column": "val"\n'
        '        },\n'
        '        {\n'
        '          "source": {\n'
        '            "ByDataType": {\n'
        '              "data_type": "Float",\n'
        '              "potential_sources": [\n'
        + ref("                ", "t", "x") + ',\n'
        + ref("                ", "t", "id") + '\n'
        '              ]\n'
        '            }\n'
        '          },\n'
        '          "target_column": "f"\n'
        '        }\n'
        '      ],\n'
        '      "write_unpivoted_column_name": null,\n'
        '      "write_unpivoted_column_type": null,\n'
        '      "attribute_index_name": "attr",\n'
        '      "index_name": null\n'
        '    }\n'
        '  },\n'
        '  {\n'
        '    "name": "t",\n'
        '    "spec": {\n'
        '      "type": "Table",\n'
        '      "value_nodes": [\n'
        '        "id",\n'
        '        "x"\n'
        '      ],\n'
        '      "table_operations": [\n'
        '        {\n'
        '          "Select": [\n'
        + select("id") + ',\n' + select("x") + '\n'
        '          ]\n'
        '        }\n'
        '      ]\n'
        '    }\n'
        '  },\n'
        '  {\n'
        '    "name": "R",\n'
        '    "spec": {\n'
        '      "type": "Table",\n'
        '      "value_nodes": [\n'
        + ref("        ", "U", "id") + ',\n'
        + ref("        ", "U", "f") + ',\n'
        + ref("        ", "U", "val") + ',\n'
        + ref("        ", "U", "attr") + '\n'
        '      ],\n'
        '      "table_operations": []\n'
        '    }\n'
        '  }\n'
        ']')
    assert text == expected


def test_into_table_with_nothing_configured():
    tb = builder("a")
    tb.with_column("b", col("a")).filter(col("a") > col("b"))
    ops_before = graph(tb)[-1]["spec"]["table_operations"]
    out = tb.unpivot_builder().into_table()
    assert out.list_current_columns() == []
    assert re.fullmatch("table_" + UNIQUE, out.current_table_name())
    nodes = graph(out)
    assert [n["spec"]["type"] for n in nodes] == ["SqlValueNode", "Unpivot", "Table", "Table"]
    assert re.fullmatch("unpivot_" + UNIQUE, nodes[1]["name"])
    assert nodes[1]["spec"] == {
        "type": "Unpivot", "retained_columns": [], "column_mappings": [],
        "write_unpivoted_column_name": None, "write_unpivoted_column_type": None,
        "attribute_index_name": None, "index_name": None}
    # The input table's node keeps its columns and operations unchanged.
    assert nodes[2] == {"name": "t", "spec": {"type": "Table", "value_nodes": ["a"],
                                              "table_operations": ops_before}}
    assert nodes[3]["spec"] == {"type": "Table", "value_nodes": [], "table_operations": []}


def test_references_are_qualified_with_the_input_table_name_at_into_table():
    tb = builder("a", "b", table="first")
    u = tb.unpivot_builder()
    u.add_retained_columns(["a"]).add_column_mapping("b", "v")
    u.add_column_mapping_by_type(("a", "b"), "Int", "w")
    spec = unpivot_node(u.into_table())["spec"]
    assert spec["retained_columns"] == [["first", "a"]]
    assert spec["column_mappings"] == [
        {"source": {"ByName": ["first", "b"]}, "target_column": "v"},
        {"source": {"ByDataType": {"data_type": "Int",
                                   "potential_sources": [["first", "a"], ["first", "b"]]}},
         "target_column": "w"},
    ]


def test_mappings_keep_their_insertion_order_and_duplicates():
    u = builder("a").unpivot_builder()
    u.add_column_mapping("a", "v").add_column_mapping("b", "v").add_column_mapping("c", "u")
    u.add_column_mapping("a", "v")
    spec = unpivot_node(u.into_table())["spec"]
    assert [(m["source"]["ByName"][1], m["target_column"]) for m in spec["column_mappings"]] == [
        ("a", "v"), ("b", "v"), ("c", "u"), ("a", "v")]


@pytest.mark.parametrize("data_type", ["Float", DataType.Float])
def test_mapping_by_type_reads_a_member_or_its_name(data_type):
    u = builder("x", "y").unpivot_builder()
    u.add_column_mapping_by_type(["x", "y"], data_type, "val")
    [mapping] = unpivot_node(u.into_table())["spec"]["column_mappings"]
    assert mapping == {"source": {"ByDataType": {"data_type": "Float",
                                                 "potential_sources": [["t", "x"], ["t", "y"]]}},
                       "target_column": "val"}


def test_unpivot_of_an_unpivot_and_the_json_oracle():
    rng = random.Random(7)
    texts = ["a", "b", "ü", "q\"uote", "back\\slash", "tab\there", "\u2028", "😀", "x y"]
    for _ in range(40):
        tb = TableBuilder([src(rng.choice(texts)) for _ in range(rng.randrange(3))])
        for _ in range(rng.randrange(1, 3)):
            u = tb.unpivot_builder()
            for _ in range(rng.randrange(5)):
                kind = rng.randrange(5)
                if kind == 0:
                    u.add_retained_column(rng.choice(texts))
                elif kind == 1:
                    u.add_retained_columns(rng.sample(texts, rng.randrange(3)))
                elif kind == 2:
                    u.add_column_mapping(rng.choice(texts), rng.choice(texts))
                elif kind == 3:
                    u.add_column_mapping_by_type(rng.sample(texts, 2), rng.choice(list(DataType)),
                                                 rng.choice(texts))
                else:
                    rng.choice([u.with_index_name, u.with_attribute_index_name,
                                u.with_write_unpivoted_column_name,
                                u.with_write_unpivoted_column_type])(rng.choice(texts))
            tb = u.into_table()
        text = tb.build_json()
        assert oracle(text) == text
        nodes = json.loads(text)
        assert nodes[-1]["name"] == tb.current_table_name()
        assert sum(n["spec"]["type"] == "Unpivot" for n in nodes) >= 1


# ---------------------------------------------------------------- errors and consumption


def test_consumed_builder_refuses_every_method_after_converting_arguments():
    u = builder("a").unpivot_builder()
    u.add_retained_column("a")
    first = u.into_table()
    assert first.list_current_columns() == ["a"]
    calls = [
        lambda: u.into_table(),
        lambda: u.add_retained_column("a"),
        lambda: u.add_retained_columns(["a"]),
        lambda: u.add_column_mapping("a", "v"),
        lambda: u.add_column_mapping_by_type(["a"], "Int", "v"),
        lambda: u.with_write_unpivoted_column_name("n"),
        lambda: u.with_write_unpivoted_column_type("n"),
        lambda: u.with_attribute_index_name("n"),
        lambda: u.with_index_name("n"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == CONSUMED
    # Argument errors come before the state error.
    with pytest.raises(TypeError, match="^argument 'column': "):
        u.with_index_name(5)
    with pytest.raises(ValueError, match="^Unknown datatype$"):
        u.add_column_mapping_by_type(["a"], "int", "v")
    # The table returned first is untouched by the later calls.
    assert first.list_current_columns() == ["a"]


@pytest.mark.parametrize("call, exc, message", [
    (lambda u: u.add_retained_column(5), TypeError,
     "argument 'column': 'int' object cannot be converted to 'str'"),
    (lambda u: u.add_retained_columns("ab"), TypeError,
     "argument 'columns': Can't extract `str` to `Vec`"),
    (lambda u: u.add_retained_columns(5), TypeError,
     "argument 'columns': 'int' object cannot be converted to 'Sequence'"),
    (lambda u: u.add_retained_columns(["a", None]), TypeError,
     "argument 'columns': 'NoneType' object cannot be converted to 'str'"),
    (lambda u: u.add_column_mapping("a", 1), TypeError,
     "argument 'target_column': 'int' object cannot be converted to 'str'"),
    (lambda u: u.add_column_mapping(b"a", "v"), TypeError,
     "argument 'source_column': 'bytes' object cannot be converted to 'str'"),
    (lambda u: u.add_column_mapping_by_type("xy", "Int", "v"), TypeError,
     "argument 'source_columns': Can't extract `str` to `Vec`"),
    (lambda u: u.add_column_mapping_by_type(["x"], 3, "v"), ValueError, "Invalid datatype"),
    (lambda u: u.add_column_mapping_by_type(["x"], "float", "v"), ValueError, "Unknown datatype"),
    (lambda u: u.add_column_mapping_by_type(["x"], "Float", None), TypeError,
     "argument 'target_column': 'NoneType' object cannot be converted to 'str'"),
    # The data type is converted before the target column.
    (lambda u: u.add_column_mapping_by_type(["x"], "Floats", None), ValueError, "Unknown datatype"),
    (lambda u: u.with_write_unpivoted_column_name(None), TypeError,
     "argument 'column': 'NoneType' object cannot be converted to 'str'"),
    (lambda u: u.with_index_name(), TypeError,
     "UnpivotBuilder.with_index_name() missing 1 required positional argument: 'column'"),
    (lambda u: u.add_column_mapping("a", "v", "w"), TypeError, None),
    (lambda u: u.add_retained_column(name="a"), TypeError, None),
    (lambda u: u.into_table(1), TypeError, None),
])
def test_argument_errors_change_nothing(call, exc, message):
    u = builder("a").unpivot_builder()
    u.add_retained_column("id")
    with pytest.raises(exc) as e:
        call(u)
    if message is not None:
        assert str(e.value) == message
    out = u.into_table()
    assert out.list_current_columns() == ["id"]
    spec = unpivot_node(out)["spec"]
    assert spec["column_mappings"] == [] and spec["index_name"] is None


def test_keyword_arguments():
    u = builder("a").unpivot_builder()
    u.add_column_mapping_by_type(target_column="v", data_type="Bool", source_columns=["a"])
    u.add_column_mapping(target_column="w", source_column="a")
    u.add_retained_columns(columns=["a"]).with_index_name(column="i")
    assert u.into_table().list_current_columns() == ["a", "v", "w", "i"]


def test_wrong_receiver_type():
    tb = builder("a")
    with pytest.raises(TypeError):
        UnpivotBuilder.into_table(tb)
    with pytest.raises(TypeError):
        TableBuilder.unpivot_builder(tb.unpivot_builder())


def test_argument_code_calling_back_into_the_builder_meets_its_borrow():
    u = builder("a").unpivot_builder()

    class Names:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                u.with_index_name("sneaky")
                return "a"
            raise IndexError(i)

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        u.add_retained_columns(Names())

    class Member:
        _tavlo_datatype_marker = True

        @property
        def value(self):
            return u.into_table()

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        u.add_column_mapping_by_type(["a"], Member(), "v")
    # Nothing was changed or consumed by the refused calls.
    out = u.into_table()
    assert out.list_current_columns() == []
