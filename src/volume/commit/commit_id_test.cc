/*
 * Checks the UUIDv7 byte layout for fixed inputs, the generator under a pinned clock and a
 * counting byte source, the shape and distinctness of system-made identities, and the author URN
 * form.
 */
#include "volume/commit/commit_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "volume/commit/author_urn.h"

namespace orvik::volume {
namespace {

TEST(CommitId, LayoutOfVersionSevenIdentities) {
  struct Case {
    std::uint64_t unix_ms;
    std::array<std::uint8_t, 10> random;
    const char* expected;
  };
  static const Case kCases[] = {
      // The example of RFC 9562 appendix A.6: 2022-02-22 19:22:22 UTC.
      {0x017F22E279B0ULL, {0x0C, 0xC3, 0x18, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F},
       "017f22e2-79b0-7cc3-98c4-dc0c0c07398f"},
      {0, {}, "00000000-0000-7000-8000-000000000000"},
      // Version and variant bits win over the random bits under them.
      {0xFFFFFFFFFFFFULL, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "ffffffff-ffff-7fff-bfff-ffffffffffff"},
  };
  for (const auto& c : kCases) EXPECT_EQ(format_uuid_v7(c.unix_ms, c.random), c.expected);
}

TEST(CommitId, GeneratorUsesItsClockAndRandomSource) {
  std::uint64_t now = 0x0123456789ABULL;
  std::uint8_t counter = 0;
  const CommitIdGenerator pinned([&] { return now; },
                                 [&](std::span<std::uint8_t> out) {
                                   for (auto& b : out) b = counter++;
                                 });
  // The counter yields bytes 00..09. Byte 6 becomes 0x70|0x00 and is followed by 01, giving
  // "7001". Byte 8 becomes 0x80|0x02 and is followed by 03, giving "8203".
  EXPECT_EQ(pinned.next(), "01234567-89ab-7001-8203-040506070809");
  now += 1;
  // The second call draws 0x0a..0x13: 0x70|0x0a gives "7a", 0x80|(0x0c&0x3f) gives "8c", and the
  // clock one higher ends the timestamp in "ac".
  EXPECT_EQ(pinned.next(), "01234567-89ac-7a0b-8c0d-0e0f10111213");

  const CommitIdGenerator system;
  // The third group must start with the version digit 7, and the fourth with 8, 9, a or b, the
  // variant bits 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = system.next();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set keeps only distinct ids, so its size of 1000 means none of the identities made in a
  // row repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(AgentAuthorUrn, Form) {
  EXPECT_EQ(agent_author_urn("env-1", "alice"), "orvik:env-1:agent:alice");
  // Empty parts are kept as empty fields, not rejected.
  EXPECT_EQ(agent_author_urn("", ""), "orvik::agent:");
}

}  // namespace
}  // namespace orvik::volume
