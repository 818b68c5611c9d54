/*
 * Table-driven checks that committed_version yields a version only for a Committed status of the
 * expected identity, and that each CommitResult number, in range or not, maps to its name and its
 * word.
 */
#include "volume/commit/committed_version.h"

#include <gtest/gtest.h>

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

// Fixes version_id at 7 so the committed case can prove that the returned version is the one
// carried by the status.
v2::CommitStatus status(v2::CommitResult result, std::optional<std::string> version_commit_id) {
  v2::CommitStatus out;
  out.result = result;
  if (version_commit_id) {
    v2::VersionInfo version;
    version.version_id = 7;
    version.commit_id = *version_commit_id;
    out.version = version;
  }
  return out;
}

TEST(CommittedVersion, OnlyACommittedStatusOfTheExpectedIdentityYieldsAVersion) {
  struct Case {
    const char* what;
    std::optional<v2::CommitStatus> status;
    std::optional<std::uint64_t> version_id;
    const char* error;
  };
  // Only the committed "c1" case expects a version (id 7); the two decode failures carry the full
  // to_string text, including the "decoding error: " prefix.
  const Case kCases[] = {
      {"no status", std::nullopt, std::nullopt, nullptr},
      {"pending", status(v2::CommitResult::kPending, "c1"), std::nullopt, nullptr},
      {"rebase required", status(v2::CommitResult::kRebaseRequired, std::nullopt), std::nullopt, nullptr},
      {"committed", status(v2::CommitResult::kCommitted, "c1"), 7, nullptr},
      {"committed without version", status(v2::CommitResult::kCommitted, std::nullopt), std::nullopt,
       "decoding error: committed file set has no version"},
      {"committed as another identity", status(v2::CommitResult::kCommitted, "c2"), std::nullopt,
       "decoding error: committed version has an unexpected commit identity"},
  };
  for (const auto& c : kCases) {
    // Every case expects identity "c1", so "c2" exercises the mismatch branch.
    auto version = committed_version(c.status, "c1");
    if (c.error != nullptr) {
      ASSERT_FALSE(version.has_value()) << c.what;
      EXPECT_EQ(version.error().kind(), VolumeClientError::Kind::kDecode) << c.what;
      EXPECT_EQ(version.error().to_string(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(version.has_value()) << c.what;
    // The outer has_value means success; the inner one means a version came back, which is empty
    // for the no-status, pending and rebase cases.
    EXPECT_EQ(version->has_value(), c.version_id.has_value()) << c.what;
    if (c.version_id) {
      EXPECT_EQ((*version)->version_id, *c.version_id) << c.what;
    }
  }
}

TEST(CommittedVersion, ResultNamesAndWords) {
  struct Case {
    int number;
    const char* name;
    const char* word;
  };
  static const Case kCases[] = {
      {0, "Unspecified", "unspecified"}, {1, "Pending", "pending"},
      {2, "Committed", "committed"},     {3, "RebaseRequired", "rebase_required"},
      {4, "Aborted", "aborted"},         {7, "Unspecified", "unspecified"},
      {-1, "Unspecified", "unspecified"},
  };
  for (const auto& c : kCases) {
    // Casting 7 and -1 reaches the default branch of both switches.
    const auto result = static_cast<v2::CommitResult>(c.number);
    EXPECT_EQ(commit_result_name(result), c.name) << c.number;
    EXPECT_EQ(commit_result_word(result), c.word) << c.number;
  }
}

}  // namespace
}  // namespace orvik::volume
