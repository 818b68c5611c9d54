/*
 * Exposes the volume engine client to Python as the final class VolumeNativeClient. make_client
 * converts its arguments and builds a bearer session. It wraps an optional Python token refresher
 * in PyCallableRef so runtime threads can call it, then pairs the resulting VolumeClient with its
 * own Runtime sized by volume_runtime_workers. Each method converts its arguments, hands the
 * engine call to run_on_client and turns the response into Python objects with a *_result
 * converter. volume_native_client_type builds the class in a scratch module the first time and
 * caches the type pointer.
 */
#include <pybind11/pybind11.h>

#include "python/volume_client.h"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "python/blocking.h"
#include "python/volume_args.h"
#include "python/volume_convert.h"
#include "python/volume_errors.h"

namespace py = pybind11;
namespace v2 = orvik::protos::volume_v2;

namespace orvik::python {
namespace {

// Used as the scratch module's name, which becomes the class's __module__ and the prefix of its
// type name.
constexpr const char* kModuleName = "orvikcompute._remote_call_native";

// ---- the token refresher bridge ----

// A Python callable owned from engine code: released with the interpreter
// lock taken, and leaked rather than touched once the interpreter is gone.
class PyCallableRef {
 public:
  // Takes its own strong reference, so the callable stays alive as long as any holder of this
  // object does, even after Python drops its last reference.
  explicit PyCallableRef(py::handle callable) : callable_(callable.inc_ref().ptr()) {}
  PyCallableRef(const PyCallableRef&) = delete;
  PyCallableRef& operator=(const PyCallableRef&) = delete;
  ~PyCallableRef() {
    // Once finalization has begun, taking the lock or decrementing could touch a torn-down
    // interpreter, so the reference is leaked instead.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(callable_);
    PyGILState_Release(gil);
  }

  /// Calls it with no arguments, taking the interpreter lock on this thread.
  volume::Result<std::string> call() const {
    // Uses the same shutdown test as the destructor; the text follows failure_text's format, so
    // every refresher failure reaches the engine in one shape.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
      return std::unexpected(
          volume::VolumeClientError::transport("token refresher failed: RuntimeError: interpreter is shutting down"));
    }
    // PyGILState_Ensure works from a runtime thread that has no Python thread state yet, and it
    // nests when this thread already holds the lock.
    const PyGILState_STATE gil = PyGILState_Ensure();
    volume::Result<std::string> out = call_locked();
    PyGILState_Release(gil);
    return out;
  }

 private:
  volume::Result<std::string> call_locked() const {
    // Any exception the callable raises stays set here; failure_text turns it into a transport
    // error and clears it.
    PyObject* result = PyObject_CallNoArgs(callable_);
    if (result == nullptr) return std::unexpected(volume::VolumeClientError::transport(failure_text()));
    // Example: a refresher returning b"abc" yields "token refresher failed: TypeError: token
    // refresher returned bytes, not str".
    if (!PyUnicode_Check(result)) {
      std::string text = std::string("token refresher failed: TypeError: token refresher returned ") +
                         Py_TYPE(result)->tp_name + ", not str";
      Py_DECREF(result);
      return std::unexpected(volume::VolumeClientError::transport(std::move(text)));
    }
    Py_ssize_t size = 0;
    // This fails for a str holding lone surrogates, which UTF-8 cannot encode; that error is
    // reported the same way as one the callable raised.
    const char* data = PyUnicode_AsUTF8AndSize(result, &size);
    if (data == nullptr) {
      Py_DECREF(result);
      return std::unexpected(volume::VolumeClientError::transport(failure_text()));
    }
    // The token is copied before the decref, because data points into the str object's own UTF-8
    // buffer.
    std::string token(data, static_cast<std::size_t>(size));
    Py_DECREF(result);
    return token;
  }

