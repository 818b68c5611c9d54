# Type stubs for orvikcompute._native; names are added as they are bound.

from collections.abc import Sequence

def notebook_source_dependencies(sources: Sequence[str]) -> list[int]:
    """Use the notebook kernel/browser planner for deployment source selection too."""
