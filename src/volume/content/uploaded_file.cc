/*
 * Converts an UploadedRef to its wire record by copying key, hash and size, and maps is_pack to
 * the pack or chunk kind.
 */
#include "volume/content/uploaded_file.h"

namespace orvik::volume {

protos::volume_v2::UploadedObjectReference uploaded_ref_to_pb(const UploadedRef& ref) {
  protos::volume_v2::UploadedObjectReference out;
  out.object_key = ref.object_key;
  out.hash = ref.hash;
  out.content_size = ref.size;
  out.kind = ref.is_pack ? protos::volume_v2::ObjectKind::kDataPack : protos::volume_v2::ObjectKind::kChunk;
  return out;
}

}  // namespace orvik::volume
