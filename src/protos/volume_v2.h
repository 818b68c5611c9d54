/*
 * Declares the volume service's messages, from volume and version references through file content
 * and commit deltas to the request and answer of each call. Every struct pairs its members with a
 * constexpr fields() tuple binding each to a field number, a name and options such as kBytes, plus
 * kName, the label decode errors use; wire::encode and wire::decode walk those tuples. Larger
 * messages hold smaller ones by std::optional or std::vector, so one decode descends through
 * several levels, and a failure reports the innermost field first, then each enclosing field. The
 * extern declarations at the end cover every struct.
 */
#ifndef ORVIK_PROTOS_VOLUME_V2_H_
#define ORVIK_PROTOS_VOLUME_V2_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "protos/well_known.h"
#include "wire/message.h"

/// Messages of the package orvik.volume.v2 (orvik/volume/v2/volume.proto).
///
/// Message-typed fields are std::optional (absent or present); proto3
/// `optional` scalars are std::optional too. A oneof is a std::variant whose
/// index constants (kRefName, ...) name the alternatives; index 0 is unset.
namespace orvik::protos::volume_v2 {

/// Service name; a method's URL is the base URL, "/", this name, "/", the method.
inline constexpr std::string_view kVolumeService = "orvik.volume.v2.VolumeService";

/// Names the volume a call acts on.
struct VolumeRef {
  /// Service-assigned id; empty when only the name is known.
  std::string volume_id;
  // With volume_id left empty only this field is written: name v encodes as 12 01 76.
  std::string name;

  static constexpr std::string_view kName = "VolumeRef";
  static constexpr auto fields() {
    using M = VolumeRef;
    return std::tuple{wire::field<1>("volume_id", &M::volume_id),
                      wire::field<2>("name", &M::name)};
  }
  bool operator==(const VolumeRef&) const = default;
};

/// Picks a version of a volume; with no alternative it encodes as an empty message.
struct VersionSelector {
  static constexpr std::size_t kRefName = 1;
  static constexpr std::size_t kVersionId = 2;
  // The index constants equal the field numbers here. A chosen version_id of 0 is still written
  // (10 00), so selecting version 0 differs on the wire from selecting nothing.
  std::variant<std::monostate, std::string, std::uint64_t> selector;

  static constexpr std::string_view kName = "VersionSelector";
  static constexpr auto fields() {
    using M = VersionSelector;
    return std::tuple{wire::oneof("selector", &M::selector, wire::alt<1>("ref_name"), wire::alt<2>("version_id"))};
  }
  bool operator==(const VersionSelector&) const = default;
};

struct VolumeInfo {
  std::string volume_id;
  std::string name;
  std::optional<Timestamp> created_at;
  // A raw int32 rather than an enum, so whatever number arrives is stored as is; an absent field
  // leaves 0.
  std::int32_t access_mode = 0;
  std::string ref;
  std::string object_store_uri;

  static constexpr std::string_view kName = "VolumeInfo";
  static constexpr auto fields() {
    using M = VolumeInfo;
    return std::tuple{wire::field<1>("volume_id", &M::volume_id),
                      wire::field<2>("name", &M::name),
                      wire::field<3>("created_at", &M::created_at),
                      wire::field<4>("access_mode", &M::access_mode),
                      wire::field<5>("ref", &M::ref),
                      wire::field<6>("object_store_uri", &M::object_store_uri)};
  }
  bool operator==(const VolumeInfo&) const = default;
};

struct VersionInfo {
  std::uint64_t version_id = 0;
  // Plain integers: after decoding, a 0 here cannot be told from an absent field, unlike parent_id
  // below.
  std::uint64_t sequence_number = 0;
  // Optional, so 18 00 decodes to an engaged 0 while a message without field 3 leaves nullopt.
  std::optional<std::uint64_t> parent_id;
  std::optional<Timestamp> created_at;
  std::string ref;
  std::string primary_pack_id;
  std::string commit_id;

  static constexpr std::string_view kName = "VersionInfo";
  static constexpr auto fields() {
    using M = VersionInfo;
    return std::tuple{wire::field<1>("version_id", &M::version_id),
                      wire::field<2>("sequence_number", &M::sequence_number),
                      wire::field<3>("parent_id", &M::parent_id),
                      wire::field<4>("created_at", &M::created_at),
                      wire::field<5>("ref", &M::ref),
                      wire::field<6>("primary_pack_id", &M::primary_pack_id),
                      wire::field<7>("commit_id", &M::commit_id)};
  }
  bool operator==(const VersionInfo&) const = default;
};

struct RefInfo {
  std::string name;
  std::uint64_t version_id = 0;
  std::uint64_t sequence_number = 0;
  std::string commit_id;
  std::optional<Timestamp> updated_at;
  // Optional like VersionInfo::parent_id, so a present 0 stays distinct from absence.
  std::optional<std::uint64_t> parent_version_id;

  static constexpr std::string_view kName = "RefInfo";
  static constexpr auto fields() {
    using M = RefInfo;
    return std::tuple{wire::field<1>("name", &M::name),
                      wire::field<2>("version_id", &M::version_id),
                      wire::field<3>("sequence_number", &M::sequence_number),
                      wire::field<4>("commit_id", &M::commit_id),
                      wire::field<5>("updated_at", &M::updated_at),
                      wire::field<6>("parent_version_id", &M::parent_version_id)};
  }
  bool operator==(const RefInfo&) const = default;
};

/// One entry of a volume listing.
struct ListedVolume {
  std::string name;
  std::optional<Timestamp> created_at;

