// Every response message of the runtime, auth and volume schemas (and the
// error detail they carry), decoded from untrusted bytes. The first byte picks
// the message; the rest is its encoding. A message that decodes must encode
// to as many bytes as encoded_size says and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "message_types.h"
#include "wire/message.h"

namespace {

template <class T>
void round_trip(std::span<const std::uint8_t> bytes) {
  auto decoded = orvik::wire::decode<T>(bytes);
  if (!decoded) return;
  const std::string encoded = orvik::wire::encode(*decoded);
  if (encoded.size() != orvik::wire::encoded_size(*decoded)) std::abort();
  auto again = orvik::wire::decode<T>(std::string_view(encoded));
  if (!again) std::abort();
  // Floating-point NaNs never compare equal: compare the encodings instead.
  if (orvik::wire::encode(*again) != encoded) std::abort();
}

template <class... T>
void pick(std::size_t index, std::span<const std::uint8_t> bytes, orvik::fuzz::TypeList<T...>) {
  std::size_t i = 0;
  ((i++ == index ? round_trip<T>(bytes) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t index = data[0] % orvik::fuzz::kMessageTypeCount;
  pick(index, std::span(data + 1, size - 1), orvik::fuzz::MessageTypes{});
  return 0;
}
