// One HTTP/2 connection driven by nghttp2: the session is fed from a read
// loop and drained by a write loop, both on the channel's strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <utility>

#include "grpc/transport.h"

namespace orvik::grpc::detail {
namespace {

// Makes each awaited socket operation yield an (error_code, size) tuple instead of throwing, so
// read_loop and write_loop turn errors into close() themselves.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<Executor>());

// Receive windows large enough that big messages stream at full speed.
constexpr std::int32_t kStreamWindow = 16 * 1024 * 1024;
// Applied in start() through a separate window call, since SETTINGS carries only the per-stream
// initial window.
constexpr std::int32_t kConnectionWindow = 64 * 1024 * 1024;
// The largest DATA frame the peer may send, announced in our SETTINGS.
constexpr std::uint32_t kMaxFrameSize = 256 * 1024;
// The write loop hands the socket at most this much at a time.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Size of the single buffer that each read_loop pass fills and hands whole to nghttp2.
constexpr std::size_t kReadBuffer = 256 * 1024;

// Every nghttp2 callback gets back the user pointer that start() passed to
// nghttp2_session_client_new2, which is this Connection.
Connection* self_of(void* p) { return static_cast<Connection*>(p); }

}  // namespace

Connection::Connection(std::weak_ptr<ChannelCore> core, Executor strand, Socket socket)
    : core_(std::move(core)), strand_(std::move(strand)), socket_(std::move(socket)) {}

// session_ stays null when start() failed before the session was created, hence the check.
Connection::~Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

// Creates the client session with this class's static callbacks, queues SETTINGS and the
// connection window update, then starts the read loop and a first flush that sends them. Returns
// false on any setup failure, and in that case no loop has been started. The callbacks and option
// objects are released as soon as the session exists.
bool Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, on_frame_not_send);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Large metadata goes out in CONTINUATION frames; the peer's advertised
  // header-list limit is checked before submitting instead.
  nghttp2_option_set_max_send_header_block_length(option, 64 * 1024 * 1024);
  // `this` becomes the user pointer each callback receives.
  const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  // Non-blocking mode lets flush() write synchronously on TCP and stop at would_block; TLS sockets
  // are written only by write_loop.
  if (auto* tcp = std::get_if<Tcp>(&socket_)) {
    // flush() writes what the socket takes at once, without a hop.
    boost::system::error_code ec;
    tcp->non_blocking(true, ec);
    if (ec) return false;
  }

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
  };
  // Submitting only queues frames inside the session; flush() at the end pulls them out and sends
  // them.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  // Stream id 0 addresses the connection-level window.
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) return false;
  // The coroutine holds a shared_ptr, so the connection lives at least as long as its read loop.
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self]() { return self->read_loop(); }, asio::detached);
  flush();
  return true;
}

bool Connection::accepts_streams() const {
  // nghttp2_session_check_request_allowed returns nonzero only when the session can still open a
  // new request stream.
  return !closed_ && !goaway_ && session_ != nullptr && nghttp2_session_check_request_allowed(session_) != 0;
}

// The value nghttp2 holds for the peer's SETTINGS_MAX_HEADER_LIST_SIZE; Stream::submit_on compares
// the request's header list against it.
std::uint32_t Connection::peer_max_header_list_size() const {
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
}

// Queues request HEADERS with a body provider; body bytes are pulled later through on_read_body,
// which finds the stream by id. A positive result is the new stream id, registered so callbacks
// can reach the stream; a negative one is an nghttp2 error code that Stream::submit_on interprets,
// including running out of stream ids.
std::int32_t Connection::submit(const std::shared_ptr<Stream>& stream, const std::vector<nghttp2_nv>& headers) {
  nghttp2_data_provider body{};
  body.read_callback = on_read_body;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &body, stream.get());
  if (id > 0) {
    // streams_ owns the Stream while it is open; callbacks reach it as a raw pointer through
    // stream_of.
    streams_[id] = stream;
    flush();
  }
  return id;
}

// Used after a Stream whose provider returned NGHTTP2_ERR_DEFERRED has queued new bytes, so
// nghttp2 calls on_read_body for it again.
void Connection::resume(std::int32_t id) {
  if (closed_) return;
  nghttp2_session_resume_data(session_, id);
  flush();
}

