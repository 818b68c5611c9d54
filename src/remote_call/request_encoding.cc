/*
 * Builds the protobuf bytes of two request messages without copying the call input into them. The
 * codec encodes a head holding function_name, then the field keys and length varints for the input
 * are appended to that prefix by hand. The input string is added as a separate piece of an
 * OutgoingMessage, which keeps its pieces in order with their total size, so the joined pieces
 * equal what the codec writes for the whole message.
 */
#include "remote_call/request_encoding.h"

#include <utility>

#include "protos/runtime_v1.h"
#include "wire/message.h"
#include "wire/wire_format.h"

namespace orvik::remote_call {
namespace {

namespace pb = orvik::protos::runtime_v1;

// Appends the key of a length-delimited field and the length varint.
void append_delimited_header(std::string& out, std::uint32_t number, std::size_t length) {
  // Grows out by exactly the header's encoded size, so the Writer writes into owned bytes starting
  // at the old end; for field 2 with length 300 that is a one-byte key plus a two-byte varint.
  const std::size_t at = out.size();
  out.resize(at + wire::key_size(number) + wire::varint_size(length));
  wire::Writer writer(out.data() + at);
  writer.key(number, wire::WireType::kLengthDelimited);
  writer.varint(length);
}

}  // namespace

OutgoingMessage::OutgoingMessage(std::string whole) { append(std::move(whole)); }

void OutgoingMessage::append(std::string part) {
  // size_ counts every part, but empty parts are not stored, so an empty input adds no piece.
  size_ += part.size();
  if (!part.empty()) parts_.push_back(std::move(part));
}

std::vector<std::string> OutgoingMessage::take_parts() && { return std::move(parts_); }

std::string OutgoingMessage::joined() const {
  std::string out;
  out.reserve(size_);
  for (const auto& part : parts_) out += part;
  return out;
}

OutgoingMessage encode_enqueue_request(const std::string& function_name, std::string input) {
  pb::EnqueueRemoteCallRequest head;
  head.function_name = function_name;
  std::string prefix = wire::encode(head);
  // input (2) holds RemoteCallInput, whose only field is input_ipc (1).
  const std::size_t inner = wire::key_size(1) + wire::varint_size(input.size()) + input.size();
  // Outer header first, then the inner one, so the prefix ends right where the input bytes must
  // follow.
  append_delimited_header(prefix, 2, inner);
  append_delimited_header(prefix, 1, input.size());
  OutgoingMessage message(std::move(prefix));
  message.append(std::move(input));
  return message;
}

OutgoingMessage encode_call_function_request(const std::string& function_name, std::string input) {
  pb::CallFunctionRequest head;
  head.function_name = function_name;
  std::string prefix = wire::encode(head);
  // An empty bytes field is left out, so no header is written and append stores nothing: the
  // message is one piece.
  if (!input.empty()) append_delimited_header(prefix, 2, input.size());
  OutgoingMessage message(std::move(prefix));
  message.append(std::move(input));
  return message;
}

}  // namespace orvik::remote_call
