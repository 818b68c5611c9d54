#ifndef ORVIK_HTTP_TESTING_TEST_SERVER_H_
#define ORVIK_HTTP_TESTING_TEST_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orvik::http::testing {

/// Runs testing/scripted_http_server.py on 127.0.0.1 for the life of the
/// object (see that file for its endpoints).
class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  [[nodiscard]] bool running() const { return port_ != 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}{path}"
  [[nodiscard]] std::string url(const std::string& path) const;

  /// Scripts the next answers for `path`: one line per answer,
  /// "status [retry-after|-] [body]". Blocks until the server has it.
  void script(const std::string& path, const std::string& lines) const;
  /// The requests `path` has seen: one line "METHOD unix_ms authorization"
  /// each ("-" without an authorization header).
  [[nodiscard]] std::string log(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

/// A port on 127.0.0.1 that refuses connections (bound, never listening).
struct RefusedPort {
  RefusedPort();
  ~RefusedPort();
  int fd = -1;
  std::uint16_t port = 0;
};

}  // namespace orvik::http::testing

#endif  // ORVIK_HTTP_TESTING_TEST_SERVER_H_
