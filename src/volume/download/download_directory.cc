/*
 * Downloads every file and directory of one volume version into a local directory.
 * download_to_directory lists the version page by page through list_files_recursive, pins every
 * later request to the version the listing named, and creates the target root. It then runs
 * download_entry over the listing, four entries at a time, sharing one read-only DirectoryJob.
 * Each entry's volume path is checked and turned into a local path, and its parent components are
 * created one by one, refusing any that is a symbolic link. Only after every file has landed are
 * directory metadata applied, deepest path first.
 */
#include "volume/download/download_directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "runtime/parallel_for.h"
#include "runtime/runtime.h"
#include "volume/download/apply_file_info_metadata.h"
#include "volume/download/download_file.h"
#include "volume/download/safe_relative_path.h"
#include "volume/progress/transfer_progress.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

// These are the FileInfo.kind values this file acts on; entries of any other kind are neither
// counted as planned nor written.
constexpr std::int32_t kRegularFile = 1;
constexpr std::int32_t kDirectory = 2;

// Builds a transport error of the form "{what} {path}: {strerror(err)}", for example "cannot stat
// /t/a: Permission denied".
VolumeClientError local_error(std::string_view what, const std::string& path, int err) {
  return VolumeClientError::transport(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Makes sure `root`/`relative` is a real directory below `root`: each
// component is created when missing, and one that is a symbolic link (or
// not a directory) is refused, so nothing is ever written through a link
// that was already present in the target directory.
Result<void> make_directory_below(const std::string& root, std::string_view relative) {
  // The path grows by one component per pass: with root "/t" and relative "a/b" it is lstat-ed as
  // "/t/a" and then "/t/a/b". An empty relative skips the loop and leaves the root untouched.
  std::string path = root;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    path += "/";
    path += relative.substr(start, end - start);
    start = end + 1;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(local_error("cannot stat", path, errno));
      // EEXIST is tolerated because several file tasks can run at once and may create the same
      // parent at the same moment.
      if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(local_error("cannot create directory", path, errno));
      }
      // The component is examined again after mkdir, so whatever now stands there, even if another
      // task made it, still goes through the link and directory checks below.
      if (::lstat(path.c_str(), &st) != 0) return std::unexpected(local_error("cannot stat", path, errno));
    }
    // lstat does not follow links, so a link already present reports itself here rather than its
    // target.
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(
          VolumeClientError::transport("refusing to write through the symbolic link " + path));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(local_error("cannot use", path, ENOTDIR));
  }
  return {};
}

// Example: "d/e/a" gives "d/e", and "b" gives an empty view, for which make_directory_below does
// nothing.
std::string_view parent_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

// One instance is shared read-only by every entry task. The defaults are always overwritten by
// download_to_directory before the first task starts.
struct DirectoryJob {
  DirectoryJob(VolumeClient c, std::string v, std::string r) : client(std::move(c)), volume(std::move(v)), root(std::move(r)) {}
  VolumeClient client;
  std::string volume;
  std::string root;
  std::optional<v2::VersionSelector> version;
  std::uint64_t chunk_concurrency = 32;
  std::uint64_t max_chunk_retries = 3;
};

// Handles one listed entry: a directory is only created, and a regular file first gets its parent
// components and is then downloaded onto its local path.
runtime::Task<Result<void>> download_entry(std::shared_ptr<const DirectoryJob> job, const v2::FileInfo& file) {
  // Entries of other kinds succeed without writing anything, so they never fail the whole
  // download.
  if (file.kind != kRegularFile && file.kind != kDirectory) co_return Result<void>();
  // The volume path is checked before any local write. A path that would leave the root aborts the
  // whole run through parallel_for's result.
  Result<std::string> relative = safe_relative_path(file.path);
  if (!relative) co_return std::unexpected(std::move(relative.error()));
  // An empty relative path means the root itself, which avoids a trailing "/".
  const std::string local = relative->empty() ? job->root : job->root + "/" + *relative;
  if (file.kind == kDirectory) {
    // The lambda copies root and relative, so the blocking pool owns its strings while the
    // coroutine is suspended.
    auto make = [root = job->root, rel = *relative] { return make_directory_below(root, rel); };
    Result<void> made = co_await runtime::run_blocking(std::move(make));
    co_return made;
  }
  auto make_parent = [root = job->root, parent = std::string(parent_of(*relative))] {
    return make_directory_below(root, parent);
  };
  // Parents are created on the blocking pool because lstat and mkdir are blocking system calls.
  Result<void> parent = co_await runtime::run_blocking(std::move(make_parent));
  if (!parent) co_return parent;
  DownloadRequest request;
  request.volume = job->volume;
  request.path = file.path;
  request.version = job->version;
  request.chunk_concurrency = job->chunk_concurrency;
  request.max_chunk_retries = job->max_chunk_retries;
  // Each file carries the pinned version from the job, so every file comes from the version the
  // listing named.
  Result<void> done = co_await download_to_file(job->client, std::move(request), local);
  // Progress is counted only for finished files, and the byte count uses the size from the listing
  // rather than the bytes received.
  if (done) {
    TransferProgress& progress = *job->client.context().progress;
    TransferProgress::add(progress.files_done, 1);
    TransferProgress::add(progress.bytes_sent, file.size);
  }
  co_return done;
}

}  // namespace

