// Our gRPC transport's pure half: response framing in any fragmentation,
// and the status read from whatever headers and trailers arrived.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include "grpc/codec.h"

namespace {

// Returns absent when the flag byte says false, otherwise a string of at most 64 bytes, so each
// optional field of the outcome is tried both missing and present with arbitrary text.
std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(64);
}

void fuzz_framing(FuzzedDataProvider& in) {
  // The limit may be 0, in which case the checks below allow only empty messages to come out of
  // the reader.
  const auto limit = in.ConsumeIntegralInRange<std::size_t>(0, 1 << 16);
  orvik::grpc::MessageReader reader(limit);
  std::deque<std::string> messages;
  while (in.remaining_bytes() > 0) {
    // Pieces of up to 256 bytes cut the stream at arbitrary points, so a five-byte length prefix
    // or a message body can arrive split across several feeds.
    const std::string piece = in.ConsumeRandomLengthString(256);
    auto error = reader.feed(piece, messages);
    if (error) {
      (void)orvik::grpc::framing_error_status(*error, limit);
      // A failed reader stays failed: it takes no more messages.
      const std::size_t before = messages.size();
      // The explicit length keeps all five NUL bytes; a view built from the literal alone would
      // stop at the first NUL and be empty.
      if (reader.feed(std::string_view("\0\0\0\0\0", 5), messages) || messages.size() != before) std::abort();
      break;
    }
    // Whatever length a prefix announces, the reader must never wait for a body larger than its
    // limit.
    if (reader.body_want() > limit) std::abort();
  }
  for (const std::string& message : messages) {
    if (message.size() > limit) std::abort();
  }
}

void fuzz_status(FuzzedDataProvider& in) {
  orvik::grpc::ResponseOutcome outcome;
  if (in.ConsumeBool()) outcome.http_status = in.ConsumeIntegral<int>();
  outcome.content_type = maybe_text(in);
  outcome.grpc_status = maybe_text(in);
  outcome.grpc_message = maybe_text(in);
  outcome.grpc_details = maybe_text(in);
  if (in.ConsumeBool()) outcome.reset_code = in.ConsumeIntegral<std::uint32_t>();
  outcome.truncated = in.ConsumeBool();
  outcome.truncated_have = in.ConsumeIntegral<std::size_t>();
  outcome.truncated_want = in.ConsumeIntegral<std::size_t>();
  (void)orvik::grpc::resolve_status(outcome);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  // Decoding may only shrink its input: a percent escape turns three bytes into one, and base64
  // turns four characters into at most three bytes.
  if (orvik::grpc::percent_decode(rest).size() > rest.size()) std::abort();
  if (auto decoded = orvik::grpc::base64_decode(rest)) {
    if (decoded->size() > rest.size()) std::abort();
  }
  (void)orvik::grpc::is_grpc_content_type(rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    fuzz_framing(in);
  } else {
    fuzz_status(in);
  }
  return 0;
}