  // "token refresher failed: {type}: {text}" of the pending exception, which
  // is cleared.
  static std::string failure_text() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing makes value an instance of type, so str(value) renders the exception itself
    // rather than a raw argument or tuple.
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string type_name = "Exception";
    std::string text;
    // A missing type, or one that is not a type object, leaves the default name "Exception".
    if (type != nullptr && PyType_Check(type)) type_name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    // tp_name of a class defined in Python is its bare name; of a builtin
    // class in a module it carries the module: keep the last part.
    if (const auto dot = type_name.rfind('.'); dot != std::string::npos) type_name = type_name.substr(dot + 1);
    if (value != nullptr) {
      if (PyObject* rendered = PyObject_Str(value)) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(rendered, &size)) {
          text.assign(data, static_cast<std::size_t>(size));
        }
        Py_DECREF(rendered);
      }
      // str() can itself raise or produce text that cannot be encoded; clearing here keeps that
      // second error from leaking to the caller, and the text then stays empty.
      PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    // Example: ValueError("expired") raised by the refresher gives "token refresher failed:
    // ValueError: expired".
    return "token refresher failed: " + type_name + ": " + text;
  }

  PyObject* callable_;
};

// Takes the shared pointer by value, so the coroutine frame keeps the callable alive even if the
// session that captured it is destroyed first.
runtime::Task<volume::Result<std::string>> refresh_from_python(std::shared_ptr<const PyCallableRef> callable) {
  // Runs on a runtime thread; the caller of the blocked method has released
  // the interpreter lock, so taking it here cannot deadlock.
  co_return callable->call();
}

// version_id wins when both are given. Example: version_id=7 with ref_name="main" selects version
// 7. With both None the result is nullopt.
std::optional<v2::VersionSelector> selector(std::optional<std::uint64_t> version_id,
                                            std::optional<std::string> ref_name) {
  if (version_id) {
    v2::VersionSelector by_id;
    by_id.selector.emplace<v2::VersionSelector::kVersionId>(*version_id);
    return by_id;
  }
  if (ref_name) {
    v2::VersionSelector by_ref;
    by_ref.selector.emplace<v2::VersionSelector::kRefName>(std::move(*ref_name));
    return by_ref;
  }
  return std::nullopt;
}

// ---- construction ----

std::unique_ptr<PyVolumeNativeClient> make_client(py::object endpoint, py::object token, py::object env_id,
                                                  py::object commit_author, py::object extra_headers,
                                                  py::object orvik_server, py::object token_refresher) {
  // The str and sequence arguments are converted first, so a bad one raises before the session
  // exists.
  std::string endpoint_text = arg_str(endpoint, "endpoint");
  std::string token_text = arg_str(token, "token");
  std::optional<std::string> env = arg_opt_str(env_id, "env_id");
  std::optional<std::string> author = arg_opt_str(commit_author, "commit_author");
  auto headers = arg_opt_str_pairs(extra_headers, "extra_headers");
  std::optional<std::string> server = arg_opt_str(orvik_server, "orvik_server");

  volume::BearerSession session(std::move(token_text));
  if (env) session.set_environment_id(std::move(*env));
  session.set_server(server ? std::move(*server) : std::string("go-api"));
  if (author) session.set_commit_author(std::move(*author));
  for (auto& [name, value] : headers) session.add_extra_header(std::move(name), std::move(value));
  // The refresher is type-checked only after the session is built, but a bad value still raises
  // before any client or runtime exists.
  if (!token_refresher.is_none() && !PyCallable_Check(token_refresher.ptr())) {
    raise_wrong_type(token_refresher, "token_refresher", "a callable or None");
  }
  if (!token_refresher.is_none()) {
    auto callable = std::make_shared<const PyCallableRef>(token_refresher);
    // The result of with_token_refresher replaces the session; the lambda copies the shared
    // pointer into each coroutine it starts.
    session = session.with_token_refresher([callable] { return refresh_from_python(callable); });
  }
  auto client = std::make_shared<volume::VolumeClient>(std::move(endpoint_text), std::move(session));

  runtime::RuntimeOptions options;
  options.worker_threads = volume_runtime_workers();
  auto created = runtime::Runtime::create(options);
  // A runtime that fails to start surfaces as RuntimeError through pybind11's translation of
  // std::runtime_error.
  if (!created) throw std::runtime_error(created.error().message());
  std::shared_ptr<runtime::Runtime> rt(std::move(*created));
  return std::make_unique<PyVolumeNativeClient>(std::move(client), std::move(rt));
}

