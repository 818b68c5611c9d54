#include "http/content_encoding.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <string>

namespace orvik::http {
namespace {

std::string gzip(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(DecodeContentTest, Cases) {
  const std::string text = "\x08\x01 a protobuf body \xff" + std::string(100000, 'z');
  const std::string packed = gzip(text);
  struct Case {
    std::optional<std::string_view> encoding;
    std::string body;
    std::size_t max;
    std::expected<std::string, std::string> want;
  };
  const Case kCases[] = {
      {std::nullopt, "raw", 1, "raw"},  // the cap applies to inflating only
      {"", "raw", 100, "raw"},
      {"identity", "raw", 100, "raw"},
      {"IDENTITY", "raw", 100, "raw"},
      {"gzip", packed, 1 << 20, text},
      {"GZip", packed, 1 << 20, text},
      {"gzip", packed, 1000, std::unexpected("gzip body inflates beyond 1000 bytes")},
      {"gzip", packed.substr(0, packed.size() / 2), 1 << 20, std::unexpected("gzip body is truncated")},
      {"gzip", "not gzip at all", 1 << 20, std::unexpected("gzip body is corrupt")},
      {"gzip", "", 1 << 20, std::unexpected("gzip body is truncated")},
      {"br", "x", 100, std::unexpected("unsupported content-encoding \"br\"")},
      {"gzip, br", "x", 100, std::unexpected("unsupported content-encoding \"gzip, br\"")},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(decode_content(c.encoding, c.body, c.max), c.want) << c.encoding.value_or("(none)");
  }
}

}  // namespace
}  // namespace orvik::http
