"""An example pipeline: revenue by region.

Orders are joined with their customers, grouped by region, filtered and
sorted. Nothing is computed here: the builder records the steps, and the
graph JSON it prints is what would be sent to the Tavlo Engine.
"""

import tavlo
from tavlo import DataType, JoinMode, TableBuilder, col, left_col, lit_int, right_col, sql_column

print("tavlo", tavlo.__version__)

orders = TableBuilder([
    sql_column("order_id", DataType.Int, "orders", "id"),
    sql_column("customer_id", DataType.Int, "orders", "customer_id"),
    sql_column("amount", DataType.Int, "orders", "amount_cents"),
]).set_table_name("orders")

customers = TableBuilder([
    sql_column("cid", DataType.Int, "customers", "id"),
    sql_column("region", DataType.String, "customers", "region"),
]).set_table_name("customers")

revenue = (
    orders.join(customers, JoinMode.Left, [(left_col("customer_id"), right_col("cid"))], None)
    .group_by(["region"], [("amount", "sum")])
    .filter(col("amount") > lit_int(100_000))
    .sort({"column": "amount", "order": "desc"})
    .set_table_name("revenue_by_region")
)

print("columns:", ", ".join(revenue.list_current_columns()))
print(revenue.build_json())
