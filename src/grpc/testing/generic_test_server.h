#ifndef ORVIK_GRPC_TESTING_GENERIC_TEST_SERVER_H_
#define ORVIK_GRPC_TESTING_GENERIC_TEST_SERVER_H_

#include <memory>
#include <string>

namespace orvik::grpc::testing {

/// An in-process gRPC server on 127.0.0.1 (a free port) for tests. Its
/// methods, by path:
///  - "/test.Echo/Echo": streams each request message back, then OK once the
///    client half-closes (so it also serves unary calls).
///  - "/test.Echo/Fail": INVALID_ARGUMENT "bad request" with details "why"
///    and the trailer "x-reason: test".
///  - "/test.Echo/Hang": never answers; ends CANCELLED when the client
///    cancels or its deadline passes.
///  - "/test.Echo/Headers": answers each request with the values of the
///    request header "x-test", joined by ",".
/// Message sizes are unlimited on the server side.
class GenericTestServer {
 public:
  /// Plain text.
  GenericTestServer();
  /// TLS with this PEM certificate chain and private key.
  GenericTestServer(const std::string& cert_pem, const std::string& key_pem);
  ~GenericTestServer();
  GenericTestServer(const GenericTestServer&) = delete;
  GenericTestServer& operator=(const GenericTestServer&) = delete;

  /// "127.0.0.1:{port}".
  [[nodiscard]] std::string address() const;
  /// Calls that the server saw cancelled so far.
  [[nodiscard]] int cancelled_calls() const;
  /// Stops serving (running calls are cancelled).
  void shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::grpc::testing

#endif  // ORVIK_GRPC_TESTING_GENERIC_TEST_SERVER_H_
