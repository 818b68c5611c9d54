#ifndef ORVIK_NOTEBOOK_PYTHON_OBJECT_H_
#define ORVIK_NOTEBOOK_PYTHON_OBJECT_H_

// Python.h must come before any standard header.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace orvik::notebook {

/// An owned reference, released on destruction. \pre GIL held throughout.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  [[nodiscard]] PyObject* get() const { return p_; }
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace orvik::notebook

#endif  // ORVIK_NOTEBOOK_PYTHON_OBJECT_H_
