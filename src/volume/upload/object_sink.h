#ifndef ORVIK_VOLUME_UPLOAD_OBJECT_SINK_H_
#define ORVIK_VOLUME_UPLOAD_OBJECT_SINK_H_

#include <string>
#include <vector>

#include "http/http_types.h"
#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/client.h"
#include "volume/error.h"
#include "volume/transport/throttle.h"
#include "volume/upload/upload_config.h"

namespace orvik::volume {

/// A store object ready to be landed.
struct PlannedObject {
  /// "{first two hex characters}/{hash}".
  std::string object_key;
  /// 64 lowercase hex characters: BLAKE3 of `data`.
  std::string hash;
  /// The object bytes, shared by every attempt.
  http::SharedBytes data;
  /// A data pack, otherwise a chunk object.
  bool is_pack = false;
};

/// What became of one planned object.
struct LandedObject {
  std::string object_key;
  /// The store held it already, nothing was sent.
  bool already_present = false;
  bool operator==(const LandedObject&) const = default;
};

/// Lands the objects of one upload operation through signed upload URLs.
/// Every sink of one operation shares its `throttle`.
struct SignedUrlSink {
  VolumeClient client;
  protos::volume_v2::VolumeRef volume;
  UploadConfig config;
  Throttle throttle;
};

/// One "RequestUploadURLs" call for `objects` (never retried by name); the
/// answer's items.
[[nodiscard]] runtime::Task<Result<std::vector<protos::volume_v2::UploadUrlItem>>> request_upload_urls(
    VolumeClient client, protos::volume_v2::VolumeRef volume,
    std::vector<protos::volume_v2::UploadedObjectReference> objects);

/// A fresh signed upload URL for one object, after the store rejected the
/// old one.
[[nodiscard]] runtime::Task<Result<std::string>> refresh_upload_url(
    VolumeClient client, protos::volume_v2::VolumeRef volume, protos::volume_v2::UploadedObjectReference object);

/// Lands `objects`: one URL request for all of them, then a PUT for each one
/// the store does not hold yet, at most max(1, chunk_concurrency) at a time.
/// The results are in object order; an empty list makes no request. The
/// first failure fails the call; objects already PUT stay in the store.
[[nodiscard]] runtime::Task<Result<std::vector<LandedObject>>> put_objects(SignedUrlSink sink,
                                                                          std::vector<PlannedObject> objects);

/// The headers of an object PUT.
[[nodiscard]] http::HeaderList octet_stream_headers();

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_UPLOAD_OBJECT_SINK_H_
