/*
 * Test fixtures: a loopback HTTP server run as a child Python process, and a port that refuses
 * connections. The constructor spawns the script with its stdout on a pipe and reads the listening
 * port from the first line. url, script and log all address that port, and the destructor kills
 * and reaps the child. Scripting and log reads go through a blocking raw-socket request.
 */
#include "http/testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace orvik::http::testing {
namespace {

// A blocking one-shot request over a plain socket, so that scripting the
// server does not depend on the code under test.
std::string raw_request(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // connection: close has the server end the stream, and that end is what stops the recv loop
  // below.
  const std::string request = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                              "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto split = answer.find("\r\n\r\n");
  // Returns only the body, after the first blank line; a failed connect or a missing header end
  // gives an empty string.
  return split == std::string::npos ? std::string() : answer.substr(split + 4);
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer() {
  int pipe_fds[2];
  // Without a pipe the child never starts and port_ stays 0, so running() is false.
  if (::pipe(pipe_fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string python = ORVIK_TEST_PYTHON;
  std::string script = ORVIK_TEST_HTTP_SERVER_SCRIPT;
  char* argv[] = {python.data(), script.data(), nullptr};
  const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(pipe_fds[0]);
    return;
  }
  FILE* out = ::fdopen(pipe_fds[0], "r");
  char line[64] = {};
  if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
    // atoi gives 0 for a line that is not a number, which also leaves running() false.
    port_ = static_cast<std::uint16_t>(std::atoi(line));
  }
  if (out != nullptr) std::fclose(out);
}

ScriptedHttpServer::~ScriptedHttpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedHttpServer::script(const std::string& path, const std::string& lines) const {
  (void)raw_request(port_, "POST", "/__script" + path, lines);
}

std::string ScriptedHttpServer::log(const std::string& path) const {
  return raw_request(port_, "GET", "/__log" + path, "");
}

RefusedPort::RefusedPort() {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname reads back; with no listen call,
  // connects to it are refused.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort() {
  if (fd >= 0) ::close(fd);
}

}  // namespace orvik::http::testing
