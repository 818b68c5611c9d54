/*
 * Keeps copies of every record under a mutex until take swaps them out.
 */
#include "logging/capture_sink.h"

#include <memory>

namespace orvik::logging {

CaptureSink* CaptureSink::install() {
  // Runs once; every later install returns the same pointer, or null if set_sink refused and
  // dropped the sink.
  static CaptureSink* const installed = [] {
    auto owned = std::make_unique<CaptureSink>();
    CaptureSink* raw = owned.get();
    return set_sink(std::move(owned)) ? raw : nullptr;
  }();
  return installed;
}

bool CaptureSink::enabled(Level level, std::string_view target) const { return level_enabled(level); }

void CaptureSink::log(const Record& record) {
  const std::lock_guard lock(mutex_);
  // Copied because the Record's views end with the call.
  records_.push_back(CapturedRecord{record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CapturedRecord> CaptureSink::take() {
  const std::lock_guard lock(mutex_);
  std::vector<CapturedRecord> out;
  out.swap(records_);
  return out;
}

}  // namespace orvik::logging
