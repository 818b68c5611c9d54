/*
 * Uploads a set of files to a volume as content-addressed objects, and upload_files then commits
 * them all in one commit. upload_files and stage_files check every path first, then upload_batches
 * cuts the files into batches of batch_size that run one after another. upload_batch_files sends
 * each batch's empty or oversized files down the chunk path and the rest down the pack path, and
 * runs both at once. On the chunk path, upload_one_file reads, hashes and PUTs a file in windows
 * of chunks, taken back in order so the whole-file BLAKE3 hash is fed in offset order. On the pack
 * path, small files are read in groups and appended to data packs; a pack is sealed when the next
 * file no longer fits, and is PUT as one object that its members point into.
 */
#include "volume/upload/upload_planner.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "crypto/blake3_hasher.h"
#include "logging/log.h"
#include "runtime/join_set.h"
#include "runtime/parallel_for.h"
#include "runtime/runtime.h"
#include "volume/commit/commit_path_deltas.h"
#include "volume/commit/committed_version.h"
#include "volume/commit/file_paths.h"
#include "volume/content/chunking.h"
#include "volume/content/content_hash.h"
#include "volume/log_targets.h"
#include "volume/pack/data_pack.h"
#include "volume/progress/transfer_progress.h"
#include "volume/upload/chunk_buffer_pool.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

// A task's result paired with the index it was started under, so InOrder can put results that
// finish out of order back in sequence.
template <class T>
using Tagged = std::pair<std::size_t, Result<T>>;

// Wraps a task so that its result carries `index`; the result is passed through unchanged, error
// included.
template <class T>
runtime::Task<Tagged<T>> tagged(std::size_t index, runtime::Task<Result<T>> task) {
  Result<T> result = co_await std::move(task);
  Tagged<T> out(index, std::move(result));
  co_return out;
}

// Tasks started in order and taken in the same order, with at most `limit`
// started but not yet taken: finished results wait here for their turn, so
// memory stays bounded by the limit. Dropping it cancels what still runs.
template <class T>
class InOrder {
 public:
  // A limit of zero is raised to one, so has_room is true at first and a caller can always start
  // one task.
  explicit InOrder(std::uint64_t limit) : limit_(static_cast<std::size_t>(std::max<std::uint64_t>(1, limit))) {}

  // Counts tasks that are running or finished but not yet taken. With a limit of 3, starting
  // windows 0, 1 and 2 leaves no room until take() returns window 0, even if 1 and 2 have already
  // finished.
  [[nodiscard]] bool has_room() const { return started_ - taken_ < limit_; }

  // Indices follow start order, and take() hands results back in that same order.
  void start(runtime::Task<Result<T>> task) { set_.spawn(tagged<T>(started_++, std::move(task))); }

  // \pre a task was started and not yet taken.
  runtime::Task<Result<T>> take() {
    // Results that finish ahead of `want` are parked in ready_. If window 2 lands before window 1,
    // it waits in the map while this loop keeps joining until 1 arrives.
    const std::size_t want = taken_;
    while (!ready_.contains(want)) {
      std::optional<runtime::Outcome<Tagged<T>>> outcome = co_await set_.join_next();
      // If join_next yields nothing, or yields an outcome without a value, the task ended without
      // a result; that becomes a transport error for the caller.
      if (!outcome || !outcome->has_value()) {
        co_return std::unexpected(VolumeClientError::transport("upload task failed"));
      }
      ready_.emplace((*outcome)->first, std::move((*outcome)->second));
    }
    // Removing the entry keeps ready_ down to results that have finished but are not yet taken.
    auto node = ready_.extract(want);
    ++taken_;
    co_return std::move(node.mapped());
  }

 private:
  // At least one, see the constructor.
  std::size_t limit_;
  std::size_t started_ = 0;
  std::size_t taken_ = 0;
  // Finished results keyed by start index, waiting for their turn.
  std::map<std::size_t, Result<T>> ready_;
  runtime::JoinSet<Tagged<T>> set_;
};

// Clamps to 0 when the clock reads earlier than `started`, so a clock that steps back cannot wrap
// into a huge elapsed time.
std::uint64_t elapsed_since(const Clock& clock, std::uint64_t started) {
  const std::uint64_t now = clock.now_ms();
  return now >= started ? now - started : 0;
}

