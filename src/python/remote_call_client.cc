// RemoteCallClient: the Python face of the blocking remote-call client. Each
// method converts its arguments with the interpreter lock held, releases the
// lock for exactly one engine operation, and converts the result back.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/blocking.h"
#include "python/registration.h"
#include "python/remote_call_args.h"
#include "python/remote_call_client.h"
#include "python/remote_call_errors.h"
#include "remote_call/blocking.h"
#include "service_auth/remote_call_auth.h"

namespace py = pybind11;

namespace orvik::python {
namespace {

namespace rc = orvik::remote_call;

// Both strings end in "\n--\n\n", the form from which CPython reads a text signature. The defaults
// they show must match the py::arg defaults in register_remote_call_client.
constexpr const char* kClassDoc =
    "RemoteCallClient(endpoint, metadata=None, use_tls=None, initial_poll_delay_ms=50, "
    "max_poll_delay_ms=5000, poll_backoff_multiplier=1.7, max_message_size=None, "
    "auth_endpoint=None, exchange_token=None, requested_permissions=None, "
    "auth_rpc_timeout_ms=None, auth_retry_interval_ms=None)\n--\n\n";
constexpr const char* kInitDoc =
    "__init__(self, endpoint, metadata=None, use_tls=None, initial_poll_delay_ms=50, "
    "max_poll_delay_ms=5000, poll_backoff_multiplier=1.7, max_message_size=None, "
    "auth_endpoint=None, exchange_token=None, requested_permissions=None, "
    "auth_rpc_timeout_ms=None, auth_retry_interval_ms=None)\n--\n\n";

// Permission numbers the authentication service defines.
constexpr std::int32_t kMaxPermission = 36;

// An installed replacement for the service-auth step of connecting; empty
// means the real token exchange (service_auth::make_service_auth_starter).
rc::ServiceAuthStarter& service_auth_starter_slot() {
  // One slot per process. The constructor copies it on each construction, so an installed starter
  // affects only clients created after it is set.
  static rc::ServiceAuthStarter starter;
  return starter;
}

py::bytes to_bytes(const std::string& chunk) {
  return py::bytes(chunk.data(), chunk.size());
}

py::list to_bytes_list(const std::vector<std::string>& chunks) {
  py::list out;
  for (const auto& chunk : chunks) out.append(to_bytes(chunk));
  return out;
}

// Engine strings reach Python as str; texts from the network may not be UTF-8.
py::str to_str(std::string_view text) {
  // reinterpret_steal takes over the new reference. "replace" turns invalid bytes into U+FFFD, so
  // a null here means some other Python error, which is then thrown.
  auto out = py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!out) throw py::error_already_set();
  return out;
}

// The arguments enqueue and call_ipc share, converted in their order. None
// for `metadata` is an empty list: the call then carries only the client's
// own metadata.
struct CallArguments {
  std::string name;
  std::string input;
  rc::MetadataPairs metadata;
};

// Arguments are converted in parameter order, so the first bad one is the one reported. Everything
// is copied before any engine call is made.
CallArguments call_arguments(py::handle name, py::handle input_ipc, py::handle metadata) {
  CallArguments out;
  out.name = arg_str(name, "name");
  out.input = rc_arg_bytes(input_ipc, "input_ipc");
  out.metadata = rc_arg_metadata(metadata, "metadata");
  return out;
}

template <class T>
T value_or_raise(rc::Result<T> result) {
  // An engine error goes to raise_remote_call_error; otherwise the value is moved out of the
  // Result.
  if (!result) raise_remote_call_error(result.error());
  return std::move(*result);
}

// A task that produced no value (other than by Ctrl-C) is an engine error,
// as for every other caller of the engine.
template <class T>
rc::Result<T> engine_failure(const runtime::TaskFailure& failure) {
  // Wrapping the TaskFailure as the engine's own error lets value_or_raise report it like any
  // other engine error.
  return rc::Result<T>(std::unexpect, rc::task_failure(failure));
}

class PyRemoteCallClient {
 public:
  PyRemoteCallClient(py::object endpoint, py::object metadata, py::object use_tls,
                     py::object initial_poll_delay_ms, py::object max_poll_delay_ms,
                     py::object poll_backoff_multiplier, py::object max_message_size,
                     py::object auth_endpoint, py::object exchange_token,
                     py::object requested_permissions, py::object auth_rpc_timeout_ms,
                     py::object auth_retry_interval_ms) {
    // Every argument is converted before any cross-argument check, so a wrong type in a later
    // argument is reported even when auth_endpoint and exchange_token disagree.
    rc::RemoteCallClientConfig config;
    config.endpoint = arg_str(endpoint, "endpoint");
    config.metadata = rc_arg_metadata(metadata, "metadata");
    const std::optional<bool> tls = rc_arg_opt_bool(use_tls, "use_tls");
    const std::uint64_t initial_ms = arg_u64(initial_poll_delay_ms, "initial_poll_delay_ms");
    const std::uint64_t max_ms = arg_u64(max_poll_delay_ms, "max_poll_delay_ms");
    double multiplier = rc_arg_f64(poll_backoff_multiplier, "poll_backoff_multiplier");
    const std::optional<std::uint64_t> max_size = arg_opt_u64(max_message_size, "max_message_size");
    const std::optional<std::string> auth = arg_opt_str(auth_endpoint, "auth_endpoint");
    std::optional<std::string> token = arg_opt_str(exchange_token, "exchange_token");
    std::vector<std::int32_t> permissions = rc_arg_i32_list(requested_permissions, "requested_permissions");
    const std::optional<std::uint64_t> rpc_timeout_ms = arg_opt_u64(auth_rpc_timeout_ms, "auth_rpc_timeout_ms");
    const std::optional<std::uint64_t> retry_ms = arg_opt_u64(auth_retry_interval_ms, "auth_retry_interval_ms");

    config.use_tls = tls.value_or(!config.endpoint.starts_with("http://"));
    // NaN, infinities and values below 1.0 all become 1.0; for example, 0.5 becomes 1.0.
    if (!std::isfinite(multiplier) || multiplier < 1.0) multiplier = 1.0;
    config.poll_backoff = rc::PollBackoff{multiplier, millis_to_duration(initial_ms), millis_to_duration(max_ms)};
    // A single limit is applied to both decoding and encoding.
    if (max_size) {
      config.max_decoding_message_size = static_cast<std::size_t>(*max_size);
      config.max_encoding_message_size = static_cast<std::size_t>(*max_size);
    }

    // Giving only one of the two raises RuntimeError. Giving neither leaves service auth unset,
    // and the permission and auth-timing arguments are then ignored.
    if (auth.has_value() != token.has_value()) {
      PyErr_SetString(PyExc_RuntimeError, "auth_endpoint and exchange_token must be provided together");
      throw py::error_already_set();
    }
    if (auth && token) {
      // Permissions are checked only when auth is configured, and each must be in
      // 0..kMaxPermission; for example, 37 raises "unknown permission value: 37". A None timeout
      // or retry interval keeps the config's own default.
      for (std::int32_t p : permissions) {
        if (p < 0 || p > kMaxPermission) {
          PyErr_SetString(PyExc_RuntimeError, ("unknown permission value: " + std::to_string(p)).c_str());
          throw py::error_already_set();
        }
      }
      rc::ServiceAuthConfig service_auth;
      service_auth.auth_endpoint = *auth;
      service_auth.exchange_token = std::move(*token);
      service_auth.requested_permissions = std::move(permissions);
      if (rpc_timeout_ms) service_auth.rpc_timeout = millis_to_duration(*rpc_timeout_ms);
      if (retry_ms) service_auth.retry_interval = millis_to_duration(*retry_ms);
      config.service_auth = std::move(service_auth);
    }

    // Connecting keeps the interpreter lock (the constructor is not meant to
    // run concurrently with other Python code), but Ctrl-C still ends it.
    HeldLockInterrupt interrupt;
    // Only the real starter receives auth_abort. When a replacement is installed, auth_abort stays
    // empty and every connect failure goes through value_or_raise.
    auto auth_abort = std::make_shared<std::optional<std::string>>();
    rc::ServiceAuthStarter starter = service_auth_starter_slot()
                                         ? service_auth_starter_slot()
                                         : service_auth::make_service_auth_starter(auth_abort);
    // connect runs with the GIL held and polls interrupt.predicate(). The predicate is empty off
    // the main thread, so there Ctrl-C cannot end the wait.
    auto connected = rc::BlockingRemoteCallClient::connect(std::move(config), std::move(starter),
                                                           interrupt.predicate());
    // This comes first, so a KeyboardInterrupt takes precedence over any connect or auth error.
    interrupt.raise_if_set();
    if (!connected && auth_abort->has_value()) {
      // A fault of the authentication settings themselves, reported as it is.
      PyErr_SetString(PyExc_RuntimeError, auth_abort->value().c_str());
      throw py::error_already_set();
    }
    // Any other connect failure is raised as a remote-call error.
    client_ = value_or_raise(std::move(connected));
  }

