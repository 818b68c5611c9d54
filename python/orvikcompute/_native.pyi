# Type stubs for orvikcompute._native; names are added as they are bound.
