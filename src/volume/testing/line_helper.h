/*
 * Runs a child program connected by two pipes and trades one line for one line with it. The
 * constructor spawns the child, `command` writes a line and reads the reply, and the destructor
 * closes both streams and then waits for the child. If the pipes or the spawn fail, `started()` is
 * false.
 */
#ifndef ORVIK_VOLUME_TESTING_LINE_HELPER_H_
#define ORVIK_VOLUME_TESTING_LINE_HELPER_H_

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace orvik::volume::testing {

/// A helper program run as a child process that answers one line per
/// command line; closing its stdin makes it stop.
class LineHelper {
 public:
  explicit LineHelper(std::vector<std::string> argv) {
    int to_child[2], from_child[2];
    // If making the pipes fails, the object stays with pid −1 and null streams, so `command` and
    // `read_line` return empty strings.
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<char*> args;
    // The pointers point into `argv`, which lives until the constructor ends. `args[0]` is used as
    // a path, because `posix_spawn` does not search PATH.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    if (rc != 0) pid_ = -1;
  }
  // Closing `in_` first gives the child end of file on its stdin so it can stop. Waiting for the
  // child before closing `in_` would block.
  ~LineHelper() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LineHelper(const LineHelper&) = delete;
  LineHelper& operator=(const LineHelper&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  /// The next line it printed, without the line feed ("" at its end).
  std::string read_line() {
    std::string line;
    if (out_ == nullptr) return line;
    // Reading stops at a newline or at end of file. At end of file it returns whatever was read,
    // which is "" if nothing was.
    for (int c = std::fgetc(out_); c != EOF && c != '\n'; c = std::fgetc(out_)) line.push_back(static_cast<char>(c));
    return line;
  }
  std::string command(const std::string& line) {
    // The lock keeps each write and its reply together, so concurrent callers cannot swap replies.
    // `read_line` on its own takes no lock.
    const std::lock_guard lock(mutex_);
    if (in_ == nullptr) return {};
    std::fputs((line + "\n").c_str(), in_);
    // The pipe stream is buffered, so without the flush the child might never see the line and the
    // read would block.
    std::fflush(in_);
    return read_line();
  }

 private:
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::mutex mutex_;
};

}  // namespace orvik::volume::testing

#endif  // ORVIK_VOLUME_TESTING_LINE_HELPER_H_
