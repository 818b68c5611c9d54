/*
 * Fetches one file of a volume and checks it. download_file calls GetFile and, by content kind,
 * writes inline bytes, a byte range of a pack, or a set of signed chunks into a ByteSink, checking
 * the BLAKE3 hashes the record names. Pack and chunk reads are pinned to the version the first
 * answer named, and their URL refreshers ask GetFile again with that pinned request when a signed
 * URL must be renewed. Chunks stream into the sink at their offsets while they are hashed, and a
 * pack range is collected whole before its hash is checked. download_bytes gathers into memory;
 * download_to_file fills a hidden temporary beside the target, then sizes it, applies its metadata
 * and renames it over the target, removing it on any failure.
 */
#include "volume/download/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <utility>

#include "http/response_sink.h"
#include "logging/log.h"
#include "runtime/parallel_for.h"
#include "runtime/runtime.h"
#include "crypto/blake3_hasher.h"
#include "volume/download/apply_file_info_metadata.h"
#include "volume/download/content_validation.h"
#include "volume/log_targets.h"
#include "volume/transport/signed_request.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

// The value given becomes an attempt count clamped to [1, UINT32_MAX]: 0 gives 1 attempt, 3 stays
// 3, and 2^40 gives 4294967295.
std::uint32_t at_least_one(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, std::numeric_limits<std::uint32_t>::max()));
}

// Checks that the chunks cover [0, size) exactly, in offset order: a gap
// would leave zeros that no hash vouches for.
Result<void> check_chunks_tile(const std::vector<v2::SignedChunkRef>& chunks, std::uint64_t size) {
  // Spans sort by offset, then by size. For example, chunks (0,4) and (4,6) with size 10 pass;
  // (0,4) and (5,5) fail at offset 5 where 4 was expected; a duplicate (0,4) fails because its
  // offset 0 is not 4.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(chunks.size());
  for (const auto& chunk : chunks) spans.emplace_back(chunk.offset, chunk.size);
  std::sort(spans.begin(), spans.end());
  std::uint64_t end = 0;
  for (const auto& [offset, len] : spans) {
    if (offset != end) {
      return std::unexpected(VolumeClientError::transport("chunked content has a chunk at offset " +
                                                          std::to_string(offset) + " where " +
                                                          std::to_string(end) + " was expected"));
    }
    // Overflow is checked before end is advanced, so a huge length cannot wrap end around and pass
    // the comparisons.
    if (len > std::numeric_limits<std::uint64_t>::max() - offset) {
      return std::unexpected(VolumeClientError::transport("chunk at offset " + std::to_string(offset) +
                                                          " overflows 64 bits"));
    }
    end = offset + len;
  }
  // No chunks tile a size of 0 exactly, while any chunk left over or missing at the tail fails
  // here.
  if (end != size) {
    return std::unexpected(VolumeClientError::transport("chunked content covers " + std::to_string(end) +
                                                        " bytes of a file of " + std::to_string(size) + " bytes"));
  }
  return {};
}

// Receives a chunk or pack body into one buffer sized for it up front (a
// plain growing buffer copies a 16 MiB body about twice over while it
// grows). Bytes past the expected length are counted, not kept, so that the
// length check can say how many came.
class SizedBodySink final : public http::ResponseSink {
 public:
  explicit SizedBodySink(std::uint64_t expected) : expected_(expected) {}
  // start runs at the beginning of each attempt, so a retried body replaces the previous one. The
  // reserve happens only once, because clear keeps the capacity.
  void start() override {
    if (body_.capacity() == 0) body_.reserve(static_cast<std::size_t>(std::min(expected_, kMaxReserve)));
    body_.clear();
    received_ = 0;
  }
  std::expected<void, std::string> write(std::string_view bytes) override {
    received_ += bytes.size();
    // received_ counts every byte, but the body stops at expected_. For example, with expected 10,
    // writes of 8 and 6 bytes keep 10 and report 14, which the caller's length check rejects.
    if (body_.size() < expected_) body_.append(bytes.substr(0, std::min<std::uint64_t>(bytes.size(), expected_ - body_.size())));
    return {};
  }
  [[nodiscard]] std::uint64_t received() const { return received_; }
  // This moves the body out; the sink holds nothing afterwards.
  [[nodiscard]] std::string take() { return std::move(body_); }