// One window of chunks of a file: its refs and the chunk bytes, kept until
// the file hash has taken them.
struct UploadedWindow {
  // The three vectors run in parallel: entry i of each describes the same chunk, in the window's
  // offset order.
  std::vector<v2::ChunkRef> chunks;
  std::vector<UploadedRef> objects;
  std::vector<http::SharedBytes> bytes;
};

// A chunk's bytes and their hex hash.
struct HashedChunk {
  // Filled by either branch of read_hashed_chunk; `hash` is the BLAKE3 hex of exactly `bytes`.
  http::SharedBytes bytes;
  std::string hash;
};

// Reads one slice and hashes it on the blocking pool, while the bytes are
// still in the cache, alongside the window's other reads: hashing 16 MiB
// chunks one after another on a runtime worker held up every other task. A
// local file is read and hashed in one blocking job, into a buffer from the
// file's pool.
runtime::Task<Result<HashedChunk>> read_hashed_chunk(UploadContent content, Slice slice,
                                                     std::shared_ptr<ChunkBufferPool> pool) {
  // The source, slice and pool are captured by value, so the blocking job holds everything it
  // reads with.
  if (const LocalFileSource* source = content.local()) {
    auto job = [source = *source, slice, pool = std::move(pool)]() -> Result<HashedChunk> {
      // Reads into a buffer from the file's pool; the first read error is returned and no hash is
      // computed.
      Result<http::SharedBytes> bytes = read_local_range_blocking(source, slice.offset, slice.len, pool.get());
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      HashedChunk out;
      out.hash = blake3_hex(bytes->view());
      out.bytes = std::move(*bytes);
      return out;
    };
    Result<HashedChunk> read = co_await runtime::run_blocking(std::move(job));
    co_return read;
  }
  // Sources that are not local files are read on the runtime, and only the hash goes to the
  // blocking pool.
  Result<http::SharedBytes> bytes = co_await read_chunk(std::move(content), slice.offset, slice.len);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The job hashes through a view into `bytes`, which this frame keeps alive across the co_await
  // below.
  auto hash_job = [view = bytes->view()] { return blake3_hex(view); };
  std::string hash = co_await runtime::run_blocking(std::move(hash_job));
  HashedChunk out;
  out.bytes = std::move(*bytes);
  out.hash = std::move(hash);
  co_return out;
}

// Reads and hashes every chunk of one window with up to chunk_concurrency reads at once, then PUTs
// them all through put_objects. Any failed read or PUT fails the whole window.
runtime::Task<Result<UploadedWindow>> upload_window(SignedUrlSink sink, UploadContent content, ChunkLayout layout,
                                                    std::uint64_t window, std::shared_ptr<ChunkBufferPool> pool) {
  std::vector<Slice> slices;
  const std::uint64_t first = layout.window_first_chunk(window);
  for (std::uint64_t i = 0; i < layout.window_chunk_count(window); ++i) slices.push_back(layout.chunk(first + i));
  // A chunk_concurrency of zero still allows one read.
  const std::uint64_t reads_in_flight = std::max<std::uint64_t>(1, sink.config.chunk_concurrency);
  auto read = [content, pool](const Slice& slice) { return read_hashed_chunk(content, slice, pool); };
  // The loop below pairs (*read_all)[i] with slices[i], so it relies on parallel_for returning
  // results in input order.
  Result<std::vector<HashedChunk>> read_all =
      co_await runtime::parallel_for(slices, static_cast<std::size_t>(reads_in_flight), read);
  if (!read_all) co_return std::unexpected(std::move(read_all.error()));
  for (const HashedChunk& chunk : *read_all) {
    // bytes_hashed grows only after the whole window has been read and hashed.
    TransferProgress::add(sink.client.context().progress->bytes_hashed, chunk.bytes.size());
  }

  UploadedWindow out;
  std::vector<PlannedObject> planned;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    HashedChunk& chunk_read = (*read_all)[i];
    PlannedObject object;
    object.hash = std::move(chunk_read.hash);
    // The object key is derived from the chunk's hash alone.
    object.object_key = object_key_for(object.hash);
    // The PUT and out.bytes both take the same chunk bytes; out.bytes keeps them for the file hash
    // after the PUT.
    object.data = chunk_read.bytes;
    v2::ChunkRef chunk;
    chunk.object_key = object.object_key;
    chunk.hash = object.hash;
    chunk.size = slices[i].len;
    chunk.offset = slices[i].offset;
    UploadedRef ref;
    ref.object_key = object.object_key;
    ref.hash = object.hash;
    ref.size = slices[i].len;
    out.chunks.push_back(std::move(chunk));
    out.objects.push_back(std::move(ref));
    planned.push_back(std::move(object));
    out.bytes.push_back(std::move(chunk_read.bytes));
  }
  // Only success matters here; the landed list is not used further.
  Result<std::vector<LandedObject>> landed = co_await put_objects(sink, std::move(planned));
  if (!landed) co_return std::unexpected(std::move(landed.error()));
  co_return out;
}

