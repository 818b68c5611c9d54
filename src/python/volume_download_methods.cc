// The download and prepared-set methods of VolumeNativeClient: files and
// whole versions read back, file sets identified locally, then staged or
// resolved to a committed version.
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
#include "python/volume_download_args.h"
#include "python/volume_prepared_files.h"
#include "python/volume_staged_files.h"
#include "python/volume_upload_args.h"
#include "volume/download/download_directory.h"
#include "volume/download/download_file.h"
#include "volume/prepare/prepare_files.h"
#include "volume/prepare/resolve_prepared_files.h"
#include "volume/prepare/stage_prepared_files.h"
#include "volume/upload/local_upload_source.h"

namespace py = pybind11;
namespace v2 = orvik::protos::volume_v2;

namespace orvik::python {
namespace {

// None gives std::nullopt, so the request names no version. Otherwise the selector holds the id in
// its version-id alternative.
std::optional<v2::VersionSelector> version_selector(py::handle version_id) {
  std::optional<std::uint64_t> id = arg_opt_u64(version_id, "version_id");
  if (!id) return std::nullopt;
  v2::VersionSelector selector;
  selector.selector.emplace<v2::VersionSelector::kVersionId>(*id);
  return selector;
}

// Builds the request for one remote file. path_name is the argument name used in errors, which
// lets download_to_file report "remote_path" instead of "path".
volume::DownloadRequest download_request(py::handle volume, py::handle path, const char* path_name,
                                         py::handle version_id, py::handle config) {
  volume::DownloadRequest request;
  request.volume = arg_str(volume, "volume");
  request.path = arg_str(path, path_name);
  request.version = version_selector(version_id);
  // The config is parsed after volume, path and version, so a bad earlier argument is reported
  // first.
  const DownloadSettings settings = parse_download_config(config);
  request.chunk_concurrency = settings.chunk_concurrency;
  request.max_chunk_retries = settings.max_chunk_retries;
  return request;
}

// Accepts str or os.PathLike through fs_path. Anything else raises a TypeError that names both
// accepted types.
std::string local_path_arg(py::handle value, const char* name) {
  std::optional<std::string> path = fs_path(value);
  if (!path) raise_wrong_type(value, name, "str or os.PathLike");
  return std::move(*path);
}

py::bytes download_bytes(PyVolumeNativeClient& self, py::object volume, py::object path, py::object version_id,
                         py::object config) {
  // Every argument is converted here, with the GIL held, before run_on_client releases it. The
  // task therefore owns only C++ values.
  volume::DownloadRequest request = download_request(volume, path, "path", version_id, config);
  // The whole file is held in one std::string and is then copied into a Python bytes object.
  std::string bytes = run_on_client(self, volume::download_bytes(*self.client, std::move(request)));
  return py::bytes(bytes);
}

void download_to_file(PyVolumeNativeClient& self, py::object volume, py::object remote_path, py::object local_path,
                      py::object version_id, py::object config) {
  // Arguments are checked in signature order: volume, remote_path, local_path, then version_id and
  // config inside download_request.
  std::string name = arg_str(volume, "volume");
  std::string remote = arg_str(remote_path, "remote_path");
  std::string local = local_path_arg(local_path, "local_path");
  // The already converted strings are wrapped again as Python str so download_request can be
  // reused. Converting them a second time cannot fail.
  volume::DownloadRequest request = download_request(py::str(name), py::str(remote), "remote_path", version_id, config);
  run_on_client(self, volume::download_to_file(*self.client, std::move(request), std::move(local)));
}

void download_to_directory(PyVolumeNativeClient& self, py::object volume, py::object local_dir, py::object version_id,
                           py::object config) {
  // Builds the same pieces as download_request by hand, because the directory call takes them as
  // separate arguments and has no single remote path.
  std::string name = arg_str(volume, "volume");
  std::string dir = local_path_arg(local_dir, "local_dir");
  std::optional<v2::VersionSelector> version = version_selector(version_id);
  const DownloadSettings settings = parse_download_config(config);
  run_on_client(self, volume::download_to_directory(*self.client, std::move(name), std::move(dir), std::move(version),
                                                    settings.chunk_concurrency, settings.max_chunk_retries));
}

// Chains two steps: collect the local source into upload files, then identify them. If the first
// step fails, its error is returned unchanged and the second step never runs.
runtime::Task<volume::Result<volume::PreparedFiles>> prepare_local(volume::LocalUploadSource source,
                                                                   std::optional<std::string> ref_name) {
  // The source was moved into the coroutine, so it stays alive while the task runs with the GIL
  // released.
  volume::Result<std::vector<volume::UploadFile>> files = co_await volume::into_files(std::move(source));
  if (!files) co_return std::unexpected(std::move(files.error()));
  volume::Result<volume::PreparedFiles> prepared =
      co_await volume::prepare_files(std::move(*files), std::move(ref_name));
  co_return prepared;
}

// prepare_local takes no engine client, yet run_on_client still keeps self.client alive for the
// task's duration.
py::object prepare_files(PyVolumeNativeClient& self, py::object source, py::object ref_name) {
  volume::LocalUploadSource files = parse_local_upload_source(source);
  std::optional<std::string> ref = arg_opt_str(ref_name, "ref_name");
  volume::PreparedFiles prepared = run_on_client(self, prepare_local(std::move(files), std::move(ref)));
  // Wraps the result as a Python PreparedFiles object, which stage_prepared_files and
  // resolve_prepared_files accept back through prepared_files_arg.
  return make_prepared_files(std::move(prepared));
}

py::object stage_prepared_files(PyVolumeNativeClient& self, py::object volume, py::object prepared,
                                py::object config) {
  std::string name = arg_str(volume, "volume");
  // Takes the file set out of a PreparedFiles object; conversion errors name the argument
  // "prepared".
  volume::PreparedFiles files = prepared_files_arg(prepared, "prepared");
  // config here is an upload config, not a download config.
  const volume::UploadConfig settings = parse_upload_config(config);
  std::vector<volume::UploadedFile> refs = run_on_client(
      self, volume::stage_prepared_files(*self.client, std::move(name), std::move(files), settings));
  // The uploaded file references are returned to Python as a StagedFiles object.
  return make_staged_files(std::move(refs));
}

py::dict resolve_prepared_files(PyVolumeNativeClient& self, py::object volume, py::object volume_kind,
                                py::object prepared, py::object config) {
  std::string name = arg_str(volume, "volume");
  // arg_str runs first, so a non-string fails with the "volume_kind" type error. The text is then
  // parsed and cast to the proto enum.
  const auto kind = static_cast<v2::VolumeKind>(parse_volume_kind(py::str(arg_str(volume_kind, "volume_kind")),
                                                                  "volume_kind"));
  volume::PreparedFiles files = prepared_files_arg(prepared, "prepared");
  volume::ResolveConfig settings = parse_resolve_config(config);
  v2::VersionInfo version = run_on_client(
      self, volume::resolve_prepared_files(*self.client, std::move(name), kind, std::move(files), std::move(settings)));
  // The resolved version comes back through version_dict whether it already existed or was newly
  // committed.
  return version_dict(version);
}

}  // namespace

// Each docstring begins with a signature line, "--" and a blank line. CPython reads that form as
// __text_signature__, so inspect.signature works on these methods.
void register_volume_download_methods(py::class_<PyVolumeNativeClient>& cls) {
  // Omitted optional arguments default to None, which the parsers treat as "not given".
  cls.def("prepare_files", &prepare_files, py::arg("source"), py::arg("ref_name") = py::none(),
          "prepare_files($self, source, ref_name=None)\n--\n\n"
          "Identify files without making an RPC or uploading an object.");
  cls.def("stage_prepared_files", &stage_prepared_files, py::arg("volume"), py::arg("prepared"),
          py::arg("config") = py::none(),
          "stage_prepared_files($self, volume, prepared, config=None)\n--\n\n"
          "Stage prepared files and reject source changes made after preparation.");
  cls.def("resolve_prepared_files", &resolve_prepared_files, py::arg("volume"), py::arg("volume_kind"),
          py::arg("prepared"), py::arg("config") = py::none(),
          "resolve_prepared_files($self, volume, volume_kind, prepared, config=None)\n--\n\n"
          "Resolve prepared files to an existing or newly committed version.");
  cls.def("download_bytes", &download_bytes, py::arg("volume"), py::arg("path"), py::arg("version_id") = py::none(),
          py::arg("config") = py::none(),
          "download_bytes($self, volume, path, version_id=None, config=None)\n--\n\n"
          "Download `path` from `volume` and return its bytes.");
  cls.def("download_to_file", &download_to_file, py::arg("volume"), py::arg("remote_path"), py::arg("local_path"),
          py::arg("version_id") = py::none(), py::arg("config") = py::none(),
          "download_to_file($self, volume, remote_path, local_path, version_id=None, config=None)\n--\n\n"
          "Download `remote_path` from `volume` and write it to `local_path`.");
  cls.def("download_to_directory", &download_to_directory, py::arg("volume"), py::arg("local_dir"),
          py::arg("version_id") = py::none(), py::arg("config") = py::none(),
          "download_to_directory($self, volume, local_dir, version_id=None, config=None)\n--\n\n"
          "Download every file in `volume` into `local_dir`, preserving paths.");
}

}  // namespace orvik::python
