#ifndef ORVIK_PYTHON_REGISTRATION_H_
#define ORVIK_PYTHON_REGISTRATION_H_

#include <pybind11/pybind11.h>

namespace orvik::python {

// Each bindings file registers its names into a module. Objects that both
// modules expose are created once per process and added to each module.

/// `RemoteCallClient`: entry 1 of `_native`.
void register_remote_call_client(pybind11::module_& m);

/// `RemoteCallStatusError`, `RemoteCallUnavailableError`,
/// `RemoteCallTransportError`: entries 3 to 5 of `_native`.
void register_remote_call_errors(pybind11::module_& m);

/// `notebook_source_dependencies(sources)`: entry 2 of `_native`.
void register_notebook(pybind11::module_& m);

/// `resolve_service_auth_context()`: entry 6 of `_native`.
void register_service_auth_context(pybind11::module_& m);

/// The volume names (`VolumeRpcError`, `VolumeNativeClient`, `StagedFiles`,
/// `PreparedFiles`, `configure_volume_client_logging`): all of `_volume_native`, and the last
/// entry of `_native`. The same objects go into both modules.
void register_volume_module(pybind11::module_& m);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_REGISTRATION_H_
