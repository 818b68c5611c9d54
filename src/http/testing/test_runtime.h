#ifndef ORVIK_HTTP_TESTING_TEST_RUNTIME_H_
#define ORVIK_HTTP_TESTING_TEST_RUNTIME_H_

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace orvik::http::testing {

/// Two worker threads running tasks for a test; `run` blocks the test
/// thread until a task finishes and returns its value (or rethrows).
class TestRuntime {
 public:
  TestRuntime() : work_(boost::asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~TestRuntime() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    auto strand = boost::asio::make_strand(context_);
    auto future = boost::asio::co_spawn(runtime::Executor(strand), std::move(task), boost::asio::use_future);
    return future.get();
  }

  runtime::Executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace orvik::http::testing

#endif  // ORVIK_HTTP_TESTING_TEST_RUNTIME_H_
