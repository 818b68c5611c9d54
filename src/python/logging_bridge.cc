#include <pybind11/pybind11.h>

#include "python/logging_bridge.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "python/arg_convert.h"
#include "python/volume_log_filter.h"

namespace py = pybind11;

namespace orvik::python {
namespace {

struct LoggerNameSlot {
  std::shared_mutex mutex;
  std::string name{kDefaultVolumeLoggerName};
};

LoggerNameSlot& name_slot() {
  // Never destroyed: records may arrive from runtime threads during exit.
  static LoggerNameSlot* const slot = new LoggerNameSlot;
  return *slot;
}

const char* python_method(logging::Level level) {
  switch (level) {
    case logging::Level::Error:
      return "error";
    case logging::Level::Warn:
      return "warning";
    case logging::Level::Info:
      return "info";
    case logging::Level::Debug:
    case logging::Level::Trace:
      return "debug";
  }
  return "debug";
}

// A new str from UTF-8 bytes (invalid bytes replaced), or null with an error set.
PyObject* to_str(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// logging.getLogger(name).<method>(message); any Python error is left set
// for the caller to discard.
void forward(const std::string& name, const char* method, const std::string& message) {
  PyObject* module = PyImport_ImportModule("logging");
  if (module == nullptr) return;
  PyObject* py_name = to_str(name);
  PyObject* logger = nullptr;
  if (py_name != nullptr) {
    logger = PyObject_CallMethod(module, "getLogger", "O", py_name);
    Py_DECREF(py_name);
  }
  Py_DECREF(module);
  if (logger == nullptr) return;
  // Passed as the only argument, so a "%" in the text is never interpreted.
  PyObject* text = to_str(message);
  if (text != nullptr) {
    PyObject* result = PyObject_CallMethod(logger, method, "O", text);
    Py_XDECREF(result);
    Py_DECREF(text);
  }
  Py_DECREF(logger);
}

}  // namespace

void set_volume_logger_name(std::string name) {
  LoggerNameSlot& slot = name_slot();
  const std::unique_lock lock(slot.mutex);
  slot.name = std::move(name);
}

std::string volume_logger_name() {
  LoggerNameSlot& slot = name_slot();
  const std::shared_lock lock(slot.mutex);
  return slot.name;
}

bool PythonLoggingBridge::enabled(logging::Level level, std::string_view target) const {
  return volume_record_enabled(level, target);
}

void PythonLoggingBridge::log(const logging::Record& record) {
  if (!volume_record_enabled(record.level, record.target)) return;
  // The name lock is released before the interpreter lock is taken, so the
  // two are never held in the opposite order of configure's.
  const std::string name = volume_logger_name();
  const std::string message(record.message);
  // A runtime thread may still log while the interpreter is shutting down;
  // taking the interpreter lock then would hang or kill the thread.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  // A record written while the holder has an exception pending must not
  // clobber it; forwarding errors are dropped and the pending one restored.
  PyObject *pending_type = nullptr, *pending_value = nullptr, *pending_tb = nullptr;
  PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
  forward(name, python_method(record.level), message);
  PyErr_Clear();
  PyErr_Restore(pending_type, pending_value, pending_tb);
  PyGILState_Release(gil);
}

namespace {

std::string str_arg(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "configure_volume_client_logging() argument '%s' must be str, not %s", name,
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

bool configure_volume_client_logging(py::object level, py::object logger_name) {
  const std::string level_text = str_arg(level, "level");
  std::string name = str_arg(logger_name, "logger_name");
  const std::optional<logging::LevelFilter> filter = logging::parse_level_filter(level_text);
  if (!filter) raise_error(PyExc_ValueError, "invalid log level: " + level_text);
  set_volume_logger_name(std::move(name));
  auto bridge = std::make_unique<PythonLoggingBridge>();
  const bool installed = logging::set_sink(std::move(bridge));
  logging::set_max_level(*filter);
  return installed;
}

constexpr const char* kConfigureDoc =
    "configure_volume_client_logging(level=\"info\", logger_name=\"orvik.volume.client\")\n--\n\n"
    "- Routes the volume client's engine log records into Python's standard `logging` module.\n"
    "- Returns True when this call installed the process-global logger.\n"
    "- False means another logger was already installed; the requested maximum level\n"
    "  is still applied through the logging facade.\n";

}  // namespace

py::object configure_volume_client_logging_function() {
  // Guarded by the interpreter lock, not a static initialiser: creating the
  // function runs Python code, which may hand the lock to another thread that
  // would then wait on the initialiser's guard while holding it.
  static PyObject* function = nullptr;
  if (function == nullptr) {
    py::options options;
    options.disable_function_signatures();
    py::cpp_function created(&configure_volume_client_logging, py::name("configure_volume_client_logging"),
                             py::arg("level") = py::str("info"),
                             py::arg("logger_name") = py::str(std::string(kDefaultVolumeLoggerName)), kConfigureDoc);
    created.attr("__module__") = "_volume_native";
    if (function == nullptr) function = created.release().ptr();
  }
  return py::reinterpret_borrow<py::object>(function);
}

}  // namespace orvik::python