 private:
  // A size named by the service is reserved only up to this; a larger body
  // grows as it arrives.
  static constexpr std::uint64_t kMaxReserve = 64 * 1024 * 1024;
  std::uint64_t expected_;
  std::uint64_t received_ = 0;
  std::string body_;
};

// Lands a chunk's body in the destination as it arrives, hashing it on the
// way: no chunk-sized buffer is allocated, filled and copied again, so
// memory is bounded by the staging block per chunk in flight. Safe because
// the destination is a temporary file (or memory) that no one sees until
// every chunk has been verified. Bytes past the expected length are counted,
// never written (they would land on the next chunk).
class ChunkInPlaceSink final : public http::ResponseSink {
 public:
  ChunkInPlaceSink(std::shared_ptr<ByteSink> sink, std::uint64_t offset, std::uint64_t expected)
      : sink_(std::move(sink)), offset_(offset), expected_(expected) {}
  void start() override {
    // Each attempt starts from a fresh hasher and rewrites the same offsets from the chunk's
    // start, so a retry overwrites a failed attempt's bytes.
    if (staged_.capacity() == 0) staged_.reserve(static_cast<std::size_t>(std::min(expected_, kBlock)));
    staged_.clear();
    hasher_ = crypto::Blake3Hasher();
    received_ = 0;
    flushed_ = 0;
  }
  std::expected<void, std::string> write(std::string_view bytes) override {
    // kept is worked out before received_ grows. For example, with expected 3 and received 2, a
    // 5-byte write keeps 1 byte and later writes keep none.
    const std::uint64_t kept = received_ < expected_ ? std::min<std::uint64_t>(bytes.size(), expected_ - received_) : 0;
    received_ += bytes.size();
    std::string_view rest = bytes.substr(0, static_cast<std::size_t>(kept));
    while (!rest.empty()) {
      const std::size_t room = static_cast<std::size_t>(kBlock) - staged_.size();
      const std::size_t piece = std::min(room, rest.size());
      staged_.append(rest.substr(0, piece));
      rest.remove_prefix(piece);
      // Only full 1 MiB blocks are written during the body; the partial tail stays staged until
      // the caller's final flush.
      if (staged_.size() == kBlock) {
        if (Result<void> done = flush(); !done) return std::unexpected(done.error().to_string());
      }
    }
    return {};
  }
  // Writes out what is still staged; called once the body has ended.
  [[nodiscard]] Result<void> flush() {
    if (staged_.empty()) return {};
    // The hasher sees bytes in the order they are flushed, which is arrival order, so the digest
    // covers the chunk exactly as written.
    hasher_.update(std::string_view(staged_));
    // Each block lands right after the last one: with offset 8 MiB, the second block of a chunk
    // goes to 9 MiB.
    Result<void> written = sink_->write_now(offset_ + flushed_, staged_);
    flushed_ += staged_.size();
    staged_.clear();
    return written;
  }
  [[nodiscard]] std::uint64_t received() const { return received_; }
  // This is valid only after the final flush, since staged bytes are not hashed until then.
  [[nodiscard]] std::string hash_hex() const { return hasher_.finalize_hex(); }

 private:
  // Large enough for few writes and the hasher's wide SIMD paths, small
  // enough to stay in cache between the copy and the hash.
  static constexpr std::uint64_t kBlock = 1024 * 1024;
  std::shared_ptr<ByteSink> sink_;
  std::uint64_t offset_;
  std::uint64_t expected_;
  std::string staged_;
  crypto::Blake3Hasher hasher_;
  std::uint64_t received_ = 0;
  std::uint64_t flushed_ = 0;
};