  static constexpr std::string_view kName = "ListedVolume";
  static constexpr auto fields() {
    using M = ListedVolume;
    return std::tuple{wire::field<1>("name", &M::name),
                      wire::field<2>("created_at", &M::created_at)};
  }
  bool operator==(const ListedVolume&) const = default;
};

/// One file of a version.
struct FileInfo {
  // A string, so a path that is not valid UTF-8 fails the whole enclosing decode, reported as
  // FileInfo.path followed by the field that holds this FileInfo, such as GetFileResponse.file.
  std::string path;
  std::uint64_t size = 0;
  // Optional, so a mode of 0 from the service is kept apart from no mode at all.
  std::optional<std::uint32_t> mode;
  std::optional<Timestamp> updated_at;
  /// 1 regular file, 2 directory; other numbers are carried unchanged.
  std::int32_t kind = 0;
  std::string hash;
  // uid, gid and nlink are plain, so 0 and absence look the same after decoding, whereas
  // FileMetadata carries uid and gid as optionals.
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t nlink = 0;

  static constexpr std::string_view kName = "FileInfo";
  static constexpr auto fields() {
    using M = FileInfo;
    return std::tuple{wire::field<1>("path", &M::path),
                      wire::field<2>("size", &M::size),
                      wire::field<3>("mode", &M::mode),
                      wire::field<4>("updated_at", &M::updated_at),
                      wire::field<5>("kind", &M::kind),
                      wire::field<6>("hash", &M::hash),
                      wire::field<7>("uid", &M::uid),
                      wire::field<8>("gid", &M::gid),
                      wire::field<9>("nlink", &M::nlink)};
  }
  bool operator==(const FileInfo&) const = default;
};

struct SignedPackEntryRef {
  std::string signed_download_uri;
  // offset is field 2 and size field 3, the same order as SignedChunkRef.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string pack_id;
  std::optional<Timestamp> expires_at;

  static constexpr std::string_view kName = "SignedPackEntryRef";
  static constexpr auto fields() {
    using M = SignedPackEntryRef;
    return std::tuple{wire::field<1>("signed_download_uri", &M::signed_download_uri),
                      wire::field<2>("offset", &M::offset),
                      wire::field<3>("size", &M::size),
                      wire::field<4>("pack_id", &M::pack_id),
                      wire::field<5>("expires_at", &M::expires_at)};
  }
  bool operator==(const SignedPackEntryRef&) const = default;
};

struct PackedFileContent {
  // A present but empty packed alternative (22 00 in a GetFileResponse) still selects kPacked on
  // decode, with pack left disengaged.
  std::optional<SignedPackEntryRef> pack;

  static constexpr std::string_view kName = "PackedFileContent";
  static constexpr auto fields() {
    using M = PackedFileContent;
    return std::tuple{wire::field<1>("pack", &M::pack)};
  }
  bool operator==(const PackedFileContent&) const = default;
};

/// Note the order: offset is field 2 and size field 3 here, unlike ChunkRef.
struct SignedChunkRef {
  std::string signed_download_uri;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // A string checked as UTF-8 whose length must fit inside the enclosing chunk entry: a 3-byte
  // chunks entry holding 22 05 61 claims 5 bytes with 1 left and fails with buffer underflow.
  std::string hash;
  std::optional<Timestamp> expires_at;

  static constexpr std::string_view kName = "SignedChunkRef";
  static constexpr auto fields() {
    using M = SignedChunkRef;
    return std::tuple{wire::field<1>("signed_download_uri", &M::signed_download_uri),
                      wire::field<2>("offset", &M::offset),
                      wire::field<3>("size", &M::size),
                      wire::field<4>("hash", &M::hash),
                      wire::field<5>("expires_at", &M::expires_at)};
  }
  bool operator==(const SignedChunkRef&) const = default;
};

struct ChunkedFileContent {
  // Each chunk is its own field-1 submessage, appended in wire order.
  std::vector<SignedChunkRef> chunks;

  static constexpr std::string_view kName = "ChunkedFileContent";
  static constexpr auto fields() {
    using M = ChunkedFileContent;
    return std::tuple{wire::field<1>("chunks", &M::chunks)};
  }
  bool operator==(const ChunkedFileContent&) const = default;
};

/// What an uploaded object is: one chunk of file content, a data pack of several files, or the path-intent frames of a large commit.
enum class ObjectKind : std::int32_t {
  // Also what kind holds when an object reference leaves field 4 out.
  kUnspecified = 0,
  kChunk = 1,
  kDataPack = 2,
  kCommitIntent = 3,
};

/// An object in the volume's object store.
struct UploadedObjectReference {
  std::string object_key;
  std::string hash;
  std::uint64_t content_size = 0;
  // Field 4: object_key k with kDataPack encodes as 0a 01 6b 20 02, the empty hash and zero
  // content_size being left out.
  ObjectKind kind = ObjectKind::kUnspecified;

