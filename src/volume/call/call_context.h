#ifndef ORVIK_VOLUME_CALL_CALL_CONTEXT_H_
#define ORVIK_VOLUME_CALL_CALL_CONTEXT_H_

#include <memory>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "protos/volume_v2.h"
#include "volume/call/volume_id_cache.h"
#include "volume/progress/transfer_progress.h"
#include "volume/retry/clock.h"
#include "volume/retry/retry_policy.h"
#include "volume/transport/session.h"

namespace orvik::volume {

/// Everything one volume-service call needs: where it goes, its credentials
/// and transport, the volume-id cache, the clock and the retry policy. The
/// management client and the transfer engines each hold one; copies share
/// the session state, the transport and the cache.
struct CallContext {
  CallContext(std::string base_url, BearerSession session, http::HttpClient transport, Clock clock)
      : base_url(std::move(base_url)),
        session(std::move(session)),
        transport(std::move(transport)),
        ids(std::make_shared<VolumeIdCache>()),
        progress(std::make_shared<TransferProgress>()),
        clock(std::move(clock)) {}

  std::string base_url;
  BearerSession session;
  http::HttpClient transport;
  std::shared_ptr<VolumeIdCache> ids;
  /// Counters of this client's uploads and downloads.
  std::shared_ptr<TransferProgress> progress;
  Clock clock;
  RetryPolicy retry = kRpcRetryPolicy;

  /// "{base URL without trailing '/'}/orvik.volume.v2.VolumeService/{method}".
  [[nodiscard]] std::string method_url(std::string_view method) const;
  /// A VolumeRef with `name` and the cached id for it (empty when unknown).
  [[nodiscard]] protos::volume_v2::VolumeRef volume_ref(std::string_view name) const;
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CALL_CALL_CONTEXT_H_
