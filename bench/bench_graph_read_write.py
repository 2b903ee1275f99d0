"""The node list of execute_nodes: read and written again, against orjson.

The pipeline of bench_build_json.py (100 source columns, filters, derived
columns, sorts, selects, row numbers, limits), cut to 57 operations, is
built with TableBuilder, and build_json gives its graph text (about 0.4 MB).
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
from bench_build_json import build_pipeline

# The pipeline of bench_build_json.py, shorter: about 0.4 MB of graph text.
OPERATIONS = 57


def main():
    text = build_pipeline(operations=OPERATIONS).build_json()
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