  static constexpr std::string_view kName = "UploadedObjectReference";
  static constexpr auto fields() {
    using M = UploadedObjectReference;
    return std::tuple{wire::field<1>("object_key", &M::object_key),
                      wire::field<2>("hash", &M::hash),
                      wire::field<3>("content_size", &M::content_size),
                      wire::field<4>("kind", &M::kind)};
  }
  bool operator==(const UploadedObjectReference&) const = default;
};

// Every field is optional, so each can be left unset on its own; an engaged FileMetadata with
// nothing set is still written as an empty submessage, 0a 00 inside FileNode.
struct FileMetadata {
  std::optional<std::uint32_t> mode;
  std::optional<Timestamp> updated_at;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;

  static constexpr std::string_view kName = "FileMetadata";
  static constexpr auto fields() {
    using M = FileMetadata;
    return std::tuple{wire::field<1>("mode", &M::mode),
                      wire::field<2>("updated_at", &M::updated_at),
                      wire::field<3>("uid", &M::uid),
                      wire::field<4>("gid", &M::gid)};
  }
  bool operator==(const FileMetadata&) const = default;
};

struct PackEntryRef {
  std::string object_key;
  std::string pack_id;
  // offset is field 3 and size field 4 here, after object_key and pack_id.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  static constexpr std::string_view kName = "PackEntryRef";
  static constexpr auto fields() {
    using M = PackEntryRef;
    return std::tuple{wire::field<1>("object_key", &M::object_key),
                      wire::field<2>("pack_id", &M::pack_id),
                      wire::field<3>("offset", &M::offset),
                      wire::field<4>("size", &M::size)};
  }
  bool operator==(const PackEntryRef&) const = default;
};

struct PackedContentRef {
  std::string hash;
  std::uint64_t size = 0;
  // hash and size take fields 1 and 2 in both PackedContentRef and ChunkedContentRef; field 3 is
  // one PackEntryRef here and a list of ChunkRef there.
  std::optional<PackEntryRef> pack;

  static constexpr std::string_view kName = "PackedContentRef";
  static constexpr auto fields() {
    using M = PackedContentRef;
    return std::tuple{wire::field<1>("hash", &M::hash),
                      wire::field<2>("size", &M::size),
                      wire::field<3>("pack", &M::pack)};
  }
  bool operator==(const PackedContentRef&) const = default;
};

struct ChunkRef {
  std::string object_key;
  std::string hash;
  // size is field 3 and offset field 4, the reverse of the offset-then-size order in PackEntryRef,
  // SignedPackEntryRef and SignedChunkRef.
  std::uint64_t size = 0;
  std::uint64_t offset = 0;

  static constexpr std::string_view kName = "ChunkRef";
  static constexpr auto fields() {
    using M = ChunkRef;
    return std::tuple{wire::field<1>("object_key", &M::object_key),
                      wire::field<2>("hash", &M::hash),
                      wire::field<3>("size", &M::size),
                      wire::field<4>("offset", &M::offset)};
  }
  bool operator==(const ChunkRef&) const = default;
};

struct ChunkedContentRef {
  std::string hash;
  std::uint64_t size = 0;
  std::vector<ChunkRef> chunks;

  static constexpr std::string_view kName = "ChunkedContentRef";
  static constexpr auto fields() {
    using M = ChunkedContentRef;
    return std::tuple{wire::field<1>("hash", &M::hash),
                      wire::field<2>("size", &M::size),
                      wire::field<3>("chunks", &M::chunks)};
  }
  bool operator==(const ChunkedContentRef&) const = default;
};

struct InlineFileContent {
  // bytes, so any data passes through, while hash is a string and must be valid UTF-8.
  std::string data;  // bytes
  std::string hash;
  std::uint64_t size = 0;

  static constexpr std::string_view kName = "InlineFileContent";
  static constexpr auto fields() {
    using M = InlineFileContent;
    return std::tuple{wire::field<1, wire::kBytes>("data", &M::data),
                      wire::field<2>("hash", &M::hash),
                      wire::field<3>("size", &M::size)};
  }
  bool operator==(const InlineFileContent&) const = default;
};

/// The `empty` alternative of ContentRef: zero-length content.
struct EmptyContent {
  static constexpr std::string_view kName = "EmptyContent";
  static constexpr auto fields() {
    // No fields: encoding writes nothing inside it and decoding skips any well-formed fields that
    // arrive, so only the selection carries meaning; a ContentRef set to kEmpty encodes as 0a 00.
    return std::tuple{};
  }
  bool operator==(const EmptyContent&) const = default;
};

struct ContentRef {
  static constexpr std::size_t kEmpty = 1;
  static constexpr std::size_t kInline = 2;
  static constexpr std::size_t kChunked = 3;
  static constexpr std::size_t kPacked = 4;
  // Index constants equal the field numbers 1 to 4, and the alternative types are all distinct, so
  // std::get works by type as well as by index.
  std::variant<std::monostate, EmptyContent, InlineFileContent, ChunkedContentRef, PackedContentRef> content;

  static constexpr std::string_view kName = "ContentRef";
  static constexpr auto fields() {
    using M = ContentRef;
    return std::tuple{wire::oneof("content", &M::content, wire::alt<1>("empty"), wire::alt<2>("inline"), wire::alt<3>("chunked"), wire::alt<4>("packed"))};
  }
  bool operator==(const ContentRef&) const = default;
};

struct RegularFileNode {
  // Optional: a regular file node can be written with no content submessage at all.
  std::optional<ContentRef> content;

