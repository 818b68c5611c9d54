#ifndef ORVIK_GRPC_TRANSPORT_H_
#define ORVIK_GRPC_TRANSPORT_H_

// Private to src/grpc: the HTTP/2 connection, the per-call stream state and
// the channel that owns the connection. Everything below runs on the
// channel's strand, except where a member says "any thread".

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "grpc/call.h"
#include "grpc/channel.h"
#include "grpc/codec.h"
#include "grpc/status.h"
#include "runtime/task.h"

namespace orvik::grpc::detail {

namespace asio = boost::asio;
using runtime::Executor;

/// Completions that a connection produced while it handled what it read.
/// While one is open on a thread, Waiter::complete() queues there instead of
/// posting; run() then resumes each waiting task on the reading thread
/// itself when the task's executor is free, which saves a hop to another
/// thread per call. It runs once the HTTP/2 session is out of the way, so
/// what the tasks do next (new calls, cancelling, dropping the channel)
/// never re-enters nghttp2 from one of its callbacks.
class CompletionBatch {
 public:
  CompletionBatch() : outer_(current_) { current_ = this; }
  ~CompletionBatch() {
    current_ = outer_;
    run();
  }
  CompletionBatch(const CompletionBatch&) = delete;
  CompletionBatch& operator=(const CompletionBatch&) = delete;

  /// The batch open on this thread, if any.
  static CompletionBatch* current() noexcept { return current_; }

  void add(std::move_only_function<void()> completion) { ready_.push_back(std::move(completion)); }

  /// Closes the batch on this thread and runs what it holds (a completion
  /// may start more work; anything it completes in turn is posted).
  void run() {
    if (current_ == this) current_ = outer_;
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& completion : ready) completion();
  }

 private:
  static inline thread_local CompletionBatch* current_ = nullptr;
  CompletionBatch* outer_;
  std::vector<std::move_only_function<void()>> ready_;
};

/// One parked operation of a task: completes once, on the task's own
/// executor, and until then turns the task's cancellation into `on_cancel`
/// (called on the task's executor).
template <class... Args>
class Waiter {
 public:
  template <class Handler, class OnCancel>
  Waiter(Handler&& handler, OnCancel on_cancel)
      : target_(asio::get_associated_executor(handler)), handler_(std::forward<Handler>(handler)) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) on_cancel();
      });
    }
  }

  /// Any thread; the first call wins, later ones do nothing.
  void complete(Args... args) {
    if (done_.exchange(true)) return;
    auto fn = [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(args)...);
    };
    if (CompletionBatch* batch = CompletionBatch::current()) {
      auto resume = [target = target_, fn = std::move(fn)]() mutable { asio::dispatch(target, std::move(fn)); };
      batch->add(std::move(resume));
      return;
    }
    asio::post(target_, std::move(fn));
  }

 private:
  std::atomic<bool> done_{false};
  Executor target_;
  asio::any_completion_handler<void(Args...)> handler_;
};

/// What one read hands back: a message, the end of the stream (nullopt), or
/// the announced size of a refused message.
struct ReadResult {
  std::optional<std::string> message;
  std::size_t oversized = 0;
};

/// What a unary exchange hands back: the final status, the first response
/// message, and the announced size of a refused message (0 when none).
struct UnaryOutcome {
  CallStatus status;
  std::optional<std::string> message;
  std::size_t oversized = 0;
};

class Connection;
class ChannelCore;

/// The state of one call. Owned by the BidiCall, by the connection while the
/// HTTP/2 stream is open, and by the operations in flight.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<ChannelCore> core, std::string method, CallOptions options);
  ~Stream();

  [[nodiscard]] const Executor& strand() const;

  // --- operations (strand) ---
  void start();
  void write(std::vector<std::string> parts, bool last, std::shared_ptr<Waiter<bool>> waiter);
  void writes_done(std::shared_ptr<Waiter<bool>> waiter);
  void read(std::size_t max_size, std::shared_ptr<Waiter<ReadResult>> waiter);
  void finish(std::shared_ptr<Waiter<CallStatus>> waiter);
  /// A whole unary call as one operation: sends `parts` as the only message
  /// and half-closes, keeps the first response message (later ones are
  /// dropped as they arrive), and completes once the call is over.
  void unary(std::vector<std::string> parts, std::shared_ptr<Waiter<UnaryOutcome>> waiter);
  /// Ends the call locally with `status` (the server sees CANCEL).
  void fail(CallStatus status);
  /// Any thread: fail(CANCELLED) on the strand.
  void cancel_from_anywhere();

  // --- events of the HTTP/2 connection (strand) ---
  void on_headers_begin();
  void on_header(std::string_view name, std::string_view value);
  void on_headers_end(bool end_stream);
  void on_data(std::string_view bytes);
  void on_peer_reset(std::uint32_t code);
  void on_closed(std::uint32_t error_code);
  void on_connection_lost(const std::string& reason);
  void on_not_sent(const std::string& reason);
  /// The data source of the request body.
  ssize_t provide(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

  [[nodiscard]] const std::string& method() const { return method_; }
  [[nodiscard]] const CallOptions& options() const { return options_; }
  [[nodiscard]] bool over() const { return final_.has_value(); }

 private:
  enum class Block { kNone, kResponse, kInformational, kTrailers };

  void submit_on(std::shared_ptr<Connection> connection, bool retried);
  void end(CallStatus status);
  void deliver();
  void pump();
  std::vector<nghttp2_nv> request_headers(std::vector<std::string>& storage) const;

  std::shared_ptr<ChannelCore> core_;
  std::string method_;
  CallOptions options_;
  bool started_ = false;

  std::shared_ptr<Connection> connection_;
  std::int32_t id_ = -1;
  std::unique_ptr<asio::steady_timer> deadline_;

  // Request body: framed messages not yet taken by the HTTP/2 layer.
  std::deque<std::string> out_;
  std::size_t out_offset_ = 0;
  bool half_closed_ = false;
  bool deferred_ = false;
  std::shared_ptr<Waiter<bool>> write_waiter_;

  // Response.
  Block block_ = Block::kNone;
  bool head_done_ = false;
  bool ignore_data_ = false;
  bool peer_reset_ = false;
  std::size_t metadata_bytes_ = 0;
  ResponseOutcome outcome_;
  Metadata initial_metadata_;
  Metadata trailing_metadata_;
  MessageReader reader_;
  std::deque<std::string> in_;
  std::size_t oversized_ = 0;
  std::size_t read_limit_;
  std::shared_ptr<Waiter<ReadResult>> read_waiter_;

  std::optional<CallStatus> final_;
  std::vector<std::shared_ptr<Waiter<CallStatus>>> finish_waiters_;
  std::shared_ptr<Waiter<UnaryOutcome>> unary_waiter_;
  std::optional<std::string> unary_first_;
};

