"""The node list of execute_nodes: read and written again, against orjson.

A pipeline over many source columns with many table operations is built
with TableBuilder, and build_json gives its graph text (about 0.4 MB).
Timed on that text:
- ours: the node-list reader (as execute_nodes reads `nodes_json`) and the
  compact graph writer (as the engine request body writes the nodes);
- orjson.loads of the text plus orjson.dumps of the loaded objects.
The two take turns in every round; the best time of each is kept. The ratio
is orjson's time divided by ours: above 1.0 means ours is faster.

Run through bench_json_python.sh, which builds the modules and installs
orjson. With --save FILE, only writes the graph text to FILE (for the C++
bench_graph_read_write, which times the two parts under a profiler).
"""

import sys
import time

import orjson

import _tavlo_json_probe as probe
from tavlo import DataType, TableBuilder, col, lit_int, lit_str, sql_column

SOURCE_COLUMNS = 200
OPERATIONS = 72


def build_pipeline():
    names = [f"c{i:03d}" for i in range(SOURCE_COLUMNS)]
    sources = [sql_column(n, DataType.Int, "facts", f"SUM(raw_{n})") for n in names]
    tb = TableBuilder(sources)
    for i in range(OPERATIONS):
        kind = i % 8
        a, b = names[i % SOURCE_COLUMNS], names[(i * 7 + 3) % SOURCE_COLUMNS]
        if kind == 0:
            tb.filter((col(a) > lit_int(i)) & (col(b) != lit_str(f"v{i}")))
        elif kind == 1:
            tb.with_column(a, col(a) + col(b) * lit_int(2))
        elif kind == 2:
            tb.sort([a, {"column": b, "order": "desc"}])
        elif kind == 3:
            tb.with_row_number(f"rn{i}")
        elif kind == 4:
            tb.offset_limit(i, 1000)
        elif kind == 5:
            tb.with_column(b, (col(a) - col(b)) / lit_int(3))
        elif kind == 6:
            tb.drop([f"rn{i - 3}"])
        else:
            tb.select([(col(n), n) for n in names[: SOURCE_COLUMNS // 2]])
    return tb


def main():
    text = build_pipeline().build_json()
    if len(sys.argv) > 2 and sys.argv[1] == "--save":
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(text)
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    compact = probe.graph_read_write(text)
    assert orjson.loads(compact) == orjson.loads(text)

    def ours():
        probe.graph_read_write(text)

    def theirs():
        orjson.dumps(orjson.loads(text))

    best = {"ours": float("inf"), "orjson": float("inf")}
    rounds *= 20
    for _ in range(rounds):
        for name, fn in (("ours", ours), ("orjson", theirs)):
            t0 = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t0)
    print(f"graph: {len(text) / 1e6:.2f} MB ({len(compact) / 1e6:.2f} MB compact), best of {rounds} rounds")
    print(f"  read + write (ours)          {best['ours'] * 1e3:8.3f} ms")
    print(f"  orjson.loads + orjson.dumps  {best['orjson'] * 1e3:8.3f} ms")
    print(f"ratio orjson / ours  {best['orjson'] / best['ours']:.2f}x")


if __name__ == "__main__":
    main()