  static constexpr std::string_view kName = "RegularFileNode";
  static constexpr auto fields() {
    using M = RegularFileNode;
    return std::tuple{wire::field<1>("content", &M::content)};
  }
  bool operator==(const RegularFileNode&) const = default;
};

/// The `directory` alternative of FileNode; carries no data.
struct DirectoryNode {
  static constexpr std::string_view kName = "DirectoryNode";
  static constexpr auto fields() {
    // Like EmptyContent, it is empty on the wire: a FileNode set to kDirectory encodes as 1a 00.
    return std::tuple{};
  }
  bool operator==(const DirectoryNode&) const = default;
};

struct SymlinkNode {
  // bytes, so a target need not be valid UTF-8.
  std::string target;  // bytes

  static constexpr std::string_view kName = "SymlinkNode";
  static constexpr auto fields() {
    using M = SymlinkNode;
    return std::tuple{wire::field<1, wire::kBytes>("target", &M::target)};
  }
  bool operator==(const SymlinkNode&) const = default;
};

struct FileNode {
  // Field 1, written before node; an engaged but empty value adds 0a 00, giving 0a 00 1a 00 for a
  // directory.
  std::optional<FileMetadata> metadata;
  static constexpr std::size_t kRegular = 1;
  static constexpr std::size_t kDirectory = 2;
  static constexpr std::size_t kSymlink = 3;
  // The oneof starts at field 2 because metadata owns field 1, so each index constant is one below
  // its field number: kRegular is field 2, kDirectory field 3, kSymlink field 4. Pass the index
  // constants, not field numbers, to emplace and std::get.
  std::variant<std::monostate, RegularFileNode, DirectoryNode, SymlinkNode> node;

  static constexpr std::string_view kName = "FileNode";
  static constexpr auto fields() {
    using M = FileNode;
    return std::tuple{wire::field<1>("metadata", &M::metadata),
                      wire::oneof("node", &M::node, wire::alt<2>("regular"), wire::alt<3>("directory"), wire::alt<4>("symlink"))};
  }
  bool operator==(const FileNode&) const = default;
};

struct PathFileDelta {
  std::string path;
  // Optional, so an upsert may carry its path with no node submessage.
  std::optional<FileNode> node;
  // A raw int32 in field 3; any number is carried unchanged, and absence decodes as 0.
  std::int32_t mode = 0;

  static constexpr std::string_view kName = "PathFileDelta";
  static constexpr auto fields() {
    using M = PathFileDelta;
    return std::tuple{wire::field<1>("path", &M::path),
                      wire::field<2>("node", &M::node),
                      wire::field<3>("mode", &M::mode)};
  }
  bool operator==(const PathFileDelta&) const = default;
};

struct PathRemoveDelta {
  std::string path;
  bool recursive = false;

  static constexpr std::string_view kName = "PathRemoveDelta";
  static constexpr auto fields() {
    using M = PathRemoveDelta;
    return std::tuple{wire::field<1>("path", &M::path),
                      wire::field<2>("recursive", &M::recursive)};
  }
  bool operator==(const PathRemoveDelta&) const = default;
};

struct PathDeltaList {
  std::vector<PathFileDelta> upserts;
  std::vector<PathRemoveDelta> removes;

  static constexpr std::string_view kName = "PathDeltaList";
  static constexpr auto fields() {
    using M = PathDeltaList;
    return std::tuple{wire::field<1>("upserts", &M::upserts),
                      wire::field<2>("removes", &M::removes)};
  }
  bool operator==(const PathDeltaList&) const = default;
};

struct InodeEntry {
  std::uint64_t ino = 0;
  std::optional<FileNode> node;

  static constexpr std::string_view kName = "InodeEntry";
  static constexpr auto fields() {
    using M = InodeEntry;
    return std::tuple{wire::field<1>("ino", &M::ino),
                      wire::field<2>("node", &M::node)};
  }
  bool operator==(const InodeEntry&) const = default;
};

struct DirentIdentifier {
  // The pair parent_ino and name identifies an entry; DirentEntry, DirentMove and
  // InodeDeltaList::removed_dirents all reuse it.
  std::uint64_t parent_ino = 0;
  std::string name;

  static constexpr std::string_view kName = "DirentIdentifier";
  static constexpr auto fields() {
    using M = DirentIdentifier;
    return std::tuple{wire::field<1>("parent_ino", &M::parent_ino),
                      wire::field<2>("name", &M::name)};
  }
  bool operator==(const DirentIdentifier&) const = default;
};

struct DirentEntry {
  std::optional<DirentIdentifier> id;
  std::uint64_t child_ino = 0;

  static constexpr std::string_view kName = "DirentEntry";
  static constexpr auto fields() {
    using M = DirentEntry;
    return std::tuple{wire::field<1>("id", &M::id),
                      wire::field<2>("child_ino", &M::child_ino)};
  }
  bool operator==(const DirentEntry&) const = default;
};

struct DirentMove {
  // from and to are separate optionals, so either side may be absent on the wire.
  std::optional<DirentIdentifier> from;
  std::optional<DirentIdentifier> to;
  std::uint64_t child_ino = 0;

