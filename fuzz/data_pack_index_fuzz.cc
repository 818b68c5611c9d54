// A data pack's preamble and CBOR head, read from an untrusted object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "volume/pack/data_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto index = orvik::volume::read_data_pack_index(std::span(data, size));
  if (!index) return 0;
  // Whatever the head claims, every member lies inside the object.
  if (index->head_length > size || index->body_length > size) std::abort();
  for (const auto& entry : index->entries) {
    if (entry.offset > size || entry.length > size - entry.offset) std::abort();
  }
  return 0;
}
