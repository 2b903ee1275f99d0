"""Tabular pipelines for the Tavlo Engine.

Re-exports everything the native module ``_tavlo_rs`` offers.
"""

import _tavlo_rs
from _tavlo_rs import *  # noqa: F401,F403

__version__ = _tavlo_rs.__version__

# The native module's names, each once, in its order. Written out rather than
# copied from ``_tavlo_rs.__all__`` at import, so that type checkers see every
# name that ``from tavlo import *`` binds; a test keeps the two lists in step.
__all__ = [
    "__version__",
    "PyDataType",
    "TavloConfig",
    "Expression",
    "Condition",
    "WhenBuilder",
    "ThenBuilder",
    "ChainedWhenBuilder",
    "TableBuilder",
    "SourceNode",
    "SqlValueNode",
    "ForkContext",
    "ForkBranchBuilder",
    "PartitionContext",
    "PartitionBranchBuilder",
    "BreakdownBuilder",
    "UnpivotBuilder",
    "NodeMetadata",
    "DataType",
    "JoinMode",
    "PyJoinMode",
    "col",
    "left_col",
    "right_col",
    "lit_str",
    "lit_int",
    "lit_float",
    "lit_bool",
    "lit_date",
    "lit_datetime",
    "lit_value",
    "when_condition",
    "row_index",
    "len",
    "sql_column",
    "http_column",
    "execute_nodes",
    "reset_rust_log_filter",
]
