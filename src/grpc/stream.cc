// The state of one call: request framing, response reading and the one
// status every call ends with, however the server behaves.
#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "grpc/transport.h"

namespace orvik::grpc::detail {
namespace {

// Response metadata beyond this many bytes per call is dropped (the status
// headers are always read): a server cannot make us hold unbounded headers.
constexpr std::size_t kMaxKeptMetadata = 1024 * 1024;

// Sent as the user-agent header of every request.
constexpr std::string_view kUserAgent = "orvikcompute-native";

// Request headers a caller's metadata must not override or that HTTP/2
// forbids outright; they are dropped from the caller's list.
bool reserved_header(std::string_view name) {
  // Caller metadata with one of these names, an empty name or a pseudo-header name starting with
  // ':' is skipped, because request_headers sets these itself or HTTP/2 forbids them. The
  // comparison is exact, so case matters.
  static constexpr std::string_view kReserved[] = {
      "content-type", "te",   "grpc-timeout", "user-agent", "host", "connection", "keep-alive",
      "proxy-connection", "transfer-encoding", "upgrade",
  };
  return name.empty() || name.front() == ':' || std::ranges::find(kReserved, name) != std::end(kReserved);
}

CallStatus status_of(StatusCode code, std::string message) {
  CallStatus status;
  status.code = code;
  status.message = std::move(message);
  return status;
}

// Fills the nghttp2_nv from the views without copying, so the text must stay alive until the
// request is submitted.
nghttp2_nv header(std::string_view name, std::string_view value) {
  nghttp2_nv nv;
  nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
  nv.namelen = name.size();
  nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
  nv.valuelen = value.size();
  nv.flags = NGHTTP2_NV_FLAG_NONE;
  return nv;
}

}  // namespace

// The receive limit comes from the call options, else the channel config, else no limit;
// read_limit_ starts at the same value and read() can only lower it.
Stream::Stream(std::shared_ptr<ChannelCore> core, std::string method, CallOptions options)
    : core_(std::move(core)),
      method_(std::move(method)),
      options_(std::move(options)),
      reader_(options_.max_receive_message_size.value_or(
          core_->config().max_receive_message_size.value_or(std::numeric_limits<std::size_t>::max()))),
      read_limit_(reader_.max_message_size()) {}

Stream::~Stream() = default;

const Executor& Stream::strand() const { return core_->strand(); }

// Callable from any thread: the cancel runs on the channel strand, where every other Stream state
// change happens.
void Stream::cancel_from_anywhere() {
  auto self = shared_from_this();
  asio::dispatch(core_->strand(), [self] { self->fail(status_of(StatusCode::kCancelled, "Cancelled")); });
}

// Runs at most once and never after the call ended. The deadline timer holds only a weak_ptr, so a
// pending timer does not keep the stream alive, and it ignores the cancellation end() causes. The
// connection arrives asynchronously from the core; a null one ends the call UNAVAILABLE with the
// core's error text.
void Stream::start() {
  if (started_ || final_) return;
  started_ = true;
  if (options_.timeout) {
    deadline_ = std::make_unique<asio::steady_timer>(core_->strand(), *options_.timeout);
    std::weak_ptr<Stream> weak = weak_from_this();
    deadline_->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->fail(status_of(StatusCode::kDeadlineExceeded, "Deadline Exceeded"));
    });
  }
  auto self = shared_from_this();
  core_->acquire([self](std::shared_ptr<Connection> connection, std::string error) {
    // The call may have ended, by cancel or deadline, while it waited for a connection.
    if (self->final_) return;
    if (!connection) {
      self->end(status_of(StatusCode::kUnavailable, std::move(error)));
      return;
    }
    self->submit_on(std::move(connection), /*retried=*/false);
  });
}

// Generated values (scheme, timeout) are kept in `storage`, and the other entries point into
// method_, the core's authority and options_ metadata, so all of these must outlive the submit of
// the returned list.
std::vector<nghttp2_nv> Stream::request_headers(std::vector<std::string>& storage) const {
  storage.clear();
  storage.reserve(3);
  storage.push_back(core_->tls() ? "https" : "http");
  // The timeout header carries the same duration as the local deadline timer.
  if (options_.timeout) storage.push_back(encode_timeout(*options_.timeout));
  std::vector<nghttp2_nv> nva;
  nva.reserve(8 + options_.metadata.size());
  nva.push_back(header(":method", "POST"));
  nva.push_back(header(":scheme", storage[0]));
  nva.push_back(header(":path", method_));
  nva.push_back(header(":authority", core_->authority()));
  nva.push_back(header("content-type", "application/grpc"));
  nva.push_back(header("te", "trailers"));
  nva.push_back(header("user-agent", kUserAgent));
  if (options_.timeout) nva.push_back(header("grpc-timeout", storage[1]));
  for (const auto& [key, value] : options_.metadata) {
    if (!reserved_header(key)) nva.push_back(header(key, value));
  }
  return nva;
}

