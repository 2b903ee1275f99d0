import pickle
import subprocess
import sys
import textwrap

import pytest

import _tavlo_rs
from _tavlo_rs import DataType, JoinMode, sql_column

DATA_TYPES = ["Int", "Float", "String", "Bool", "Date", "DateTime"]
JOIN_MODES = ["Left", "Right", "Inner", "Cross", "Full", "Semi", "Anti"]


def data_type_of(value):
    return sql_column("a", value, "v", "x").to_dict()["data_type"]


def test_enum_classes():
    assert [m.name for m in DataType] == DATA_TYPES
    assert [m.value for m in DataType] == DATA_TYPES
    assert [m.value for m in JoinMode] == JOIN_MODES
    assert DataType.Int == "Int" and isinstance(DataType.Int, str)
    assert DataType._tavlo_datatype_marker is True
    assert JoinMode._tavlo_join_mode_marker is True
    assert DataType.__module__ == JoinMode.__module__ == "_tavlo_rs"


@pytest.mark.parametrize("member", list(DataType) + list(JoinMode))
def test_members_pickle(member):
    assert pickle.loads(pickle.dumps(member)) is member


def test_members_cross_processes():
    import multiprocessing
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(1) as pool:
        assert pool.map(str, [DataType.Date, JoinMode.Semi]) == ["Date", "Semi"]


@pytest.mark.parametrize("value,expected", [(name, name) for name in DATA_TYPES] + [
    (DataType.DateTime, "DateTime"),
    (type("Marked", (), {"_tavlo_datatype_marker": False, "value": "Bool"})(), "Bool"),
    (type("S", (str,), {})("Date"), "Date"),
])
def test_extract_data_type(value, expected):
    assert data_type_of(value) == expected


class NoValue:
    _tavlo_datatype_marker = True


class IntValue:
    _tavlo_datatype_marker = True
    value = 3


@pytest.mark.parametrize("value,exc,message", [
    ("datetime", ValueError, "Unknown datatype"),
    ("", ValueError, "Unknown datatype"),
    (3, ValueError, "Invalid datatype"),
    (None, ValueError, "Invalid datatype"),
    (JoinMode.Left, ValueError, "Unknown datatype"),  # a str, but no data type
    (NoValue(), AttributeError, "'NoValue' object has no attribute 'value'"),
    (IntValue(), TypeError, "argument 'data_type': 'int' object cannot be converted to 'str'"),
])
def test_extract_data_type_errors(value, exc, message):
    with pytest.raises(exc) as info:
        data_type_of(value)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_py_classes_are_bare():
    assert _tavlo_rs.PyDataType.__doc__ is None
    assert [n for n in vars(_tavlo_rs.PyDataType) if not n.startswith("__")] == []
    assert [n for n in vars(_tavlo_rs.PyJoinMode) if not n.startswith("__")] == []


def test_without_str_enum_the_class_is_made_from_source():
    code = textwrap.dedent("""
        import enum, pickle
        del enum.StrEnum
        from _tavlo_rs import DataType, JoinMode, sql_column
        assert issubclass(DataType, str) and issubclass(DataType, enum.Enum)
        assert [m.value for m in DataType] == ["Int", "Float", "String", "Bool", "Date", "DateTime"]
        assert list(JoinMode)[-1].name == "Anti"
        assert DataType._tavlo_datatype_marker is True
        assert pickle.loads(pickle.dumps(DataType.Date)) is DataType.Date
        assert sql_column("a", DataType.Bool, "v", "x").to_dict()["data_type"] == "Bool"
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