// Metadata set on the UploadFile wins, and the content's own metadata is used only when none was
// given. The remote test source reports none.
std::optional<v2::FileMetadata> metadata_of(const UploadFile& file) {
  return file.metadata ? file.metadata : file.content.file_metadata();
}

// A file waiting in the open pack.
struct PackMember {
  std::string path;
  crypto::Blake3Digest hash{};
  std::uint64_t size = 0;
};

// A landed pack: its members' content in append order and the pack object.
struct LandedPack {
  // Each pair is a member path and the ref to its bytes inside `pack`, in the order the members
  // were appended.
  std::vector<std::pair<std::string, v2::PackedContentRef>> members;
  UploadedRef pack;
};

// Names the pack by the hex of its sealed hash and PUTs it as one pack object. It then gives each
// member a ref holding the pack key, the pack id and the offset and length of its entry.
runtime::Task<Result<LandedPack>> upload_pack(SignedUrlSink sink, SealedDataPack sealed,
                                              std::vector<PackMember> members) {
  const std::string pack_id = hash_hex(sealed.hash);
  PlannedObject object;
  object.hash = pack_id;
  object.object_key = object_key_for(pack_id);
  // The bytes to send are the sealed pack's view, tied to its buffer.
  object.data = http::SharedBytes(sealed.bytes, sealed.view());
  object.is_pack = true;
  LandedPack out;
  out.pack.object_key = object.object_key;
  out.pack.hash = pack_id;
  out.pack.size = object.data.size();
  out.pack.is_pack = true;
  std::vector<PlannedObject> planned{std::move(object)};
  Result<std::vector<LandedObject>> landed = co_await put_objects(sink, std::move(planned));
  if (!landed) co_return std::unexpected(std::move(landed.error()));
  for (PackMember& member : members) {
    // Entries are found by content hash, not by position in the pack.
    const std::optional<PackEntry> entry = sealed.entry_for(member.hash);
    // A member missing from the sealed pack fails the whole pack, even though its object has
    // already landed.
    if (!entry) co_return std::unexpected(VolumeClientError::transport("sealed pack is missing an appended file"));
    v2::PackEntryRef where;
    where.object_key = out.pack.object_key;
    where.pack_id = pack_id;
    where.offset = entry->offset;
    where.size = entry->length;
    v2::PackedContentRef content;
    content.hash = hash_hex(member.hash);
    // The size is the file's own length, which is kept apart from the entry length stored in the
    // pack ref.
    content.size = member.size;
    content.pack = std::move(where);
    out.members.emplace_back(std::move(member.path), std::move(content));
  }
  co_return out;
}

// Turns each member of a landed pack into an UploadedFile whose one object ref is the pack. Its
// metadata is looked up by path in the map pack_and_upload filled while reading.
void collect_pack(LandedPack landed, const std::unordered_map<std::string, std::optional<v2::FileMetadata>>& metadata,
                  std::vector<UploadedFile>& out) {
  for (auto& [path, content] : landed.members) {
    UploadedFile file;
    // A path missing from the map leaves metadata unset.
    if (auto it = metadata.find(path); it != metadata.end()) file.metadata = it->second;
    file.path = std::move(path);
    file.object_refs.push_back(uploaded_ref_to_pb(landed.pack));
    file.content = v2::ContentRef{std::move(content)};
    out.push_back(std::move(file));
  }
}

