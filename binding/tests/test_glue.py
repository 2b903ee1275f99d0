"""The frame shared by every class and function: argument matching, plain
conversions, the argument prefix, class flags."""
import inspect

import pytest

import _tavlo_rs
from _tavlo_rs import DataType, NodeMetadata, SourceNode, sql_column


def raises(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message
    return info.value


@pytest.mark.parametrize("call,message", [
    (lambda: sql_column("a", "Int", "v", "x", 1),
     "sql_column() takes 4 positional arguments but 5 were given"),
    (lambda: sql_column("a", "Int", "v", name="b", sql_projection="x"),
     "sql_column() got multiple values for argument 'name'"),
    (lambda: sql_column("a", "Int", "v", "x", colour="red"),
     "sql_column() got an unexpected keyword argument 'colour'"),
    (lambda: sql_column("a", "Int", "v"),
     "sql_column() missing 1 required positional argument: 'sql_projection'"),
    (lambda: sql_column("a", "Int"),
     "sql_column() missing 2 required positional arguments: 'data_view' and 'sql_projection'"),
    (lambda: sql_column(),
     "sql_column() missing 4 required positional arguments: 'name', 'data_type', 'data_view', and 'sql_projection'"),
    (lambda: sql_column(data_type="Int", data_view="v", sql_projection="x"),
     "sql_column() missing 1 required positional argument: 'name'"),
    (lambda: NodeMetadata(True, "s", 3),
     "NodeMetadata.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: NodeMetadata(source="s", sourc="t"),
     "NodeMetadata.__new__() got an unexpected keyword argument 'sourc'"),
    (lambda: NodeMetadata(True, exclude_from_output=False),
     "NodeMetadata.__new__() got multiple values for argument 'exclude_from_output'"),
    (lambda: SourceNode.SqlNode(),
     "SourceNode_SqlNode.__new__() missing 1 required positional argument: '_0'"),
    (lambda: SourceNode.HttpNode(1, 2),
     "SourceNode_HttpNode.__new__() takes 1 positional arguments but 2 were given"),
])
def test_argument_matching_messages(call, message):
    raises(call, TypeError, message)


def test_keywords_in_any_order_and_by_position():
    a = sql_column("a", "Int", "v", "x")
    b = sql_column(sql_projection="x", data_view="v", data_type="Int", name="a")
    c = sql_column("a", "Int", sql_projection="x", data_view="v")
    assert repr(a) == repr(b) == repr(c)
    # Keyword names built at run time (not interned) match too.
    kwargs = {"".join(["sql_", "projection"]): "x"}
    assert repr(sql_column("a", "Int", "v", **kwargs)) == repr(a)


class StrSub(str):
    pass


class NumpyLike:
    pass


NumpyLike.__name__ = "bool_"
NumpyLike.__module__ = "numpy"


@pytest.mark.parametrize("call,message", [
    (lambda: sql_column(1, "Int", "v", "x"),
     "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda: sql_column("a", "Int", b"v", "x"),
     "argument 'data_view': 'bytes' object cannot be converted to 'str'"),
    (lambda: sql_column("a", "Int", "v", None),
     "argument 'sql_projection': 'NoneType' object cannot be converted to 'str'"),
    (lambda: NodeMetadata(exclude_from_output=1),
     "argument 'exclude_from_output': 'int' object cannot be converted to 'bool'"),
    (lambda: NodeMetadata(exclude_from_output="yes"),
     "argument 'exclude_from_output': 'str' object cannot be converted to 'bool'"),
    (lambda: NodeMetadata(exclude_from_output=NumpyLike()),
     "argument 'exclude_from_output': object of type 'bool_' does not define a '__bool__' conversion"),
    (lambda: NodeMetadata(source=5),
     "argument 'source': 'int' object cannot be converted to 'str'"),
])
def test_plain_conversion_errors_name_the_argument(call, message):
    raises(call, TypeError, message)


def test_str_subclass_is_text():
    assert sql_column(StrSub("a"), "Int", "v", "x").name() == "a"


def test_encoding_error_passes_unchanged():
    with pytest.raises(UnicodeEncodeError):
        sql_column("\ud800", "Int", "v", "x")


def test_numpy_bools_are_flags():
    np = pytest.importorskip("numpy")
    assert NodeMetadata(exclude_from_output=np.True_).exclude_from_output is True
    assert NodeMetadata(exclude_from_output=np.bool_(False)).exclude_from_output is False
    raises(lambda: NodeMetadata(exclude_from_output=np.int64(1)), TypeError,
           "argument 'exclude_from_output': 'int64' object cannot be converted to 'bool'")


def test_prefix_only_for_exact_type_error_and_keeps_the_cause():
    class Marked:
        _tavlo_datatype_marker = True

        @property
        def value(self):
            raise KeyError("no value here")

    class SubTypeError(TypeError):
        pass

    class BadValue:
        _tavlo_datatype_marker = True

        @property
        def value(self):
            try:
                raise ValueError("root")
            except ValueError as e:
                raise TypeError("inner") from e

    class SubValue:
        _tavlo_datatype_marker = True

        @property
        def value(self):
            raise SubTypeError("subclass")

    with pytest.raises(KeyError):
        sql_column("a", Marked(), "v", "x")
    err = raises(lambda: sql_column("a", BadValue(), "v", "x"), TypeError, "argument 'data_type': inner")
    assert isinstance(err.__cause__, ValueError) and str(err.__cause__) == "root"
    raises(lambda: sql_column("a", SubValue(), "v", "x"), SubTypeError, "subclass")


def test_receiver_of_another_type_is_refused():
    with pytest.raises(TypeError):
        SourceNode.name(NodeMetadata())


@pytest.mark.parametrize("cls", [SourceNode, SourceNode.SqlNode, SourceNode.HttpNode, NodeMetadata,
                                 _tavlo_rs.SqlValueNode, _tavlo_rs.PyDataType, _tavlo_rs.PyJoinMode])
def test_classes_live_in_builtins_without_dict(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


def test_only_source_node_can_be_subclassed():
    class Mine(SourceNode):
        pass

    for cls in [SourceNode.SqlNode, NodeMetadata, _tavlo_rs.SqlValueNode, _tavlo_rs.PyDataType]:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [SourceNode, _tavlo_rs.SqlValueNode, _tavlo_rs.PyDataType, _tavlo_rs.PyJoinMode])
def test_classes_without_constructor_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match="cannot create"):
        cls()


def test_no_attribute_assignment():
    m = NodeMetadata()
    with pytest.raises(AttributeError):
        m.other = 1


def test_objects_are_not_gc_tracked():
    import gc
    assert not gc.is_tracked(NodeMetadata())
    assert not gc.is_tracked(sql_column("a", "Int", "v", "x"))


def test_text_signatures():
    assert str(inspect.signature(NodeMetadata)) == "(exclude_from_output=None, source=None)"
    assert str(inspect.signature(SourceNode.SqlNode)) == "(_0)"
    assert str(inspect.signature(sql_column("a", "Int", "v", "x").to_dict)) == "()"


def test_memory_exhaustion_raises_memory_error():
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import resource
        from _tavlo_rs import http_column
        big = [0] * 3_000_000
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 1024 * 1024, hard))
        try:
            http_column("c", "Int", "v", {"k": big})
        except MemoryError:
            print("MemoryError")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"
