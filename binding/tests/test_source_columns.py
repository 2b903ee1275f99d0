import pytest

import _tavlo_rs
from _tavlo_rs import DataType, SourceNode, http_column, sql_column


@pytest.fixture
def sql():
    return sql_column("amount", DataType.Float, "orders", "SUM(x)")


@pytest.fixture
def http():
    return http_column("temp", "Float", "weather", {"b": 1, "a": [1, 2]})


def test_sql_column(sql):
    assert sql.name() == "amount"
    assert list(sql.to_dict().items()) == [
        ("type", "sql"), ("name", "amount"), ("data_type", "Float"), ("data_view", "orders"),
        ("sql_projection", "SUM(x)")]
    assert repr(sql) == "SqlColumn(name='amount', data_type=Float, data_view='orders', sql_projection='SUM(x)')"
    assert type(sql) is SourceNode.SqlNode
    assert type(sql).__name__ == "SourceNode_SqlNode"
    assert isinstance(sql, SourceNode)
    assert repr(sql_column("amount", "Float", "orders", "SUM(x)")) == repr(sql)


def test_http_column_orders_params_by_key(http):
    d = http.to_dict()
    assert list(d) == ["type", "name", "data_type", "data_view", "params"]
    assert d["type"] == "http" and d["name"] == "temp" and d["data_view"] == "weather"
    assert list(d["params"].items()) == [("a", [1, 2]), ("b", 1)]
    assert repr(http) == ("HttpColumn(name='temp', data_type=Float, data_view='weather', "
                          'params={"a": Array [Number(1), Number(2)], "b": Number(1)})')
    assert type(http) is SourceNode.HttpNode
    assert http.name() == "temp"


def test_params_order_is_by_utf8_bytes():
    params = {"é": 1, "z": 2, "Z": 3, "a": 4}
    assert list(http_column("c", "Int", "v", params).to_dict()["params"]) == ["Z", "a", "z", "é"]


@pytest.mark.parametrize("params,shown", [
    ({}, "{}"),
    ({"k": [1, 2]}, '{"k": Array [Number(1), Number(2)]}'),
    ({"n": None, "t": True, "f": False}, '{"f": Bool(false), "n": Null, "t": Bool(true)}'),
    ({"x": 1.0, "y": 1.5, "z": -3}, '{"x": Number(1.0), "y": Number(1.5), "z": Number(-3)}'),
    ({"s": 'say "hi"\n\\'}, '{"s": String("say \\"hi\\"\\n\\\\")}'),
    ({"o": {"b": 1, "a": {}}}, '{"o": Object {"b": Number(1), "a": Object {}}}'),
    ({"q'": "é"}, '{"q\'": String("é")}'),
])
def test_http_repr_debug_form(params, shown):
    text = repr(http_column("c", "Int", "v", params))
    assert text == f"HttpColumn(name='c', data_type=Int, data_view='v', params={shown})"


def test_params_values_convert_back(http):
    d = http_column("c", "Int", "v", {"n": None, "f": 2.5, "neg": -4, "s": "x", "o": {"z": 1, "y": 2}})
    params = d.to_dict()["params"]
    assert params == {"f": 2.5, "n": None, "neg": -4, "o": {"z": 1, "y": 2}, "s": "x"}
    assert list(params["o"]) == ["z", "y"]


