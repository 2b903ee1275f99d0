import ast
import pathlib
import struct
import subprocess
import sys
import textwrap

import pytest

import _tavlo_rs
import tavlo

CLASSES = [
    "PyDataType", "TavloConfig", "Expression", "Condition", "WhenBuilder", "ThenBuilder",
    "ChainedWhenBuilder", "TableBuilder", "SourceNode", "SqlValueNode", "ForkContext",
    "ForkBranchBuilder", "PartitionContext", "PartitionBranchBuilder", "BreakdownBuilder",
    "UnpivotBuilder", "NodeMetadata",
]
FUNCTIONS = [
    "col", "left_col", "right_col", "lit_str", "lit_int", "lit_float", "lit_bool", "lit_date",
    "lit_datetime", "lit_value", "when_condition", "row_index", "len", "sql_column", "http_column",
    "execute_nodes", "reset_rust_log_filter",
]


def run_python(code):
    """Runs `code` in a fresh interpreter that imports the module under test."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)


def defined_dynamic_symbols(path: str) -> list[str]:
    """The names that an ELF64 little-endian shared object exports: the
    symbols of its dynamic symbol table that are defined in it and not local."""
    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = []
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        strtab = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name, info, _, shndx, _, _ = struct.unpack_from("<IBBHQQ", data, at)
            if shndx != 0 and info >> 4 != 0:  # defined here, not STB_LOCAL
                names.append(data[strtab + name:data.index(b"\0", strtab + name)].decode())
    return names


def test_init_function_is_the_only_export():
    # No test hook, no symbol of the static libraries, no template typeinfo.
    assert defined_dynamic_symbols(_tavlo_rs.__file__) == ["PyInit__tavlo_rs"]


def test_version_and_docstring():
    assert _tavlo_rs.__version__ == "0.6.0"
    assert _tavlo_rs.__doc__ == "Python bindings for Tavlo Engine - New Architecture"
    assert tavlo.__version__ == "0.6.0"


def test_all_lists_names_in_order_of_addition():
    # Classes and functions still to come are left out; the rest keeps its order.
    expected = ["__version__"] + CLASSES + ["DataType", "PyDataType", "JoinMode", "PyJoinMode"] + FUNCTIONS
    present = [n for n in expected if hasattr(_tavlo_rs, n)]
    assert _tavlo_rs.__all__ == present
    assert _tavlo_rs.__all__.count("PyDataType") == 2
    for name in _tavlo_rs.__all__:
        assert hasattr(_tavlo_rs, name)


def test_package_all_is_written_out_and_matches_the_native_module():
    # Type checkers read `__all__` from the package source without running it,
    # so it must be a literal list there: the native names, each once, in order.
    tree = ast.parse(pathlib.Path(tavlo.__file__).read_text(encoding="utf-8"))
    written = [ast.literal_eval(node.value) for node in tree.body if isinstance(node, ast.Assign)
               and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets)]
    assert written == [tavlo.__all__]
    assert tavlo.__all__ == list(dict.fromkeys(_tavlo_rs.__all__))
    for name in tavlo.__all__:
        assert getattr(tavlo, name) is getattr(_tavlo_rs, name), name


@pytest.mark.parametrize("name", ["SortBy", "SortOrder", "HttpValueNode", "SourceNode_SqlNode",
                                  "SourceNode_HttpNode"])
def test_internal_classes_are_not_module_attributes(name):
    assert not hasattr(_tavlo_rs, name)


def test_functions_are_bound_builtins_with_text_signatures():
    import inspect
    assert _tavlo_rs.sql_column.__self__ is _tavlo_rs
    assert str(inspect.signature(_tavlo_rs.sql_column)) == "(name, data_type, data_view, sql_projection)"
    assert str(inspect.signature(_tavlo_rs.http_column)) == "(name, data_type, data_view, params)"
    assert str(inspect.signature(_tavlo_rs.reset_rust_log_filter)) == "()"
    assert _tavlo_rs.reset_rust_log_filter.__doc__.startswith(
        "Reset the cached log-level filter between the module's log records and Python.")


def test_second_init_returns_the_same_module():
    result = run_python("""
        import sys, _tavlo_rs
        first = _tavlo_rs
        del sys.modules["_tavlo_rs"]
        import _tavlo_rs
        assert _tavlo_rs is first
        assert _tavlo_rs.__all__.count("PyDataType") == 2
        print("same")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "same"


def test_import_from_a_second_interpreter_fails():
    result = run_python("""
        import _tavlo_rs
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import _tavlo_rs")
        except Exception as e:
            print(e)
    """)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "_tavlo_rs does not yet support sub-interpreters" in result.stdout


def test_failed_logging_import_is_an_internal_error():
    result = run_python("""
        import sys
        sys.modules["logging"] = None
        try:
            import _tavlo_rs
        except SystemError as e:
            print(type(e).__name__, e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "SystemError Failed to initialize python logging"


def test_failed_body_leaves_module_uninitialised_and_bridge_installed():
    result = run_python("""
        import enum
        class Broken:
            def __new__(cls, *args, **kwargs):
                raise RuntimeError("no enums today")
        enum.StrEnum = Broken
        for attempt in range(2):
            try:
                import _tavlo_rs
            except Exception as e:
                print(type(e).__name__, e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "RuntimeError no enums today",
        "SystemError Failed to install the logging bridge: a logger is already installed",
    ]
