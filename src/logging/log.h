#ifndef ORVIK_LOGGING_LOG_H_
#define ORVIK_LOGGING_LOG_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

/// The process-wide logging facade: records with a level, a target and a
/// message, one installable sink, one maximum level. Call sites test the
/// maximum level (one relaxed atomic load) before they format anything.
namespace orvik::logging {

/// Severity of a record; smaller is more severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// The maximum level: a record passes when its level is at or below it.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// One log record as a sink sees it. The views live only for the call.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

/// The receiver of every record that passes the maximum level.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Whether a record of this level and target would be kept.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  /// Receives a record; the facade does not ask `enabled` first. Never throws.
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

namespace detail {
inline std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

/// Installs the process-wide sink. Succeeds only once per process: returns
/// false (and drops `sink`) when one is already installed. An installed sink
/// lives until the process ends.
bool set_sink(std::unique_ptr<Sink> sink);

/// The installed sink, or null.
Sink* sink();

/// Sets the maximum level every call site tests.
inline void set_max_level(LevelFilter filter) {
  detail::g_max_level.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

inline LevelFilter max_level() {
  return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed));
}

/// The call-site test: one atomic load, no lock.
inline bool level_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

/// Hands a record to the installed sink (if any). Call sites use ORVIK_LOG or
/// `log_with`, which test the maximum level first.
void dispatch(Level level, std::string_view target, std::string_view message);

/// Logs the message that `make_message()` returns, calling it only when the
/// level passes the maximum level.
template <class MakeMessage>
inline void log_with(Level level, std::string_view target, MakeMessage&& make_message) {
  if (level_enabled(level)) {
    const std::string message = std::forward<MakeMessage>(make_message)();
    dispatch(level, target, message);
  }
}

/// Concatenates the stream forms of its arguments: cat("rpc ", method, " ok").
template <class... Args>
std::string cat(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return std::move(out).str();
}

/// Parses a level name: trimmed, ASCII case-insensitive; "off", "none",
/// "disabled", "error", "warn", "warning", "info", "debug", "trace".
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace orvik::logging

/// ORVIK_LOG(Level::Debug, "orvik_volume_client::client", "rpc ", method, " start")
/// The message arguments are evaluated and formatted only when the level passes.
#define ORVIK_LOG(level, target, ...)                                                  \
  do {                                                                                 \
    if (::orvik::logging::level_enabled(level)) {                                      \
      const std::string orvik_log_message_ = ::orvik::logging::cat(__VA_ARGS__);        \
      ::orvik::logging::dispatch((level), (target), orvik_log_message_);               \
    }                                                                                  \
  } while (false)

#endif  // ORVIK_LOGGING_LOG_H_
