"""JSON answer text to Python objects in one pass, against the tree
conversion (parse into a json::Value, then json_to_python), through the
test-only module _tavlo_json_probe."""
import math
import random
import sys

import pytest

probe = pytest.importorskip("_tavlo_json_probe")


def same(a, b):
    """Equal with the same types all the way down, dict keys in the same order
    and floats bit for bit (-0.0 is not 0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return math.copysign(1.0, a) == math.copysign(1.0, b) and (a == b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def check_both(text, result_member=False):
    """Both conversions of `text`; asserts they agree and returns the outcome."""
    one = probe.one_pass(text, result_member)
    tree = probe.via_tree(text, result_member)
    assert one[0] == tree[0], (text, one, tree)
    assert same(one[1], tree[1]), (text, one, tree)
    return one


@pytest.mark.parametrize("text,expected", [
    (b"null", None),
    (b" true ", True),
    (b"false", False),
    (b"0", 0),
    (b"-1", -1),
    (b"9223372036854775807", 9223372036854775807),
    # Unsigned above the signed range: a float, as the tree conversion gives.
    (b"9223372036854775808", 9223372036854775808.0),
    (b"18446744073709551615", 18446744073709551615.0),
    (b"18446744073709551616", 18446744073709551616.0),
    (b"-9223372036854775808", -9223372036854775808),
    (b"-9223372036854775809", -9223372036854775809.0),
    (b"-0", -0.0),
    (b"1.0", 1.0),
    (b"1e2", 100.0),
    (b"1e-400", 0.0),
    (b"-1e-400", -0.0),
    (b'""', ""),
    (b'"a\\"b\\\\c\\/\\b\\f\\n\\r\\t"', 'a"b\\c/\b\f\n\r\t'),
    (b'"\\u00e9\\ud83d\\ude00 \\u0000"', "\u00e9\U0001F600 \x00"),
    ('"Zürich 東京"'.encode(), "Zürich 東京"),
    (b"[]", []),
    (b"{}", {}),
    (b'[1, [2, [3, {}]], {"a": []}]', [1, [2, [3, {}]], {"a": []}]),
    (b'{"b": 1, "a": 2}', {"b": 1, "a": 2}),
    # A repeated key: first position, last value.
    (b'{"a": 1, "b": 2, "a": 3}', {"a": 3, "b": 2}),
    (b'{"k\\u0065y": 1, "key": 2}', {"key": 2}),
    (b'{"x": {"a": 1}, "x": [2]}', {"x": [2]}),
])
def test_values(text, expected):
    ok, value = check_both(text)
    assert ok
    assert same(value, expected)


def test_rows_of_the_same_keys():
    text = b'[{"a": 1, "b": "x", "c": null}, {"a": 2, "b": "y", "c": [1]}, {"b": 3, "a": 4, "c": 5},' \
           b' {"a": 5, "b": 6}, {"a": 7, "b": 8, "c": 9, "a": 10}, {"a": 11, "b": 12, "c": 13}]'
    ok, rows = check_both(text)
    assert ok
    assert [list(r) for r in rows] == [["a", "b", "c"], ["a", "b", "c"], ["b", "a", "c"], ["a", "b"],
                                       ["a", "b", "c"], ["a", "b", "c"]]
    assert rows[4] == {"a": 10, "b": 8, "c": 9}
    # Repeated keys are one str object.
    assert list(rows[0])[0] is list(rows[5])[0]
    # A dict made from another row's keys is still a dict of its own.
    rows[0]["z"] = 1
    assert "z" not in rows[1] and "z" not in rows[5]


@pytest.mark.parametrize("extra", [0, 9])
def test_rows_share_their_keys(extra):
    # Every key of every row is the first row's str object, for a table with
    # the usual column names, and with more of them than the cache keeps
    # before it sets up its table.
    more = b"".join(b', "c%d": %d' % (k, k) for k in range(extra))
    row = b'{"id": %d, "name": "row-%d", "value": 1.5, "count": 5, "ok": true, "tag": "x", "note": null' + more + b"}"
    ok, rows = check_both(b"[" + b",".join(row % (i, i) for i in range(300)) + b"]")
    assert ok
    first = list(rows[0])
    assert len(first) == 7 + extra
    assert all(a is b for r in rows for a, b in zip(first, r))


def test_long_arrays():
    # Arrays longer than the builder's chunk, nested in each other and with
    # an error after a chunk has been taken into a list.
    n = 200_003
    inner = b"[" + b",".join(b"%d" % i for i in range(70_000)) + b"]"
    text = b"[" + b",".join(b'{"i": %d}' % i if i % 50000 else inner for i in range(n)) + b"]"
    ok, rows = check_both(text)
    assert ok and len(rows) == n
    assert rows[50000] == list(range(70_000)) and rows[n - 1] == {"i": n - 1}
    ok, error = check_both(text[:-1] + b", ]")
    assert not ok


def test_rows_with_nested_objects():
    text = b'[' + b','.join(b'{"id": %d, "pos": {"x": %d, "y": [%d]}, "tag": {"k": "v%d", "w": null}}' % (i, i, i, i)
                            for i in range(40)) + b']'
    ok, rows = check_both(text)
    assert ok
    assert rows[39] == {"id": 39, "pos": {"x": 39, "y": [39]}, "tag": {"k": "v39", "w": None}}
    rows[1]["pos"]["z"] = 0
    assert all("z" not in row["pos"] for i, row in enumerate(rows) if i != 1)


@pytest.mark.parametrize("text,expected", [
    (b'{"result": [1, 2], "status": "ok"}', [1, 2]),
    (b'{"status": "ok"}', {"status": "ok"}),
    (b'{"result": 1, "result": {"a": 2}}', {"a": 2}),
    (b'{"result": null}', None),
    (b'[{"result": 1}]', [{"result": 1}]),
    (b'"result"', "result"),
    (b'{"res\\u0075lt": 7}', 7),
])
def test_result_member(text, expected):
    ok, value = check_both(text, result_member=True)
    assert ok
    assert same(value, expected)


@pytest.mark.parametrize("text,message", [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"   ", "EOF while parsing a value at line 1 column 3"),
    (b"[1, 2", "EOF while parsing a list at line 1 column 5"),
    (b"[1, 2,]", "trailing comma at line 1 column 7"),
    (b'{"a": 1,}', "trailing comma at line 1 column 9"),
    (b'{"a" 1}', "expected `:` at line 1 column 6"),
    (b"{1: 2}", "key must be a string at line 1 column 2"),
    (b'{"a": 1 "b": 2}', "expected `,` or `}` at line 1 column 9"),
    (b"[1 2]", "expected `,` or `]` at line 1 column 4"),
    (b"[1]\n x", "trailing characters at line 2 column 2"),
    (b"nul", "EOF while parsing a value at line 1 column 3"),
    (b"[tru]", "invalid literal at line 1 column 5"),
    (b"01", "invalid number at line 1 column 2"),
    (b"[1e999]", "number out of range at line 1 column 6"),
    (b'"abc', "EOF while parsing a string at line 1 column 4"),
    (b'"a\\x"', "invalid escape at line 1 column 4"),
    (b'"\\ud800"', "lone surrogate in \\u escape at line 1 column 7"),
    (b'"\x01"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"),
    (b'"\xff"', "invalid UTF-8 in string at line 1 column 2"),
    (b'{\n  "rows": [\n    {"a": 1},\n    {"a": }\n  ]\n}', "expected value at line 4 column 11"),
    (b"[" * 128 + b"]" * 128, "recursion limit exceeded at line 1 column 128"),
])
def test_errors(text, message):
    for result_member in (False, True):
        assert check_both(text, result_member) == (False, message)


def test_depth_budget_without_interpreter_recursion():
    deepest = b"[" * 127 + b"]" * 127
    nested = b'{"a":' * 127 + b"1" + b"}" * 127
    frames, frame = 0, sys._getframe()
    while frame is not None:
        frames, frame = frames + 1, frame.f_back
    old = sys.getrecursionlimit()
    # Far below the nesting: the builder does not recurse in the interpreter.
    sys.setrecursionlimit(frames + 20)
    try:
        ok, value = probe.one_pass(deepest, False)
        ok2, value2 = probe.one_pass(nested, True)
    finally:
        sys.setrecursionlimit(old)
    assert ok and ok2
    depth = 0
    while value:
        value = value[0]
        depth += 1
    assert depth == 126
    assert check_both(deepest)[0] and check_both(nested)[0]


def random_text(rng, depth=0):
    """A random JSON text with repeated keys, escapes, non-ASCII text, number
    edge cases and odd whitespace."""
    ws = ["", " ", "\n", "\t ", "\r\n"]
    pick = rng.random()
    if depth > 5 or pick < 0.45:
        return rng.choice([
            "null", "true", "false", "0", "-0", "1", "-1", "42", "-7e3", "1.5", "2.5e-3", "1E+2",
            "9223372036854775807", "9223372036854775808", "-9223372036854775808",
            "-9223372036854775809", "18446744073709551615", "18446744073709551616",
            "123456789012345678901234567890", "1e-400", "0.1", "3.141592653589793",
            '""', '"plain"', '"caf\u00e9"', '"\\u00e9\\n"', '"\\ud83d\\ude00"', '"\\"q\\""',
            '"tab\\there"', '"\u6771\u4eac"', '"\\u0000"', '"' + "long text " * 5 + '"',
            str(rng.randrange(-10**6, 10**6)), repr(rng.uniform(-1e6, 1e6)),
        ])
    sep = rng.choice(ws)
    if pick < 0.7:
        items = [random_text(rng, depth + 1) for _ in range(rng.randrange(0, 6))]
        return "[" + sep + ("," + rng.choice(ws)).join(items) + rng.choice(ws) + "]"
    keys = ["a", "b", "id", "name", "result", "k\\u0065y", "key", "caf\u00e9", "x" * 70, ""]
    members = [f'"{rng.choice(keys)}"{rng.choice(ws)}:{rng.choice(ws)}{random_text(rng, depth + 1)}'
               for _ in range(rng.randrange(0, 7))]
    return "{" + sep + ("," + rng.choice(ws)).join(members) + rng.choice(ws) + "}"


def test_random_texts_agree():
    rng = random.Random(20240611)
    for _ in range(1500):
        text = random_text(rng).encode()
        for result_member in (False, True):
            assert check_both(text, result_member)[0]
        # Damaged copies fail (or not) alike, with the same message and position.
        for _ in range(3):
            damaged = bytearray(text)
            what = rng.random()
            at = rng.randrange(len(damaged) + 1)
            if what < 0.3:
                del damaged[at:]
            elif what < 0.6 and at < len(damaged):
                damaged[at] = rng.choice(b'{}[]",:\\ 0e-.xn\x00\xff\xc3')
            else:
                damaged[at:at] = bytes([rng.choice(b'{}[]",:\\ 1')])
            check_both(bytes(damaged), rng.random() < 0.5)