// Checks the request headers against the peer's header-list limit, submits them and records the
// connection and stream id. When the connection has run out of stream ids it is retired and the
// request is tried once more on the next connection the core hands out.
void Stream::submit_on(std::shared_ptr<Connection> connection, bool retried) {
  if (connection->closed()) {
    // Lost while being handed out (a failed write closes it at once).
    end(status_of(StatusCode::kUnavailable, connection->close_reason()));
    return;
  }
  std::vector<std::string> storage;
  const std::vector<nghttp2_nv> nva = request_headers(storage);
  // The peer's limit on a header list, counted as HTTP/2 counts it.
  std::size_t list_size = 0;
  // HTTP/2 counts each field as name plus value plus 32 bytes, so ":method: POST" counts 7 + 4 +
  // 32 = 43.
  for (const auto& nv : nva) list_size += nv.namelen + nv.valuelen + 32;
  const std::uint32_t limit = connection->peer_max_header_list_size();
  if (list_size > limit) {
    end(status_of(StatusCode::kResourceExhausted, "request metadata of " + std::to_string(list_size) +
                                                      " bytes is larger than the server accepts (" +
                                                      std::to_string(limit) + " bytes)"));
    return;
  }
  const std::int32_t id = connection->submit(shared_from_this(), nva);
  // `retried` allows one retry only: a second time the error falls to the id < 0 branch below.
  if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE && !retried) {
    // This connection has used up its stream ids: the next one takes over.
    core_->retire(connection.get());
    auto self = shared_from_this();
    core_->acquire([self](std::shared_ptr<Connection> next, std::string error) {
      if (self->final_) return;
      if (!next) {
        self->end(status_of(StatusCode::kUnavailable, std::move(error)));
        return;
      }
      self->submit_on(std::move(next), /*retried=*/true);
    });
    return;
  }
  if (id < 0) {
    end(status_of(StatusCode::kUnavailable, std::string("cannot start a stream: ") + nghttp2_strerror(id)));
    return;
  }
  // The Stream holds its connection while open, and the connection holds the Stream in streams_;
  // end() and on_closed drop the first link, and stream close removes the second.
  connection_ = std::move(connection);
  id_ = id;
}

// Queues one message: the prefix is built from the total length of the parts, and each non-empty
// part is queued as its own chunk rather than joined. `last` half-closes the request after it. The
// waiter completes true once provide has handed every queued byte to nghttp2, and false if the
// call ends first or writing was already closed.
void Stream::write(std::vector<std::string> parts, bool last, std::shared_ptr<Waiter<bool>> waiter) {
  if (final_ || half_closed_) {
    if (waiter) waiter->complete(false);
    return;
  }
  std::size_t length = 0;
  for (const auto& part : parts) length += part.size();
  // The prefix's length field has four bytes, so a larger message ends the call RESOURCE_EXHAUSTED
  // and resets the stream.
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    fail(status_of(StatusCode::kResourceExhausted, "message of " + std::to_string(length) +
                                                       " bytes is larger than gRPC can frame"));
    if (waiter) waiter->complete(false);
    return;
  }
  out_.push_back(message_prefix(static_cast<std::uint32_t>(length)));
  for (auto& part : parts) {
    if (!part.empty()) out_.push_back(std::move(part));
  }
  // Before start() connection_ is null and pump() does nothing; the queued bytes leave when
  // nghttp2 first calls the body provider after submit.
  half_closed_ = last;
  write_waiter_ = std::move(waiter);
  pump();
}

// Marks the request side finished and wakes a deferred provider so it can send the END_STREAM
// flag. Completes at once: true while the call is open, false once it has ended.
void Stream::writes_done(std::shared_ptr<Waiter<bool>> waiter) {
  if (final_ || half_closed_) {
    waiter->complete(!final_);
    return;
  }
  half_closed_ = true;
  pump();
  waiter->complete(true);
}

// Only a provider that returned NGHTTP2_ERR_DEFERRED needs resuming; otherwise nghttp2 calls
// provide again by itself.
void Stream::pump() {
  if (connection_ && deferred_) {
    deferred_ = false;
    connection_->resume(id_);
  }
}

