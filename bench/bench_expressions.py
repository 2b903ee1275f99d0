"""Expression-building speed: _tavlo_rs against Polars, case by case.

Each case builds the same expression tree with both libraries. Nothing is
evaluated; only construction is timed. The ratio is Polars' time divided by
ours, so a ratio of 2.0 means we build that expression twice as fast.

Run through bench_expressions.sh, which installs Polars and builds the module.
"""

import datetime
import sys
import timeit

import polars as pl

import _tavlo_rs as t

DATE = datetime.date(2025, 1, 31)


def tavlo_cases():
    col, lit_int, lit_str = t.col, t.lit_int, t.lit_str
    when = t.when_condition
    return {
        "col + lit_int": lambda: col("a") + lit_int(1),
        "sum().over(partition_by)": lambda: col("a").sum().over(partition_by=[col("b")]),
        "over(partition_by, order_by)": lambda: col("a").sum().over(
            partition_by=[col("b"), col("c")], order_by=[col("d")], order_descending=True
        ),
        "when/then/when/then/otherwise": lambda: when(col("a") > lit_int(0))
        .then(lit_str("pos"))
        .when(col("a") < lit_int(0))
        .then(lit_str("neg"))
        .otherwise(lit_str("zero")),
        "(a > b) & ~(c == d)": lambda: (col("a") > col("b")) & ~(col("c") == col("d")),
        "arithmetic chain": lambda: (col("a") * col("b") + col("c")) / col("d") - lit_int(1),
        "rank(method, descending)": lambda: col("a").rank(method="dense", descending=True),
        "coalesce([..])": lambda: col("a").coalesce([col("b"), lit_int(0)]),
        "uppercase().contains": lambda: col("s").uppercase().contains("x"),
        "replace_all": lambda: col("s").replace_all(lit_str("-"), lit_str("_"), True),
        "round + abs": lambda: col("a").abs().round(2),
        "lit_date": lambda: t.lit_date(DATE),
    }


def polars_cases():
    col, lit = pl.col, pl.lit
    when = pl.when
    return {
        "col + lit_int": lambda: col("a") + lit(1),
        "sum().over(partition_by)": lambda: col("a").sum().over(partition_by=[col("b")]),
        "over(partition_by, order_by)": lambda: col("a").sum().over(
            partition_by=[col("b"), col("c")], order_by=[col("d")], descending=True
        ),
        "when/then/when/then/otherwise": lambda: when(col("a") > lit(0))
        .then(lit("pos"))
        .when(col("a") < lit(0))
        .then(lit("neg"))
        .otherwise(lit("zero")),
        "(a > b) & ~(c == d)": lambda: (col("a") > col("b")) & ~(col("c") == col("d")),
        "arithmetic chain": lambda: (col("a") * col("b") + col("c")) / col("d") - lit(1),
        "rank(method, descending)": lambda: col("a").rank(method="dense", descending=True),
        "coalesce([..])": lambda: pl.coalesce([col("a"), col("b"), lit(0)]),
        "uppercase().contains": lambda: col("s").str.to_uppercase().str.contains("x", literal=True),
        "replace_all": lambda: col("s").str.replace_all(lit("-"), lit("_"), literal=True),
        "round + abs": lambda: col("a").abs().round(2),
        "lit_date": lambda: lit(DATE),
    }


def best_per_call(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    number = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    repeat = 7
    ours, theirs = tavlo_cases(), polars_cases()
    print(f"polars {pl.__version__}; best of {repeat} runs of {number} builds per case")
    print(f"{'case':34} {'tavlo ns':>10} {'polars ns':>10} {'ratio':>7}")
    worst = None
    for name, fn in ours.items():
        a = best_per_call(fn, number, repeat)
        b = best_per_call(theirs[name], number, repeat)
        ratio = b / a
        worst = ratio if worst is None else min(worst, ratio)
        flag = "" if ratio >= 2.0 else "  < 2x"
        print(f"{name:34} {a * 1e9:10.0f} {b * 1e9:10.0f} {ratio:7.2f}{flag}")
    print(f"lowest ratio: {worst:.2f}")


if __name__ == "__main__":
    main()