// Queues RST_STREAM; nghttp2 then closes the stream, which reaches the Stream through
// on_stream_close.
void Connection::reset(std::int32_t id, std::uint32_t code) {
  if (closed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  flush();
}

// Null for ids never registered or already closed; each callback checks for it because frames for
// such streams can still arrive.
Stream* Connection::stream_of(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Pulls serialized frames out of nghttp2 into write_buffer_ until it holds at least kWriteChunk or
// nghttp2 has nothing more; one large frame can push it past the mark. While in_session_ is set,
// flush() returns early, so nothing calls back into nghttp2 while it is running. A negative result
// closes the connection.
void Connection::gather() {
  while (write_buffer_.size() < kWriteChunk) {
    const std::uint8_t* data = nullptr;
    in_session_ = true;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    in_session_ = false;
    if (n < 0) {
      close(std::string("HTTP/2 session failed: ") + nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    // The data pointer from mem_send is valid only until the next session call, so the bytes are
    // copied at once.
    write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

// Sends whatever the session has queued. Skipped when closed, while write_loop owns write_buffer_,
// inside an nghttp2 call, or while read_loop holds flushes during woken.run(). Over TCP it writes
// synchronously until the socket would block and leaves the rest to write_loop; with nothing left
// it checks whether the connection can retire.
void Connection::flush() {
  if (closed_ || writing_ || in_session_ || hold_flush_) return;
  gather();
  if (closed_) return;
  if (auto* tcp = std::get_if<Tcp>(&socket_)) {
    // Over plain TCP the bytes go out from here while the socket takes them;
    // only the rest waits for the write loop.
    while (!write_buffer_.empty()) {
      boost::system::error_code ec;
      const std::size_t n = tcp->write_some(asio::buffer(write_buffer_), ec);
      // The socket buffer is full: the remaining bytes wait for write_loop, which awaits
      // writability.
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        close("connection lost: " + ec.message());
        return;
      }
      // write_some may accept only part of the buffer; only the sent prefix is dropped.
      write_buffer_.erase(0, n);
      // Refilled after each write, so frames nghttp2 can produce next, such as further DATA, leave
      // in the same pass.
      gather();
      if (closed_) return;
    }
  }
  if (write_buffer_.empty()) {
    retire_if_idle();
    return;
  }
  // While writing_ is set flush() leaves write_buffer_ alone, so nothing is appended while
  // async_write holds a view of it.
  writing_ = true;
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self]() { return self->write_loop(); }, asio::detached);
}

// Writes write_buffer_ whole with async_write, clears it, refills it from the session and repeats
// until nothing is left or the connection closed. The local shared_ptr keeps the object alive
// across the awaits.
runtime::Task<void> Connection::write_loop() {
  auto self = shared_from_this();
  while (!write_buffer_.empty() && !closed_) {
    auto write = [&](auto& socket) { return asio::async_write(socket, asio::buffer(write_buffer_), kTuple); };
    auto [ec, n] = co_await std::visit(write, socket_);
    if (ec) {
      writing_ = false;
      close("connection lost: " + ec.message());
      co_return;
    }
    // async_write completes only after every byte was written, so the whole buffer can go.
    write_buffer_.clear();
    gather();
  }
  writing_ = false;
  retire_if_idle();
}

// Reads until the connection closes and feeds each chunk to nghttp2, which fires the static
// callbacks below. Completions collected in the CompletionBatch run after mem_recv returns, and
// flushes are held during that run so the frames they cause leave in one flush afterwards.
runtime::Task<void> Connection::read_loop() {
  auto self = shared_from_this();
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadBuffer]);
  while (!closed_) {
    auto read = [&](auto& socket) { return socket.async_read_some(asio::buffer(buffer.get(), kReadBuffer), kTuple); };
    auto [ec, n] = co_await std::visit(read, socket_);
    // close() ran elsewhere, for example after a failed write, while this read was pending: stop
    // without touching the session.
    if (closed_) break;
    if (ec) {
      // End of file, or a TLS stream ended without close_notify, is reported as the server closing
      // rather than as a lost connection.
      close(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                ? std::string("connection closed by the server")
                : "connection lost: " + ec.message());
      break;
    }
    // The calls this read ends wake their tasks here, after nghttp2 has
    // returned (see CompletionBatch).
    CompletionBatch woken;
    in_session_ = true;
    // Callbacks run inside this call with in_session_ set; a negative result is an nghttp2 error
    // code.
    const ssize_t rv = nghttp2_session_mem_recv(session_, buffer.get(), n);
    in_session_ = false;
    if (rv < 0) {
      close(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv)));
      // Tasks woken during this read still run before the loop exits.
      woken.run();
      break;
    }
    // Resumed tasks may write or cancel, each of which would flush; holding them lets one flush
    // after the batch send all their frames.
    hold_flush_ = true;
    woken.run();
    hold_flush_ = false;
    flush();
  }
}