  std::string enqueue(py::object name, py::object input_ipc, py::object metadata) {
    CallArguments args = call_arguments(name, input_ipc, metadata);
    // This runs after conversion, so a type error is reported even in a forked child.
    check_process();
    auto task = client_->client()->enqueue(std::move(args.name), std::move(args.input), std::move(args.metadata));
    // Ctrl-C still raises the signal handler's exception. A task that ends without a value becomes
    // a Result error through engine_failure.
    auto result = wait_for(client_->runtime(), owned(std::move(task)), engine_failure<std::string>);
    return value_or_raise(std::move(result));
  }

  py::dict poll_next(py::object call_id, py::object cursor, py::object poll_count) {
    std::string id = arg_str(call_id, "call_id");
    std::string cur = arg_opt_str(cursor, "cursor").value_or("");
    const std::uint64_t count = arg_u64(poll_count, "poll_count");
    // poll_next never raises for engine failures. A client inherited across fork returns a
    // failed-poll dict carrying the given cursor (empty when None) and poll_count.
    if (auto here = client_->check_process(); !here) return poll_dict(rc::failed_poll(here.error(), cur, count));
    // Reported like every other failed poll.
    auto failed = [&cur, count](const runtime::TaskFailure& failure) {
      return rc::failed_poll(rc::task_failure(failure), cur, count);
    };
    // The copy is needed because `failed` captures cur by reference, and moving cur into poll_next
    // would empty the cursor that a failed result reports.
    std::string cursor_copy = cur;
    rc::PollResult result = wait_for(client_->runtime(),
                                     owned(client_->client()->poll_next(std::move(id), std::move(cursor_copy), count)),
                                     failed);
    return poll_dict(result);
  }

