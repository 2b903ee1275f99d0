"""The examples run and print their graph JSON."""

import json
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name):
    return subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True,
                          check=True, timeout=60).stdout


def test_example_pipeline_prints_its_graph():
    out = run_example("pipeline.py")
    lines = out.split("\n")
    assert lines[0].startswith("tavlo ")
    assert lines[1] == "columns: region, amount"
    text = "\n".join(lines[2:]).rstrip("\n")
    nodes = json.loads(text)
    assert json.dumps(nodes, indent=2, ensure_ascii=False) == text
    kinds = [n["spec"]["type"] for n in nodes]
    assert kinds.count("Join") == 1 and kinds.count("GroupBy") == 1
    assert nodes[-1]["name"] == "revenue_by_region"
    assert [next(iter(op)) for op in nodes[-1]["spec"]["table_operations"]] == ["Filter", "Sort"]


def test_example_breakdown_prints_its_tree():
    lines = run_example("breakdown.py").split("\n")
    assert lines[0] == "levels: 3 aggregations: amount"
    assert lines[1] == ("columns: amount, LEVEL_VALUE, LEVEL_NAME, NODE_ID, PARENT_NODE_ID, NODE_NAME, "
                        "NODE_ORDER, NODE_ORDER_PATH, currency, tree_rows")
    nodes = json.loads("\n".join(lines[2:]))
    assert nodes[-1]["name"] == "sales_tree"
