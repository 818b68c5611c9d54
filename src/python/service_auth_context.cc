// resolve_service_auth_context(): the deployment's auth settings from the
// environment, shaped for RemoteCallClient's constructor.
#include <pybind11/pybind11.h>

#include "python/registration.h"
#include "service_auth/auth_context.h"

namespace py = pybind11;

namespace orvik::python {
namespace {

// There are three outcomes. A resolution error becomes std::runtime_error, which pybind11 raises
// as RuntimeError. A context that resolves to absent gives None. Otherwise the result is a plain
// dict whose grpc_engine entry is None or a {target, use_tls} dict.
py::object resolve_service_auth_context() {
  auto resolved = service_auth::resolve_service_auth_context();
  if (!resolved) throw std::runtime_error(resolved.error());
  if (!resolved->has_value()) return py::none();
  const service_auth::ServiceAuthContext& context = **resolved;
  py::dict out;
  out["auth_endpoint"] = context.auth_endpoint;
  out["exchange_token"] = context.exchange_token;
  out["environment_id"] = context.environment_id;
  py::list permissions;
  for (std::int32_t p : context.requested_permissions) permissions.append(p);
  out["requested_permissions"] = permissions;
  if (context.grpc_engine) {
    py::dict engine;
    engine["target"] = context.grpc_engine->target;
    engine["use_tls"] = context.grpc_engine->use_tls;
    out["grpc_engine"] = engine;
  } else {
    out["grpc_engine"] = py::none();
  }
  return out;
}

}  // namespace

void register_service_auth_context(py::module_& m) {
  py::options options;
  // With generated signatures off, the docstring's first line followed by the "--" separator
  // becomes __text_signature__, so introspection reports a call with no parameters.
  options.disable_function_signatures();
  m.def("resolve_service_auth_context", &resolve_service_auth_context, "resolve_service_auth_context()\n--\n\n");
}

}  // namespace orvik::python
