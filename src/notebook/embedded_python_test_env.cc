// Starts one interpreter for the whole test binary: the analyzer parses with
// CPython's own parser and walks its `ast` objects.
#include "notebook/python_object.h"  // Python.h first

#include <gtest/gtest.h>

namespace {

class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override {
    // No signal handlers: gtest and the sanitizers keep theirs.
    Py_InitializeEx(0);
  }
  // Not finalized: the analyzer caches node classes for the process's life.
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

}  // namespace