// Runs upload_one_file for each file, with at most file_concurrency files at once.
runtime::Task<Result<std::vector<UploadedFile>>> chunk_path(SignedUrlSink sink, std::vector<SizedFile> files,
                                                            std::uint64_t file_concurrency) {
  auto one = [sink](const SizedFile& file) { return upload_one_file(sink, file); };
  Result<std::vector<UploadedFile>> out =
      co_await runtime::parallel_for(std::move(files), static_cast<std::size_t>(file_concurrency), one);
  co_return out;
}

// One of the two paths of a batch.
struct BatchPath {
  // True for the pack path, false for the chunk path.
  bool packs = false;
  SignedUrlSink sink;
  std::vector<SizedFile> files;
  // Used only by the chunk path; upload_batch_files overwrites it from the chunk budget.
  std::uint64_t file_concurrency = 1;
};

runtime::Task<Result<std::vector<UploadedFile>>> run_path(const BatchPath& path) {
  // Both branches return the callee's task directly, so the result passes through unchanged.
  if (path.packs) return pack_and_upload(path.sink, path.files);
  return chunk_path(path.sink, path.files, path.file_concurrency);
}

}  // namespace

// An empty file gets EmptyContent and no objects. Any other file is uploaded window by window,
// with the file hash fed from the same bytes that were PUT.
runtime::Task<Result<UploadedFile>> upload_one_file(SignedUrlSink sink, SizedFile file) {
  const Clock clock = sink.client.context().clock;
  const std::uint64_t started = clock.now_ms();
  ORVIK_LOG(logging::Level::Debug, kUploadLogTarget, "upload file start path=", file.file.path,
            " size=", file.size);
  UploadedFile out;
  out.metadata = metadata_of(file.file);
  out.path = file.file.path;
  if (file.size == 0) {
    out.content = v2::ContentRef{v2::EmptyContent{}};
  } else {
    // The chunk size and the chunks per window come from the sink's config, which
    // upload_batch_files has already narrowed to the batch's chunk budget.
    const ChunkLayout layout(file.size, sink.config.chunk_size, sink.config.chunk_concurrency);
    // Room for every chunk of the windows in flight.
    const std::shared_ptr<ChunkBufferPool> pool = ChunkBufferPool::create(
        static_cast<std::size_t>(layout.chunk_size()),
        static_cast<std::size_t>(layout.windows_in_flight() * layout.chunks_per_window()));
    // InOrder caps the windows held in memory at windows_in_flight and returns them in window
    // order, which the running file hash needs.
    InOrder<UploadedWindow> windows(layout.windows_in_flight());
    crypto::Blake3Hasher hasher;
    v2::ChunkedContentRef chunked;
    std::uint64_t next = 0;
    // Each pass first tops up the windows in flight, then takes window w; take() returns in start
    // order, so the window taken is always w.
    for (std::uint64_t w = 0; w < layout.window_count(); ++w) {
      while (next < layout.window_count() && windows.has_room()) {
        windows.start(upload_window(sink, file.file.content, layout, next++, pool));
      }
      Result<UploadedWindow> window = co_await windows.take();
      // Returning here drops `windows`, which cancels the windows still running.
      if (!window) co_return std::unexpected(std::move(window.error()));
      // The file hash comes from the bytes just landed: no second read. It
      // runs on the blocking pool, like every hash of a large buffer.
      auto feed = [&hasher, &bytes = window->bytes] {
        for (const http::SharedBytes& chunk : bytes) hasher.update(chunk.view());
      };
      co_await runtime::run_blocking(std::move(feed));
      // Chunk refs and object refs are appended window by window, so both lists follow file
      // offsets.
      for (auto& chunk : window->chunks) chunked.chunks.push_back(std::move(chunk));
      for (const UploadedRef& ref : window->objects) out.object_refs.push_back(uploaded_ref_to_pb(ref));
    }
    // The file hash covers every chunk in order; the size is the declared file.size, not a sum of
    // chunk lengths.
    chunked.hash = hasher.finalize_hex();
    chunked.size = file.size;
    out.content = v2::ContentRef{std::move(chunked)};
  }
  ORVIK_LOG(logging::Level::Debug, kUploadLogTarget, "upload file complete path=", out.path, " size=", file.size,
            " elapsed_ms=", elapsed_since(clock, started));
  // The chunk path counts a file as done once all its windows have landed.
  TransferProgress::add(sink.client.context().progress->files_done, 1);
  co_return out;
}

