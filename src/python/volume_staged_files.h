#ifndef ORVIK_PYTHON_VOLUME_STAGED_FILES_H_
#define ORVIK_PYTHON_VOLUME_STAGED_FILES_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "volume/content/uploaded_file.h"

namespace orvik::python {

/// The state of one `StagedFiles` handle: uploaded but uncommitted refs, in
/// the order they were staged or appended.
struct PyStagedFiles {
  std::vector<volume::UploadedFile> refs;
  /// Running client methods that read this handle. Changed only with the
  /// interpreter lock held; `extend` refuses a handle while it is not 0.
  std::size_t readers = 0;
};

/// The text of the borrow error: `extend` of a handle with itself, or of a
/// handle that a running method reads, raises RuntimeError with it.
inline constexpr const char* kStagedFilesInUse =
    "StagedFiles handle is in use: it cannot be extended with itself or while a method reads it";

/// Shared access to a `StagedFiles` argument for the life of one client
/// method: the refs as they were when the method started, and the handle
/// kept from being extended until the method returns.
/// \pre GIL must be held, on construction and destruction.
class StagedFilesReader {
 public:
  /// TypeError "argument '<name>': expected StagedFiles, got <type>" for
  /// any other object.
  StagedFilesReader(pybind11::handle value, const char* name);
  StagedFilesReader(const StagedFilesReader&) = delete;
  StagedFilesReader& operator=(const StagedFilesReader&) = delete;
  ~StagedFilesReader();

  /// A copy of the handle's refs, free of Python objects.
  [[nodiscard]] std::vector<volume::UploadedFile> copy_refs() const { return handle_->refs; }

 private:
  pybind11::object owner_;  // keeps the handle alive while it is read
  PyStagedFiles* handle_;
};

/// A new `StagedFiles` holding `refs`.
/// \pre GIL must be held.
pybind11::object make_staged_files(std::vector<volume::UploadedFile> refs);

/// The `StagedFiles` class, created once per process (module
/// "orvikcompute._remote_call_native", not subclassable).
/// \pre GIL must be held.
pybind11::handle staged_files_type();

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_STAGED_FILES_H_
