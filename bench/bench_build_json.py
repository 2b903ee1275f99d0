"""Graph JSON speed: TableBuilder.build_json against json.dumps and orjson.

A pipeline of 1,000 operations over 100 source columns is built once (and a
second time after a join whose other side repeats ten of the source nodes,
which build_json leaves out). Then three writers produce the same pretty
document (two-space indent):
- TableBuilder.build_json, from the builder's own graph;
- json.dumps(obj, indent=2), from the Python objects of that document;
- orjson.dumps(obj, option=OPT_INDENT_2), from the same objects.
The Python objects are made once, before timing, so the other two writers
are timed on writing alone. The writers take turns in every round and the
best time of each is kept. Each ratio is the other writer's time divided by
ours: above 1.0 means build_json is faster.

Run through bench_build_json.sh, which builds the module and installs orjson.
"""

import json
import sys
import time

import orjson

from tavlo import DataType, TableBuilder, col, lit_int, lit_str, sql_column

SOURCE_COLUMNS = 100
OPERATIONS = 1000


def build_pipeline(joined=False, source_columns=SOURCE_COLUMNS, operations=OPERATIONS):
    names = [f"c{i:03d}" for i in range(source_columns)]
    sources = [sql_column(n, DataType.Int, "facts", f"SUM(raw_{n})") for n in names]
    tb = TableBuilder(sources)
    if joined:
        # The other side reads ten of the same source columns: the graph then
        # holds repeated nodes, and build_json flattens a copy.
        other = TableBuilder(sources[:10]).set_table_name("dims")
        tb.join(other, "Inner", [(col(names[0]), col(names[0]))], None)
    for i in range(operations):
        kind = i % 10
        a, b = names[i % source_columns], names[(i * 7 + 3) % source_columns]
        if kind == 0:
            tb.filter((col(a) > lit_int(i)) & (col(b) != lit_str(f"v{i}")))
        elif kind == 1:
            tb.with_column(a, col(a) + col(b) * lit_int(2))
        elif kind == 2:
            tb.sort([a, {"column": b, "order": "desc"}])
        elif kind == 3:
            tb.rename(a, a)  # a Select over every column
        elif kind == 4:
            tb.with_row_number(f"rn{i}")
        elif kind == 5:
            tb.select_columns(names)
        elif kind == 6:
            tb.offset_limit(i, 1000)
        elif kind == 7:
            tb.with_column(b, (col(a) - col(b)) / lit_int(3))
        elif kind == 8:
            tb.drop([f"rn{i - 4}"])
        else:
            tb.select([(col(n), n) for n in names])
    return tb


def best_times(writers, repetitions):
    """The best time of each writer; the writers take turns in every round, so
    that a busy machine slows them alike."""
    best = [float("inf")] * len(writers)
    for _ in range(repetitions):
        for i, fn in enumerate(writers):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def run(title, tb, repetitions):
    text = tb.build_json()
    obj = json.loads(text)
    assert json.dumps(obj, indent=2, ensure_ascii=False) == text
    assert orjson.dumps(obj, option=orjson.OPT_INDENT_2).decode() == text

    ours, stdlib, oj = best_times([
        tb.build_json,
        lambda: json.dumps(obj, indent=2),
        lambda: orjson.dumps(obj, option=orjson.OPT_INDENT_2),
    ], repetitions)

    size = len(text.encode())
    print(f"{title}: {len(obj)} nodes, {size / 1e6:.2f} MB, best of {repetitions}")
    print(f"  build_json             {ours * 1e3:8.2f} ms")
    print(f"  json.dumps(indent=2)   {stdlib * 1e3:8.2f} ms   ratio {stdlib / ours:6.2f}")
    print(f"  orjson OPT_INDENT_2    {oj * 1e3:8.2f} ms   ratio {oj / ours:6.2f}")


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    run("1,000 operations over 100 source columns", build_pipeline(), repetitions)
    run("the same after a join sharing 10 sources", build_pipeline(joined=True), repetitions)


if __name__ == "__main__":
    main()
