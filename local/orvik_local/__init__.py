"""Local stand-ins of the orvik platform's remote services.

They run on 127.0.0.1 only and exist to develop, test, benchmark and
demonstrate the native client: a gRPC runtime service, an authentication
service, a volume service and an nginx-backed object store.
"""