  static py::dict poll_dict(const rc::PollResult& result) {
    py::dict out;
    // The dict gives both the raw status number and its name. error_message is None when the
    // result carries none.
    out["status"] = py::int_(result.status.raw);
    out["status_name"] = py::str(std::string(result.status.name()));
    out["chunks"] = to_bytes_list(result.chunks);
    out["cursor"] = to_str(result.cursor);
    out["error_message"] = result.error_message ? py::object(to_str(*result.error_message)) : py::object(py::none());
    out["poll_count"] = py::int_(result.poll_count);
    return out;
  }

  py::list call_ipc(py::object name, py::object input_ipc, py::object metadata) {
    CallArguments args = call_arguments(name, input_ipc, metadata);
    check_process();
    std::vector<std::string> inputs;
    // The single input_ipc is sent as a one-element input list.
    inputs.push_back(std::move(args.input));
    auto task = client_->client()->call_ipc(std::move(args.name), std::move(inputs), std::move(args.metadata));
    auto result = wait_for(client_->runtime(), owned(std::move(task)), engine_failure<std::vector<std::string>>);
    return to_bytes_list(value_or_raise(std::move(result)));
  }

  py::list get_result_chunks(py::object call_id) {
    std::string id = arg_str(call_id, "call_id");
    check_process();
    auto result = wait_for(client_->runtime(), owned(client_->client()->get_result_chunks(std::move(id))),
                           engine_failure<std::vector<std::string>>);
    return to_bytes_list(value_or_raise(std::move(result)));
  }

  py::int_ purge_function(py::object function_name) {
    std::string name = arg_str(function_name, "function_name");
    check_process();
    auto result = wait_for(client_->runtime(), owned(client_->client()->purge_function(std::move(name))),
                           engine_failure<std::uint64_t>);
    return py::int_(value_or_raise(std::move(result)));
  }

  py::dict purge_all() {
    check_process();
    auto result = wait_for(client_->runtime(), owned(client_->client()->purge_all()),
                           engine_failure<std::map<std::string, std::uint64_t>>);
    py::dict out;
    for (const auto& [name, count] : value_or_raise(std::move(result))) {
      // Function names are decoded with replacement, so non-UTF-8 names still become str keys.
      out[to_str(name)] = py::int_(count);
    }
    return out;
  }

  // The runtime's threads are joined with the lock released: a task there
  // may be waiting for it.
  ~PyRemoteCallClient() { reset_without_gil(client_); }
  // Each instance owns one engine client and its runtime, so copying is disabled.
  PyRemoteCallClient(const PyRemoteCallClient&) = delete;
  PyRemoteCallClient& operator=(const PyRemoteCallClient&) = delete;