@pytest.mark.parametrize("params,exc,message", [
    (None, TypeError, "Expected a dict/object, got a different JSON type"),
    ([1], TypeError, "Expected a dict/object, got a different JSON type"),
    ("a", TypeError, "Expected a dict/object, got a different JSON type"),
    (3, TypeError, "Expected a dict/object, got a different JSON type"),
    ({"x": float("nan")}, ValueError, "Invalid float value for JSON"),
    ({"x": (1,)}, TypeError, "Cannot convert Python type 'tuple' to JSON"),
    ((1,), TypeError, "Cannot convert Python type 'tuple' to JSON"),
])
def test_http_column_param_errors(params, exc, message):
    with pytest.raises(exc) as info:
        http_column("c", "Int", "v", params)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("call,exc,message", [
    (lambda: http_column(1, "Int", "v", {}), TypeError, "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda: http_column("c", "int", "v", {}), ValueError, "Unknown datatype"),
    (lambda: http_column("c", 1.5, "v", {}), ValueError, "Invalid datatype"),
    (lambda: http_column("c", "Int", None, {}), TypeError,
     "argument 'data_view': 'NoneType' object cannot be converted to 'str'"),
    (lambda: http_column("c", "Int", "v"), TypeError,
     "http_column() missing 1 required positional argument: 'params'"),
])
def test_http_column_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_arguments_are_converted_in_order():
    # The first bad argument is the one reported.
    with pytest.raises(TypeError, match="argument 'name'"):
        sql_column(1, "nope", 2, 3)
    with pytest.raises(ValueError, match="Unknown datatype"):
        sql_column("a", "nope", 2, 3)


def test_quotes_stand_unescaped(sql):
    s = sql_column("it's", "Int", "o'clock", "'x'")
    assert repr(s) == "SqlColumn(name='it's', data_type=Int, data_view='o'clock', sql_projection=''x'')"
    assert http_column("it's", "Int", "v", {}).__repr__().startswith("HttpColumn(name='it's'")


def test_indexing_and_match_args(sql, http):
    assert len(sql) == 1 and len(http) == 1
    assert SourceNode.SqlNode.__match_args__ == ("_0",)
    assert SourceNode.HttpNode.__match_args__ == ("_0",)
    assert type(sql[0]) is _tavlo_rs.SqlValueNode
    assert type(http[0]).__name__ == "HttpValueNode"
    assert sql._0 is not sql._0  # every read makes a new object
    match sql:
        case SourceNode.HttpNode(_):
            pytest.fail("matched the wrong variant")
        case SourceNode.SqlNode(entry):
            rebuilt = SourceNode.SqlNode(entry)
    assert repr(rebuilt) == repr(sql) and rebuilt.to_dict() == sql.to_dict()
    assert rebuilt is not sql
    assert repr(SourceNode.HttpNode(http[0])) == repr(http)
    assert repr(SourceNode.HttpNode(_0=http._0)) == repr(http)


@pytest.mark.parametrize("index,exc,message", [
    (1, IndexError, "tuple index out of range"),
    (2 ** 70, OverflowError, None),
    (-1, OverflowError, None),
    ("0", TypeError, "argument 'idx': 'str' object cannot be interpreted as an integer"),
    (1.0, TypeError, "argument 'idx': 'float' object cannot be interpreted as an integer"),
])
def test_index_errors(sql, index, exc, message):
    with pytest.raises(exc) as info:
        sql[index]
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_index_protocol(sql):
    class Zero:
        def __index__(self):
            return 0

    assert type(sql[Zero()]) is _tavlo_rs.SqlValueNode


@pytest.mark.parametrize("cls,arg,message", [
    (SourceNode.SqlNode, "http", "argument '_0': 'HttpValueNode' object cannot be converted to 'SqlValueNode'"),
    (SourceNode.HttpNode, "sql", "argument '_0': 'SqlValueNode' object cannot be converted to 'HttpValueNode'"),
    (SourceNode.SqlNode, "node", "argument '_0': 'SourceNode_SqlNode' object cannot be converted to 'SqlValueNode'"),
    (SourceNode.SqlNode, "int", "argument '_0': 'int' object cannot be converted to 'SqlValueNode'"),
])
def test_variant_constructor_refuses_other_entries(sql, http, cls, arg, message):
    value = {"http": http[0], "sql": sql[0], "node": sql, "int": 5}[arg]
    with pytest.raises(TypeError) as info:
        cls(value)
    assert str(info.value) == message


def test_source_node_has_no_constructor_and_no_docs():
    assert SourceNode.__doc__ is None
    assert not SourceNode.SqlNode.__doc__
    assert SourceNode.to_dict.__doc__.startswith(
        "Returns a dictionary representation of the column for inspection and testing.")