  static constexpr std::string_view kName = "DirentMove";
  static constexpr auto fields() {
    using M = DirentMove;
    return std::tuple{wire::field<1>("from", &M::from),
                      wire::field<2>("to", &M::to),
                      wire::field<3>("child_ino", &M::child_ino)};
  }
  bool operator==(const DirentMove&) const = default;
};

struct InodeMetaUpdate {
  std::uint64_t ino = 0;
  std::optional<FileMetadata> metadata;

  static constexpr std::string_view kName = "InodeMetaUpdate";
  static constexpr auto fields() {
    using M = InodeMetaUpdate;
    return std::tuple{wire::field<1>("ino", &M::ino),
                      wire::field<2>("metadata", &M::metadata)};
  }
  bool operator==(const InodeMetaUpdate&) const = default;
};

struct InodeDeltaList {
  // Each repeated message field is appended in wire order; an InodeDeltaList with every list empty
  // encodes to no bytes.
  std::vector<InodeEntry> updated_inodes;
  std::vector<DirentEntry> updated_dirents;
  /// Written packed.
  std::vector<std::uint64_t> removed_inodes;
  std::vector<DirentIdentifier> removed_dirents;
  std::vector<DirentMove> moved_dirents;
  std::vector<InodeMetaUpdate> meta_only_updates;

  static constexpr std::string_view kName = "InodeDeltaList";
  static constexpr auto fields() {
    using M = InodeDeltaList;
    return std::tuple{wire::field<1>("updated_inodes", &M::updated_inodes),
                      wire::field<2>("updated_dirents", &M::updated_dirents),
                      wire::field<3>("removed_inodes", &M::removed_inodes),
                      wire::field<4>("removed_dirents", &M::removed_dirents),
                      wire::field<5>("moved_dirents", &M::moved_dirents),
                      wire::field<6>("meta_only_updates", &M::meta_only_updates)};
  }
  bool operator==(const InodeDeltaList&) const = default;
};

/// Everything a commit changes.
struct CommitIntent {
  std::optional<VolumeRef> volume;
  std::string commit_id;
  // A proto3 optional: disengaged writes nothing, while ref main is written as 1a 04 6d 61 69 6e.
  std::optional<std::string> ref;
  std::optional<std::uint64_t> base_version_id;
  // Set to 0, both base fields are still written (20 00 and 28 00); reset() drops them, so use
  // reset(), not 0, to send no base.
  std::optional<std::uint64_t> base_sequence_number;
  std::vector<UploadedObjectReference> uploaded_object_references;
  std::string author;
  static constexpr std::size_t kPathDeltas = 1;
  static constexpr std::size_t kInodeDeltas = 2;
  static constexpr std::size_t kDeltasObject = 3;
  // The oneof uses fields 8, 9 and 10 while the index constants are 1, 2 and 3. kDeltasObject
  // holds an UploadedObjectReference, the same type as the entries of uploaded_object_references.
  std::variant<std::monostate, PathDeltaList, InodeDeltaList, UploadedObjectReference> deltas;

  static constexpr std::string_view kName = "CommitIntent";
  static constexpr auto fields() {
    using M = CommitIntent;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("commit_id", &M::commit_id),
                      wire::field<3>("ref", &M::ref),
                      wire::field<4>("base_version_id", &M::base_version_id),
                      wire::field<5>("base_sequence_number", &M::base_sequence_number),
                      wire::field<6>("uploaded_object_references", &M::uploaded_object_references),
                      wire::field<7>("author", &M::author),
                      wire::oneof("deltas", &M::deltas, wire::alt<8>("path_deltas"), wire::alt<9>("inode_deltas"), wire::alt<10>("deltas_object"))};
  }
  bool operator==(const CommitIntent&) const = default;
};

enum class CommitResult : std::int32_t {
  // Also what result holds when a status omits field 3.
  kUnspecified = 0,
  kPending = 1,
  kCommitted = 2,
  kRebaseRequired = 3,
  kAborted = 4,
};

struct CommitStatus {
  std::optional<VolumeRef> volume;
  std::string commit_id;
  CommitResult result = CommitResult::kUnspecified;
  // version and latest_version are separate optional VersionInfo fields 4 and 5, and each decodes
  // on its own.
  std::optional<VersionInfo> version;
  std::optional<VersionInfo> latest_version;
  // Decoding 0a 04 32 02 08 80 as CommitVersionResponse fails here: status holds created_at (32
  // 02), whose seconds byte 80 has its continuation bit set with nothing after it, so the error
  // reads Timestamp.seconds, then CommitStatus.created_at, then CommitVersionResponse.status.
  std::optional<Timestamp> created_at;
  std::optional<CommitIntent> intent;

  static constexpr std::string_view kName = "CommitStatus";
  static constexpr auto fields() {
    using M = CommitStatus;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("commit_id", &M::commit_id),
                      wire::field<3>("result", &M::result),
                      wire::field<4>("version", &M::version),
                      wire::field<5>("latest_version", &M::latest_version),
                      wire::field<6>("created_at", &M::created_at),
                      wire::field<7>("intent", &M::intent)};
  }
  bool operator==(const CommitStatus&) const = default;
};

struct VersionDiff {
  // Each path is its own string entry, checked as UTF-8; a trailing tag with no length byte is
  // reported against the field that tag names, as in 12 04 0a 01 61 0a failing at added.
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> removed;

