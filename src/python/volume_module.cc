#include <pybind11/pybind11.h>

#include "python/logging_bridge.h"
#include "python/registration.h"
#include "python/volume_client.h"
#include "python/volume_errors.h"
#include "python/volume_prepared_files.h"
#include "python/volume_staged_files.h"

namespace py = pybind11;

namespace orvik::python {

// Runs for `_volume_native` and as the last step of `_native`. Every object is
// created once per process, so both modules hold the very same classes.
void register_volume_module(py::module_& m) {
  m.add_object("VolumeRpcError", volume_rpc_error_type());
  m.add_object("VolumeNativeClient", volume_native_client_type());
  m.add_object("StagedFiles", staged_files_type());
  m.add_object("PreparedFiles", prepared_files_type());
  m.add_object("configure_volume_client_logging", configure_volume_client_logging_function());
}

}  // namespace orvik::python