// Hashing a large body takes milliseconds of CPU: done on the blocking pool
// so that the runtime's workers keep serving the other transfers.
template <class Check>
runtime::Task<Result<void>> checked_off_the_workers(http::SharedBytes body, Check check) {
  constexpr std::size_t kInlineCheckBytes = 256 * 1024;
  // Bodies of at most 256 KiB are checked in place, where handing off would cost more than the
  // hash.
  if (body.size() <= kInlineCheckBytes) co_return check(body.view());
  // The job owns the shared body and the check, so the bytes stay alive while the coroutine is
  // suspended.
  auto job = [body = std::move(body), check = std::move(check)] { return check(body.view()); };
  Result<void> checked = co_await runtime::run_blocking(std::move(job));
  co_return checked;
}

runtime::Task<Result<void>> download_chunk(VolumeClient client, std::shared_ptr<const v2::GetFileRequest> pinned,
                                           v2::SignedChunkRef chunk, std::uint64_t max_chunk_retries,
                                           std::shared_ptr<ByteSink> sink) {
  const std::uint64_t offset = chunk.offset;
  // The refresher asks GetFile again with the pinned request and takes the URL of the chunk at
  // this same offset.
  UrlRefresher refresher = [client, pinned, offset] { return refresh_chunk_url(client, *pinned, offset); };
  SignedRequest request;
  request.label = "download chunk";
  request.method = http::HttpMethod::kGet;
  request.url = std::move(chunk.signed_download_uri);
  request.max_attempts = at_least_one(max_chunk_retries);
  request.url_refresher = std::move(refresher);
  // The sink is held by shared pointer because both the request and this coroutine read it after
  // the transfer.
  auto received = std::make_shared<ChunkInPlaceSink>(std::move(sink), offset, chunk.size);
  request.sink = received;
  Result<http::HttpResponse> response =
      co_await signed_request_with_retry(client.transport(), std::move(request), client.context().clock);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // A body of the wrong length is rejected before the tail is flushed. Earlier full blocks are
  // already in the sink, which only matters because its contents are not used after a failure.
  if (received->received() != chunk.size) {
    co_return std::unexpected(VolumeClientError::transport(
        "download chunk at offset " + std::to_string(offset) + " returned " + std::to_string(received->received()) +
        " bytes, expected " + std::to_string(chunk.size)));
  }
  Result<void> flushed = received->flush();
  if (!flushed) co_return flushed;
  // The digest comes from the streamed bytes, and an empty chunk.hash is accepted by
  // validate_chunk_digest.
  co_return validate_chunk_digest(offset, chunk.hash, received->hash_hex());
}

// Removes a temporary download on every way out, cancellation included,
// unless it was moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    // The destructor runs on every way out of download_to_file, including an error return or a
    // destroyed coroutine frame.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // Called once the file has been renamed into place, or when it was never created.
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// A fresh name beside `target` that no other download picks: hidden, with
// a random suffix, short enough for any file name limit.
std::string temporary_name_for(const std::filesystem::path& target) {
  // Each thread seeds its own generator once, so concurrent downloads draw from separate
  // generators without locking.
  static thread_local std::mt19937_64 random(std::random_device{}());
  // The array holds 16 hex digits plus the terminating NUL.
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  // For example, "/d/report.txt" becomes "/d/.report.txt.<16 hex>.orvik-part". With the name
  // capped at 64 bytes, the whole name stays at most 93 bytes.
  const std::string name = target.filename().string().substr(0, 64);
  return (target.parent_path() / ("." + name + "." + suffix + ".orvik-part")).string();
}

Result<void> create_parent_directories(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  // A bare file name such as "a.txt" has an empty parent, so nothing is created.
  if (parent.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected(VolumeClientError::transport(error.message()));
  return {};
}

// Gives the temporary file its final length and metadata and moves it over
// `target` (rename replaces a link at `target` rather than following it).
Result<void> finish_temporary(const std::shared_ptr<FileSink>& sink, const std::string& temporary,
                              const std::string& target, const std::optional<v2::FileInfo>& info) {
  if (info) {
    // The file is sized to the record's size, which cuts off inline bytes longer than it. Without
    // a record the file keeps whatever length was written.
    Result<void> sized = sink->resize(info->size);
    if (!sized) return sized;
  }
  // The sink is closed before the metadata is applied and the file renamed, so that times set here
  // are not disturbed by the sink's later writes.
  Result<void> closed = sink->close();
  if (!closed) return closed;
  // Metadata goes onto the temporary, so the target appears with its mode and times already in
  // place at the moment of the rename.
  Result<void> applied = apply_file_info_metadata(temporary, info);
  if (!applied) return applied;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(
        VolumeClientError::transport("cannot move the download into " + target + ": " + std::strerror(errno)));
  }
  return {};
}

}  // namespace

