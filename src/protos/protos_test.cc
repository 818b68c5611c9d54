// Wire-level cases of the service schemas: exact request bytes and answers
// the services may send.

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "protos/common_v1.h"
#include "protos/runtime_v1.h"
#include "protos/server_v1.h"
#include "protos/volume_v2.h"
#include "wire/message.h"
#include "wire/test_util.h"

namespace orvik::protos {
namespace {

using wire::testing::hex;
using wire::testing::unhex;

// Decodes hex input and returns the message, or a default T after recording a non-fatal failure,
// so later checks in the same test still run. The streamed error text is evaluated only when the
// expectation fails, so error() is not called on a successful result.
template <class T>
T decoded(std::string_view input_hex) {
  auto result = wire::decode<T>(unhex(input_hex));
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result.value_or(T{});
}

// The opposite check: decoding must fail, and its error text is returned for comparison. An
// unexpected success yields an empty string, so the caller's EXPECT_EQ fails too instead of
// error() being read from a value.
template <class T>
std::string error_text(std::string_view input_hex) {
  auto result = wire::decode<T>(unhex(input_hex));
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? "" : result.error().message();
}

// Each tag byte is field number << 3 | wire type: 0x10 is field 2 as a varint (the bool all), 0x0a
// is field 1 length-delimited followed by its length byte, and 0x12 is field 2 length-delimited.
TEST(RuntimeSchemaTest, RequestsEncodeExactly) {
  runtime_v1::PurgeQueueRequest purge_all;
  purge_all.target.emplace<runtime_v1::PurgeQueueRequest::kAll>(true);
  EXPECT_EQ(hex(wire::encode(purge_all)), "10 01");

  runtime_v1::PurgeQueueRequest purge_one;
  purge_one.target.emplace<runtime_v1::PurgeQueueRequest::kFunctionName>("f");
  EXPECT_EQ(hex(wire::encode(purge_one)), "0a 01 66");

  // Empty input still carries field 2 with an empty input_ipc.
  runtime_v1::EnqueueRemoteCallRequest enqueue;
  enqueue.function_name = "x";
  enqueue.input.emplace().value.emplace<runtime_v1::RemoteCallInput::kInputIpc>();
  EXPECT_EQ(hex(wire::encode(enqueue)), "0a 01 78 12 02 0a 00");

  runtime_v1::PollRemoteCallRequest poll;
  poll.call_id = "c";
  EXPECT_EQ(hex(wire::encode(poll)), "0a 01 63");

  runtime_v1::CallFunctionRequest call;
  call.function_name = "f";
  call.input_ipc = std::string("\x00\xff", 2);
  EXPECT_EQ(hex(wire::encode(call)), "0a 01 66 12 02 00 ff");
}

TEST(RuntimeSchemaTest, PollAnswersDecode) {
  using runtime_v1::PollRemoteCallResponse;
  using runtime_v1::RemoteCallStatus;
  // 7 has no enumerator yet decodes to RemoteCallStatus{7}; an answer holding only field 3 leaves
  // status at its zero default.
  EXPECT_EQ(decoded<PollRemoteCallResponse>("08 07").status, RemoteCallStatus{7});
  EXPECT_EQ(decoded<PollRemoteCallResponse>("1a 01 6b").status, RemoteCallStatus::kUnspecified);

  // Trace: 08 03 sets status 3, each 12 nn opens one results entry appended in order (empty, ff,
  // 00 01, all bytes fields), and 1a 01 6b sets cursor to k.
  const auto three = decoded<PollRemoteCallResponse>("08 03 12 02 0a 00 12 03 0a 01 ff 12 04 0a 02 00 01 1a 01 6b");
  EXPECT_EQ(three.status, RemoteCallStatus::kCompleted);
  ASSERT_EQ(three.results.size(), 3u);
  EXPECT_EQ(three.results[0].feather_stream, "");
  EXPECT_EQ(three.results[1].feather_stream, "\xff");
  EXPECT_EQ(three.results[2].feather_stream, std::string("\x00\x01", 2));
  EXPECT_EQ(three.cursor, "k");

  // An error with `feature` present but empty (field 104), others absent.
  const auto failed = decoded<PollRemoteCallResponse>("08 04 22 08 1a 03 62 61 64 c2 06 00");
  // Inside the 8-byte errors entry, 1a 03 sets message, field 3 of OrvikError, to bad; c2 06 is a
  // two-byte tag, 0x42 + (0x06 << 7) = 834, which is field 104 with wire type 2, followed by
  // length 0.
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0].message, "bad");
  EXPECT_EQ(failed.errors[0].feature, std::optional<std::string>(""));
  EXPECT_EQ(failed.errors[0].resolver, std::nullopt);
  EXPECT_EQ(failed.errors[0].exception, std::nullopt);

