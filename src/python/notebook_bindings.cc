// notebook_source_dependencies(sources): the cells a deployment ships so that
// the notebook's last cell can run.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "notebook/source_selection.h"
#include "python/registration.h"

namespace py = pybind11;

namespace orvik::python {
namespace {

// The analysis parses with the interpreter and walks Python objects, so it
// runs with the GIL held; it does no I/O and never blocks.
py::list notebook_source_dependencies(py::handle sources) {
  PyObject* obj = sources.ptr();
  // A str is a sequence of str, but never a list of cells.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
      !PySequence_Check(obj)) {
    throw py::type_error(std::string("sources must be a sequence of str, not ") +
                         Py_TYPE(obj)->tp_name);
  }
  py::sequence items = py::reinterpret_borrow<py::sequence>(sources);
  const py::ssize_t count = py::len(items);
  std::vector<std::string> cells;
  cells.reserve(static_cast<std::size_t>(count));
  for (py::ssize_t i = 0; i < count; ++i) {
    py::object item = items[i];
    if (!PyUnicode_Check(item.ptr())) {
      throw py::type_error("sources[" + std::to_string(i) + "] must be str, not " +
                           Py_TYPE(item.ptr())->tp_name);
    }
    Py_ssize_t size = 0;
    // Lone surrogates cannot be encoded; the UnicodeEncodeError (a ValueError)
    // propagates as it is.
    const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    cells.emplace_back(data, static_cast<std::size_t>(size));
  }

  auto selected = notebook::notebook_source_dependencies(cells);
  if (!selected) throw py::value_error(selected.error());
  py::list out;
  for (std::size_t index : *selected) out.append(index);
  return out;
}

}  // namespace

void register_notebook(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  m.def("notebook_source_dependencies", &notebook_source_dependencies, py::arg("sources"),
        "notebook_source_dependencies(sources)\n--\n\n"
        "Use the notebook kernel/browser planner for deployment source selection too.");
}

}  // namespace orvik::python
