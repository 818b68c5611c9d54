#include "logging/log.h"

#include <array>

namespace orvik::logging {
namespace {

// One pointer swapped from null exactly once: of several concurrent
// installers exactly one wins.
std::atomic<Sink*> g_sink{nullptr};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool set_sink(std::unique_ptr<Sink> sink) {
  if (!sink) return false;
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) return false;
  // Installed for the rest of the process; records may arrive from any thread
  // at any time, so it is never destroyed.
  (void)sink.release();
  return true;
}

Sink* sink() { return g_sink.load(std::memory_order_acquire); }

void dispatch(Level level, std::string_view target, std::string_view message) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s == nullptr) return;
  const Record record{level, target, message};
  s->log(record);
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Name {
    std::string_view text;
    LevelFilter filter;
  };
  static constexpr std::array<Name, 9> kNames{{
      {"off", LevelFilter::Off},
      {"none", LevelFilter::Off},
      {"disabled", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"warning", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  for (const Name& name : kNames) {
    if (name.text == lower) return name.filter;
  }
  return std::nullopt;
}

}  // namespace orvik::logging
