"""The example pipeline runs and prints its graph JSON."""

import json
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pipeline.py"


def test_example_pipeline_prints_its_graph():
    out = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True,
                         check=True, timeout=60).stdout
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