namespace {

// A small file read whole and hashed, with its metadata.
struct ReadSmallFile {
  // The bytes as read, sliced to the declared size for in-memory content.
  http::SharedBytes bytes;
  crypto::Blake3Digest hash{};
  std::optional<v2::FileMetadata> metadata;
};

// Consecutive small files read in one blocking job: a hop to the blocking
// pool and back for every 4 KiB file cost more than the read itself. A group
// holds up to this many bytes (or one larger file) and files, so the reads in
// flight keep about the memory of one file each.
constexpr std::uint64_t kGroupReadBytes = 1024 * 1024;
// A group closes at 256 files or when the next file would pass 1 MiB, whichever comes first.
constexpr std::size_t kGroupReadFiles = 256;

// Local or in-memory files, read and hashed in order.
runtime::Task<Result<std::vector<ReadSmallFile>>> read_small_group(std::vector<SizedFile> group) {
  // The job captures `group` by reference; the co_await below keeps this frame, and so the group,
  // alive until it returns.
  auto job = [&group]() -> Result<std::vector<ReadSmallFile>> {
    std::vector<ReadSmallFile> out;
    out.reserve(group.size());
    for (const SizedFile& f : group) {
      ReadSmallFile read;
      // Local files are read whole with no buffer pool. Other contents are sliced from their
      // in-memory bytes to the declared size. The first failed read fails the whole group.
      if (const LocalFileSource* source = f.file.content.local()) {
        Result<http::SharedBytes> bytes = read_local_range_blocking(*source, 0, f.size, nullptr);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        read.bytes = std::move(*bytes);
      } else {
        read.bytes = f.file.content.shared_bytes().slice(0, static_cast<std::size_t>(f.size));
      }
      // The digest covers exactly the bytes that will be appended to the pack.
      read.hash = crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(read.bytes.data()), read.bytes.size()));
      read.metadata = metadata_of(f.file);
      out.push_back(std::move(read));
    }
    return out;
  };
  Result<std::vector<ReadSmallFile>> out = co_await runtime::run_blocking(std::move(job));
  co_return out;
}

// A remote file on its own: its ranged GET runs on the runtime, not in a
// blocking job.
runtime::Task<Result<std::vector<ReadSmallFile>>> read_small_remote(SizedFile file) {
  // Returns a vector of one so that remote files share InOrder with the groups.
  Result<http::SharedBytes> bytes = co_await read_chunk(file.file.content, 0, file.size);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto hash_job = [view = bytes->view()] {
    return crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()));
  };
  ReadSmallFile read;
  read.hash = co_await runtime::run_blocking(std::move(hash_job));
  read.bytes = std::move(*bytes);
  read.metadata = metadata_of(file.file);
  std::vector<ReadSmallFile> out;
  out.push_back(std::move(read));
  co_return out;
}

// Files [begin, end) of `files`: [begin, begin + 1) for a remote file, else
// the longest run of local or in-memory files within the group limits.
std::size_t group_end(const std::vector<SizedFile>& files, std::size_t begin) {
  // Example with local files of 600, 300 and 200 KiB: 600+300 = 900 KiB fits within 1024 KiB, but
  // adding 200 gives 1100, so the group is the first two. A first file over 1 MiB still forms a
  // group of one, since `begin` is always taken.
  if (files[begin].file.content.remote() != nullptr) return begin + 1;
  std::uint64_t bytes = files[begin].size;
  std::size_t end = begin + 1;
  // A remote file ends the run, because it must start its own group.
  while (end < files.size() && end - begin < kGroupReadFiles && files[end].file.content.remote() == nullptr &&
         bytes + files[end].size <= kGroupReadBytes) {
    bytes += files[end].size;
    ++end;
  }
  return end;
}

}  // namespace

