#ifndef ORVIK_VOLUME_COMMIT_COMMIT_ID_H_
#define ORVIK_VOLUME_COMMIT_COMMIT_ID_H_

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace orvik::volume {

/// The 36-character hyphenated lower-case form of the UUID version 7 (RFC
/// 9562 section 5.7) made of `unix_ms` (48 bits) and 74 bits of `random`
/// (the top 4 bits of random[0] and the top 2 bits of random[2] give way to
/// the version and variant).
[[nodiscard]] std::string format_uuid_v7(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random);

/// Time-ordered random commit identities. The clock and the random source
/// can be replaced, so that tests can pin both.
class CommitIdGenerator {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds since the Unix epoch
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  /// The system clock and the operating system's random bytes.
  CommitIdGenerator();
  CommitIdGenerator(Clock clock, RandomSource random);

  /// A fresh identity; thread-safe when the clock and the source are.
  [[nodiscard]] std::string next() const;

 private:
  Clock clock_;
  RandomSource random_;
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_COMMIT_ID_H_