// The caller's request is kept except that its version is replaced by the exact id, so refreshes
// read the same version as the first answer.
v2::GetFileRequest pinned_file_request(v2::GetFileRequest request, const v2::VersionInfo& version) {
  v2::VersionSelector selector;
  selector.selector.emplace<v2::VersionSelector::kVersionId>(version.version_id);
  request.version = std::move(selector);
  return request;
}

runtime::Task<Result<std::string>> refresh_chunk_url(VolumeClient client, v2::GetFileRequest pinned,
                                                     std::uint64_t offset) {
  Result<v2::GetFileResponse> answer = co_await client.get_file(std::move(pinned));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->content.index() != v2::GetFileResponse::kChunked) {
    co_return std::unexpected(VolumeClientError::transport("URL refresh returned non-chunked content"));
  }
  // The refreshed chunk is matched by offset alone; its other fields from the new answer are
  // ignored.
  for (auto& chunk : std::get<v2::GetFileResponse::kChunked>(answer->content).chunks) {
    if (chunk.offset == offset) co_return std::move(chunk.signed_download_uri);
  }
  co_return std::unexpected(
      VolumeClientError::transport("URL refresh returned no matching chunk at offset " + std::to_string(offset)));
}

runtime::Task<Result<std::string>> refresh_packed_url(VolumeClient client, v2::GetFileRequest pinned) {
  Result<v2::GetFileResponse> answer = co_await client.get_file(std::move(pinned));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->content.index() != v2::GetFileResponse::kPacked) {
    co_return std::unexpected(VolumeClientError::transport("URL refresh returned non-packed content"));
  }
  auto& packed = std::get<v2::GetFileResponse::kPacked>(answer->content);
  if (!packed.pack) co_return std::unexpected(VolumeClientError::transport("URL refresh returned empty pack"));
  co_return std::move(packed.pack->signed_download_uri);
}

runtime::Task<Result<http::SharedBytes>> download_packed(VolumeClient client, v2::GetFileRequest pinned,
                                                        v2::SignedPackEntryRef entry, std::string expected_hash,
                                                        std::uint64_t max_attempts) {
  // An empty range is answered without a request, since "bytes=N-(N-1)" would not be a valid
  // range.
  if (entry.size == 0) co_return http::SharedBytes();
  if (entry.size > std::numeric_limits<std::uint64_t>::max() - entry.offset) {
    co_return std::unexpected(VolumeClientError::transport(
        "packed range at offset " + std::to_string(entry.offset) + " of " + std::to_string(entry.size) +
        " bytes overflows 64 bits"));
  }
  // HTTP ranges are inclusive: offset 100 and size 50 give "bytes=100-149".
  const std::uint64_t last = entry.offset + entry.size - 1;
  auto shared_pinned = std::make_shared<const v2::GetFileRequest>(std::move(pinned));
  // The refresher shares the pinned request, so each retry asks GetFile for the same version.
  UrlRefresher refresher = [client, shared_pinned] { return refresh_packed_url(client, *shared_pinned); };
  SignedRequest request;
  request.label = "download pack";
  request.method = http::HttpMethod::kGet;
  request.url = std::move(entry.signed_download_uri);
  request.headers.emplace_back("range", "bytes=" + std::to_string(entry.offset) + "-" + std::to_string(last));
  request.max_attempts = at_least_one(max_attempts);
  request.url_refresher = std::move(refresher);
  // The sink reserves for the entry's size, and its received count catches both short and long
  // bodies.
  auto received = std::make_shared<SizedBodySink>(entry.size);
  request.sink = received;
  Result<http::HttpResponse> response =
      co_await signed_request_with_retry(client.transport(), std::move(request), client.context().clock);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (received->received() != entry.size) {
    co_return std::unexpected(VolumeClientError::transport(
        "packed range at offset " + std::to_string(entry.offset) + " returned " +
        std::to_string(received->received()) + " bytes, expected " + std::to_string(entry.size)));
  }
  http::SharedBytes body(received->take());
  // An empty expected hash accepts any range, which is what happens when GetFile returned no file
  // record.
  auto check = [offset = entry.offset, expected = std::move(expected_hash)](std::string_view bytes) {
    return validate_packed_hash(offset, expected, bytes);
  };
  Result<void> valid = co_await checked_off_the_workers(body, std::move(check));
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  co_return body;
}