// Copies queued chunks into nghttp2's buffer, keeping out_offset_ into a partly sent front chunk.
// With length 10 and chunks of 5 and 8 bytes, it copies 5, then 5 of the 8, leaves out_offset_ at
// 5 and returns 10. Once the queue empties, the write waiter completes; a half-closed request then
// ends with EOF, and an open one with nothing to give defers until pump().
ssize_t Stream::provide(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  std::size_t written = 0;
  while (written < length && !out_.empty()) {
    const std::string& front = out_.front();
    const std::size_t take = std::min(length - written, front.size() - out_offset_);
    std::memcpy(buf + written, front.data() + out_offset_, take);
    written += take;
    out_offset_ += take;
    if (out_offset_ == front.size()) {
      out_.pop_front();
      out_offset_ = 0;
    }
  }
  if (out_.empty()) {
    if (write_waiter_) {
      auto waiter = std::move(write_waiter_);
      waiter->complete(true);
    }
    if (half_closed_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (written == 0) {
      deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(written);
}

// Each read can lower the limit for the rest of the call but never raise it; one read waiter is
// held at a time.
void Stream::read(std::size_t max_size, std::shared_ptr<Waiter<ReadResult>> waiter) {
  read_limit_ = std::min(read_limit_, max_size);
  read_waiter_ = std::move(waiter);
  deliver();
}

// In unary mode keeps only the first message and discards the rest. Otherwise hands the first
// buffered message to a waiting read, fails the call RESOURCE_EXHAUSTED if that message exceeds
// read_limit_, and with nothing buffered completes the read empty once the call has ended,
// carrying the oversized length if a message was refused.
void Stream::deliver() {
  if (unary_waiter_) {
    if (!unary_first_ && !in_.empty()) unary_first_ = std::move(in_.front());
    in_.clear();
    return;
  }
  if (!read_waiter_) return;
  ReadResult result;
  if (!in_.empty()) {
    // With a call limit of 1000, read(500) and a 700-byte message, the call fails with "700 vs.
    // 500".
    if (in_.front().size() > read_limit_) {
      // Within the call's own limit but above this read's: refused unread.
      oversized_ = in_.front().size();
      in_.clear();
      fail(framing_error_status(FramingError{FramingError::Kind::kTooLarge, oversized_, 0}, read_limit_));
      return;
    }
    result.message = std::move(in_.front());
    in_.pop_front();
  } else if (oversized_ != 0) {
    result.oversized = oversized_;
  } else if (!final_) {
    return;  // parked until a message or the end arrives
  }
  auto waiter = std::move(read_waiter_);
  waiter->complete(std::move(result));
}

// Waiters collect until end() completes all of them with the same final status.
void Stream::finish(std::shared_ptr<Waiter<CallStatus>> waiter) {
  if (final_) {
    waiter->complete(*final_);
    return;
  }
  finish_waiters_.push_back(std::move(waiter));
}

void Stream::unary(std::vector<std::string> parts, std::shared_ptr<Waiter<UnaryOutcome>> waiter) {
  // Set before write so deliver keeps the first response message; end() completes this waiter with
  // the status, that message and any oversized length.
  unary_waiter_ = std::move(waiter);
  // Queued before the stream opens, so its headers and the message leave
  // together.
  write(std::move(parts), /*last=*/true, nullptr);
  start();
}

// Ends the call locally, then sends RST_STREAM CANCEL if the stream was already submitted. The
// connection is copied first because end() clears connection_.
void Stream::fail(CallStatus status) {
  if (final_) return;
  // Ended first: the reset may close the stream (and report it) at once.
  std::shared_ptr<Connection> connection = connection_;
  end(std::move(status));
  if (connection && id_ > 0) connection->reset(id_, NGHTTP2_CANCEL);
}

// Runs at most once: stores the final status with the metadata collected so far, stops the
// deadline, drops unsent bytes and the connection, fails a pending write, lets deliver finish a
// pending read, then completes the unary and finish waiters.
void Stream::end(CallStatus status) {
  if (final_) return;
  status.initial_metadata = std::move(initial_metadata_);
  status.trailing_metadata = std::move(trailing_metadata_);
  final_ = std::move(status);
  if (deadline_) deadline_->cancel();
  out_.clear();
  connection_.reset();
  if (write_waiter_) {
    auto waiter = std::move(write_waiter_);
    waiter->complete(false);
  }
  deliver();
  if (unary_waiter_) {
    auto waiter = std::move(unary_waiter_);
    UnaryOutcome outcome;
    outcome.status = *final_;
    outcome.message = std::move(unary_first_);
    outcome.oversized = oversized_;
    waiter->complete(std::move(outcome));
  }
  auto waiters = std::move(finish_waiters_);
  for (auto& waiter : waiters) waiter->complete(*final_);
}

// Back to kNone so the first field of the new block decides which kind of block it is.
void Stream::on_headers_begin() { block_ = Block::kNone; }

// The first field of a block picks its kind: ":status" in the 1xx range starts an informational
// block that is skipped, any other value starts the response head, and a block without ":status"
// is trailers once the head is done. Status fields are taken from any block, content-type only
// from the head, and other non-pseudo fields are kept as metadata until kMaxKeptMetadata bytes are
// used.
void Stream::on_header(std::string_view name, std::string_view value) {
  if (final_) return;
  if (block_ == Block::kNone) {
    if (name == ":status") {
      int code = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
      const bool parsed = ec == std::errc() && ptr == value.data() + value.size();
      // An informational (1xx) head comes before the real one.
      block_ = parsed && code >= 100 && code < 200 ? Block::kInformational : Block::kResponse;
      if (block_ == Block::kResponse) outcome_.http_status = parsed ? std::optional(code) : std::nullopt;
      return;
    }
    block_ = head_done_ ? Block::kTrailers : Block::kResponse;
  }
  if (block_ == Block::kInformational) return;
  if (name == "grpc-status") {
    outcome_.grpc_status = std::string(value);
  } else if (name == "grpc-message") {
    outcome_.grpc_message = std::string(value);
  } else if (name == "grpc-status-details-bin") {
    outcome_.grpc_details = std::string(value);
  } else if (name == "content-type" && block_ == Block::kResponse) {
    outcome_.content_type = std::string(value);
  } else if (!name.empty() && name.front() != ':' && metadata_bytes_ + name.size() + value.size() <= kMaxKeptMetadata) {
    metadata_bytes_ += name.size() + value.size();
    Metadata& into = block_ == Block::kTrailers ? trailing_metadata_ : initial_metadata_;
    into.emplace_back(std::string(name), std::string(value));
  }
}

void Stream::on_headers_end(bool end_stream) {
  if (final_) return;
  // Only the first response head is checked: a non-200 answer has its body ignored, and a 200 with
  // a non-gRPC content type that does not end the stream fails the call as resolve_status decides;
  // one that does end the stream is resolved in on_closed.
  if (block_ == Block::kResponse && !head_done_) {
    head_done_ = true;
    if (outcome_.http_status != 200) {
      // Not a gRPC answer (a proxy's error page, say): its body is no message.
      ignore_data_ = true;
    } else if (outcome_.content_type && !is_grpc_content_type(*outcome_.content_type) && !end_stream) {
      fail(resolve_status(outcome_));
      return;
    }
  }
  block_ = Block::kNone;
}

// Feeds DATA bytes to the reader, which appends completed messages to in_. A framing error fails
// the call; for a message that is too large, the announced length is kept in oversized_ for the
// read or unary result.
void Stream::on_data(std::string_view bytes) {
  if (final_ || ignore_data_) return;
  const std::size_t before = in_.size();
  if (auto error = reader_.feed(bytes, in_)) {
    if (error->kind == FramingError::Kind::kTooLarge) oversized_ = error->length;
    fail(framing_error_status(*error, reader_.max_message_size()));
    return;
  }
  // Only newly completed messages wake a waiting read.
  if (in_.size() != before) deliver();
}

// Only records the reset; the call ends in on_closed, where resolve_status maps reset_code unless
// a grpc-status arrived.
void Stream::on_peer_reset(std::uint32_t code) {
  peer_reset_ = true;
  outcome_.reset_code = code;
}

// The last event for a stream nghttp2 closed. A nonzero code with no server reset and no
// grpc-status means nghttp2 closed the stream itself and maps through code_for_reset, so 0x7
// becomes UNAVAILABLE. Otherwise a partly received message is recorded as truncation and
// resolve_status decides.
void Stream::on_closed(std::uint32_t error_code) {
  connection_.reset();
  if (final_) return;
  if (!peer_reset_ && error_code != NGHTTP2_NO_ERROR && !outcome_.grpc_status) {
    // Closed by the HTTP/2 layer itself: refused after GOAWAY, or a protocol
    // violation in the server's frames.
    end(status_of(code_for_reset(error_code), "HTTP/2 stream closed with error " + http2_error_name(error_code)));
    return;
  }
  // If only part of the prefix arrived, body_have and body_want are both 0.
  if (reader_.mid_message()) {
    outcome_.truncated = true;
    outcome_.truncated_have = reader_.body_have();
    outcome_.truncated_want = reader_.body_want();
  }
  end(resolve_status(outcome_));
}

// Called by Connection::close for each open stream: the call ends UNAVAILABLE with the
// connection's close reason, and no reset is sent since the socket is gone.
void Stream::on_connection_lost(const std::string& reason) {
  connection_.reset();
  end(status_of(StatusCode::kUnavailable, reason));
}

// Called when the request HEADERS could not be sent; the call ends INTERNAL with nghttp2's reason.
void Stream::on_not_sent(const std::string& reason) {
  end(status_of(StatusCode::kInternal, reason));
}

}  // namespace orvik::grpc::detail
