/*
 * Computes a 64-bit SipHash-1-3 of a byte span and derives a reproducible retry delay from it, so
 * the same URL, offset and attempt always wait the same time.
 */
#include "volume/content/remote_retry_delay.h"

#include <bit>
#include <string>

namespace orvik::volume {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // One round of add, rotate and xor over the four state words. It runs once per message word in
  // compress, and three times in finalization.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    // Each word enters v3 before the round and v0 after it.
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t out = 0;
  // Reads n (0 to 8) bytes little-endian by shifting from the last byte down; n = 0 gives 0.
  for (std::size_t i = n; i-- > 0;) out = out << 8 | p[i];
  return out;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes.data() + i, 8));
  // The final word carries the length's low byte in its top byte, with the 0 to 7 leftover bytes
  // below it: 9 bytes give 9 << 56 | byte 8. An input of exactly 8 bytes still gets this extra
  // word.
  const std::uint64_t last = std::uint64_t{bytes.size() & 0xff} << 56 | load_le(bytes.data() + whole, bytes.size() - whole);
  s.compress(last);
  // Finalization marker, then three rounds.
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t remote_retry_delay_ms(std::string_view url, std::uint64_t offset, std::uint64_t attempt) {
  std::string input(url);
  input.push_back(static_cast<char>(0xff));
  // Offset, then attempt, each least significant byte first.
  for (std::uint64_t value : {offset, attempt}) {
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(value >> (8 * i)));
  }
  const std::uint64_t h = siphash13(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  const std::uint64_t base = attempt * 100;
  // Jitter lies in 0 to base / 4. Attempt 3 has base 300 and modulus 76, so it waits 300 to 375
  // ms; attempt 0 always gives 0.
  return base + h % (base / 4 + 1);
}

}  // namespace orvik::volume
