/*
 * Lands planned store objects through signed upload URLs. put_objects asks for URLs for the whole
 * batch in one RPC, pairs each answered item with its object by position, and runs land_one on
 * every pair with bounded concurrency. land_one skips objects the store already holds. For the
 * rest it sends a retried PUT of the shared bytes under the sink's throttle, with a refresher that
 * fetches a new URL for that one object through request_upload_urls. Progress counters in the
 * client context grow for skipped and for sent objects.
 */
#include "volume/upload/object_sink.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "logging/log.h"
#include "runtime/parallel_for.h"
#include "volume/call/rpc.h"
#include "volume/log_targets.h"
#include "volume/transport/signed_request.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

// The URL request describes each object by its key, hash, byte size and kind. The refresher sends
// this same reference again for the single object.
v2::UploadedObjectReference reference_of(const PlannedObject& object) {
  v2::UploadedObjectReference ref;
  ref.object_key = object.object_key;
  ref.hash = object.hash;
  ref.content_size = object.data.size();
  ref.kind = object.is_pack ? v2::ObjectKind::kDataPack : v2::ObjectKind::kChunk;
  return ref;
}

// One object and the URL item answered for it (matched by position).
struct ObjectSlot {
  PlannedObject object;
  v2::UploadUrlItem item;
};

runtime::Task<Result<LandedObject>> land_one(SignedUrlSink sink, ObjectSlot slot) {
  LandedObject landed;
  landed.object_key = slot.object.object_key;
  const std::shared_ptr<TransferProgress>& progress = sink.client.context().progress;
  // When the store already holds the object, it and its bytes are counted as skipped and no
  // request is sent.
  if (slot.item.already_exists) {
    landed.already_present = true;
    TransferProgress::add(progress->objects_skipped, 1);
    TransferProgress::add(progress->bytes_skipped, slot.object.data.size());
    co_return landed;
  }
  const Clock clock = sink.client.context().clock;
  // The label names the request and also starts the debug line logged after a successful PUT.
  std::string label = slot.object.is_pack ? "upload pack" : "upload chunk";
  const std::uint64_t size = slot.object.data.size();
  const std::uint64_t started = clock.now_ms();

  SignedRequest request;
  request.label = label;
  request.method = http::HttpMethod::kPut;
  request.url = std::move(slot.item.signed_upload_uri);
  request.headers = octet_stream_headers();
  // Every attempt sends the same shared bytes.
  request.body = [data = slot.object.data]() -> http::RequestBody { return data; };
  // Allows at least one attempt even when max_chunk_retries is 0. Values above UINT32_MAX are
  // capped rather than wrapped by the cast.
  request.max_attempts = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(sink.config.max_chunk_retries, 1, UINT32_MAX));
  RateLimit rate_limit;
  rate_limit.throttle = sink.throttle;
  // Unlike max_attempts, zero is kept here, and only the upper end is capped before narrowing.
  rate_limit.max_retries =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(sink.config.max_rate_limit_retries, UINT32_MAX));
  request.rate_limit = std::move(rate_limit);
  request.progress = progress;
  // Captures copies of the client, the volume and the object's reference, so a refresh needs
  // nothing from this coroutine frame.
  request.url_refresher = [client = sink.client, volume = sink.volume, ref = reference_of(slot.object)]() {
    return refresh_upload_url(client, volume, ref);
  };

  Result<http::HttpResponse> answer =
      co_await signed_request_with_retry(sink.client.transport(), std::move(request), clock);
  // On failure the error is returned as it is, and neither put counter changes.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  TransferProgress::add(progress->objects_put, 1);
  TransferProgress::add(progress->bytes_sent, size);
  ORVIK_LOG(logging::Level::Debug, kClientLogTarget, label, " bytes=", size,
            " elapsed_ms=", clock.now_ms() - std::min(started, clock.now_ms()));
  co_return landed;
}

}  // namespace

http::HeaderList octet_stream_headers() { return {{"content-type", "application/octet-stream"}}; }

runtime::Task<Result<std::vector<v2::UploadUrlItem>>> request_upload_urls(
    VolumeClient client, v2::VolumeRef volume, std::vector<v2::UploadedObjectReference> objects) {
  v2::RequestUploadUrLsRequest request;
  request.volume = std::move(volume);
  request.objects = std::move(objects);
  Result<v2::RequestUploadUrLsResponse> response = co_await rpc_with_volume<v2::RequestUploadUrLsResponse>(
      client.context(), "RequestUploadURLs", std::move(request), false);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::move(response->urls);
}

runtime::Task<Result<std::string>> refresh_upload_url(VolumeClient client, v2::VolumeRef volume,
                                                      v2::UploadedObjectReference object) {
  std::vector<v2::UploadedObjectReference> one;
  one.push_back(std::move(object));
  Result<std::vector<v2::UploadUrlItem>> items =
      co_await request_upload_urls(std::move(client), std::move(volume), std::move(one));
  if (!items) co_return std::unexpected(std::move(items.error()));
  // An empty answer is an error, because front() must not be called on an empty vector.
  if (items->empty()) co_return std::unexpected(VolumeClientError::transport("URL refresh returned no items"));
  co_return std::move(items->front().signed_upload_uri);
}

runtime::Task<Result<std::vector<LandedObject>>> put_objects(SignedUrlSink sink,
                                                            std::vector<PlannedObject> objects) {
  if (objects.empty()) co_return std::vector<LandedObject>{};
  std::vector<v2::UploadedObjectReference> refs;
  refs.reserve(objects.size());
  for (const PlannedObject& object : objects) refs.push_back(reference_of(object));

  const Clock clock = sink.client.context().clock;
  const std::uint64_t started = clock.now_ms();
  Result<std::vector<v2::UploadUrlItem>> items = co_await request_upload_urls(sink.client, sink.volume, std::move(refs));
  if (!items) co_return std::unexpected(std::move(items.error()));
  ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "upload URLs objects=", objects.size(),
            " elapsed_ms=", clock.now_ms() - std::min(started, clock.now_ms()));
  // Items are matched to objects by index, so a count mismatch fails the whole batch before any
  // PUT. For example, 3 items for 4 objects returns a transport error.
  if (items->size() != objects.size()) {
    co_return std::unexpected(VolumeClientError::transport(logging::cat(
        "RequestUploadURLs returned ", items->size(), " items for ", objects.size(), " objects")));
  }

  std::vector<ObjectSlot> slots;
  slots.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    ObjectSlot slot;
    slot.object = std::move(objects[i]);
    slot.item = std::move((*items)[i]);
    slots.push_back(std::move(slot));
  }
  const std::size_t limit = static_cast<std::size_t>(std::max<std::uint64_t>(1, sink.config.chunk_concurrency));
  // Each land_one call gets its own copy of the sink. All of them still share one deadline,
  // because Throttle copies share their atomic.
  auto land = [sink](const ObjectSlot& slot) { return land_one(sink, slot); };
  Result<std::vector<LandedObject>> landed = co_await runtime::parallel_for(std::move(slots), limit, land);
  co_return landed;
}

}  // namespace orvik::volume
