"""An example breakdown: sales totals by region and city, as a tree.

It imports the whole package with one star import. Type checkers see every
name that binds, `len` included: here `len` is the row-count expression, not
the built-in. Nothing is computed here: the graph JSON printed is what would
be sent to the Tavlo Engine.
"""

from tavlo import *

sales = TableBuilder([
    sql_column("region", DataType.String, "sales", "region"),
    sql_column("city", DataType.String, "sales", "city"),
    sql_column("amount", DataType.Int, "sales", "amount_cents"),
]).set_table_name("sales")


def top_cities(level: TableBuilder) -> TableBuilder:
    return level.sort({"column": "amount", "order": "desc"}).limit(3)


tree = sales.breakdown(
    "sales_tree", ["region", "city"], [("amount", "sum")],
    filter=col("amount") > lit_int(0),
)
print("levels:", tree.num_levels(), "aggregations:", ", ".join(tree.aggregation_names()))
result = (
    tree.modify_level(2, top_cities)
    .add_scalar_column("currency", "EUR")
    .to_table_builder()
    .with_column("tree_rows", len())
)
print("columns:", ", ".join(result.list_current_columns()))
print(result.build_json())