  static constexpr std::string_view kName = "VersionDiff";
  static constexpr auto fields() {
    using M = VersionDiff;
    return std::tuple{wire::field<1>("added", &M::added),
                      wire::field<2>("modified", &M::modified),
                      wire::field<3>("removed", &M::removed)};
  }
  bool operator==(const VersionDiff&) const = default;
};

/// One signed upload URL.
struct UploadUrlItem {
  std::string object_key;
  bool already_exists = false;
  std::string signed_upload_uri;
  std::optional<Timestamp> expires_at;

  static constexpr std::string_view kName = "UploadUrlItem";
  static constexpr auto fields() {
    using M = UploadUrlItem;
    return std::tuple{wire::field<1>("object_key", &M::object_key),
                      wire::field<2>("already_exists", &M::already_exists),
                      wire::field<3>("signed_upload_uri", &M::signed_upload_uri),
                      wire::field<4>("expires_at", &M::expires_at)};
  }
  bool operator==(const UploadUrlItem&) const = default;
};

enum class VolumeKind : std::int32_t {
  kUnspecified = 0,
  kSourceCode = 1,
};

struct CreateVolumeRequest {
  std::string name;
  // A plain enum: an absent field decodes to kUnspecified, unlike ListVolumesRequest, whose
  // volume_kind is optional.
  VolumeKind volume_kind = VolumeKind::kUnspecified;

  static constexpr std::string_view kName = "CreateVolumeRequest";
  static constexpr auto fields() {
    using M = CreateVolumeRequest;
    return std::tuple{wire::field<1>("name", &M::name),
                      wire::field<2>("volume_kind", &M::volume_kind)};
  }
  bool operator==(const CreateVolumeRequest&) const = default;
};

struct CreateVolumeResponse {
  std::optional<VolumeInfo> volume;

  static constexpr std::string_view kName = "CreateVolumeResponse";
  static constexpr auto fields() {
    using M = CreateVolumeResponse;
    return std::tuple{wire::field<1>("volume", &M::volume)};
  }
  bool operator==(const CreateVolumeResponse&) const = default;
};

struct DeleteVolumeRequest {
  std::optional<VolumeRef> volume;

  static constexpr std::string_view kName = "DeleteVolumeRequest";
  static constexpr auto fields() {
    using M = DeleteVolumeRequest;
    return std::tuple{wire::field<1>("volume", &M::volume)};
  }
  bool operator==(const DeleteVolumeRequest&) const = default;
};

// No fields, so any well-formed input, the empty body included, decodes to the default value.
struct DeleteVolumeResponse {
  static constexpr std::string_view kName = "DeleteVolumeResponse";
  static constexpr auto fields() {
    return std::tuple{};
  }
  bool operator==(const DeleteVolumeResponse&) const = default;
};

struct GetVolumeRequest {
  // With only name set this is written as 0a 03 12 01 76, a 3-byte VolumeRef in field 1.
  std::optional<VolumeRef> volume;
  /// Absent for the tip.
  std::optional<VersionSelector> version;

  static constexpr std::string_view kName = "GetVolumeRequest";
  static constexpr auto fields() {
    using M = GetVolumeRequest;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("version", &M::version)};
  }
  bool operator==(const GetVolumeRequest&) const = default;
};

struct GetVolumeResponse {
  std::optional<VolumeInfo> volume;
  std::optional<VersionInfo> version;

  static constexpr std::string_view kName = "GetVolumeResponse";
  static constexpr auto fields() {
    using M = GetVolumeResponse;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("version", &M::version)};
  }
  bool operator==(const GetVolumeResponse&) const = default;
};

struct ListVolumesRequest {
  std::int32_t limit = 0;
  std::string cursor;
  std::string name_prefix;
  // Optional, so setting kUnspecified writes 20 00 and differs on the wire from leaving it unset.
  std::optional<VolumeKind> volume_kind;

  static constexpr std::string_view kName = "ListVolumesRequest";
  static constexpr auto fields() {
    using M = ListVolumesRequest;
    return std::tuple{wire::field<1>("limit", &M::limit),
                      wire::field<2>("cursor", &M::cursor),
                      wire::field<3>("name_prefix", &M::name_prefix),
                      wire::field<4>("volume_kind", &M::volume_kind)};
  }
  bool operator==(const ListVolumesRequest&) const = default;
};

struct ListVolumesResponse {
  std::vector<ListedVolume> volumes;
  std::string next_cursor;

  static constexpr std::string_view kName = "ListVolumesResponse";
  static constexpr auto fields() {
    using M = ListVolumesResponse;
    return std::tuple{wire::field<1>("volumes", &M::volumes),
                      wire::field<2>("next_cursor", &M::next_cursor)};
  }
  bool operator==(const ListVolumesResponse&) const = default;
};

struct ListVolumeVersionsRequest {
  std::optional<VolumeRef> volume;
  std::int32_t limit = 0;
  std::string cursor;
  std::optional<std::string> ref_name;

  static constexpr std::string_view kName = "ListVolumeVersionsRequest";
  static constexpr auto fields() {
    using M = ListVolumeVersionsRequest;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("limit", &M::limit),
                      wire::field<3>("cursor", &M::cursor),
                      wire::field<4>("ref_name", &M::ref_name)};
  }
  bool operator==(const ListVolumeVersionsRequest&) const = default;
};