// Reads the files in groups, in order and at most file_concurrency groups ahead. Each file is
// appended to the open pack, which is sealed and uploaded when the next file would not fit.
// Completed packs are gathered into the result as they land.
runtime::Task<Result<std::vector<UploadedFile>>> pack_and_upload(SignedUrlSink sink, std::vector<SizedFile> files) {
  // A limit of zero counts as one, for the pack size and for the reads and uploads in flight.
  const std::uint64_t max_pack = std::max<std::uint64_t>(1, sink.config.max_pack_bytes);
  const std::uint64_t in_flight = std::max<std::uint64_t>(1, sink.config.file_concurrency);
  // Filled as files are read, before their pack can land.
  std::unordered_map<std::string, std::optional<v2::FileMetadata>> metadata;

  std::vector<UploadedFile> out;
  // Bounds the groups read ahead but not yet packed; `uploads` is bounded to the same count
  // separately.
  InOrder<std::vector<ReadSmallFile>> reads(in_flight);
  runtime::JoinSet<Result<LandedPack>> uploads;
  auto builder = std::make_unique<DataPackBuilder>();
  std::vector<PackMember> members;
  std::size_t next_read = 0;

  // Takes the next pack upload to finish into `out`.
  auto join_one = [&]() -> runtime::Task<Result<void>> {
    std::optional<runtime::Outcome<Result<LandedPack>>> outcome = co_await uploads.join_next();
    if (!outcome || !outcome->has_value()) {
      co_return std::unexpected(VolumeClientError::transport("upload task failed"));
    }
    if (!**outcome) co_return std::unexpected(std::move((**outcome).error()));
    const std::size_t before = out.size();
    collect_pack(std::move(***outcome), metadata, out);
    // files_done grows by the number of members the landed pack added.
    TransferProgress::add(sink.client.context().progress->files_done, out.size() - before);
    co_return Result<void>{};
  };
  // Hands the builder and the member list to the upload task, then starts an empty builder;
  // clear() puts the moved-from vector back in a known empty state.
  auto seal_and_start = [&] {
    SealedDataPack sealed = std::move(*builder).seal();
    uploads.spawn(upload_pack(sink, std::move(sealed), std::move(members)));
    builder = std::make_unique<DataPackBuilder>();
    members.clear();
  };

  std::size_t i = 0;
  // `i` walks the files in order; reads are taken in start order and groups start in file order,
  // so each taken group lines up with files[i...].
  while (i < files.size()) {
    while (next_read < files.size() && reads.has_room()) {
      const std::size_t end = group_end(files, next_read);
      // Only a single remote file goes to read_small_remote; group_end never groups a remote file
      // with others.
      if (end == next_read + 1 && files[next_read].file.content.remote() != nullptr) {
        reads.start(read_small_remote(files[next_read]));
      } else {
        std::vector<SizedFile> group(files.begin() + static_cast<std::ptrdiff_t>(next_read),
                                     files.begin() + static_cast<std::ptrdiff_t>(end));
        reads.start(read_small_group(std::move(group)));
      }
      next_read = end;
    }
    Result<std::vector<ReadSmallFile>> group = co_await reads.take();
    if (!group) co_return std::unexpected(std::move(group.error()));
    for (ReadSmallFile& read : *group) {
      PackMember member;
      member.path = files[i].file.path;
      member.hash = read.hash;
      member.size = read.bytes.size();
      TransferProgress::add(sink.client.context().progress->bytes_hashed, member.size);
      // Metadata is stored before the pack lands, so collect_pack can find it by path.
      metadata[member.path] = std::move(read.metadata);
      ++i;
      // An empty builder always takes the file, since only files that fit an empty pack are routed
      // here. A non-empty one is sealed first if the file would push it past max_pack.
      if (builder->entry_count() > 0 && !builder->fits(member.size, max_pack)) {
        seal_and_start();
        // At the limit, one upload must land before more is appended, so at most in_flight sealed
        // packs are held at once.
        if (uploads.size() >= in_flight) {
          Result<void> joined = co_await join_one();
          if (!joined) co_return std::unexpected(std::move(joined.error()));
        }
      }
      builder->append(member.hash, read.bytes.view());
      members.push_back(std::move(member));
    }
  }
  // The last, partly filled pack is sealed too; the loop then drains every upload still running.
  if (builder->entry_count() > 0) seal_and_start();
  while (!uploads.empty()) {
    Result<void> joined = co_await join_one();
    if (!joined) co_return std::unexpected(std::move(joined.error()));
  }
  co_return out;
}