// Closes once nghttp2 wants neither to read nor to write, which happens after a GOAWAY once no
// stream remains open; the reason names the GOAWAY code when one arrived.
void Connection::retire_if_idle() {
  if (closed_ || writing_) return;
  if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    close(goaway_ ? "connection closed by the server (GOAWAY " + http2_error_name(goaway_code_) + ")"
                  : std::string("connection closed"));
  }
}

// Runs once: closes the socket, ends every open stream UNAVAILABLE with `reason` through
// on_connection_lost, and has the core retire this connection.
void Connection::close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = reason;
  boost::system::error_code ignored;
  std::visit(
      [&](auto& socket) {
        // The TLS stream itself has no close, so its underlying TCP socket is closed directly,
        // without a TLS shutdown.
        if constexpr (std::is_same_v<std::decay_t<decltype(socket)>, Tls>) {
          socket.lowest_layer().close(ignored);
        } else {
          socket.close(ignored);
        }
      },
      socket_);
  // Moved out first because on_connection_lost ends streams while the loop runs, and the map must
  // not change during iteration; clear() puts the moved-from map in a known empty state.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->on_connection_lost(reason);
  if (auto core = core_.lock()) core->retire(this);
}

// Fires at the start of each header block; only HEADERS reach the Stream, which resets its block
// state there.
int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (Stream* stream = self_of(p)->stream_of(frame->hd.stream_id)) stream->on_headers_begin();
  return 0;
}

// Name and value are views into nghttp2's buffers, valid only during this call; Stream::on_header
// copies what it keeps.
int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                          void* p) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (Stream* stream = self_of(p)->stream_of(frame->hd.stream_id)) {
    stream->on_header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                      std::string_view(reinterpret_cast<const char*>(value), valuelen));
  }
  return 0;
}

// Fires for each whole frame received. HEADERS ends a block and tells the Stream whether it also
// ended the stream; RST_STREAM only records the server's code, and the stream ends later in
// on_stream_close; GOAWAY marks the connection so accepts_streams() refuses new streams and the
// core retires it.
int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  Connection* self = self_of(p);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (Stream* stream = self->stream_of(frame->hd.stream_id)) {
        stream->on_headers_end((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (Stream* stream = self->stream_of(frame->hd.stream_id)) stream->on_peer_reset(frame->rst_stream.error_code);
      break;
    case NGHTTP2_GOAWAY:
      // Streams above the last id are closed by nghttp2 as refused; the
      // others may still finish. No new stream goes here.
      self->goaway_ = true;
      self->goaway_code_ = frame->goaway.error_code;
      if (auto core = self->core_.lock()) core->retire(self);
      break;
    default:
      break;
  }
  return 0;
}

// Receives DATA payload in chunks that may be any fraction of a frame; MessageReader reassembles
// messages from them.
int Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t len, void* p) {
  if (Stream* stream = self_of(p)->stream_of(id)) {
    stream->on_data(std::string_view(reinterpret_cast<const char*>(data), len));
  }
  return 0;
}

// Takes the stream out of streams_ before on_closed, so later lookups for this id return null, and
// the local shared_ptr keeps it alive through on_closed even if nothing else holds it.
int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* p) {
  Connection* self = self_of(p);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Stream> stream = std::move(it->second);
  self->streams_.erase(it);
  stream->on_closed(error_code);
  return 0;
}

// Only request HEADERS that failed to go out are reported; the call then ends INTERNAL through
// on_not_sent.
int Connection::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* p) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (Stream* stream = self_of(p)->stream_of(frame->hd.stream_id)) {
    stream->on_not_sent(std::string("request headers not sent: ") + nghttp2_strerror(error));
  }
  return 0;
}

// nghttp2's pull for request body bytes. An unregistered id returns
// NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE, which makes nghttp2 reset that stream; otherwise provide
// copies the Stream's queued bytes in.
ssize_t Connection::on_read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source*, void* p) {
  Stream* stream = self_of(p)->stream_of(id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return stream->provide(buf, length, flags);
}

}  // namespace orvik::grpc::detail
