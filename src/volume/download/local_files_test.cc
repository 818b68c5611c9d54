// The local halves of a download: volume paths made safe, hash checks, the
// two byte sinks and applying a file record's mode and time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "http/testing/test_runtime.h"
#include "volume/content/content_hash.h"
#include "volume/download/apply_file_info_metadata.h"
#include "volume/download/byte_sink.h"
#include "volume/download/content_validation.h"
#include "volume/download/safe_relative_path.h"

#include "volume/testing/scratch_dir.h"

namespace orvik::volume {
namespace {

namespace fs = std::filesystem;
namespace v2 = protos::volume_v2;

// Each case runs through safe_relative_path. A present want is the exact normalized result, and a
// refused case must fail with the whole input quoted after the fixed prefix.
TEST(SafeRelativePath, KeepsNormalComponentsAndRefusesEscapes) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> want;  // nullopt: refused
  };
  // Empty input and "..." pass because only a component exactly equal to ".." is refused. The NUL
  // case needs the explicit length 4, since a plain literal would end the view at the NUL.
  const Case kCases[] = {
      {"a/b", "a/b"},
      {"./a/b", "a/b"},
      {"a//b/", "a/b"},
      {"a/./b/.", "a/b"},
      {"", ""},
      {"...", "..."},
      {"a..b/c", "a..b/c"},
      {"/etc/passwd", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {std::string_view("a\0/b", 4), std::nullopt},
  };
  for (const auto& c : kCases) {
    Result<std::string> got = safe_relative_path(c.path);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      // The text is the error's to_string, so the transport kind adds its own prefix ahead of the
      // message that safe_relative_path builds.
      EXPECT_EQ(got.error().to_string(),
                "transport error: volume path escapes download directory: " + std::string(c.path));
    }
  }
}

// Chunk and packed checks share one rule and differ only in the wording of their data-loss
// message, which names the offset passed in.
TEST(ContentValidation, AnEmptyHashAcceptsAndAMismatchIsDataLoss) {
  const std::string body = "chunk bytes";
  const std::string good = blake3_hex(body);
  const std::string bad = blake3_hex("other bytes");
  EXPECT_TRUE(validate_chunk_hash(7, "", body).has_value());
  EXPECT_TRUE(validate_chunk_hash(7, good, body).has_value());
  EXPECT_TRUE(validate_packed_hash(7, good, body).has_value());
  // Upper-case hex is another text: the comparison is exact.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(validate_chunk_hash(7, upper, body).has_value());

  // The message puts the expected hash first and the hash of the body second, so here bad is the
  // expected hash and good is what was got.
  const Result<void> chunk = validate_chunk_hash(7, bad, body);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_TRUE(chunk.error().is_rpc(ConnectCode::kDataLoss));
  EXPECT_EQ(chunk.error().message(),
            "download chunk at offset 7 failed hash validation: expected " + bad + ", got " + good);
  const Result<void> packed = validate_packed_hash(9, bad, body);
  ASSERT_FALSE(packed.has_value());
  EXPECT_TRUE(packed.error().is_rpc(ConnectCode::kDataLoss));
  EXPECT_EQ(packed.error().message(),
            "packed range at offset 9 failed hash validation: expected " + bad + ", got " + good);
}

class LocalFilesTest : public ::testing::Test {
 protected:

  // scratch_ is declared before dir_, so it is built first; dir_ reads its path during member
  // initialization.
  testing::ScratchDir scratch_{"download_local"};
  const fs::path dir_ = scratch_.path();
  http::testing::TestRuntime rt_;
};

