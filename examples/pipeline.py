"""A first look at the module: source columns, their data types and metadata."""

from tavlo import DataType, NodeMetadata, SourceNode, http_column, sql_column
import tavlo

print("tavlo", tavlo.__version__)

# A column computed by SQL over a data view, and one read from an HTTP data view.
amount = sql_column("amount", DataType.Float, "orders", "SUM(order_total)")
temperature = http_column("temperature", "Float", "weather", {"city": "Oslo", "days": 7})

for column in (amount, temperature):
    print(repr(column))
    print("  ", column.to_dict())

# Source columns can be taken apart with pattern matching.
match amount:
    case SourceNode.SqlNode(entry):
        print("SQL column", amount.name(), "rebuilt:", repr(SourceNode.SqlNode(entry)))
    case SourceNode.HttpNode(entry):
        print("HTTP column", amount.name())

meta = NodeMetadata(exclude_from_output=True, source="user")
meta.source = "local_nodes"
print(meta)
