#ifndef ORVIK_PYTHON_LOGGING_BRIDGE_H_
#define ORVIK_PYTHON_LOGGING_BRIDGE_H_

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "logging/log.h"

namespace orvik::python {

/// Logger name used until `configure_volume_client_logging` names another.
inline constexpr std::string_view kDefaultVolumeLoggerName = "orvik.volume.client";

/// The facade sink that forwards the volume engine's records to Python's
/// `logging`. Stateless: the logger name lives in a process-wide slot that is
/// read once per record, so a later configuration takes effect at once.
class PythonLoggingBridge final : public logging::Sink {
 public:
  bool enabled(logging::Level level, std::string_view target) const override;
  /// Takes the interpreter lock itself; callers must not hold the name lock.
  /// Never raises and never leaves a Python error pending.
  void log(const logging::Record& record) override;
  void flush() override {}
};

/// Replaces the logger name the bridge uses for the next record.
void set_volume_logger_name(std::string name);

/// Copy of the current logger name.
std::string volume_logger_name();

/// The `configure_volume_client_logging(level="info", logger_name=...)`
/// function object, created once per process.
/// \pre GIL must be held.
pybind11::object configure_volume_client_logging_function();

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_LOGGING_BRIDGE_H_