// Splits a batch into a chunk path and a pack path, runs both at once and joins their results.
runtime::Task<Result<std::vector<UploadedFile>>> upload_batch_files(SignedUrlSink sink, std::vector<UploadFile> batch) {
  const std::uint64_t max_pack = std::max<std::uint64_t>(1, sink.config.max_pack_bytes);
  // fits() on an empty builder asks whether a file alone, with the pack head, fits within
  // max_pack.
  const DataPackBuilder empty_pack;
  BatchPath large{false, sink, {}, 1};
  BatchPath small{true, sink, {}, 1};
  for (UploadFile& file : batch) {
    SizedFile sized;
    sized.size = file.content.size();
    sized.file = std::move(file);
    // Empty files take the chunk path, where they become EmptyContent without any PUT.
    const bool packed = sized.size != 0 && empty_pack.fits(sized.size, max_pack);
    (packed ? small : large).files.push_back(std::move(sized));
  }
  // Only the chunk path's file concurrency and chunks per file come from the budget; the pack path
  // keeps the config as given.
  const ChunkBudget budget =
      plan_chunk_budget(large.files.size(), sink.config.file_concurrency, sink.config.chunk_concurrency);
  ORVIK_LOG(logging::Level::Debug, kUploadLogTarget, "upload batch routing large_files=", large.files.size(),
            " large_file_concurrency=", budget.large_file_concurrency, " chunks_per_file=", budget.chunks_per_file,
            " chunk_budget=", budget.chunk_budget);
  large.sink.config.chunk_concurrency = budget.chunks_per_file;
  large.file_concurrency = budget.large_file_concurrency;

  std::vector<BatchPath> paths;
  paths.push_back(std::move(large));
  paths.push_back(std::move(small));
  // Results come back in path order, so chunk-path files come first and packed files after, not in
  // the batch's input order.
  Result<std::vector<std::vector<UploadedFile>>> both = co_await runtime::parallel_for(std::move(paths), 2, run_path);
  if (!both) co_return std::unexpected(std::move(both.error()));
  std::vector<UploadedFile> out = std::move((*both)[0]);
  for (UploadedFile& file : (*both)[1]) out.push_back(std::move(file));
  co_return out;
}

namespace {

// Before any object is sent: a request that cannot land is refused whole.
Result<void> check_upload_paths(const std::vector<UploadFile>& files) {
  // The views point into `files`, which outlives the check.
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const UploadFile& file : files) paths.push_back(file.path);
  return check_file_paths(std::move(paths));
}

// The batches of one operation, appended in order.
runtime::Task<Result<std::vector<UploadedFile>>> upload_batches(SignedUrlSink sink, std::string volume_name,
                                                                std::vector<UploadFile> files, bool log,
                                                                std::uint64_t* batches) {
  // A batch_size of zero counts as one. For example, 1200 files with a batch size of 500 give
  // batches of 500, 500 and 200, run one after another.
  const std::size_t per_batch = static_cast<std::size_t>(std::max<std::uint64_t>(1, sink.config.batch_size));
  TransferProgress& progress = *sink.client.context().progress;
  std::uint64_t planned_bytes = 0;
  // The planned totals for the whole operation are added before the first batch starts.
  for (const UploadFile& file : files) planned_bytes += file.content.size();
  TransferProgress::add(progress.files_planned, files.size());
  TransferProgress::add(progress.bytes_planned, planned_bytes);
  std::vector<UploadedFile> out;
  for (std::size_t begin = 0; begin < files.size(); begin += per_batch) {
    const std::size_t end = std::min(files.size(), begin + per_batch);
    std::vector<UploadFile> batch(std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(begin)),
                                  std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(end)));
    // The count is raised before each batch starts, so a failure leaves it at the number of
    // batches attempted.
    ++*batches;
    if (log) {
      ORVIK_LOG(logging::Level::Debug, kUploadLogTarget, "upload batch start volume=", volume_name,
                " batch=", *batches, " files=", batch.size());
    }
    // A failed batch ends the operation; batches already finished are not undone.
    Result<std::vector<UploadedFile>> uploaded = co_await upload_batch_files(sink, std::move(batch));
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    for (UploadedFile& file : *uploaded) out.push_back(std::move(file));
  }
  co_return out;
}

}  // namespace

