"""orvikcompute: native client of the orvik compute platform."""