// ---- methods ----

py::dict create_volume(PyVolumeNativeClient& self, py::object name, py::object volume_type) {
  std::string volume = arg_str(name, "name");
  const std::int32_t kind = parse_volume_kind(volume_type, "volume_type");
  std::optional<v2::VolumeKind> engine_kind;
  // 0 means no kind and is passed as nullopt; parse_volume_kind only yields 0 or 1, so 1 is the
  // only value cast here.
  if (kind != 0) engine_kind = static_cast<v2::VolumeKind>(kind);
  auto response = run_on_client(self, self.client->create_volume(std::move(volume), engine_kind));
  return create_volume_result(response);
}

py::dict get_volume(PyVolumeNativeClient& self, py::object name, py::object version_id, py::object ref_name) {
  std::string volume = arg_str(name, "name");
  auto version = arg_opt_u64(version_id, "version_id");
  auto ref = arg_opt_str(ref_name, "ref_name");
  auto response = run_on_client(self, self.client->get_volume(std::move(volume), selector(version, std::move(ref))));
  return get_volume_result(response);
}

py::dict list_volumes(PyVolumeNativeClient& self, py::object limit, py::object cursor, py::object name_prefix,
                      py::object volume_kind) {
  const auto page = arg_opt_i32(limit, "limit");
  auto from = arg_opt_str(cursor, "cursor");
  auto prefix = arg_opt_str(name_prefix, "name_prefix");
  const auto kind = arg_opt_i32(volume_kind, "volume_kind");
  std::optional<v2::VolumeKind> engine_kind;
  // Unlike create_volume, this takes the kind as a number within arg_i32's range and casts it
  // straight to VolumeKind without mapping from a name.
  if (kind) engine_kind = static_cast<v2::VolumeKind>(*kind);
  // An absent limit, cursor or prefix is sent as 0 or an empty string.
  auto response = run_on_client(self, self.client->list_volumes(page.value_or(0), from.value_or(std::string()),
                                                      prefix.value_or(std::string()), engine_kind));
  return list_volumes_result(response);
}

void delete_volume(PyVolumeNativeClient& self, py::object name) {
  std::string volume = arg_str(name, "name");
  (void)run_on_client(self, self.client->delete_volume(std::move(volume)));
}

py::dict list_volume_versions(PyVolumeNativeClient& self, py::object name, py::object limit, py::object cursor,
                              py::object ref_name) {
  std::string volume = arg_str(name, "name");
  const auto page = arg_opt_i32(limit, "limit");
  auto from = arg_opt_str(cursor, "cursor");
  auto ref = arg_opt_str(ref_name, "ref_name");
  auto response = run_on_client(self, self.client->list_volume_versions(std::move(volume), page.value_or(0),
                                                              from.value_or(std::string()), std::move(ref)));
  return list_volume_versions_result(response);
}

py::dict list_files(PyVolumeNativeClient& self, py::object volume, py::object path, py::object version_id,
                    py::object ref_name, py::object limit, py::object cursor) {
  std::string name = arg_str(volume, "volume");
  auto prefix = arg_opt_str(path, "path");
  auto version = arg_opt_u64(version_id, "version_id");
  auto ref = arg_opt_str(ref_name, "ref_name");
  const auto page = arg_opt_i32(limit, "limit");
  auto from = arg_opt_str(cursor, "cursor");
  // path becomes the listing prefix, empty when None; the boolean passed third is false for every
  // call from Python.
  auto response = run_on_client(self, self.client->list_files(std::move(name), prefix.value_or(std::string()), false,
                                                    page.value_or(0), from.value_or(std::string()),
                                                    selector(version, std::move(ref))));
  return list_files_result(response);
}