// Checks the paths, uploads every batch, then records all staged files in a single commit with up
// to max_commit_retries attempts. The result holds either no status or exactly one.
runtime::Task<Result<std::vector<v2::CommitStatus>>> upload_files(VolumeClient client, UploadRequest request,
                                                                  UploadConfig config) {
  const std::string volume_name = request.volume;
  const Clock clock = client.context().clock;
  ORVIK_LOG(logging::Level::Info, kUploadLogTarget, "upload start volume=", volume_name,
            " files=", request.files.size(), " batch_size=", std::max<std::uint64_t>(1, config.batch_size),
            " file_concurrency=", std::max<std::uint64_t>(1, config.file_concurrency),
            " chunk_concurrency=", std::max<std::uint64_t>(1, config.chunk_concurrency));
  // The scope spans the upload and the commit.
  const TransferScope scope(client.context().progress, TransferKind::kUpload);
  // A bad path refuses the whole request before any object is sent.
  if (Result<void> checked = check_upload_paths(request.files); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  SignedUrlSink sink{client, client.volume_ref(volume_name), config, Throttle()};
  std::uint64_t batches = 0;
  Result<std::vector<UploadedFile>> files =
      co_await upload_batches(sink, volume_name, std::move(request.files), true, &batches);
  if (!files) co_return std::unexpected(std::move(files.error()));
  // With no files staged, nothing is committed and the status list is empty.
  if (files->empty()) {
    ORVIK_LOG(logging::Level::Info, kUploadLogTarget, "upload complete volume=", volume_name, " files=0 commits=0");
    co_return std::vector<v2::CommitStatus>{};
  }
  const std::size_t count = files->size();
  const std::uint64_t started = clock.now_ms();
  // Every staged file goes into one commit against the volume ref resolved for the sink.
  Result<v2::CommitStatus> status = co_await commit_path_deltas(client, sink.volume, std::move(*files), {},
                                                                std::nullopt, request.ref_name,
                                                                config.max_commit_retries);
  if (!status) co_return std::unexpected(std::move(status.error()));
  ORVIK_LOG(logging::Level::Debug, kUploadLogTarget, "upload commit elapsed_ms=", elapsed_since(clock, started));
  ORVIK_LOG(logging::Level::Info, kUploadLogTarget, "upload complete volume=", volume_name, " files=", count,
            " batches=", batches, " result=", commit_result_word(status->result), " commit_id=", status->commit_id);
  std::vector<v2::CommitStatus> out;
  out.push_back(std::move(*status));
  co_return out;
}

runtime::Task<Result<std::vector<v2::CommitStatus>>> upload_directory(VolumeClient client, std::string volume,
                                                                      std::string root, UploadConfig config,
                                                                      std::optional<std::string> ref_name) {
  // Also covers the walk, so a display does not show the last run meanwhile.
  const TransferScope scope(client.context().progress, TransferKind::kUpload);
  // The walk's error is returned as is.
  Result<std::vector<UploadFile>> files = co_await collect_local_files(std::move(root));
  if (!files) co_return std::unexpected(std::move(files.error()));
  UploadRequest request;
  request.volume = std::move(volume);
  request.files = std::move(*files);
  request.ref_name = std::move(ref_name);
  // upload_files opens its own TransferScope inside the one opened here.
  Result<std::vector<v2::CommitStatus>> out = co_await upload_files(std::move(client), std::move(request), config);
  co_return out;
}

// Checks the paths and uploads the batches like upload_files, but commits nothing and logs no
// per-batch lines; the staged files are returned to the caller.
runtime::Task<Result<std::vector<UploadedFile>>> stage_files(VolumeClient client, std::string volume,
                                                            std::vector<UploadFile> files, UploadConfig config) {
  const TransferScope scope(client.context().progress, TransferKind::kUpload);
  if (Result<void> checked = check_upload_paths(files); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  SignedUrlSink sink{client, client.volume_ref(volume), config, Throttle()};
  std::uint64_t batches = 0;
  Result<std::vector<UploadedFile>> out = co_await upload_batches(sink, volume, std::move(files), false, &batches);
  co_return out;
}

}  // namespace orvik::volume