// Walks the whole version recursively from the volume's top path, following next_cursor until it
// is empty.
runtime::Task<Result<VersionListing>> list_files_recursive(VolumeClient client, std::string volume,
                                                           std::optional<v2::VersionSelector> version) {
  VersionListing out;
  std::string cursor;
  for (;;) {
    Result<v2::ListFilesResponse> page = co_await client.list_files(volume, "", true, 0, cursor, version);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The version is pinned only from the first page that names one. For example, if page one
    // reports version 9, every later page asks for version id 9 even if the tip moves meanwhile.
    if (!out.version && page->version) {
      out.version = page->version;
      v2::VersionSelector pinned;
      pinned.selector.emplace<v2::VersionSelector::kVersionId>(page->version->version_id);
      version = std::move(pinned);
    }
    // Records are appended in page order, which is also the order the files are downloaded in.
    for (auto& file : page->files) out.files.push_back(std::move(file));
    if (page->next_cursor.empty()) break;
    cursor = std::move(page->next_cursor);
  }
  co_return out;
}

runtime::Task<Result<void>> download_to_directory(VolumeClient client, std::string volume, std::string local_dir,
                                                  std::optional<v2::VersionSelector> version,
                                                  std::uint64_t chunk_concurrency, std::uint64_t max_chunk_retries) {
  // The scope covers listing, file transfers and metadata, so progress reports one download from
  // start to end.
  const TransferScope scope(client.context().progress, TransferKind::kDownload);
  Result<VersionListing> listing = co_await list_files_recursive(client, volume, version);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  {
    TransferProgress& progress = *client.context().progress;
    std::uint64_t planned_files = 0;
    std::uint64_t planned_bytes = 0;
    // The plan counts only regular files; directory entries add neither files nor bytes.
    for (const v2::FileInfo& file : listing->files) {
      if (file.kind != kRegularFile) continue;
      ++planned_files;
      planned_bytes += file.size;
    }
    TransferProgress::add(progress.files_planned, planned_files);
    TransferProgress::add(progress.bytes_planned, planned_bytes);
  }
  // The version is pinned again here because list_files_recursive pinned only its own by-value
  // copy of the selector.
  if (listing->version) {
    v2::VersionSelector pinned;
    pinned.selector.emplace<v2::VersionSelector::kVersionId>(listing->version->version_id);
    version = std::move(pinned);
  }
  while (local_dir.size() > 1 && local_dir.ends_with('/')) local_dir.pop_back();

  // By now a trailing "/" has been trimmed, so "out/" becomes "out" while "/" stays as it is.
  // create_directories accepts an existing directory here, and the link refusal applies only to
  // components below the root.
  auto make_root = [local_dir] {
    std::error_code error;
    std::filesystem::create_directories(local_dir, error);
    return error ? Result<void>(std::unexpected(VolumeClientError::transport(error.message()))) : Result<void>();
  };
  Result<void> root = co_await runtime::run_blocking(std::move(make_root));
  if (!root) co_return root;

  // The job takes copies of the client and the paths, so it outlives this frame's locals for as
  // long as any task still holds it.
  auto job = std::make_shared<DirectoryJob>(client, std::move(volume), local_dir);
  job->version = std::move(version);
  job->chunk_concurrency = chunk_concurrency;
  job->max_chunk_retries = max_chunk_retries;
  std::shared_ptr<const DirectoryJob> shared_job = job;
  // Each task captures the same const job pointer; nothing in the job is written once the tasks
  // start.
  auto one = [shared_job](const v2::FileInfo& file) { return download_entry(shared_job, file); };
  // The listing is copied because parallel_for consumes its vector, while the directory pass below
  // keeps pointers into listing->files.
  std::vector<v2::FileInfo> files = listing->files;
  Result<void> done = co_await runtime::parallel_for(std::move(files), kDirectoryFileConcurrency, std::move(one));
  if (!done) co_return done;

  // Deepest first: a directory's time is set after everything below it.
  std::vector<const v2::FileInfo*> directories;
  // Pointers into listing->files stay valid because listing lives in this coroutine frame until it
  // returns.
  for (const auto& file : listing->files) {
    if (file.kind == kDirectory) directories.push_back(&file);
  }
  // In descending string order a path sorts before its own prefix. For example, "d/e" comes before
  // "d", so a parent's time is set after its child's metadata has been written.
  std::sort(directories.begin(), directories.end(),
            [](const v2::FileInfo* a, const v2::FileInfo* b) { return a->path > b->path; });
  for (const v2::FileInfo* directory : directories) {
    // Each path is checked again here, since only the file tasks validated it before.
    Result<std::string> relative = safe_relative_path(directory->path);
    if (!relative) co_return std::unexpected(std::move(relative.error()));
    std::string local = relative->empty() ? local_dir : local_dir + "/" + *relative;
    // The record is copied into an optional to match apply_file_info_metadata's parameter, and
    // local is moved into the job, which runs on the blocking pool.
    auto apply = [local = std::move(local), info = std::optional<v2::FileInfo>(*directory)] {
      return apply_file_info_metadata(local, info);
    };
    Result<void> applied = co_await runtime::run_blocking(std::move(apply));
    // The first metadata failure stops the pass; directories not yet reached keep whatever mode
    // and time they had.
    if (!applied) co_return applied;
  }
  co_return Result<void>();
}

}  // namespace orvik::volume
