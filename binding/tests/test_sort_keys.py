"""Sort keys: every form that TableBuilder.sort accepts, its defaults and its errors."""

import enum
import gc
import json
import types

import pytest

import _tavlo_rs
from tavlo import TableBuilder, col, lit_int


def colj(name):
    return {"Value": {"Node": name}}


def key(by, descending=False, nulls_last=False):
    return {"by": by, "descending": descending, "nulls_last": nulls_last}


def last_op(tb):
    return json.loads(tb.build_json())[-1]["spec"]["table_operations"][-1]


def sort_keys(sort_by):
    """The keys that one sort call records."""
    tb = TableBuilder([])
    assert tb.sort(sort_by) is tb
    op = last_op(tb)
    assert list(op) == ["Sort"]
    return op["Sort"]


def ops_count(tb):
    return len(json.loads(tb.build_json())[-1]["spec"]["table_operations"])


class Direction(enum.Enum):
    ASC = 1
    Desc = 2
    descending = 3
    UP = 4


# ---------------------------------------------------------------- plain forms


def test_column_name_defaults_to_ascending_nulls_last():
    assert sort_keys("amount") == [key(colj("amount"), False, True)]


def test_expression_defaults_to_ascending_nulls_first():
    assert sort_keys(col("amount")) == [key(colj("amount"))]
    e = col("a") + lit_int(1)
    assert sort_keys(e) == [key({"BinaryExpression": {
        "operator": "Add", "left": colj("a"), "right": {"Value": {"Int": 1}}}})]


@pytest.mark.parametrize("sort_by", ["a", ["a"], ("a",)])
def test_single_key_list_and_tuple_are_the_same(sort_by):
    assert sort_keys(sort_by) == [key(colj("a"), False, True)]


def test_keys_keep_their_order_and_empty_list_records_empty_sort():
    assert sort_keys(["b", col("a"), {"col": "c", "order": "desc"}]) == [
        key(colj("b"), False, True), key(colj("a")), key(colj("c"), True)]
    assert sort_keys([]) == []


# ---------------------------------------------------------------- dict form


@pytest.mark.parametrize("d, expected", [
    ({"column": "amount", "sort_direction": " DESC "}, key(colj("amount"), True)),
    ({"column": "amount", "order": "d"}, key(colj("amount"), True)),
    ({"column": "amount", "direction": "Ascending"}, key(colj("amount"))),
    ({"column": "amount"}, key(colj("amount"))),
    ({"column_name": "a", "nulls_last": True}, key(colj("a"), False, True)),
    ({"col": "a", "nulls_last": False}, key(colj("a"))),
    ({"expression": col("x"), "column": "amount"}, key(colj("x"))),
    ({"by": col("x"), "column_name": "amount"}, key(colj("x"))),
    ({"expr": col("x"), "order": "descending"}, key(colj("x"), True)),
    # first key of each group wins
    ({"column_name": "a", "column": "b", "col": "c"}, key(colj("a"))),
    ({"column": "a", "sort_direction": "asc", "order": "desc"}, key(colj("a"))),
    ({"column": "a", "order": "asc", "direction": "desc"}, key(colj("a"))),
])
def test_dict_forms(d, expected):
    assert sort_keys(d) == [expected]


def test_dict_expression_key_takes_precedence_even_when_wrong():
    with pytest.raises(TypeError, match="cannot be converted to 'Expression'"):
        sort_keys({"expression": "x", "column": "amount"})
    # a present key counts whatever its value, None included
    with pytest.raises(TypeError, match="cannot be converted to 'Expression'"):
        sort_keys({"by": None, "column": "amount"})
    with pytest.raises(TypeError):
        sort_keys({"column": None})
    with pytest.raises(TypeError):
        sort_keys({"column": col("a")})


def test_dict_without_column_or_expression():
    for d in ({}, {"order": "asc"}, {"name": "a"}):
        with pytest.raises(TypeError) as e:
            sort_keys(d)
        assert str(e.value) == "Missing 'column_name' or 'expression"


