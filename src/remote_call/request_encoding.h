#ifndef ORVIK_REMOTE_CALL_REQUEST_ENCODING_H_
#define ORVIK_REMOTE_CALL_REQUEST_ENCODING_H_

#include <cstddef>
#include <string>
#include <vector>

namespace orvik::remote_call {

/// An encoded request message in pieces that gRPC sends back to back without
/// joining them: a call's input travels as its own piece and is never copied
/// again after the binding copied it out of Python.
class OutgoingMessage {
 public:
  OutgoingMessage() = default;
  explicit OutgoingMessage(std::string whole);

  void append(std::string part);
  /// Encoded length of the whole message.
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const std::vector<std::string>& parts() const { return parts_; }
  [[nodiscard]] std::vector<std::string> take_parts() &&;
  /// The pieces joined (tests and small messages).
  [[nodiscard]] std::string joined() const;

 private:
  std::vector<std::string> parts_;
  std::size_t size_ = 0;
};

/// EnqueueRemoteCallRequest{function_name, input: RemoteCallInput{input_ipc}},
/// byte for byte what the codec writes (input present also when empty).
[[nodiscard]] OutgoingMessage encode_enqueue_request(const std::string& function_name, std::string input);

/// CallFunctionRequest{function_name, input_ipc}, byte for byte what the codec
/// writes (an empty input is left out, as proto3 does).
[[nodiscard]] OutgoingMessage encode_call_function_request(const std::string& function_name,
                                                           std::string input);

}  // namespace orvik::remote_call

#endif  // ORVIK_REMOTE_CALL_REQUEST_ENCODING_H_