TEST_F(LocalFilesTest, MemorySinkPlacesWritesAtTheirOffsetsAndFitsTheSize) {
  MemorySink sink;
  // The writes arrive out of order, bytes 4..7 before 0..3, and take(6) cuts the eight stored
  // bytes back to "abcdef".
  ASSERT_TRUE(rt_.run(sink.write_at(4, http::SharedBytes(std::string("efgh")))).has_value());
  ASSERT_TRUE(rt_.run(sink.write_at(0, http::SharedBytes(std::string("abcd")))).has_value());
  Result<std::string> cut = sink.take(6);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, "abcdef");

  // take empties the sink, so this round starts fresh: bytes 0..1 stay zero and take(6) also pads
  // 4..5 with zeros.
  ASSERT_TRUE(rt_.run(sink.write_at(2, http::SharedBytes(std::string("xy")))).has_value());
  Result<std::string> padded = sink.take(6);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, std::string("\0\0xy\0\0", 6));

  // UINT64_MAX - 1 is 18446744073709551614, and adding 3 passes 2^64, so the end offset is refused
  // instead of wrapping to a small number.
  const Result<void> overflow =
      rt_.run(sink.write_at(std::numeric_limits<std::uint64_t>::max() - 1, http::SharedBytes(std::string("abc"))));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().to_string(),
            "transport error: download chunk end 18446744073709551614+3 overflows the machine word");
  // A size no memory can hold fails instead of ending the process.
  EXPECT_FALSE(sink.take(std::uint64_t{1} << 62).has_value());
}

TEST_F(LocalFilesTest, FileSinkWritesPositionallyAndNeverOpensAnExistingPath) {
  const fs::path path = dir_ / "out";
  // create_new makes a new file. The two writes fill offsets 3..5 and then 0..2, and resize(8)
  // extends the file with two zero bytes.
  Result<std::shared_ptr<FileSink>> sink = FileSink::create_new(path.string());
  ASSERT_TRUE(sink.has_value()) << sink.error().to_string();
  ASSERT_TRUE(rt_.run((*sink)->write_at(3, http::SharedBytes(std::string("def")))).has_value());
  ASSERT_TRUE(rt_.run((*sink)->write_at(0, http::SharedBytes(std::string("abc")))).has_value());
  ASSERT_TRUE((*sink)->resize(8).has_value());
  ASSERT_TRUE((*sink)->close().has_value());
  EXPECT_EQ(testing::read_file(path), std::string("abcdef\0\0", 8));

  // A link planted at the name is not followed.
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir_ / "planted");
  EXPECT_FALSE(FileSink::create_new((dir_ / "planted").string()).has_value());
  // Reading the target back confirms that the failed creation neither wrote through the link nor
  // truncated the target.
  EXPECT_EQ(testing::read_file(victim), "keep");
}

TEST_F(LocalFilesTest, ApplyFileInfoMetadataSetsModeAndModificationTime) {
  const fs::path path = dir_ / "f";
  std::ofstream(path) << "x";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  v2::FileInfo info;
  info.mode = 0100640;  // file-type bits are dropped
  protos::Timestamp at;
  at.seconds = 1'700'000'000;
  at.nanos = 123'456'789;
  info.updated_at = at;
  ASSERT_TRUE(apply_file_info_metadata(path.string(), info).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and leaves the
  // file-type bits out of the comparison.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 123'456'789);
  // Access time is compared with the reading taken before the call, which shows that only the
  // modification time is set.
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);  // access time untouched

  // Nothing without a record; absent fields are left alone.
  EXPECT_TRUE(apply_file_info_metadata(path.string(), std::nullopt).has_value());
  v2::FileInfo mode_only;
  mode_only.mode = 0600;
  // mode_only has no updated_at, so the modification time from the earlier call must remain.
  ASSERT_TRUE(apply_file_info_metadata(path.string(), mode_only).has_value());
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'700'000'000);

  // One billion nanos is a whole second, outside the field's range, so the record is refused and
  // the text quotes the raw value.
  at.nanos = 1'000'000'000;
  info.updated_at = at;
  const Result<void> bad = apply_file_info_metadata(path.string(), info);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "transport error: invalid timestamp nanos: 1000000000");

  // A path that does not exist surfaces as a transport-kind error, not an Rpc one.
  const Result<void> missing = apply_file_info_metadata((dir_ / "missing").string(), mode_only);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), VolumeClientError::Kind::kTransport);
}

}  // namespace
}  // namespace orvik::volume