@pytest.mark.parametrize("direction", ["up", None, 1, "asc.", "   ", ""])
def test_dict_bad_direction_type_error(direction):
    with pytest.raises(TypeError) as e:
        sort_keys({"column": "amount", "sort_direction": direction})
    assert str(e.value) == "Expected sort direction 'asc'/'desc' or SortOrder"


def test_nulls_last_accepts_only_booleans():
    assert sort_keys({"column": "a", "nulls_last": True}) == [key(colj("a"), False, True)]
    for bad in (1, 0, "yes", None):
        with pytest.raises(TypeError):
            sort_keys({"column": "a", "nulls_last": bad})


def test_dict_subclass_lookup_that_raises_counts_as_absent():
    class Picky(dict):
        def __getitem__(self, k):
            if k == "expression":
                raise RuntimeError("no")
            return super().__getitem__(k)

    d = Picky(expression=col("x"), column="a", order="desc")
    assert sort_keys(d) == [key(colj("a"), True)]


# ---------------------------------------------------------------- attribute form


def test_attribute_object_with_enum_direction():
    ns = types.SimpleNamespace(column="amount", order=Direction.Desc)
    assert sort_keys(ns) == [key(colj("amount"), True)]
    ns = types.SimpleNamespace(column="amount", order=Direction.ASC, nulls_last=True)
    assert sort_keys(ns) == [key(colj("amount"), False, True)]
    ns = types.SimpleNamespace(expression=col("e"), order=Direction.descending)
    assert sort_keys(ns) == [key(colj("e"), True)]


def test_attribute_column_takes_precedence_over_expression():
    ns = types.SimpleNamespace(column="c", expression=col("e"))
    assert sort_keys(ns) == [key(colj("c"))]
    with pytest.raises(TypeError):
        sort_keys(types.SimpleNamespace(column=col("c"), expression=col("e")))
    with pytest.raises(TypeError, match="cannot be converted to 'Expression'"):
        sort_keys(types.SimpleNamespace(expression="e"))


def test_attribute_synonyms_are_for_dicts_only():
    with pytest.raises(TypeError) as e:
        sort_keys(types.SimpleNamespace(column_name="a"))
    assert str(e.value) == (
        "Expected SortBy, str, or dict with keys: column_name/column[, sort_direction][, nulls_last]")
    # "direction" is not read from attributes: ascending
    ns = types.SimpleNamespace(column="a", direction="desc")
    assert sort_keys(ns) == [key(colj("a"))]


def test_attribute_direction_errors():
    with pytest.raises(ValueError) as e:
        sort_keys(types.SimpleNamespace(column="amount", order=Direction.UP))
    assert str(e.value) == "Invalid sort direction 'UP'"
    # the name is reported untrimmed
    with pytest.raises(ValueError) as e:
        sort_keys(types.SimpleNamespace(column="a", order=types.SimpleNamespace(name=" up ")))
    assert str(e.value) == "Invalid sort direction ' up '"
    with pytest.raises(TypeError) as e:
        sort_keys(types.SimpleNamespace(column="a", order=types.SimpleNamespace(name=5)))
    assert str(e.value) == "Expected sort direction 'asc'/'desc' or SortOrder"
    with pytest.raises(TypeError):
        sort_keys(types.SimpleNamespace(column="a", nulls_last=1))


