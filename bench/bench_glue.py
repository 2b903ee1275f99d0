"""Cost of calls through the class glue, beside built-in calls with the same
arguments. Run by hand:

    PYTHONPATH=build/<dir>/binding:python python3 bench/bench_glue.py
"""
import timeit

from _tavlo_rs import DataType, NodeMetadata, sql_column

N = 200_000


def per_call(stmt, setup_globals):
    timer = timeit.Timer(stmt, globals=setup_globals)
    best = min(timer.repeat(repeat=5, number=N))
    return best / N * 1e9


def main():
    g = {"sql_column": sql_column, "DataType": DataType, "NodeMetadata": NodeMetadata, "dict": dict,
         "s": sql_column("amount", "Float", "orders", "SUM(x)"), "m": NodeMetadata(True, "user")}
    cases = [
        ("sql_column(4 positional, str type)", 'sql_column("amount", "Float", "orders", "SUM(x)")',
         'dict(a="amount", b="Float", c="orders", d="SUM(x)")'),
        ("sql_column(4 positional, enum type)", 'sql_column("amount", DataType.Float, "orders", "SUM(x)")',
         'dict(a="amount", b=DataType.Float, c="orders", d="SUM(x)")'),
        ("sql_column(2 keyword)", 'sql_column("amount", "Float", data_view="orders", sql_projection="SUM(x)")',
         'dict(a="amount", b="Float", data_view="orders", sql_projection="SUM(x)")'),
        ("NodeMetadata(keyword)", 'NodeMetadata(exclude_from_output=True, source="user")',
         'dict(exclude_from_output=True, source="user")'),
        ("method, no args: s.name()", "s.name()", "dict()"),
        ("getter: m.source", "m.source", "dict()"),
        ("setter: m.source = 'x'", "m.source = 'x'", "dict()"),
        ("glue overhead only: len(s)", "len(s)", "len(())"),
    ]
    import _tavlo_rs
    if hasattr(_tavlo_rs, "col"):
        g["e"] = _tavlo_rs.col("amount")
        cases += [
            ("method, 2 keyword: e.sort(...)", "e.sort(descending=True, nulls_last=False)",
             "dict(descending=True, nulls_last=False)"),
            ("method, 3 positional: e.sort(True, False, False)", "e.sort(True, False, False)",
             "dict(a=True, b=False, c=False)"),
            ("method, 1 positional: e.round(2)", "e.round(2)", "dict(d=2)"),
        ]
    print(f"{'call':50} {'glue ns':>9} {'built-in ns':>12}  built-in")
    for label, stmt, builtin in cases:
        ours = per_call(stmt, g)
        theirs = per_call(builtin, g)
        print(f"{label:50} {ours:9.1f} {theirs:12.1f}  {builtin}")


if __name__ == "__main__":
    main()
