# Type stubs for the volume module; names are added as they are bound.