py::dict create_ref(PyVolumeNativeClient& self, py::object volume, py::object name, py::object from_version_id) {
  std::string volume_name = arg_str(volume, "volume");
  std::string ref = arg_str(name, "name");
  // from_version_id is required and unsigned here, unlike the optional version_id of the read
  // methods.
  const std::uint64_t from = arg_u64(from_version_id, "from_version_id");
  auto response = run_on_client(self, self.client->create_ref(std::move(volume_name), std::move(ref), from));
  return create_ref_result(response);
}

py::list list_refs(PyVolumeNativeClient& self, py::object volume) {
  std::string volume_name = arg_str(volume, "volume");
  auto response = run_on_client(self, self.client->list_refs(std::move(volume_name)));
  return list_refs_result(response);
}

void delete_ref(PyVolumeNativeClient& self, py::object volume, py::object name) {
  std::string volume_name = arg_str(volume, "volume");
  std::string ref = arg_str(name, "name");
  (void)run_on_client(self, self.client->delete_ref(std::move(volume_name), std::move(ref)));
}

// Reads the counters with the interpreter lock held and no runtime wait, so
// another thread may call it while an upload or download blocks.
py::dict transfer_progress(PyVolumeNativeClient& self) {
  // The counters are atomics, so reading them needs no runtime wait and is sound while transfer
  // threads keep writing.
  const volume::TransferProgress& p = *self.client->context().progress;
  auto load = [](const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  py::dict out;
  out["kind"] = std::string(volume::transfer_kind_name(p.kind.load(std::memory_order_relaxed)));
  // The acquire on in_flight orders the later loads after it, but the other loads are relaxed, so
  // the dict is not one atomic snapshot and counters may disagree slightly.
  out["active"] = p.in_flight.load(std::memory_order_acquire) > 0;
  const std::uint64_t started_ms = p.started_at_ms.load(std::memory_order_relaxed);
  // 0 means no transfer has started and gives None; otherwise milliseconds become float seconds,
  // so 1500 gives 1.5.
  out["started_at"] = started_ms == 0 ? py::object(py::none()) : py::object(py::float_(started_ms / 1000.0));
  out["files_planned"] = load(p.files_planned);
  out["files_done"] = load(p.files_done);
  out["bytes_planned"] = load(p.bytes_planned);
  out["bytes_hashed"] = load(p.bytes_hashed);
  out["bytes_sent"] = load(p.bytes_sent);
  out["bytes_skipped"] = load(p.bytes_skipped);
  out["objects_put"] = load(p.objects_put);
  out["objects_skipped"] = load(p.objects_skipped);
  out["retries"] = load(p.retries);
  out["throttle_waits"] = load(p.throttle_waits);
  return out;
}

constexpr const char* kClassDoc =
    "VolumeNativeClient(endpoint, token, env_id=None, commit_author=None, extra_headers=None, "
    "orvik_server=None, token_refresher=None)\n--\n\n"
    "Connects a Python-facing volume client; one instance owns one asynchronous runtime.";

constexpr const char* kInitDoc =
    "__init__(self, endpoint, token, env_id=None, commit_author=None, extra_headers=None, "
    "orvik_server=None, token_refresher=None)\n--\n\n";

// Called only from volume_native_client_type; pybind11 records the class in its type registry,
// which that function checks first on later calls.
py::handle create_class() {
  py::options options;
  options.disable_function_signatures();
  // The class is defined in a scratch module of the wanted name, so its
  // type name and __module__ both read "orvikcompute._remote_call_native".
  py::module_ home = py::reinterpret_steal<py::module_>(PyModule_New(kModuleName));
  if (!home) throw py::error_already_set();
  py::class_<PyVolumeNativeClient> cls(home, "VolumeNativeClient", py::is_final(), kClassDoc);
  // With a factory returning unique_ptr, make_client acts as the constructor; every optional
  // keyword defaults to None, so make_client always receives an object.
  cls.def(py::init(&make_client), py::arg("endpoint"), py::arg("token"), py::arg("env_id") = py::none(),
          py::arg("commit_author") = py::none(), py::arg("extra_headers") = py::none(),
          py::arg("orvik_server") = py::none(), py::arg("token_refresher") = py::none(), kInitDoc);
  cls.def("create_volume", &create_volume, py::arg("name"), py::arg("volume_type") = py::none(),
          "create_volume($self, name, volume_type=None)\n--\n\n");
  cls.def("get_volume", &get_volume, py::arg("name"), py::arg("version_id") = py::none(),
          py::arg("ref_name") = py::none(), "get_volume($self, name, version_id=None, ref_name=None)\n--\n\n");
  cls.def("list_volumes", &list_volumes, py::arg("limit") = py::none(), py::arg("cursor") = py::none(),
          py::arg("name_prefix") = py::none(), py::arg("volume_kind") = py::none(),
          "list_volumes($self, limit=None, cursor=None, name_prefix=None, volume_kind=None)\n--\n\n");
  cls.def("delete_volume", &delete_volume, py::arg("name"), "delete_volume($self, name)\n--\n\n");
  cls.def("list_volume_versions", &list_volume_versions, py::arg("name"), py::arg("limit") = py::none(),
          py::arg("cursor") = py::none(), py::arg("ref_name") = py::none(),
          "list_volume_versions($self, name, limit=None, cursor=None, ref_name=None)\n--\n\n");
  cls.def("list_files", &list_files, py::arg("volume"), py::arg("path") = py::none(),
          py::arg("version_id") = py::none(), py::arg("ref_name") = py::none(), py::arg("limit") = py::none(),
          py::arg("cursor") = py::none(),
          "list_files($self, volume, path=None, version_id=None, ref_name=None, limit=None, cursor=None)\n--\n\n");
  cls.def("create_ref", &create_ref, py::arg("volume"), py::arg("name"), py::arg("from_version_id"),
          "create_ref($self, volume, name, from_version_id)\n--\n\nFork: create `name` at `from_version_id`.");
  cls.def("list_refs", &list_refs, py::arg("volume"),
          "list_refs($self, volume)\n--\n\nList all refs (forks) of `volume`.");
  cls.def("delete_ref", &delete_ref, py::arg("volume"), py::arg("name"),
          "delete_ref($self, volume, name)\n--\n\nDelete the ref `name`. Versions stay; only the pointer is "
          "dropped.");
  cls.def("transfer_progress", &transfer_progress,
          "transfer_progress($self)\n--\n\nCounters of the transfers in flight, or of the last one finished.");
  // Transfer and download methods are added to this same class before the class object is handed
  // out.
  register_volume_transfer_methods(cls);
  register_volume_download_methods(cls);
  // release() passes on the new reference without decrementing it, so the class stays alive after
  // the scratch module is dropped at the end of this scope.
  return cls.release();
}

}  // namespace

// The runtime goes first: an operation that an interrupted wait left running
// in the background ends before the client it was started on.
PyVolumeNativeClient::~PyVolumeNativeClient() { reset_without_gil(runtime, client); }

// Example: an affinity mask of 4 CPUs gives 4 workers, 16 CPUs give 8, and 1 CPU gives 2.
std::size_t volume_runtime_workers() {
  std::size_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the CPUs this process may run on, which can be fewer than the
  // machine has.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
  // If the mask cannot be read, or counts zero, the machine's concurrency is used; if that is also
  // 0, the clamp raises it to 2.
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(count, 2, 8);
}

py::handle volume_native_client_type() {
  // Guarded by the interpreter lock; a class another thread registered in
  // the meantime is reused rather than registered twice.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    // Found type info means the class is already registered with pybind11, which raises if the
    // same C++ type is registered a second time.
    if (const auto* info = py::detail::get_type_info(typeid(PyVolumeNativeClient))) {
      type = reinterpret_cast<PyObject*>(info->type);
    } else {
      // The cached pointer uses the reference that create_class released, which is never dropped.
      type = create_class().ptr();
    }
  }
  return type;
}

}  // namespace orvik::python