runtime::Task<Result<void>> stream_chunks_to_writer(VolumeClient client, v2::GetFileRequest pinned,
                                                    std::vector<v2::SignedChunkRef> chunks,
                                                    std::uint64_t chunk_concurrency, std::uint64_t max_chunk_retries,
                                                    std::shared_ptr<ByteSink> sink) {
  auto shared_pinned = std::make_shared<const v2::GetFileRequest>(std::move(pinned));
  // Every chunk task shares one pinned request and one sink, writing at its own offsets.
  auto one = [client, shared_pinned, max_chunk_retries, sink](const v2::SignedChunkRef& chunk) {
    return download_chunk(client, shared_pinned, chunk, max_chunk_retries, sink);
  };
  // A concurrency of 0 becomes 1, so at least one chunk is in flight.
  const auto limit = static_cast<std::size_t>(std::max<std::uint64_t>(1, chunk_concurrency));
  Result<void> done = co_await runtime::parallel_for(std::move(chunks), limit, std::move(one));
  co_return done;
}

runtime::Task<Result<std::optional<v2::FileInfo>>> download_file(VolumeClient client, DownloadRequest request,
                                                                 std::shared_ptr<ByteSink> sink) {
  const std::uint64_t concurrency = std::max<std::uint64_t>(1, request.chunk_concurrency);
  ORVIK_LOG(logging::Level::Info, kClientLogTarget, "download start volume=", request.volume,
            " path=", request.path, " chunk_concurrency=", concurrency);
  v2::GetFileRequest get;
  get.volume = client.volume_ref(request.volume);
  get.path = request.path;
  // The caller's selector is passed through, and an absent one asks for the tip.
  get.version = request.version;
  Result<v2::GetFileResponse> answer = co_await client.get_file(get);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::optional<v2::FileInfo> file = std::move(answer->file);

  switch (answer->content.index()) {
    case v2::GetFileResponse::kInline: {
      http::SharedBytes bytes(std::move(std::get<v2::GetFileResponse::kInline>(answer->content)));
      ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "download inline content volume=", request.volume,
                " path=", request.path, " size=", bytes.size());
      // The hash is checked only for a regular-file record that names a hash; other answers are
      // written as they came.
      if (file && file->kind == 1 && !file->hash.empty()) {
        // The caller gets the inline bytes cut to the record's size: those
        // must match the record's hash, and no unverified zeros may pad them.
        if (bytes.size() < file->size) {
          co_return std::unexpected(VolumeClientError::transport(
              "inline content returned " + std::to_string(bytes.size()) + " bytes, expected " +
              std::to_string(file->size)));
        }
        // Only the first size bytes are hashed. For example, with size 3 and bytes "ABCD", "ABC"
        // must match; the extra byte is dropped later by resize or take.
        Result<void> valid = validate_inline_hash(file->hash, bytes.view().substr(0, file->size));
        if (!valid) co_return std::unexpected(std::move(valid.error()));
      }
      // The full inline buffer is written at offset 0, even when it is longer than the record's
      // size.
      Result<void> written = co_await sink->write_at(0, std::move(bytes));
      if (!written) co_return std::unexpected(std::move(written.error()));
      break;
    }
    case v2::GetFileResponse::kPacked: {
      auto& packed = std::get<v2::GetFileResponse::kPacked>(answer->content);
      if (!packed.pack) co_return std::unexpected(VolumeClientError::transport("packed content missing pack entry"));
      ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "download packed content volume=", request.volume,
                " path=", request.path, " offset=", packed.pack->offset, " size=", packed.pack->size);
      // Without a version there is nothing to pin the refresh to, so packed content without one
      // fails here, before any range is fetched.
      if (!answer->version) {
        co_return std::unexpected(VolumeClientError::transport("GetFile returned chunked content without a version"));
      }
      v2::GetFileRequest pinned = pinned_file_request(get, *answer->version);
      // The hash comes from the file record when present; otherwise empty, so any bytes are
      // accepted.
      std::string expected = file ? file->hash : std::string();
      v2::SignedPackEntryRef entry = std::move(*packed.pack);
      Result<http::SharedBytes> bytes = co_await download_packed(client, std::move(pinned), std::move(entry),
                                                                 std::move(expected), request.max_chunk_retries);
      if (!bytes) co_return std::unexpected(std::move(bytes.error()));
      Result<void> written = co_await sink->write_at(0, std::move(*bytes));
      if (!written) co_return std::unexpected(std::move(written.error()));
      break;
    }
    case v2::GetFileResponse::kChunked: {
      auto& chunks = std::get<v2::GetFileResponse::kChunked>(answer->content).chunks;
      ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "download chunked content volume=", request.volume,
                " path=", request.path, " size=", file ? file->size : 0, " chunks=", chunks.size());
      if (!answer->version) {
        co_return std::unexpected(VolumeClientError::transport("GetFile returned chunked content without a version"));
      }
      // Tiling can only be checked against a record's size; without a record the chunks are
      // fetched as listed.
      if (file) {
        Result<void> tiled = check_chunks_tile(chunks, file->size);
        if (!tiled) co_return std::unexpected(std::move(tiled.error()));
      }
      v2::GetFileRequest pinned = pinned_file_request(get, *answer->version);
      Result<void> done = co_await stream_chunks_to_writer(client, std::move(pinned), std::move(chunks),
                                                           concurrency, request.max_chunk_retries, sink);
      if (!done) co_return std::unexpected(std::move(done.error()));
      break;
    }
    default:
      break;  // no content: nothing to fetch
  }
  ORVIK_LOG(logging::Level::Info, kClientLogTarget, "download complete volume=", request.volume,
            " path=", request.path, " size=", file ? file->size : 0);
  // The record is returned even for the no-content case, so callers can size and stamp what was
  // written.
  co_return file;
}

