"""A first look at the module: its version and what it exports."""

import tavlo

print("tavlo", tavlo.__version__)
