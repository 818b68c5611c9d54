#ifndef ORVIK_WIRE_DECODE_ERROR_H_
#define ORVIK_WIRE_DECODE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::wire {

/// Why a Protocol Buffers payload could not be decoded, and where.
///
/// The text form is "failed to decode Protobuf message: " followed by one
/// "{message}.{field}: " per message level, innermost first, then the reason:
/// "failed to decode Protobuf message: FileInfo.path: GetFileResponse.file:
/// invalid string value: data is not UTF-8 encoded".
class DecodeError {
 public:
  /// One level of the path: message name and field (or oneof) name. Both
  /// views refer to string literals of the message declarations.
  struct Frame {
    std::string_view message;
    std::string_view field;
    bool operator==(const Frame&) const = default;
  };

  explicit DecodeError(std::string reason) : reason_(std::move(reason)) {}

  /// The leaf text, e.g. "invalid varint".
  [[nodiscard]] const std::string& reason() const { return reason_; }
  /// Message levels, innermost first.
  [[nodiscard]] const std::vector<Frame>& path() const { return path_; }
  /// The whole text (see the class comment).
  [[nodiscard]] std::string message() const;

  /// Adds the next outer level while the error travels up.
  void push(std::string_view message, std::string_view field) {
    path_.push_back(Frame{message, field});
  }

  bool operator==(const DecodeError&) const = default;

 private:
  std::string reason_;
  std::vector<Frame> path_;
};

template <class T>
using Result = std::expected<T, DecodeError>;

/// Success or a decode error, for steps that produce no value.
using Status = std::expected<void, DecodeError>;

}  // namespace orvik::wire

#endif  // ORVIK_WIRE_DECODE_ERROR_H_