  EXPECT_EQ(error_text<PollRemoteCallResponse>("00"), "failed to decode Protobuf message: invalid tag value: 0");
  // The message byte ff fails the UTF-8 check; the error path lists the failing field first and
  // then each enclosing field outward.
  EXPECT_EQ(error_text<PollRemoteCallResponse>("22 03 1a 01 ff"),
            "failed to decode Protobuf message: OrvikError.message: PollRemoteCallResponse.errors: invalid string "
            "value: data is not UTF-8 encoded");
}

// Four map entries: f to 2, f to 5, g to 1, and 0a 02 10 03, which has no key field. The repeated
// f keeps the later 5, and the keyless entry lands under the empty key.
TEST(RuntimeSchemaTest, PurgeAnswerKeepsTheLastEntryOfAKey) {
  const auto answer = decoded<runtime_v1::PurgeQueueResponse>(
      "0a 05 0a 01 66 10 02 0a 05 0a 01 66 10 05 0a 05 0a 01 67 10 01 0a 02 10 03");
  const std::map<std::string, std::uint64_t> expected{{"f", 5}, {"g", 1}, {"", 3}};
  EXPECT_EQ(answer.items_removed_by_function, expected);
}

TEST(AuthSchemaTest, PermissionsArePackedAndAnswersDecode) {
  server_v1::GetInternalWorkingTokenRequest request;
  EXPECT_EQ(wire::encode(request), "");
  request.requested_permissions = {1, 36, 5};
  EXPECT_EQ(hex(wire::encode(request)), "0a 03 01 24 05");

  // expires_at traces as seconds 90 1c = 0x10 + (0x1c << 7) = 3600 and nanos e8 07 = 0x68 + (0x07
  // << 7) = 1000; 1a 06 is one engines entry mapping a to b.
  const auto answer = decoded<server_v1::GetInternalWorkingTokenResponse>(
      "0a 01 74 12 06 08 90 1c 10 e8 07 1a 06 0a 01 61 12 01 62");
  EXPECT_EQ(answer.access_token, "t");
  ASSERT_TRUE(answer.expires_at.has_value());
  EXPECT_EQ(answer.expires_at->seconds, 3600);
  EXPECT_EQ(answer.expires_at->nanos, 1000);
  EXPECT_EQ(answer.engines, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_FALSE(decoded<server_v1::GetInternalWorkingTokenResponse>("0a 01 74").expires_at.has_value());
  EXPECT_EQ(error_text<server_v1::GetInternalWorkingTokenResponse>("2a 03 12 01 c3"),
            "failed to decode Protobuf message: GetInternalWorkingTokenResponse.environment_id_to_name: invalid "
            "string value: data is not UTF-8 encoded");
}

TEST(VolumeSchemaTest, RequestsEncodeExactly) {
  using namespace volume_v2;
  ContentRef empty_content;
  empty_content.content.emplace<ContentRef::kEmpty>();
  // A chosen alternative is written even when its message is empty: field 1, length 0.
  EXPECT_EQ(hex(wire::encode(empty_content)), "0a 00");

  FileNode directory;
  directory.node.emplace<FileNode::kDirectory>();
  // 1a is field 3: directory is oneof field 3 though its variant index kDirectory is 2. An engaged
  // but empty metadata then adds 0a 00 ahead of it.
  EXPECT_EQ(hex(wire::encode(directory)), "1a 00");
  directory.metadata.emplace();  // no field set: still written, empty
  EXPECT_EQ(hex(wire::encode(directory)), "0a 00 1a 00");

  GetVolumeRequest tip;
  tip.volume.emplace().name = "v";
  EXPECT_EQ(hex(wire::encode(tip)), "0a 03 12 01 76");
  GetVolumeRequest exact = tip;
  exact.version.emplace().selector.emplace<VersionSelector::kVersionId>(0u);
  EXPECT_EQ(hex(wire::encode(exact)), "0a 03 12 01 76 12 02 10 00");

  CommitIntent intent;
  intent.ref = "main";
  intent.base_version_id = 0;
  intent.base_sequence_number = 0;
  // Optional scalars set to 0 are still written (20 00, 28 00); resetting them drops both fields,
  // and the empty commit_id is not written at all.
  EXPECT_EQ(hex(wire::encode(intent)), "1a 04 6d 61 69 6e 20 00 28 00");
  intent.base_version_id.reset();
  intent.base_sequence_number.reset();
  EXPECT_EQ(hex(wire::encode(intent)), "1a 04 6d 61 69 6e");

  InodeDeltaList deltas;
  EXPECT_EQ(wire::encode(deltas), "");
  deltas.removed_inodes = {1, 300};
  EXPECT_EQ(hex(wire::encode(deltas)), "1a 03 01 ac 02");

  UploadedObjectReference object;
  object.object_key = "k";
  object.kind = ObjectKind::kDataPack;
  EXPECT_EQ(hex(wire::encode(object)), "0a 01 6b 20 02");

  ListVolumesRequest list;
  list.volume_kind = VolumeKind::kUnspecified;
  EXPECT_EQ(hex(wire::encode(list)), "20 00");
}

TEST(VolumeSchemaTest, AnswersDecode) {
  using namespace volume_v2;
  EXPECT_EQ(decoded<DeleteVolumeResponse>(""), DeleteVolumeResponse{});
  // Unknown fields of each wire type are skipped: varint field 1, length-delimited field 2 (its ff
  // is not checked), fixed32 field 3, and a start-group/end-group pair for field 4.
  EXPECT_EQ(decoded<DeleteRefResponse>("08 01 12 01 ff 1d 00 00 00 00 23 24"), DeleteRefResponse{});

  // Two content alternatives: the last one read wins.
  const auto packed_last = decoded<GetFileResponse>("1a 02 61 62 22 00");
  EXPECT_EQ(packed_last.content.index(), GetFileResponse::kPacked);
  const auto inline_last = decoded<GetFileResponse>("22 00 1a 02 61 62");
  ASSERT_EQ(inline_last.content.index(), GetFileResponse::kInline);
  EXPECT_EQ(std::get<GetFileResponse::kInline>(inline_last.content), "ab");

  const auto version = decoded<VersionInfo>("08 05 18 00");
  EXPECT_EQ(version.version_id, 5u);
  EXPECT_EQ(version.parent_id, std::optional<std::uint64_t>(0));
  EXPECT_EQ(decoded<VersionInfo>("08 05").parent_id, std::nullopt);

  // Unpacked inode numbers are accepted too.
  EXPECT_EQ(decoded<InodeDeltaList>("18 01 18 02 1a 01 03").removed_inodes, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(VolumeSchemaTest, DecodeErrorsNameTheSchemaLevels) {
  using namespace volume_v2;
  EXPECT_EQ(error_text<GetFileResponse>("0a 03 0a 01 ff"),
            "failed to decode Protobuf message: FileInfo.path: GetFileResponse.file: invalid string value: data is "
            "not UTF-8 encoded");
  EXPECT_EQ(error_text<RequestUploadUrLsResponse>("0a 03 0a 01 ff"),
            "failed to decode Protobuf message: UploadUrlItem.object_key: RequestUploadUrLsResponse.urls: invalid "
            "string value: data is not UTF-8 encoded");
  // Trace: field 5 (chunked, length 5) holds one chunks entry of length 3, whose hash tag 22
  // claims 5 bytes with only 61 left. The outer level is named by the oneof, content, not by the
  // alternative.
  EXPECT_EQ(error_text<GetFileResponse>("2a 05 0a 03 22 05 61"),
            "failed to decode Protobuf message: SignedChunkRef.hash: ChunkedFileContent.chunks: "
            "GetFileResponse.content: buffer underflow");
  // status holds created_at (32 02), whose seconds byte 80 has its continuation bit set with
  // nothing after it inside those 2 bytes.
  EXPECT_EQ(error_text<CommitVersionResponse>("0a 04 32 02 08 80"),
            "failed to decode Protobuf message: Timestamp.seconds: CommitStatus.created_at: "
            "CommitVersionResponse.status: invalid varint");
  EXPECT_EQ(error_text<ListFilesResponse>("0a 01 00"),
            "failed to decode Protobuf message: ListFilesResponse.files: invalid tag value: 0");
  // After added is set to a, the final 0a tag has no length varint, and the error is charged to
  // added.
  EXPECT_EQ(error_text<GetCommitStatusResponse>("12 04 0a 01 61 0a"),
            "failed to decode Protobuf message: VersionDiff.added: GetCommitStatusResponse.diff: invalid varint");
}

}  // namespace
}  // namespace orvik::protos
