#ifndef ORVIK_VOLUME_UPLOAD_REMOTE_URL_SOURCE_H_
#define ORVIK_VOLUME_UPLOAD_REMOTE_URL_SOURCE_H_

#include <cstdint>
#include <string>

#include "http/http_client.h"
#include "http/http_types.h"
#include "runtime/task.h"
#include "volume/error.h"
#include "volume/retry/clock.h"

namespace orvik::volume {

/// Bytes behind a signed URL, fetched with ranged GETs.
struct RemoteUrlSource {
  std::string url;
  /// Its signed-URL limiter bounds the GETs in flight.
  http::HttpClient transport;
  /// Given by the caller; bounds every read.
  std::uint64_t size = 0;
  /// Times attempts and waits between them.
  Clock clock = Clock::real();
};

/// Attempts of one ranged GET.
inline constexpr std::uint64_t kRemoteRangeAttempts = 3;

/// Exactly `len` bytes from `offset`: a GET with "range: bytes=a-b". 429,
/// 5xx and answers that never came are retried (3 attempts, waits of
/// `remote_retry_delay_ms`); 400/401/403 (an expired link), other statuses
/// and a body of the wrong length fail at once.
[[nodiscard]] runtime::Task<Result<http::SharedBytes>> read_remote_range(RemoteUrlSource source,
                                                                         std::uint64_t offset, std::uint64_t len);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_UPLOAD_REMOTE_URL_SOURCE_H_
