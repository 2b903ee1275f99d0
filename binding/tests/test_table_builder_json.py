"""build_json text: Python's json module as an oracle for float-free graphs, and float texts."""

import datetime
import json
import math
import random

import pytest

from tavlo import (DataType, JoinMode, TableBuilder, col, http_column, left_col, lit_bool,
                   lit_date, lit_datetime, lit_float, lit_int, lit_str, right_col, row_index,
                   sql_column, when_condition)


def oracle(text):
    return json.dumps(json.loads(text), indent=2, ensure_ascii=False)


def assert_oracle(tb):
    text = tb.build_json()
    assert oracle(text) == text
    return text


# ---------------------------------------------------------------- floats


@pytest.mark.parametrize("value, text", [
    (1e16, "1e16"),
    (1e15, "1000000000000000.0"),
    (0.00001, "0.00001"),
    (0.000001, "1e-6"),
    (0.1 + 0.2, "0.30000000000000004"),
    (-0.0, "-0.0"),
    (float("nan"), "null"),
    (float("inf"), "null"),
    (-float("inf"), "null"),
    (5e-324, "5e-324"),
    (2.0, "2.0"),
    (0.0, "0.0"),
    (-1.5e-7, "-1.5e-7"),
    (123.25, "123.25"),
    (1.7976931348623157e308, "1.7976931348623157e308"),
    (2, "2.0"),
])
def test_float_literal_texts_reach_build_json(value, text):
    tb = TableBuilder([]).set_table_name("t")
    tb.with_column("f", lit_float(value))
    out = tb.build_json()
    lines = [line.strip() for line in out.split("\n")]
    assert f'"Dec": {text}' in lines
    parsed = json.loads(out)[0]["spec"]["table_operations"][1]["WithColumns"][0][1]["Value"]["Dec"]
    if math.isfinite(value):
        assert parsed == value and math.copysign(1, parsed) == math.copysign(1, value)
    else:
        assert parsed is None


def test_float_inside_http_params():
    h = http_column("h", DataType.Float, "api", {"x": 0.1 + 0.2, "y": 1e16, "z": [1e-6, -0.0]})
    text = TableBuilder([h]).build_json()
    assert '"x": 0.30000000000000004,' in text
    assert '"y": 1e16' in text
    assert '"z": [\n          1e-6,\n          -0.0\n        ]' in text


# ---------------------------------------------------------------- escapes and the oracle


def test_names_with_escapes_and_unicode():
    weird = 'q"b\\s/\n\t\r\b\f\x01\x1f\x7f é ∑ 😀'
    tb = TableBuilder([sql_column(weird, DataType.String, "v\u2028w", "SELECT 'x'")])
    tb.set_table_name("t\x00" + weird)
    tb.with_column("c" + weird, lit_str(weird))
    text = assert_oracle(tb)
    assert '"q\\"b\\\\s/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f é ∑ 😀"' in text
    assert '"t\\u0000q' in text
    assert '"v\u2028w"' in text
    assert tb.list_current_columns() == [weird, "c" + weird]
    assert json.loads(text)[-1]["name"] == "t\x00" + weird


def test_pipeline_text_matches_oracle():
    orders = TableBuilder([
        sql_column("order_id", DataType.Int, "orders", "id"),
        sql_column("customer_id", DataType.Int, "orders", "customer_id"),
        sql_column("amount", "Int", "orders", "amount_cents"),
    ]).set_table_name("orders")
    customers = TableBuilder([
        sql_column("cid", DataType.Int, "customers", "id"),
        sql_column("region", DataType.String, "customers", "region"),
    ]).set_table_name("customers")
    orders.join(customers, JoinMode.Left, [(left_col("customer_id"), right_col("cid"))], None)
    orders.group_by(["region"], [("amount", "sum"), ("order_id", "unique")])
    orders.filter(col("amount") > lit_int(1000))
    orders.sort([{"column": "amount", "order": "desc"}, "region"])
    orders.limit(10)
    text = assert_oracle(orders)
    names = [n["name"] for n in json.loads(text)]
    assert names[:3] == ["order_id", "customer_id", "amount"]
    assert names[-1] == orders.current_table_name()
    assert orders.list_current_columns() == ["region", "amount", "order_id"]


# ---------------------------------------------------------------- random float-free pipelines


ALPHABET = ['a', 'b', 'Z', '_', ' ', '"', '\\', '/', '\n', '\t', '\x00', '\x1f', '\x7f', 'é',
            '\u2028', '∑', '😀', '@', '0']


