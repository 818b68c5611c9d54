/*
 * Reads one byte range of a remote object through a signed URL with a ranged GET. Failed sends,
 * 429s and 5xx answers are retried up to kRemoteRangeAttempts times, with a delay keyed by URL,
 * offset and attempt. A 2xx answer must carry exactly len bytes and pass check_range_answer, which
 * parses content-range and compares it with the requested span and the declared size; any mismatch
 * fails at once. 400, 401 and 403 fail at once as a likely expired link, as do other statuses
 * below 500.
 */
#include "volume/upload/remote_url_source.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "volume/content/remote_retry_delay.h"
#include "volume/log_targets.h"

namespace orvik::volume {
namespace {

// Holds a parsed "bytes first-last/total"; first and last are inclusive.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // "*" when the server does not say
};

// The whole text must be digits. Empty text, a sign, trailing characters and a value past 64 bits,
// which from_chars reports as out of range, all fail.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "bytes {first}-{last}/{total or *}"; anything else is not understood.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange out;
  if (!parse_u64(value.substr(0, dash), out.first) || !parse_u64(value.substr(dash + 1, slash - dash - 1), out.last)) {
    return std::nullopt;
  }
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    std::uint64_t n = 0;
    if (!parse_u64(total, n)) return std::nullopt;
    out.total = n;
  }
  return out;
}

// A body of the right length can still be the wrong bytes: a server that
// ignored the range sends the object from its start, and an object larger
// than declared would be staged cut short. Neither may pass as success.
std::optional<VolumeClientError> check_range_answer(const http::HttpResponse& response, std::uint64_t offset,
                                                    std::uint64_t end, std::uint64_t declared) {
  // A non-206 answer at offset 0 is accepted: its body starts at byte 0, and the caller has
  // already matched its length to len.
  if (response.status != 206) {
    if (offset == 0) return std::nullopt;
    return VolumeClientError::transport("remote server ignored the range at offset " + std::to_string(offset) +
                                        " (HTTP " + std::to_string(response.status) + ")");
  }
  const auto header = http::find_header(response.headers, "content-range");
  // A 206 without content-range is accepted as is.
  if (!header) return std::nullopt;
  const std::optional<ContentRange> range = parse_content_range(*header);
  // For offset 4096 and len 4096, the header must read "bytes 4096-8191/" followed by nothing but
  // "*" or the declared size.
  if (range && range->first == offset && range->last == end - 1 && (!range->total || *range->total == declared)) {
    return std::nullopt;
  }
  // A total that differs is reported as a size mismatch. Any other disagreement, or a header that
  // does not parse, gets the generic message quoting the header.
  if (range && range->total && *range->total != declared) {
    return VolumeClientError::transport("remote object is " + std::to_string(*range->total) +
                                        " bytes, declared " + std::to_string(declared));
  }
  return VolumeClientError::transport("remote range at offset " + std::to_string(offset) + " answered content-range \"" +
                                      std::string(*header) + "\", expected bytes " + std::to_string(offset) + "-" +
                                      std::to_string(end - 1));
}

}  // namespace

runtime::Task<Result<http::SharedBytes>> read_remote_range(RemoteUrlSource source, std::uint64_t offset,
                                                           std::uint64_t len) {
  // A length of zero returns empty bytes without a request.
  if (len == 0) co_return http::SharedBytes();
  // Checked before computing end, so offset + len cannot wrap.
  if (len > UINT64_MAX - offset) {
    co_return std::unexpected(VolumeClientError::transport("remote range overflows 64 bits: " +
                                                           std::to_string(offset) + "+" + std::to_string(len)));
  }
  const std::uint64_t end = offset + len;
  if (end > source.size) {
    co_return std::unexpected(VolumeClientError::transport("remote read_chunk out of range: " +
                                                           std::to_string(offset) + "+" + std::to_string(len) +
                                                           " > " + std::to_string(source.size)));
  }
  // HTTP ranges are inclusive, hence end - 1.
  const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(end - 1);
  std::optional<VolumeClientError> last;
  for (std::uint64_t attempt = 1; attempt <= kRemoteRangeAttempts; ++attempt) {
    const std::uint64_t started = source.clock.now_ms();
    http::HeaderList headers{{"range", range}};
    http::HttpResult outcome =
        co_await source.transport.request_signed_url(http::HttpMethod::kGet, source.url, std::move(headers));
    if (!outcome) {
      // A send that failed before any answer is kept as last and retried.
      last = VolumeClientError::transport(outcome.error().message);
    } else {
      const std::uint16_t status = outcome->status;
      if (status >= 200 && status <= 299) {
        // A wrong length, like a wrong range below, ends the read with no further attempt.
        if (outcome->body.size() != len) {
          co_return std::unexpected(VolumeClientError::transport(
              "remote range at offset " + std::to_string(offset) + " returned " +
              std::to_string(outcome->body.size()) + " bytes, expected " + std::to_string(len)));
        }
        if (std::optional<VolumeClientError> wrong = check_range_answer(*outcome, offset, end, source.size)) {
          co_return std::unexpected(std::move(*wrong));
        }
        const std::uint64_t now = source.clock.now_ms();
        ORVIK_LOG(logging::Level::Debug, kUploadLogTarget, "remote range read offset=", offset, " bytes=", len,
                  " attempt=", attempt, " elapsed_ms=", now >= started ? now - started : 0);
        co_return http::SharedBytes(std::move(outcome->body));
      }
      if (status == 400 || status == 401 || status == 403) {
        co_return std::unexpected(VolumeClientError::transport("remote URL rejected ranged GET with HTTP " +
                                                               std::to_string(status) + ", likely expired"));
      }
      VolumeClientError error =
          VolumeClientError::transport("remote ranged GET failed: HTTP " + std::to_string(status));
      // Only 429 and 5xx go on to another attempt; 1xx, 3xx and the remaining 4xx fail at once.
      if (status != 429 && status < 500) co_return std::unexpected(std::move(error));
      last = std::move(error);
    }
    // No wait follows the final attempt.
    if (attempt < kRemoteRangeAttempts) co_await source.clock.sleep_ms(remote_retry_delay_ms(source.url, offset, attempt));
  }
  if (last) co_return std::unexpected(std::move(*last));
  // Reached only when no attempt ran, as when kRemoteRangeAttempts is 0.
  co_return std::unexpected(VolumeClientError::transport("remote ranged GET failed without status"));
}

}  // namespace orvik::volume
