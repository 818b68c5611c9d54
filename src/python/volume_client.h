#ifndef ORVIK_PYTHON_VOLUME_CLIENT_H_
#define ORVIK_PYTHON_VOLUME_CLIENT_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "python/blocking.h"
#include "python/volume_errors.h"
#include "runtime/runtime.h"
#include "volume/client.h"

namespace orvik::python {

/// The state of one `VolumeNativeClient`: the engine client and the runtime
/// every method blocks on. Both are shared so an operation in flight keeps
/// them alive.
struct PyVolumeNativeClient {
  std::shared_ptr<volume::VolumeClient> client;
  std::shared_ptr<runtime::Runtime> runtime;

  PyVolumeNativeClient(std::shared_ptr<volume::VolumeClient> c, std::shared_ptr<runtime::Runtime> rt)
      : client(std::move(c)), runtime(std::move(rt)) {}
  PyVolumeNativeClient(const PyVolumeNativeClient&) = delete;
  PyVolumeNativeClient& operator=(const PyVolumeNativeClient&) = delete;
  /// Shuts the runtime down with the interpreter lock released: its threads
  /// may be waiting for the lock (logging, token refresh).
  ~PyVolumeNativeClient();
};

/// Worker threads of a client's runtime: the processors available to this
/// process, clamped to 2..8.
std::size_t volume_runtime_workers();

/// Runs one engine operation of `self` to completion with the interpreter
/// lock released (Ctrl-C cancels it); its value, or VolumeRpcError. The
/// operation holds the engine client, so an interrupted wait may return
/// before it has ended.
/// \pre GIL must be held; `task` owns everything it uses.
template <class T>
T run_on_client(PyVolumeNativeClient& self, runtime::Task<volume::Result<T>> task) {
  volume::Result<T> outcome = wait_for(*self.runtime, runtime::keeping_alive(self.client, std::move(task)));
  if (!outcome) raise_engine_error(outcome.error());
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

/// Adds the transfer methods (uploads, staging, commits, removals, commit
/// status) to the class while it is being created.
void register_volume_transfer_methods(pybind11::class_<PyVolumeNativeClient>& cls);

/// Adds the download methods and those of prepared file sets.
void register_volume_download_methods(pybind11::class_<PyVolumeNativeClient>& cls);

/// The `VolumeNativeClient` class, created once per process (module
/// "orvikcompute._remote_call_native", not subclassable).
/// \pre GIL must be held.
pybind11::handle volume_native_client_type();

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_CLIENT_H_
