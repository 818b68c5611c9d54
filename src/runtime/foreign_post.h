#ifndef ORVIK_RUNTIME_FOREIGN_POST_H_
#define ORVIK_RUNTIME_FOREIGN_POST_H_

// Completing an operation from a thread the runtime does not own (gRPC's
// callback threads, the curl thread).
//
// The awaiting task's executor is usually its strand; releasing the last
// copy of a strand touches the io_context, which may already be gone by the
// time the foreign thread lets go of its objects. So the target executor is
// never released on the foreign thread: it travels inside a function posted
// to the runtime's plain io_context executor (which holds no state of its
// own and may be copied and dropped anywhere) and dies on a runtime thread.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <utility>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace orvik::runtime {

/// The executor a foreign thread posts through: the current Runtime's own
/// io_context executor, or `target` itself outside a Runtime. Call it on the
/// thread that starts the operation (a runtime thread).
inline Executor foreign_hop_executor(const Executor& target) {
  Runtime* rt = Runtime::current();
  return rt != nullptr ? rt->executor() : target;
}

/// Runs `fn` on `target`, from any thread, by way of `hop` (see
/// foreign_hop_executor). `target` and `fn` are released on a runtime thread.
/// Once on that thread, `fn` runs at once when `target` is free (dispatch):
/// a second post would wake another thread for every completion.
template <class F>
void post_from_foreign_thread(Executor hop, Executor target, F fn) {
  boost::asio::post(hop, [target = std::move(target), fn = std::move(fn)]() mutable {
    boost::asio::dispatch(target, std::move(fn));
  });
}

}  // namespace orvik::runtime

#endif  // ORVIK_RUNTIME_FOREIGN_POST_H_
