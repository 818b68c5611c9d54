/*
 * Checks parse_retry_after_ms against a table of inputs covering signs, whitespace, overflow,
 * dates and non-ASCII bytes. It also checks the fixed method names and verbs, and that a
 * SharedBytes slice points into its source buffer.
 */
#include "http/http_types.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvik::http {
namespace {

TEST(ParseRetryAfter, Cases) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> want;
  };
  // The overflow rows bracket kMax / 1000. 18446744073709551 seconds is the largest accepted
  // value, while one more fits 64 bits and overflows only once multiplied by 1000.
  const Case cases[] = {
      {"3", 3000},
      {"+3", 3000},
      {"  \t 12 \t", 12000},
      {"0", 0},
      {"18446744073709551", 18446744073709551000ull},  // the largest whole-second value that fits
      {"18446744073709552", std::nullopt},             // fits 64 bits, the product does not
      {"18446744073709551616", std::nullopt},          // does not fit 64 bits
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"-3", std::nullopt},
      {"3 4", std::nullopt},
      {"3\x01", std::nullopt},
      {"3\x7f", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_retry_after_ms(c.value), c.want) << "'" << c.value << "'";
  }
}

TEST(HttpMethod, NamesAndVerbs) {
  EXPECT_EQ(method_name(HttpMethod::kGet), "GET");
  EXPECT_EQ(method_name(HttpMethod::kPut), "PUT");
  EXPECT_EQ(method_name(HttpMethod::kPost), "POST");
  EXPECT_EQ(method_verb(HttpMethod::kGet), "download");
  EXPECT_EQ(method_verb(HttpMethod::kPut), "upload");
  EXPECT_EQ(method_verb(HttpMethod::kPost), "make a request");
}

TEST(SharedBytes, SliceSharesTheBuffer) {
  SharedBytes all(std::string("0123456789"));
  SharedBytes part = all.slice(2, 3);
  EXPECT_EQ(part.view(), "234");
  // Pointer equality, not just equal contents, shows the slice shares storage.
  EXPECT_EQ(part.data(), all.data() + 2);
}

}  // namespace
}  // namespace orvik::http
