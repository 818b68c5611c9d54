// The transfer methods of VolumeNativeClient: uploads, staging, commits of
// staged handles, removals and commit status.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/arg_convert.h"
#include "python/volume_args.h"
#include "python/volume_client.h"
#include "python/volume_convert.h"
#include "python/volume_staged_files.h"
#include "python/volume_upload_args.h"
#include "volume/commit/commit_path_deltas.h"
#include "volume/upload/local_upload_source.h"
#include "volume/upload/upload_planner.h"
#include "wire/message.h"

namespace py = pybind11;
namespace v2 = orvik::protos::volume_v2;

namespace orvik::python {
namespace {

using volume::UploadedFile;

// Walks or takes the local files, then uploads their objects uncommitted.
runtime::Task<volume::Result<std::vector<UploadedFile>>> stage_local(volume::VolumeClient client, std::string volume,
                                                                     volume::LocalUploadSource source,
                                                                     volume::UploadConfig config) {
  // into_files walks the directory or takes the explicit files; an error here ends the task before
  // anything is uploaded.
  volume::Result<std::vector<volume::UploadFile>> files = co_await volume::into_files(std::move(source));
  // The error is rewrapped so the caller gets the same Result type that stage_files returns.
  if (!files) co_return std::unexpected(std::move(files.error()));
  volume::Result<std::vector<UploadedFile>> staged =
      co_await volume::stage_files(std::move(client), std::move(volume), std::move(*files), config);
  co_return staged;
}

// All arguments are parsed, and local files probed, before run_on_client starts the transfer, so a
// bad argument raises without sending anything. The result is one status dict per CommitStatus the
// engine returns, in order.
py::list upload(PyVolumeNativeClient& self, py::object volume, py::object source, py::object config,
                py::object ref_name) {
  std::string name = arg_str(volume, "volume");
  const volume::UploadConfig settings = parse_upload_config(config);
  std::optional<std::string> ref = arg_opt_str(ref_name, "ref_name");
  std::vector<v2::CommitStatus> statuses;
  // A str or path-like source is a directory; anything else explicit files.
  if (std::optional<std::string> root = fs_path(source)) {
    statuses = run_on_client(
        self, volume::upload_directory(*self.client, std::move(name), std::move(*root), settings, std::move(ref)));
  } else {
    volume::UploadRequest request;
    request.volume = std::move(name);
    request.files = parse_upload_files(source);
    request.ref_name = std::move(ref);
    statuses = run_on_client(self, volume::upload_files(*self.client, std::move(request), settings));
  }
  py::list out;
  // An engine result with no statuses gives an empty list.
  for (const v2::CommitStatus& status : statuses) out.append(commit_status_dict(status));
  return out;
}

// Like upload, but through stage_local, and the refs are wrapped in a new StagedFiles handle.
// Nothing is committed; the refs are used only by a later commit_staged or staged_intent call with
// the handle.
py::object stage(PyVolumeNativeClient& self, py::object volume, py::object source, py::object config) {
  std::string name = arg_str(volume, "volume");
  const volume::UploadConfig settings = parse_upload_config(config);
  // Unlike upload, a directory is not walked here; stage_local walks it inside the task.
  volume::LocalUploadSource files = parse_local_upload_source(source);
  std::vector<UploadedFile> refs =
      run_on_client(self, stage_local(*self.client, std::move(name), std::move(files), settings));
  return make_staged_files(std::move(refs));
}

py::object stage_remote(PyVolumeNativeClient& self, py::object volume, py::object source, py::object config) {
  std::string name = arg_str(volume, "volume");
  const volume::UploadConfig settings = parse_upload_config(config);
  // The remote reads and the object PUTs of this call share one limit of
  // chunk_concurrency signed-URL requests in flight.
  const http::HttpClient transport =
      self.client->transport().with_signed_url_concurrency(static_cast<std::size_t>(settings.chunk_concurrency));
  // Each remote source keeps this transport for its later reads; parsing sends nothing.
  std::vector<volume::UploadFile> files = parse_remote_upload_files(source, transport);
  // The staging client uses the same limited transport for its PUTs, which is how reads and PUTs
  // share the limit.
  volume::VolumeClient staging = self.client->clone_with_transport(transport);
  std::vector<UploadedFile> refs =
      run_on_client(self, volume::stage_files(std::move(staging), std::move(name), std::move(files), settings));
  return make_staged_files(std::move(refs));
}

py::dict commit_staged(PyVolumeNativeClient& self, py::object volume, py::object staged, py::object commit_id,
                       py::object max_commit_retries, py::object ref_name) {
  // The reader is built first, so a wrong staged object raises TypeError before other arguments
  // are parsed. The handle also cannot be extended until this function returns.
  const StagedFilesReader reader(staged, "staged");
  std::string name = arg_str(volume, "volume");
  std::optional<std::string> id = arg_opt_str(commit_id, "commit_id");
  const std::uint64_t retries = arg_u64(max_commit_retries, "max_commit_retries");
  std::optional<std::string> ref = arg_opt_str(ref_name, "ref_name");
  v2::VolumeRef target = self.client->volume_ref(name);
  // commit_staged only adds files, so the removal list stays empty.
  std::vector<v2::PathRemoveDelta> no_removals;
  v2::CommitStatus status =
      run_on_client(self, volume::commit_path_deltas(*self.client, std::move(target), reader.copy_refs(),
                                                     std::move(no_removals), std::move(id), std::move(ref), retries));
  return commit_status_dict(status);
}

// Builds the same kind of path-delta change as commit_staged, with optional removals and a volume
// kind, but returns the CommitIntent encoded as bytes instead of a commit status.
py::bytes staged_intent(PyVolumeNativeClient& self, py::object volume, py::object staged, py::object ref_name,
                        py::object removes, py::object volume_type) {
  const StagedFilesReader reader(staged, "staged");
  std::string name = arg_str(volume, "volume");
  std::optional<std::string> ref = arg_opt_str(ref_name, "ref_name");
  // None here means no removals.
  std::vector<v2::PathRemoveDelta> removals = parse_path_removals(removes, "removes");
  const std::int32_t kind = parse_volume_kind(volume_type, "volume_type");
  v2::VolumeRef target = self.client->volume_ref(name);
  v2::CommitIntent intent =
      run_on_client(self, volume::build_path_intent(*self.client, std::move(target), reader.copy_refs(),
                                                    std::move(removals), std::move(ref), kind));
  return py::bytes(wire::encode(intent));
}

py::dict remove_files(PyVolumeNativeClient& self, py::object volume, py::object paths, py::object max_commit_retries,
                      py::object ref_name) {
  std::string name = arg_str(volume, "volume");
  // Unlike staged_intent, None is rejected here; parse_path_removals would otherwise accept it as
  // an empty list, a commit with nothing to remove.
  if (paths.is_none()) raise_wrong_type(paths, "paths", "a sequence of (str, bool) tuples");
  std::vector<v2::PathRemoveDelta> removals = parse_path_removals(paths, "paths");
  const std::uint64_t retries = arg_u64(max_commit_retries, "max_commit_retries");
  std::optional<std::string> ref = arg_opt_str(ref_name, "ref_name");
  v2::CommitStatus status = run_on_client(
      self, volume::remove_files(*self.client, std::move(name), std::move(removals), retries, std::move(ref)));
  return commit_status_dict(status);
}

// commit_id is required and must be a str here, while commit_staged takes it as optional.
py::dict get_commit_status(PyVolumeNativeClient& self, py::object volume, py::object commit_id) {
  std::string name = arg_str(volume, "volume");
  v2::GetCommitStatusRequest request;
  request.commit_id = arg_str(commit_id, "commit_id");
  request.volume = self.client->volume_ref(name);
  v2::GetCommitStatusResponse response =
      run_on_client(self, volume::get_commit_status(*self.client, std::move(request)));
  return get_commit_status_result(response);
}

constexpr const char* kUploadDoc =
    "upload($self, volume, source, config=None, ref_name=None)\n--\n\n"
    "Upload bytes, files, or a directory tree to `volume`.\n"
    "\n"
    "`source` is one of:\n"
    "- `str` or `pathlib.Path` pointing at a local directory: walk and upload every file\n"
    "- `list[(remote_path: str, content: bytes | str | pathlib.Path)]`: explicit files";

constexpr const char* kStageDoc =
    "stage($self, volume, source, config=None)\n--\n\n"
    "Upload bytes like `upload`, but stage only: nothing is committed.\n"
    "Returns a `StagedFiles` handle; accumulate handles with\n"
    "`StagedFiles.extend`, then land one commit with `commit_staged`.";

constexpr const char* kCommitStagedDoc =
    "commit_staged($self, volume, staged, commit_id=None, max_commit_retries=3, ref_name=None)\n--\n\n"
    "Commit previously staged files as one atomic version. Retries on\n"
    "rebase up to `max_commit_retries`. The handle stays usable, so a\n"
    "failed commit can be retried.\n"
    "\n"
    "A supplied `commit_id` (e.g. a function revision id) is an\n"
    "idempotency key: the commit publishes over the current tip, and a\n"
    "duplicate submission returns the original committed status.";

}  // namespace

// Registers the seven transfer methods on VolumeNativeClient. A None default reaches the parsers,
// which read None as "not set" for config, ref_name, commit_id and removes (remove_files's paths
// excepted).
void register_volume_transfer_methods(py::class_<PyVolumeNativeClient>& cls) {
  cls.def("upload", &upload, py::arg("volume"), py::arg("source"), py::arg("config") = py::none(),
          py::arg("ref_name") = py::none(), kUploadDoc);
  cls.def("stage", &stage, py::arg("volume"), py::arg("source"), py::arg("config") = py::none(), kStageDoc);
  cls.def("stage_remote", &stage_remote, py::arg("volume"), py::arg("source"), py::arg("config") = py::none(),
          "stage_remote($self, volume, source, config=None)\n--\n\n"
          "Stage files by reading ranged bytes from signed remote URLs.");
  cls.def("commit_staged", &commit_staged, py::arg("volume"), py::arg("staged"), py::arg("commit_id") = py::none(),
          py::arg("max_commit_retries") = 3, py::arg("ref_name") = py::none(), kCommitStagedDoc);
  cls.def("staged_intent", &staged_intent, py::arg("volume"), py::arg("staged"), py::arg("ref_name") = py::none(),
          py::arg("removes") = py::none(), py::arg("volume_type") = py::none(),
          "staged_intent($self, volume, staged, ref_name=None, removes=None, volume_type=None)\n--\n\n"
          "Build a serialized commit intent for staged files.");
  cls.def("remove_files", &remove_files, py::arg("volume"), py::arg("paths"), py::arg("max_commit_retries") = 3,
          py::arg("ref_name") = py::none(),
          "remove_files($self, volume, paths, max_commit_retries=3, ref_name=None)\n--\n\n"
          "Remove `paths` from `volume`. `paths` items are `(path, recursive)`.");
  cls.def("get_commit_status", &get_commit_status, py::arg("volume"), py::arg("commit_id"),
          "get_commit_status($self, volume, commit_id)\n--\n\n");
}

}  // namespace orvik::python