struct ListVolumeVersionsResponse {
  std::vector<VersionInfo> versions;
  std::string next_cursor;

  static constexpr std::string_view kName = "ListVolumeVersionsResponse";
  static constexpr auto fields() {
    using M = ListVolumeVersionsResponse;
    return std::tuple{wire::field<1>("versions", &M::versions),
                      wire::field<2>("next_cursor", &M::next_cursor)};
  }
  bool operator==(const ListVolumeVersionsResponse&) const = default;
};

struct ListFilesRequest {
  std::optional<VolumeRef> volume;
  std::string path;
  bool recursive = false;
  std::int32_t limit = 0;
  std::string cursor;
  // Optional like GetVolumeRequest::version; disengaged writes nothing.
  std::optional<VersionSelector> version;

  static constexpr std::string_view kName = "ListFilesRequest";
  static constexpr auto fields() {
    using M = ListFilesRequest;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("path", &M::path),
                      wire::field<3>("recursive", &M::recursive),
                      wire::field<4>("limit", &M::limit),
                      wire::field<5>("cursor", &M::cursor),
                      wire::field<6>("version", &M::version)};
  }
  bool operator==(const ListFilesRequest&) const = default;
};

struct ListFilesResponse {
  // A tag of 0 as the first byte of a FileInfo fails as ListFilesResponse.files: invalid tag
  // value: 0, with no FileInfo level because no inner field was read yet.
  std::vector<FileInfo> files;
  std::string next_cursor;
  std::optional<VersionInfo> version;

  static constexpr std::string_view kName = "ListFilesResponse";
  static constexpr auto fields() {
    using M = ListFilesResponse;
    return std::tuple{wire::field<1>("files", &M::files),
                      wire::field<2>("next_cursor", &M::next_cursor),
                      wire::field<3>("version", &M::version)};
  }
  bool operator==(const ListFilesResponse&) const = default;
};

struct GetFileRequest {
  std::optional<VolumeRef> volume;
  std::string path;
  std::optional<VersionSelector> version;
  std::string if_none_match;

  static constexpr std::string_view kName = "GetFileRequest";
  static constexpr auto fields() {
    using M = GetFileRequest;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("path", &M::path),
                      wire::field<3>("version", &M::version),
                      wire::field<4>("if_none_match", &M::if_none_match)};
  }
  bool operator==(const GetFileRequest&) const = default;
};

struct GetFileResponse {
  std::optional<FileInfo> file;
  std::optional<VersionInfo> version;
  static constexpr std::size_t kInline = 1;
  static constexpr std::size_t kPacked = 2;
  static constexpr std::size_t kChunked = 3;
  // Variant indexes 1 to 3 map to fields 3 to 5 because file and version hold fields 1 and 2, and
  // kInline is a bytes std::string. When an answer carries several alternatives the last one
  // decoded replaces the earlier, and nested decode errors name this level
  // GetFileResponse.content, not the alternative.
  std::variant<std::monostate, std::string, PackedFileContent, ChunkedFileContent> content;
  bool not_modified = false;

  static constexpr std::string_view kName = "GetFileResponse";
  static constexpr auto fields() {
    using M = GetFileResponse;
    return std::tuple{wire::field<1>("file", &M::file),
                      wire::field<2>("version", &M::version),
                      wire::oneof("content", &M::content, wire::alt<3, wire::kBytes>("inline"), wire::alt<4>("packed"), wire::alt<5>("chunked")),
                      wire::field<6>("not_modified", &M::not_modified)};
  }
  bool operator==(const GetFileResponse&) const = default;
};

struct CreateRefRequest {
  std::optional<VolumeRef> volume;
  std::string name;
  // A plain uint64, so after decoding a from_version_id of 0 cannot be told from an absent field.
  std::uint64_t from_version_id = 0;

  static constexpr std::string_view kName = "CreateRefRequest";
  static constexpr auto fields() {
    using M = CreateRefRequest;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("name", &M::name),
                      wire::field<3>("from_version_id", &M::from_version_id)};
  }
  bool operator==(const CreateRefRequest&) const = default;
};

struct CreateRefResponse {
  std::optional<RefInfo> ref;

  static constexpr std::string_view kName = "CreateRefResponse";
  static constexpr auto fields() {
    using M = CreateRefResponse;
    return std::tuple{wire::field<1>("ref", &M::ref)};
  }
  bool operator==(const CreateRefResponse&) const = default;
};

struct DeleteRefRequest {
  std::optional<VolumeRef> volume;
  std::string name;

  static constexpr std::string_view kName = "DeleteRefRequest";
  static constexpr auto fields() {
    using M = DeleteRefRequest;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("name", &M::name)};
  }
  bool operator==(const DeleteRefRequest&) const = default;
};

// No fields, so every field read is skipped: a body holding a varint, a non-UTF-8 length-delimited
// field, a fixed32 and a start/end group pair still decodes to the default.
struct DeleteRefResponse {
  static constexpr std::string_view kName = "DeleteRefResponse";
  static constexpr auto fields() {
    return std::tuple{};
  }
  bool operator==(const DeleteRefResponse&) const = default;
};

