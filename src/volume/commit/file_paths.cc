/*
 * Checks that a set of volume paths can land together in one commit. check_file_paths sorts the
 * paths by bytes, puts them in a lookup set, then runs check_path_in_walk on each one in order,
 * passing the path walked before it. check_upsert_paths first drops exact repeats of one ref and
 * then hands the rest over. file_tree_commit_id runs the same step in its own walk, so both report
 * the same errors.
 */
#include "volume/commit/file_paths.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "volume/commit/file_tree_commit_id.h"
#include "volume/commit/quoted_text.h"

namespace orvik::volume {
namespace {

VolumeClientError invalid_argument(std::string message) {
  return VolumeClientError::rpc(ConnectCode::kInvalidArgument, std::move(message));
}

}  // namespace

Result<void> check_path_in_walk(std::string_view path, std::optional<std::string_view> previous,
                                const std::unordered_set<std::string_view>& all) {
  if (!is_valid_file_path(path)) return std::unexpected(invalid_argument("invalid file path " + quoted_text(path)));
  // Sorting puts equal paths next to each other, so comparing only with the previous path finds
  // every repeat.
  if (previous == path) return std::unexpected(invalid_argument("duplicate file path " + quoted_text(path)));
  // Each slash marks an ancestor prefix: "a/b/c" checks "a" and then "a/b". "ab" is never cut from
  // "a/b", so siblings that share a prefix pass.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (all.contains(path.substr(0, slash))) {
      return std::unexpected(invalid_argument("file path " + quoted_text(path) + " contains another file"));
    }
  }
  return {};
}

Result<void> check_file_paths(std::vector<std::string_view> paths) {
  // string_view compares as unsigned bytes: byte order, a prefix first.
  std::ranges::sort(paths);
  // The set holds views into the caller's strings, which must outlive this call; repeats collapse
  // here, but the walk still sees each copy.
  const std::unordered_set<std::string_view> all(paths.begin(), paths.end());
  std::optional<std::string_view> previous;
  for (const std::string_view path : paths) {
    if (Result<void> checked = check_path_in_walk(path, previous, all); !checked) return checked;
    previous = path;
  }
  return {};
}

Result<void> check_upsert_paths(std::span<const UploadedFile> upserts) {
  std::vector<const UploadedFile*> sorted;
  sorted.reserve(upserts.size());
  for (const UploadedFile& file : upserts) sorted.push_back(&file);
  // A stable sort keeps the input order among equal paths, so only a repeat that directly follows
  // an identical ref is skipped: {a, a', a} stays as three entries and reports a duplicate.
  std::ranges::stable_sort(sorted, [](const UploadedFile* a, const UploadedFile* b) { return a->path < b->path; });
  std::vector<std::string_view> paths;
  paths.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // An exact repeat of the ref just before it is skipped; a different ref
    // for the same path stays and is reported as a duplicate.
    if (i > 0 && sorted[i]->path == sorted[i - 1]->path && *sorted[i] == *sorted[i - 1]) continue;
    paths.push_back(sorted[i]->path);
  }
  // The views point into the upserts' paths, which outlive the check.
  return check_file_paths(std::move(paths));
}

}  // namespace orvik::volume
