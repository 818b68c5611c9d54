// Module initialisers of the one native library. CPython loads the same file
// under two names; both resolve to one loaded instance, so the static objects
// behind the registrations are shared.
#include <pybind11/pybind11.h>

#include "http/global_init.h"
#include "python/registration.h"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
  orvik::http::global_init();  // libcurl, once, before any client thread exists
  // The registration order is part of the module's contract.
  orvik::python::register_remote_call_client(m);  // 1
  orvik::python::register_notebook(m);  // 2
  orvik::python::register_remote_call_errors(m);  // 3-5
  orvik::python::register_service_auth_context(m);  // 6
  orvik::python::register_volume_module(m);  // 7: the same objects as _volume_native's
}

PYBIND11_MODULE(_volume_native, m) {
  orvik::http::global_init();
  orvik::python::register_volume_module(m);
}
