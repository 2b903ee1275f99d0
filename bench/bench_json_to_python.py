"""JSON answer text to Python objects: ours against json.loads and orjson.

The text is a tabular answer of about 10 MB: a list of 50,000 objects with
the same eight keys and mixed values (integers, floats, short and longer
strings, some with escapes or non-ASCII text, booleans, nulls). Each reader
turns the same bytes into Python objects:
- ours, one pass from the text (json_text_to_python);
- ours through a json::Value tree (parse, then json_to_python), for reference;
- json.loads and orjson.loads.
The readers take turns in every round; the best time of each is kept (the
result is dropped outside the timed part). Each ratio is the other reader's
time divided by ours: above 1.0 means ours is faster.

Run through bench_json_python.sh, which builds the module and installs
orjson.
"""

import json
import random
import sys
import time

import orjson

import _tavlo_json_probe as probe

ROWS = 50_000


def make_text():
    rng = random.Random(7)
    cities = ["Oslo", "Bergen", "Trondheim", "Zürich", "São Paulo", "東京", "New \"York\"", "Tab\there"]
    rows = []
    for i in range(ROWS):
        rows.append({
            "id": i,
            "account": f"ACC-{rng.randrange(10**6):06d}",
            "city": rng.choice(cities),
            "amount": round(rng.uniform(-1e6, 1e6), rng.randrange(0, 6)),
            "ratio": rng.random(),
            "count": rng.randrange(-(2**40), 2**40),
            "active": rng.random() < 0.5,
            "note": None if rng.random() < 0.25 else "a longer free text note " * rng.randrange(1, 4),
        })
    return json.dumps(rows, ensure_ascii=False).encode()


def best_times(readers, text, rounds):
    best = {name: float("inf") for name in readers}
    for _ in range(rounds):
        for name, read in readers.items():
            t0 = time.perf_counter()
            value = read(text)
            t1 = time.perf_counter()
            del value
            best[name] = min(best[name], t1 - t0)
    return best


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    text = make_text()

    def ours(t):
        ok, value = probe.one_pass(t, False)
        assert ok, value
        return value

    def tree(t):
        ok, value = probe.via_tree(t, False)
        assert ok, value
        return value

    expected = json.loads(text)
    assert ours(text) == expected and tree(text) == expected

    readers = {"ours": ours, "ours via tree": tree, "json.loads": json.loads, "orjson.loads": orjson.loads}
    best = best_times(readers, text, rounds)
    print(f"text: {len(text) / 1e6:.1f} MB, {ROWS} rows, best of {rounds} rounds")
    for name, t in best.items():
        print(f"  {name:<14} {t * 1e3:8.2f} ms  {len(text) / 1e6 / t:8.1f} MB/s")
    print(f"ratio json.loads / ours    {best['json.loads'] / best['ours']:.2f}x")
    print(f"ratio orjson.loads / ours  {best['orjson.loads'] / best['ours']:.2f}x")
    print(f"ratio via tree / ours      {best['ours via tree'] / best['ours']:.2f}x")


if __name__ == "__main__":
    main()
