/*
 * Table-driven checks of which path sets check_file_paths refuses and with which text, plus how
 * check_upsert_paths treats exact and differing refs for one path.
 */
#include "volume/commit/file_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "volume/commit/test_files.h"

namespace orvik::volume {
namespace {

using testing::chunked_file;
using testing::empty_file;

// to_string prefixes the message with the error kind, as in "invalid_argument: ...".
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(FilePaths, RefusesPathsThatCannotLandTogether) {
  struct Case {
    std::vector<std::string_view> paths;
    const char* expected;
  };
  // In the last case the sorted order is "b", "b", "z/../y", so the duplicate is found before the
  // invalid path.
  const Case kCases[] = {
      {{}, "ok"},
      {{"a", "b/c", "b/d/e"}, "ok"},
      {{"ab", "a/b", "a.b"}, "ok"},  // a shared prefix is not a parent
      {{"/a"}, "invalid_argument: invalid file path \"/a\""},
      {{"a/"}, "invalid_argument: invalid file path \"a/\""},
      {{"a//b"}, "invalid_argument: invalid file path \"a//b\""},
      {{"a/../b"}, "invalid_argument: invalid file path \"a/../b\""},
      {{""}, "invalid_argument: invalid file path \"\""},
      {{"x", "a", "x"}, "invalid_argument: duplicate file path \"x\""},
      {{"a/b/c", "a"}, "invalid_argument: file path \"a/b/c\" contains another file"},
      // Byte order decides which problem is reported, not input order.
      {{"z/../y", "b", "b"}, "invalid_argument: duplicate file path \"b\""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(outcome(check_file_paths(c.paths)), c.expected);
  }
}

TEST(FilePaths, AnExactRepeatOfARefPassesButTwoContentsForOnePathDoNot) {
  const UploadedFile a = chunked_file("a", "abc");
  // Sorted as a, a, b; the second a equals the first and is skipped.
  EXPECT_EQ(outcome(check_upsert_paths(std::vector{a, empty_file("b"), a})), "ok");
  EXPECT_EQ(outcome(check_upsert_paths(std::vector{a, chunked_file("a", "xyz")})),
            "invalid_argument: duplicate file path \"a\"");
  // A stable order of a, a(0600), a leaves no two identical refs next to each other, so "a" counts
  // as a duplicate.
  EXPECT_EQ(outcome(check_upsert_paths(std::vector{a, chunked_file("a", "abc", 0600), a})),
            "invalid_argument: duplicate file path \"a\"");
  // Sorted as "a", "a/b"; the error names the longer path, whose ancestor "a" is a file.
  EXPECT_EQ(outcome(check_upsert_paths(std::vector{empty_file("a/b"), a})),
            "invalid_argument: file path \"a/b\" contains another file");
}

}  // namespace
}  // namespace orvik::volume
