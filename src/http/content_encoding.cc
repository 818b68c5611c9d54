/*
 * Decodes an HTTP response body according to its content-encoding value. An absent or empty value,
 * or "identity", returns the body unchanged. "gzip" runs the body through zlib's inflate under an
 * output cap. Any other value is an error naming it, and names are compared through
 * header_name_equals, so case does not matter. Once decoding has started, every exit path ends the
 * inflate stream.
 */
#include "http/content_encoding.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "http/http_types.h"

namespace orvik::http {
namespace {

std::expected<std::string, std::string> gunzip(std::string_view in, std::size_t max_bytes) {
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::unexpected("cannot start gzip decoding");
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // avail_in is a 32-bit uInt, so input longer than UINT32_MAX is fed in slices; `fed` counts the
  // bytes handed over so far.
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  std::size_t fed = stream.avail_in;
  char buffer[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Refills only when zlib has used up the current slice and input remains.
    if (stream.avail_in == 0 && fed < in.size()) {
      const std::size_t next = std::min<std::size_t>(in.size() - fed, UINT32_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      stream.avail_in = static_cast<uInt>(next);
      fed += next;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&stream);
      // Z_BUF_ERROR means inflate could make no progress with all input used and no stream end, as
      // for an empty or cut-off body.
      return std::unexpected(rc == Z_BUF_ERROR ? std::string("gzip body is truncated")
                                               : std::string("gzip body is corrupt"));
    }
    const std::size_t produced = sizeof buffer - stream.avail_out;
    // Written as a subtraction, so it cannot overflow, and out.size() never exceeds max_bytes.
    // With a cap of 1000, out at 900 and 200 new bytes: 200 > 100 fails.
    if (produced > max_bytes - out.size()) {
      inflateEnd(&stream);
      return std::unexpected("gzip body inflates beyond " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buffer, produced);
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace

std::expected<std::string, std::string> decode_content(std::optional<std::string_view> encoding, std::string body,
                                                       std::size_t max_bytes) {
  if (!encoding || encoding->empty() || header_name_equals(*encoding, "identity")) return body;
  if (header_name_equals(*encoding, "gzip")) return gunzip(body, max_bytes);
  return std::unexpected("unsupported content-encoding \"" + std::string(*encoding) + "\"");
}

}  // namespace orvik::http
