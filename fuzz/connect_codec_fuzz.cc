// The Connect answer reader: the JSON string-field scanner, the error body
// parser and the whole answer path (status, content-encoding, body) over
// untrusted bytes. Integers come from the end of the input, the body is the
// rest (the seeds end with the bytes key, encoding, status low, status high).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "volume/transport/connect_codec.h"
#include "wire/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto status = in.ConsumeIntegralInRange<std::uint16_t>(0, 999);
  const auto encoding = in.ConsumeIntegralInRange<int>(0, 3);
  // The keys the client looks up.
  static constexpr const char* kKeys[] = {"code", "message"};
  const std::string_view key = kKeys[in.ConsumeIntegralInRange<int>(0, 1)];
  const std::string body = in.ConsumeRemainingBytesAsString();

  if (auto value = orvik::volume::json_string_field(body, key)) {
    // A found value is text the caller may hand to Python as str.
    if (!orvik::wire::is_utf8(*value)) std::abort();
  }
  const orvik::volume::ConnectError error = orvik::volume::parse_connect_error(status, body);
  if (!orvik::wire::is_utf8(error.message)) std::abort();

  orvik::http::HttpResponse answer;
  answer.status = status;
  answer.body = body;
  static constexpr const char* kEncodings[] = {nullptr, "gzip", "identity", "br"};
  if (encoding != 0) answer.headers.emplace_back("content-encoding", kEncodings[encoding]);
  (void)orvik::volume::connect_answer(std::move(answer));
  return 0;
}
