#ifndef ORVIK_PYTHON_VOLUME_PREPARED_FILES_H_
#define ORVIK_PYTHON_VOLUME_PREPARED_FILES_H_

#include <pybind11/pybind11.h>

#include "volume/prepare/prepare_files.h"

namespace orvik::python {

/// The state of one `PreparedFiles` handle; it never changes after creation.
struct PyPreparedFiles {
  volume::PreparedFiles prepared;
};

/// A new `PreparedFiles` holding `prepared`.
/// \pre GIL must be held.
pybind11::object make_prepared_files(volume::PreparedFiles prepared);

/// A copy of the handle's contents, free of Python objects; TypeError
/// "argument '<name>': expected PreparedFiles, got <type>" for any other
/// object.
/// \pre GIL must be held.
volume::PreparedFiles prepared_files_arg(pybind11::handle value, const char* name);

/// The `PreparedFiles` class, created once per process: no constructor
/// callable from Python, not subclassable.
/// \pre GIL must be held.
pybind11::handle prepared_files_type();

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_PREPARED_FILES_H_