/// One HTTP/2 client connection over TCP or TLS, driven by nghttp2.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Tcp = asio::ip::tcp::socket;
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  using Socket = std::variant<Tcp, Tls>;

  Connection(std::weak_ptr<ChannelCore> core, Executor strand, Socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Sets the session up and sends the preface; then reads until closed.
  [[nodiscard]] bool start();
  /// New streams may go on this connection.
  [[nodiscard]] bool accepts_streams() const;
  /// Opens `stream`'s HTTP/2 stream: its id, or a negative nghttp2 error.
  std::int32_t submit(const std::shared_ptr<Stream>& stream, const std::vector<nghttp2_nv>& headers);
  /// Bytes the peer allows in a header list (SETTINGS_MAX_HEADER_LIST_SIZE).
  [[nodiscard]] std::uint32_t peer_max_header_list_size() const;
  void resume(std::int32_t id);
  void reset(std::int32_t id, std::uint32_t code);
  /// Sends whatever the session has to send (deferred while inside nghttp2).
  void flush();
  /// Closes the socket and ends every open stream with UNAVAILABLE `reason`.
  void close(const std::string& reason);
  [[nodiscard]] bool closed() const { return closed_; }
  /// Why the connection closed (empty while open).
  [[nodiscard]] const std::string& close_reason() const { return close_reason_; }

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* self);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* self);
  static ssize_t on_read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void* self);

  runtime::Task<void> read_loop();
  runtime::Task<void> write_loop();
  [[nodiscard]] Stream* stream_of(std::int32_t id) const;
  void gather();
  void retire_if_idle();

  std::weak_ptr<ChannelCore> core_;
  Executor strand_;
  Socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::string write_buffer_;
  bool writing_ = false;
  bool in_session_ = false;
  // Set while the tasks woken by a read run on the reading thread: what
  // they send goes out in one write afterwards.
  bool hold_flush_ = false;
  bool closed_ = false;
  std::string close_reason_;
  bool goaway_ = false;
  std::uint32_t goaway_code_ = 0;
};

/// What a Channel owns: its settings, strand and current connection.
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  using Acquired = std::function<void(std::shared_ptr<Connection>, std::string error)>;

  ChannelCore(ChannelConfig config, Executor strand, std::shared_ptr<asio::ssl::context> tls);

  [[nodiscard]] const ChannelConfig& config() const { return config_; }
  [[nodiscard]] const Executor& strand() const { return strand_; }
  [[nodiscard]] const std::string& authority() const { return config_.target; }
  [[nodiscard]] bool tls() const { return tls_ != nullptr; }
  [[nodiscard]] pid_t owner_pid() const { return pid_; }

  /// A connection ready for new streams, connecting first when needed.
  /// Within a back-off period (and unless `eager`) the callback gets the last
  /// failure at once. The callback runs on the strand, possibly inline.
  void acquire(Acquired callback, bool eager = false);
  /// The connection no longer takes new streams (GOAWAY, closed, ids used up).
  void retire(const Connection* connection);
  /// Closes the current connection (the last Channel copy is gone).
  void shut_down();

 private:
  runtime::Task<std::expected<Connection::Socket, std::string>> open_socket();
  void connected(std::expected<Connection::Socket, std::string> socket);

  ChannelConfig config_;
  Executor strand_;
  std::shared_ptr<asio::ssl::context> tls_;
  pid_t pid_;
  std::string host_;
  std::string port_;
  std::shared_ptr<Connection> current_;
  bool connecting_ = false;
  bool shut_down_ = false;
  std::vector<Acquired> waiting_;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::milliseconds backoff_;
  std::string last_error_;
};

}  // namespace orvik::grpc::detail

#endif  // ORVIK_GRPC_TRANSPORT_H_