 private:
  // An engine operation holding the engine client: an interrupted wait may
  // return before the operation has unwound.
  template <class T>
  runtime::Task<T> owned(runtime::Task<T> task) {
    // The task holds a shared copy of the engine client, so a task left running after Ctrl-C still
    // has its client when the wrapper is destroyed.
    return runtime::keeping_alive(client_->client(), std::move(task));
  }

  // A client inherited across fork() fails clearly instead of waiting for
  // runtime threads that stayed in the parent.
  void check_process() const {
    // raise_remote_call_error reports the fork mismatch before any wait begins.
    if (auto here = client_->check_process(); !here) raise_remote_call_error(here.error());
  }

  // Set at the end of the constructor and released by the destructor with the GIL released.
  std::unique_ptr<rc::BlockingRemoteCallClient> client_;
};

}  // namespace

// An empty starter brings back the real token exchange for clients constructed after this call.
void set_remote_call_service_auth_starter(remote_call::ServiceAuthStarter starter) {
  service_auth_starter_slot() = std::move(starter);
}

void register_remote_call_client(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  // Function signatures are disabled, so pybind11 adds nothing to the given docstrings.
  py::class_<PyRemoteCallClient> cls(m, "RemoteCallClient", kClassDoc);
  // Every parameter is a py::object, so pybind11 does no conversion of its own and all type checks
  // and messages come from PyRemoteCallClient.
  cls.def(py::init([](py::object endpoint, py::object metadata, py::object use_tls,
                      py::object initial_poll_delay_ms, py::object max_poll_delay_ms,
                      py::object poll_backoff_multiplier, py::object max_message_size,
                      py::object auth_endpoint, py::object exchange_token,
                      py::object requested_permissions, py::object auth_rpc_timeout_ms,
                      py::object auth_retry_interval_ms) {
            return std::make_unique<PyRemoteCallClient>(
                std::move(endpoint), std::move(metadata), std::move(use_tls), std::move(initial_poll_delay_ms),
                std::move(max_poll_delay_ms), std::move(poll_backoff_multiplier), std::move(max_message_size),
                std::move(auth_endpoint), std::move(exchange_token), std::move(requested_permissions),
                std::move(auth_rpc_timeout_ms), std::move(auth_retry_interval_ms));
          }),
          py::arg("endpoint"), py::arg("metadata") = py::none(), py::arg("use_tls") = py::none(),
          py::arg("initial_poll_delay_ms") = 50, py::arg("max_poll_delay_ms") = 5000,
          py::arg("poll_backoff_multiplier") = 1.7, py::arg("max_message_size") = py::none(),
          py::arg("auth_endpoint") = py::none(), py::arg("exchange_token") = py::none(),
          py::arg("requested_permissions") = py::none(), py::arg("auth_rpc_timeout_ms") = py::none(),
          py::arg("auth_retry_interval_ms") = py::none(), kInitDoc);
  cls.def("enqueue", &PyRemoteCallClient::enqueue, py::arg("name"), py::arg("input_ipc"),
          py::arg("metadata") = py::none(), "enqueue($self, name, input_ipc, metadata=None)\n--\n\n");
  // With cursor None the poll starts from an empty cursor. poll_count defaults to 0.
  cls.def("poll_next", &PyRemoteCallClient::poll_next, py::arg("call_id"), py::arg("cursor") = py::none(),
          py::arg("poll_count") = 0, "poll_next($self, call_id, cursor=None, poll_count=0)\n--\n\n");
  cls.def("call_ipc", &PyRemoteCallClient::call_ipc, py::arg("name"), py::arg("input_ipc"),
          py::arg("metadata") = py::none(), "call_ipc($self, name, input_ipc, metadata=None)\n--\n\n");
  cls.def("get_result_chunks", &PyRemoteCallClient::get_result_chunks, py::arg("call_id"),
          "get_result_chunks($self, call_id)\n--\n\n");
  cls.def("purge_function", &PyRemoteCallClient::purge_function, py::arg("function_name"),
          "purge_function($self, function_name)\n--\n\n");
  cls.def("purge_all", &PyRemoteCallClient::purge_all, "purge_all($self)\n--\n\n");
  // This is set only here, and register_remote_call_client is called only from the _native
  // initialiser.
  cls.attr("__module__") = "orvikcompute._native";
  // The docstring exists only to carry the text signature.
  cls.attr("__doc__") = py::none();
}

}  // namespace orvik::python