class Gen:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.counter = 0

    def text(self, n=4):
        return "".join(self.rng.choice(ALPHABET) for _ in range(self.rng.randint(0, n)))

    def unique(self):
        self.counter += 1
        return f"{self.text()}#{self.counter}"

    def column(self, tb):
        cols = tb.list_current_columns()
        if cols and self.rng.random() < 0.8:
            return self.rng.choice(cols)
        return self.text()

    def literal(self):
        r = self.rng
        return r.choice([
            lambda: lit_int(r.randint(-2 ** 63, 2 ** 63 - 1)),
            lambda: lit_int(r.randint(-5, 5)),
            lambda: lit_str(self.text(8)),
            lambda: lit_bool(r.random() < 0.5),
            lambda: lit_date(datetime.date(r.randint(1, 9999), r.randint(1, 12), r.randint(1, 28))),
            lambda: lit_datetime(datetime.datetime(2024, 2, 29, r.randint(0, 23), 1, 2,
                                                   r.choice([0, 1, 120000, 999999]))),
            lambda: row_index(r.choice([None, 0, 7])),
        ])()

    def expr(self, tb, depth=0):
        r = self.rng
        if depth > 3 or r.random() < 0.35:
            pick = r.random()
            if pick < 0.5:
                return col(self.column(tb))
            if pick < 0.6:
                return r.choice([left_col, right_col])(self.column(tb))
            return self.literal()
        a, b = self.expr(tb, depth + 1), self.expr(tb, depth + 1)
        return r.choice([
            lambda: a + b, lambda: a - b, lambda: a * b, lambda: a / b,
            lambda: a == b, lambda: a != b, lambda: a < b, lambda: a <= b,
            lambda: a > b, lambda: a >= b, lambda: a & b, lambda: a | b, lambda: ~a,
            lambda: a.sum(), lambda: a.abs(), lambda: a.is_null(), lambda: a.uppercase(),
            lambda: when_condition(a > b).then(a).otherwise(b),
        ])()

    def source(self, view=None):
        r = self.rng
        name = self.unique()
        dt = r.choice(["Int", "String", "Bool", "Date", "DateTime", DataType.Float])
        view = view if view is not None else self.text()
        if r.random() < 0.7:
            return sql_column(name, dt, view, self.text(10))
        params = {self.text(): r.choice([1, -2, "s", True, None, [1, "x"], {"k": {"z": 1, "a": 2}}])
                  for _ in range(r.randint(0, 3))}
        return http_column(name, dt, view, params)

    def base(self):
        return TableBuilder([self.source() for _ in range(self.rng.randint(0, 4))])

    def sort_key(self, tb):
        r = self.rng
        return r.choice([
            lambda: self.column(tb),
            lambda: self.expr(tb),
            lambda: {"column": self.column(tb), "order": r.choice(["asc", "DESC", " d "]),
                     "nulls_last": r.random() < 0.5},
            lambda: {"expr": self.expr(tb)},
        ])()

    def step(self, tb, depth):
        r = self.rng
        ops = [
            lambda: tb.select([(r.choice([self.column(tb), self.expr(tb)]), self.text())
                               for _ in range(r.randint(0, 3))]),
            lambda: tb.select_columns([self.column(tb) for _ in range(r.randint(0, 3))]),
            lambda: tb.rename(self.column(tb), self.text()),
            lambda: tb.rename_multiple([(self.column(tb), self.text()) for _ in range(r.randint(0, 3))]),
            lambda: tb.drop(r.choice([self.column(tb), [self.column(tb)]])),
            lambda: tb.with_column(self.text(), self.expr(tb)),
            lambda: tb.with_row_number(self.text(), r.choice([None, 0, 4294967295])),
            lambda: tb.filter(self.expr(tb)),
            lambda: tb.sort([self.sort_key(tb) for _ in range(r.randint(0, 3))]),
            lambda: tb.limit(r.randint(0, 4294967295)),
            lambda: tb.offset(r.randint(-2 ** 63, 2 ** 63 - 1)),
            lambda: tb.offset_limit(r.randint(-9, 9), r.randint(0, 9)),
            lambda: tb.set_table_name(self.unique()),
            lambda: tb.group_by([self.column(tb) for _ in range(r.randint(0, 2))],
                                [(self.column(tb), r.choice(["sum", "AVG", "average", "Median", "unique"]))
                                 for _ in range(r.randint(0, 3))]),
        ]
        if depth < 2:
            ops += [
                lambda: tb.join(self.pipeline(depth + 1), r.choice(list(JoinMode)),
                                [(self.expr(tb), self.expr(tb)) for _ in range(r.randint(0, 2))],
                                r.choice([None, "", self.text()])),
                lambda: tb.with_columns_from(self.pipeline(depth + 1),
                                             [(self.text(), self.expr(tb)) for _ in range(r.randint(0, 2))],
                                             r.choice(["Left", "Inner", JoinMode.Semi]),
                                             [(left_col(self.column(tb)), right_col(self.text()))]),
                lambda: TableBuilder.union([tb] + [self.pipeline(depth + 1)
                                                   for _ in range(r.randint(0, 2))]),
                lambda: TableBuilder.union([tb, tb]),
            ]
        result = r.choice(ops)()
        assert isinstance(result, TableBuilder)
        return result

    def pipeline(self, depth=0):
        tb = self.base()
        for _ in range(self.rng.randint(0, 8)):
            tb = self.step(tb, depth)
        return tb


def columns_of(table_spec):
    """The output columns of a Table node, computed from its JSON."""
    columns = []
    for ref in table_spec["value_nodes"]:
        name = ref if isinstance(ref, str) else ref[1]
        if name not in columns:
            columns.append(name)
    for op in table_spec["table_operations"]:
        (kind, payload), = op.items()
        if kind == "Select":
            columns = [name for name, _ in payload]
        elif kind == "WithColumns":
            for name, _ in payload:
                columns = [c for c in columns if c != name] + [name]
        elif kind == "WithRowNumber":
            columns.append(payload[0])
    return columns


@pytest.mark.parametrize("seed", range(40))
def test_random_float_free_pipelines_match_oracle(seed):
    gen = Gen(seed)
    for _ in range(5):
        tb = gen.pipeline()
        text = assert_oracle(tb)
        nodes = json.loads(text)
        assert nodes[-1]["name"] == tb.current_table_name()
        assert nodes[-1]["spec"]["type"] == "Table"
        assert tb.list_current_columns() == columns_of(nodes[-1]["spec"])
        names = [n["name"] for n in nodes]
        assert len(names) == len(set(names))
        assert tb.build_json() == text