def test_attribute_read_errors():
    class Broken:
        @property
        def column(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        sort_keys(Broken())

    class Missing:
        expression = col("m")

        @property
        def column(self):
            raise AttributeError("not here")

    assert sort_keys(Missing()) == [key(colj("m"))]


@pytest.mark.parametrize("bad", [5, None, 1.5, (1,), [("a",)], object(), b"a"])
def test_unaccepted_forms(bad):
    with pytest.raises(TypeError) as e:
        sort_keys(bad if not isinstance(bad, tuple) else [bad])
    assert str(e.value) == (
        "Expected SortBy, str, or dict with keys: column_name/column[, sort_direction][, nulls_last]")


def test_first_failure_ends_call_and_table_is_unchanged():
    tb = TableBuilder([])
    before = tb.build_json()
    with pytest.raises(TypeError):
        tb.sort(["a", {"column": "b", "order": "sideways"}, 5])
    with pytest.raises(TypeError) as e:
        tb.sort(["a", {}, 5])
    assert str(e.value) == "Missing 'column_name' or 'expression"
    assert tb.build_json() == before


# ---------------------------------------------------------------- direction words


@pytest.mark.parametrize("word, descending", [
    ("a", False), ("asc", False), ("ascending", False),
    ("d", True), ("desc", True), ("descending", True),
    ("ASC", False), ("DeScEnDiNg", True), (" \t desc \n", True),
    ("\u00a0asc\u2003", False), ("\u0085D\u3000", True), ("\x0b\x0casc\r", False),
])
def test_direction_words(word, descending):
    assert sort_keys({"column": "x", "order": word}) == [key(colj("x"), descending)]
    ns = types.SimpleNamespace(column="x", order=types.SimpleNamespace(name=word))
    assert sort_keys(ns) == [key(colj("x"), descending)]


@pytest.mark.parametrize("word", ["asc.", "ascend", "", "  ", "\u0130sc", "de sc", "\u200basc"])
def test_non_direction_words(word):
    with pytest.raises(TypeError):
        sort_keys({"column": "x", "order": word})
    with pytest.raises(ValueError) as e:
        sort_keys(types.SimpleNamespace(column="x", order=types.SimpleNamespace(name=word)))
    assert str(e.value) == f"Invalid sort direction '{word}'"


# ---------------------------------------------------------------- SortOrder and SortBy classes


def find_class(name):
    gc.collect()
    found = [o for o in gc.get_objects()
             if isinstance(o, type) and o.__name__ == name and o.__module__ == "builtins"]
    assert len(found) == 1, found
    return found[0]


def test_sort_order_and_sort_by_are_not_module_attributes():
    for name in ("SortOrder", "SortBy"):
        assert not hasattr(_tavlo_rs, name)
        assert name not in getattr(_tavlo_rs, "__all__", [])


def test_sort_order_class():
    # the class is made on first use: a direction that is no text asks for it
    sort_keys({"column": "x", "order": Direction.ASC})
    SortOrder = find_class("SortOrder")
    asc, desc = SortOrder.ASC, SortOrder.DESC
    assert SortOrder.ASC is asc and SortOrder.DESC is desc
    assert type(asc) is SortOrder
    assert int(asc) == 0 and int(desc) == 1
    assert repr(asc) == "SortOrder.ASC" and repr(desc) == "SortOrder.DESC"
    assert SortOrder.__doc__ is None
    with pytest.raises(TypeError):
        SortOrder()
    assert sort_keys({"column": "x", "order": desc}) == [key(colj("x"), True)]
    assert sort_keys({"column": "x", "sort_direction": asc}) == [key(colj("x"))]
    assert sort_keys(types.SimpleNamespace(column="x", order=desc)) == [key(colj("x"), True)]


def test_key_code_calling_back_into_the_builder_meets_its_borrow():
    tb = TableBuilder([])

    class Reentrant:
        @property
        def column(self):
            tb.limit(1)
            return "a"

    class Reader:
        @property
        def column(self):
            tb.list_current_columns()
            return "a"

    before = tb.build_json()
    with pytest.raises(RuntimeError) as e:
        tb.sort(Reentrant())
    assert str(e.value) == "Already borrowed"
    with pytest.raises(RuntimeError) as e:
        tb.sort([Reader()])
    assert str(e.value) == "Already mutably borrowed"
    assert tb.build_json() == before