struct ListRefsRequest {
  std::optional<VolumeRef> volume;

  static constexpr std::string_view kName = "ListRefsRequest";
  static constexpr auto fields() {
    using M = ListRefsRequest;
    return std::tuple{wire::field<1>("volume", &M::volume)};
  }
  bool operator==(const ListRefsRequest&) const = default;
};

struct ListRefsResponse {
  std::vector<RefInfo> refs;

  static constexpr std::string_view kName = "ListRefsResponse";
  static constexpr auto fields() {
    using M = ListRefsResponse;
    return std::tuple{wire::field<1>("refs", &M::refs)};
  }
  bool operator==(const ListRefsResponse&) const = default;
};

struct RequestUploadUrLsRequest {
  std::optional<VolumeRef> volume;
  // Each object is a whole UploadedObjectReference in field 2, appended in order.
  std::vector<UploadedObjectReference> objects;

  static constexpr std::string_view kName = "RequestUploadUrLsRequest";
  static constexpr auto fields() {
    using M = RequestUploadUrLsRequest;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("objects", &M::objects)};
  }
  bool operator==(const RequestUploadUrLsRequest&) const = default;
};

struct RequestUploadUrLsResponse {
  // A bad string in any item fails the decode with a path such as UploadUrlItem.object_key then
  // RequestUploadUrLsResponse.urls.
  std::vector<UploadUrlItem> urls;

  static constexpr std::string_view kName = "RequestUploadUrLsResponse";
  static constexpr auto fields() {
    using M = RequestUploadUrLsResponse;
    return std::tuple{wire::field<1>("urls", &M::urls)};
  }
  bool operator==(const RequestUploadUrLsResponse&) const = default;
};

struct CommitVersionRequest {
  // Optional: disengaged sends a request with no intent field.
  std::optional<CommitIntent> intent;

  static constexpr std::string_view kName = "CommitVersionRequest";
  static constexpr auto fields() {
    using M = CommitVersionRequest;
    return std::tuple{wire::field<1>("intent", &M::intent)};
  }
  bool operator==(const CommitVersionRequest&) const = default;
};

struct CommitVersionResponse {
  std::optional<CommitStatus> status;

  static constexpr std::string_view kName = "CommitVersionResponse";
  static constexpr auto fields() {
    using M = CommitVersionResponse;
    return std::tuple{wire::field<1>("status", &M::status)};
  }
  bool operator==(const CommitVersionResponse&) const = default;
};

struct GetCommitStatusRequest {
  std::optional<VolumeRef> volume;
  std::string commit_id;
  bool include_diff = false;

  static constexpr std::string_view kName = "GetCommitStatusRequest";
  static constexpr auto fields() {
    using M = GetCommitStatusRequest;
    return std::tuple{wire::field<1>("volume", &M::volume),
                      wire::field<2>("commit_id", &M::commit_id),
                      wire::field<3>("include_diff", &M::include_diff)};
  }
  bool operator==(const GetCommitStatusRequest&) const = default;
};

struct GetCommitStatusResponse {
  std::optional<CommitStatus> status;
  // Optional, so an answer without field 2 leaves nullopt even when status is present.
  std::optional<VersionDiff> diff;

  static constexpr std::string_view kName = "GetCommitStatusResponse";
  static constexpr auto fields() {
    using M = GetCommitStatusResponse;
    return std::tuple{wire::field<1>("status", &M::status),
                      wire::field<2>("diff", &M::diff)};
  }
  bool operator==(const GetCommitStatusResponse&) const = default;
};
}  // namespace orvik::protos::volume_v2

// Every struct above, including those with no fields and those used only as nested fields, is
// declared extern here.
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::VolumeRef);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::VersionSelector);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::VolumeInfo);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::VersionInfo);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::RefInfo);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ListedVolume);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::FileInfo);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::SignedPackEntryRef);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::PackedFileContent);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::SignedChunkRef);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ChunkedFileContent);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::UploadedObjectReference);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::FileMetadata);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::PackEntryRef);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::PackedContentRef);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ChunkRef);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ChunkedContentRef);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::InlineFileContent);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::EmptyContent);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ContentRef);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::RegularFileNode);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::DirectoryNode);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::SymlinkNode);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::FileNode);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::PathFileDelta);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::PathRemoveDelta);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::PathDeltaList);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::InodeEntry);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::DirentIdentifier);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::DirentEntry);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::DirentMove);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::InodeMetaUpdate);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::InodeDeltaList);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::CommitIntent);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::CommitStatus);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::VersionDiff);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::UploadUrlItem);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::CreateVolumeRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::CreateVolumeResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::DeleteVolumeRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::DeleteVolumeResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::GetVolumeRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::GetVolumeResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ListVolumesRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ListVolumesResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ListVolumeVersionsRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ListVolumeVersionsResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ListFilesRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ListFilesResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::GetFileRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::GetFileResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::CreateRefRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::CreateRefResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::DeleteRefRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::DeleteRefResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ListRefsRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::ListRefsResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::RequestUploadUrLsRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::RequestUploadUrLsResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::CommitVersionRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::CommitVersionResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::GetCommitStatusRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::volume_v2::GetCommitStatusResponse);

#endif  // ORVIK_PROTOS_VOLUME_V2_H_
