/*
 * Provides the Python class StagedFiles, an ordered list of uploaded but uncommitted refs, and the
 * reader guard that client methods use while reading one. staged_files_type creates the class once
 * and caches it. as_staged_files checks an object against that class. A StagedFilesReader raises
 * the handle's readers count for as long as it lives. extend refuses to append while that count is
 * above zero or when the source is the handle itself, so a running method's refs cannot change
 * under it.
 */
#include <pybind11/pybind11.h>

#include "python/volume_staged_files.h"

#include <memory>
#include <utility>

#include "python/arg_convert.h"

namespace py = pybind11;

namespace orvik::python {
namespace {

constexpr const char* kModuleName = "orvikcompute._remote_call_native";

// Null for any object that is not a StagedFiles instance; the class is final, so no subclass can
// pass.
PyStagedFiles* as_staged_files(py::handle value) {
  if (!py::isinstance(value, staged_files_type())) return nullptr;
  return &value.cast<PyStagedFiles&>();
}

void extend(PyStagedFiles& self, py::object other) {
  PyStagedFiles* source = as_staged_files(other);
  if (source == nullptr) raise_wrong_type(other, "other", "StagedFiles");
  // `extend` takes exclusive access to its own handle: not while a running
  // method reads it, and not with itself as the source.
  if (source == &self || self.readers > 0) raise_error(PyExc_RuntimeError, kStagedFilesInUse);
  // Appends the source's refs after the existing ones and leaves the source unchanged. For
  // example, a handle with 2 refs extended by one with 3 ends with 5, and len() reports 5.
  self.refs.insert(self.refs.end(), source->refs.begin(), source->refs.end());
}

constexpr const char* kClassDoc =
    "StagedFiles()\n--\n\n"
    "Staged (uploaded but uncommitted) file refs. Accumulate across `stage`\n"
    "calls with `extend`, then land one commit with `commit_staged`.";

py::handle create_class() {
  py::options options;
  options.disable_function_signatures();
  // Defined in a scratch module of the wanted name, like VolumeNativeClient.
  py::module_ home = py::reinterpret_steal<py::module_>(PyModule_New(kModuleName));
  if (!home) throw py::error_already_set();
  py::class_<PyStagedFiles> cls(home, "StagedFiles", py::is_final(), kClassDoc);
  cls.def(py::init([] { return std::make_unique<PyStagedFiles>(); }), "__init__(self)\n--\n\n");
  cls.def("__len__", [](const PyStagedFiles& self) { return self.refs.size(); }, "__len__($self, /)\n--\n\n");
  cls.def("extend", &extend, py::arg("other"),
          "extend($self, other)\n--\n\nAppend another handle's staged refs to this one.");
  return cls.release();
}

}  // namespace

StagedFilesReader::StagedFilesReader(py::handle value, const char* name)
    : owner_(py::reinterpret_borrow<py::object>(value)), handle_(as_staged_files(value)) {
  if (handle_ == nullptr) raise_wrong_type(value, name, "StagedFiles");
  ++handle_->readers;
}

// Undoes the constructor's increment; once no reader is left, extend is allowed again.
StagedFilesReader::~StagedFilesReader() { --handle_->readers; }

py::object make_staged_files(std::vector<volume::UploadedFile> refs) {
  auto handle = std::make_unique<PyStagedFiles>();
  handle->refs = std::move(refs);
  return py::cast(std::move(handle));
}

py::handle staged_files_type() {
  // Guarded by the interpreter lock, as volume_native_client_type().
  static PyObject* type = nullptr;
  if (type == nullptr) {
    if (const auto* info = py::detail::get_type_info(typeid(PyStagedFiles))) {
      type = reinterpret_cast<PyObject*>(info->type);
    } else {
      type = create_class().ptr();
    }
  }
  return type;
}

}  // namespace orvik::python
