#include "volume/upload/remote_url_source.h"

#include <optional>
#include <utility>

#include "logging/log.h"
#include "volume/content/remote_retry_delay.h"
#include "volume/log_targets.h"

namespace orvik::volume {

runtime::Task<Result<http::SharedBytes>> read_remote_range(RemoteUrlSource source, std::uint64_t offset,
                                                           std::uint64_t len) {
  if (len == 0) co_return http::SharedBytes();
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
  const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(end - 1);
  std::optional<VolumeClientError> last;
  for (std::uint64_t attempt = 1; attempt <= kRemoteRangeAttempts; ++attempt) {
    const std::uint64_t started = source.clock.now_ms();
    http::HeaderList headers{{"range", range}};
    http::HttpResult outcome =
        co_await source.transport.request_signed_url(http::HttpMethod::kGet, source.url, std::move(headers));
    if (!outcome) {
      last = VolumeClientError::transport(outcome.error().message);
    } else {
      const std::uint16_t status = outcome->status;
      if (status >= 200 && status <= 299) {
        if (outcome->body.size() != len) {
          co_return std::unexpected(VolumeClientError::transport(
              "remote range at offset " + std::to_string(offset) + " returned " +
              std::to_string(outcome->body.size()) + " bytes, expected " + std::to_string(len)));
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
      if (status != 429 && status < 500) co_return std::unexpected(std::move(error));
      last = std::move(error);
    }
    if (attempt < kRemoteRangeAttempts) co_await source.clock.sleep_ms(remote_retry_delay_ms(source.url, offset, attempt));
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(VolumeClientError::transport("remote ranged GET failed without status"));
}

}  // namespace orvik::volume
