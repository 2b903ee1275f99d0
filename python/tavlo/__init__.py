"""Tabular pipelines for the Tavlo Engine.

Re-exports everything the native module ``_tavlo_rs`` offers.
"""

import _tavlo_rs
from _tavlo_rs import *  # noqa: F401,F403

__version__ = _tavlo_rs.__version__
__all__ = list(dict.fromkeys(getattr(_tavlo_rs, "__all__", ["__version__"])))
