#ifndef ORVIK_LOGGING_CAPTURE_SINK_H_
#define ORVIK_LOGGING_CAPTURE_SINK_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace orvik::logging {

/// A copy of one record, kept by CaptureSink.
struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

/// A sink for tests: keeps every record it receives. The facade holds one sink
/// per process, so tests share the one `CaptureSink::install()` returns and
/// call `take()` to read and clear it.
class CaptureSink final : public Sink {
 public:
  /// Installs the capture sink on first use (if no other sink is installed)
  /// and returns it; null when another sink got there first.
  static CaptureSink* install();

  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;
  void flush() override {}

  /// Returns the records received so far and forgets them.
  std::vector<CapturedRecord> take();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace orvik::logging

#endif  // ORVIK_LOGGING_CAPTURE_SINK_H_