runtime::Task<Result<std::string>> download_bytes(VolumeClient client, DownloadRequest request) {
  auto sink = std::make_shared<MemorySink>();
  Result<std::optional<v2::FileInfo>> file = co_await download_file(std::move(client), std::move(request), sink);
  if (!file) co_return std::unexpected(std::move(file.error()));
  // The memory sink is cut to the record's size, or to 0 when there is no record.
  co_return sink->take(*file ? (*file)->size : 0);
}

runtime::Task<Result<void>> download_to_file(VolumeClient client, DownloadRequest request, std::string local_path) {
  const std::filesystem::path target(local_path);
  auto make_parents = [target] { return create_parent_directories(target); };
  // Parents are created on the blocking pool because create_directories makes blocking system
  // calls.
  Result<void> parents = co_await runtime::run_blocking(std::move(make_parents));
  if (!parents) co_return parents;

  // The temporary sits beside the target, so the final rename stays within one directory.
  TempFile temporary(temporary_name_for(target));
  auto create = [path = temporary.path()] { return FileSink::create_new(path); };
  Result<std::shared_ptr<FileSink>> sink = co_await runtime::run_blocking(std::move(create));
  if (!sink) {
    temporary.release();  // never created: nothing of ours to remove
    co_return std::unexpected(std::move(sink.error()));
  }
  Result<std::optional<v2::FileInfo>> file = co_await download_file(std::move(client), std::move(request), *sink);
  // On a failed download the TempFile destructor removes the partial file.
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto finish = [sink = *sink, temp = temporary.path(), local_path, info = std::move(*file)] {
    return finish_temporary(sink, temp, local_path, info);
  };
  // Sizing, closing, metadata and rename all block, so they run together on the pool.
  Result<void> finished = co_await runtime::run_blocking(std::move(finish));
  // After a failure the temporary is still owned and is removed, leaving any earlier target in
  // place.
  if (finished) temporary.release();
  co_return finished;
}

}  // namespace orvik::volume
