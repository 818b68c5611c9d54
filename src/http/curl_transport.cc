#include "http/curl_transport.h"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "http/curl_error.h"
#include "http/global_init.h"
#include "runtime/foreign_post.h"

namespace orvik::http {
namespace asio = boost::asio;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// RFC 9110 token characters: anything else in a name would let a caller
// smuggle extra header lines or break the request framing.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' ||
        c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
        c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

// libcurl's limit on the head of one request (its DYN_HTTP_REQUEST), and a
// generous bound on what it adds itself (method, version, accept, length).
constexpr std::size_t kMaxRequestHeadBytes = 1024 * 1024;
constexpr std::size_t kCurlOwnHeadBytes = 4096;

bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

// One transfer. Owned by the curl thread from the moment it is queued; the
// cancellation handler holds a weak reference.
struct Op {
  // Asio 1.81's any_completion_handler move assignment recurses forever
  // (it forwards an lvalue to its converting constructor): the handler is
  // only ever move-constructed.
  explicit Op(CurlTransport::Handler h) : handler(std::move(h)) {}

  HttpRequest request;
  asio::any_io_executor executor;  // tracks outstanding work until completion
  asio::any_io_executor hop;       // how the curl thread reaches `executor`
  CurlTransport::Handler handler;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponse response;
  bool retry_after_seen = false;
  bool in_multi = false;  // curl thread only
  bool finished = false;  // curl thread only
  // Where the body goes, decided at its first byte: the sink (2xx with a
  // sink), or response.body up to the cap.
  enum class BodyTarget : std::uint8_t { kUndecided, kBuffer, kCappedBuffer, kSink } target = BodyTarget::kUndecided;
  std::uint64_t source_offset = 0;  // next byte of a streaming request body
  std::optional<HttpError> callback_error;  // why a body source or sink stopped the transfer
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Op() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

namespace {

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* op = static_cast<Op*>(user);
  const std::size_t total = size * count;
  if (op->target == Op::BodyTarget::kUndecided) {
    long status = 0;
    curl_easy_getinfo(op->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool ok = status >= 200 && status <= 299;
    if (ok && op->request.sink) {
      op->target = Op::BodyTarget::kSink;
      op->request.sink->start();
    } else {
      op->target = ok ? Op::BodyTarget::kBuffer : Op::BodyTarget::kCappedBuffer;
    }
  }
  switch (op->target) {
    case Op::BodyTarget::kSink:
      if (auto written = op->request.sink->write(std::string_view(data, total)); !written) {
        op->callback_error = HttpError{HttpErrorKind::kBodySink, std::move(written.error())};
        return CURL_WRITEFUNC_ERROR;
      }
      return total;
    case Op::BodyTarget::kCappedBuffer: {
      const std::size_t room = op->request.max_error_body_bytes - op->response.body.size();
      op->response.body.append(data, std::min(room, total));
      if (total > room) {
        // Stop reading: the rest of an error body can only cost memory.
        op->response.body_truncated = true;
        return CURL_WRITEFUNC_ERROR;
      }
      return total;
    }
    case Op::BodyTarget::kBuffer:
    case Op::BodyTarget::kUndecided:
      op->response.body.append(data, total);
      return total;
  }
  return total;
}

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* op = static_cast<Op*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx): only the final one counts.
    op->retry_after_seen = false;
    op->response.retry_after_ms.reset();
    op->response.headers.clear();
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!op->retry_after_seen && header_name_equals(name, "retry-after")) {
    op->retry_after_seen = true;
    op->response.retry_after_ms = parse_retry_after_ms(line.substr(colon + 1));
  }
  op->response.headers.emplace_back(std::string(name), std::string(value));
  return size * count;
}

std::size_t read_source(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* op = static_cast<Op*>(user);
  auto& source = std::get<std::shared_ptr<BodySource>>(op->request.body);
  auto got = source->read(op->source_offset, std::span<char>(buffer, size * count));
  if (!got) {
    op->callback_error = HttpError{HttpErrorKind::kBodySource, std::move(got.error())};
    return CURL_READFUNC_ABORT;
  }
  op->source_offset += *got;
  return *got;
}

int seek_source(void* user, curl_off_t offset, int origin) {
  auto* op = static_cast<Op*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  op->source_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

constexpr std::size_t kLargeBodyBytes = 1024 * 1024;
constexpr long kLargeBodyUploadBuffer = 1024 * 1024;

// Builds the easy handle; an error when the request cannot be sent. Every
// refusal of libcurl's is reported: a request that curl would not take must
// fail, not wait forever.
std::optional<HttpError> prepare(Op& op) {
  const HttpRequest& req = op.request;
  auto invalid = [](std::string text) { return HttpError{HttpErrorKind::kInvalidRequest, std::move(text)}; };
  auto out_of_memory = [] { return HttpError{HttpErrorKind::kResource, "out of memory building the header list"}; };
  const bool has_body = !std::holds_alternative<std::monostate>(req.body);
  bool has_content_type = false, has_expect = false;
  // libcurl refuses a request head above 1 MiB ("Out of memory"), and
  // 7.88 then leaves the connection in its pool in a state that makes every
  // later request with CURLOPT_PIPEWAIT wait for it forever. So a head that
  // could come near the limit never reaches curl: the URL counts twice (the
  // request line and the host header), plus room for curl's own headers.
  std::size_t head_bytes = 2 * req.url.size() + kCurlOwnHeadBytes;
  for (const auto& [name, value] : req.headers) head_bytes += name.size() + value.size() + 4;
  if (head_bytes > kMaxRequestHeadBytes) {
    return invalid("request headers too large: " + std::to_string(head_bytes) + " bytes (at most " +
                   std::to_string(kMaxRequestHeadBytes) + ")");
  }
  // Appended at the tail: curl_slist_append walks the whole list from the
  // node it is given.
  curl_slist* tail = nullptr;
  auto append = [&op, &tail](const char* line) {
    curl_slist* next = curl_slist_append(tail, line);
    if (next == nullptr) return false;
    if (tail == nullptr) {
      op.header_list = next;
      tail = next;
    } else {
      tail = tail->next;
    }
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name)) return invalid("invalid HTTP header name: " + name);
    if (!valid_header_value(value)) return invalid("invalid HTTP header value for " + name);
    // curl drops a header given as "name:" with nothing after it; "name;" is
    // its spelling for a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!append(line.c_str())) return out_of_memory();
    has_content_type = has_content_type || header_name_equals(name, "content-type");
    has_expect = has_expect || header_name_equals(name, "expect");
  }
  if (has_body || req.method != HttpMethod::kGet) {
    // Bodies (empty ones included) go through curl's POST machinery: without
    // these it would add a form content type of its own and wait for
    // "100 Continue" before sending larger bodies.
    if (!has_content_type && !append("Content-Type:")) return out_of_memory();
    if (!has_expect && !append("Expect:")) return out_of_memory();
  }

  op.easy = curl_easy_init();
  if (op.easy == nullptr) return HttpError{HttpErrorKind::kResource, "failed to create a curl handle"};
  CURL* e = op.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&rc, e](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&op));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, op.error_buffer);
  set(CURLOPT_WRITEFUNCTION, &write_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&op));
  set(CURLOPT_HEADERFUNCTION, &read_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&op));
  set(CURLOPT_HTTPHEADER, op.header_list);
  // HTTP/2 over TLS when the server offers it through ALPN; wait for an
  // existing connection to multiplex on rather than opening a new one.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_PIPEWAIT, 1L);
  // curl's connect time-out cannot be switched off (0 means its 300 s
  // default), so use the largest value it accepts: no connect time-out in
  // practice. The overall time-out defaults to none.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  set(CURLOPT_TCP_KEEPALIVE, 1L);

  if (const auto* bytes = std::get_if<SharedBytes>(&req.body)) {
    // The body stays alive in op.request for the whole transfer; curl reads
    // it in place.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    set(CURLOPT_POSTFIELDS, bytes->empty() ? "" : bytes->data());
    // curl copies the body through its upload buffer (64 KiB by default):
    // for large bodies a bigger one means far fewer sends per byte.
    if (bytes->size() >= kLargeBodyBytes) set(CURLOPT_UPLOAD_BUFFERSIZE, kLargeBodyUploadBuffer);
  } else if (const auto* source = std::get_if<std::shared_ptr<BodySource>>(&req.body)) {
    if (*source == nullptr) return invalid("request body source is missing");
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>((*source)->size()));
    set(CURLOPT_READFUNCTION, &read_source);
    set(CURLOPT_READDATA, static_cast<void*>(&op));
    set(CURLOPT_SEEKFUNCTION, &seek_source);
    set(CURLOPT_SEEKDATA, static_cast<void*>(&op));
  } else if (req.method == HttpMethod::kGet) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }
  if (req.method != HttpMethod::kPost && (has_body || req.method != HttpMethod::kGet)) {
    const std::string_view verb = method_name(req.method);
    set(CURLOPT_CUSTOMREQUEST, verb.data());
  }
  if (rc != CURLE_OK) return HttpError{curl_error_kind(rc), curl_easy_strerror(rc)};
  return std::nullopt;
}

// The outcome of a finished transfer.
HttpResult transfer_result(Op& op, CURLcode code) {
  // A cut error body is still an answer: its status and first bytes.
  if (code == CURLE_WRITE_ERROR && op.response.body_truncated) code = CURLE_OK;
  if (code != CURLE_OK) {
    if (op.callback_error) return std::unexpected(std::move(*op.callback_error));
    std::string text = op.error_buffer[0] != '\0' ? std::string(op.error_buffer) : std::string(curl_easy_strerror(code));
    return std::unexpected(HttpError{curl_error_kind(code), std::move(text)});
  }
  long status = 0;
  curl_easy_getinfo(op.easy, CURLINFO_RESPONSE_CODE, &status);
  op.response.status = static_cast<std::uint16_t>(status);
  // A 2xx answer with an empty body still starts its sink over.
  if (op.target == Op::BodyTarget::kUndecided && op.response.ok() && op.request.sink) op.request.sink->start();
  return std::move(op.response);
}

}  // namespace

struct CurlTransport::State {
  CURLM* multi = nullptr;
  std::mutex mutex;
  bool stop = false;     // under mutex
  bool started = false;  // under mutex
  std::vector<std::shared_ptr<Op>> to_add;     // under mutex
  std::vector<std::shared_ptr<Op>> to_cancel;  // under mutex
  std::thread thread;
  std::unordered_map<Op*, std::shared_ptr<Op>> active;  // curl thread only

  void run();
  void finish(Op& op, boost::system::error_code ec, HttpResult result);
  void finish_all(const HttpError& error);
};

void CurlTransport::State::finish(Op& op, boost::system::error_code ec, HttpResult result) {
  op.finished = true;
  if (op.in_multi) {
    curl_multi_remove_handle(multi, op.easy);
    op.in_multi = false;
  }
  // Boxed: Asio 1.81's any_completion_handler looks copyable to the type
  // traits (an unconstrained converting constructor), and a copy recurses.
  auto handler = std::make_unique<CurlTransport::Handler>(std::move(op.handler));
  auto complete = [handler = std::move(handler), ec, result = std::move(result)]() mutable {
    // Runs on the awaiting operation's executor, where cancellation is
    // emitted: the slot is cleared there before the operation resumes.
    asio::get_associated_cancellation_slot(*handler).clear();
    std::move (*handler)(ec, std::move(result));
  };
  // The task's executor must not be released on the curl thread (it may
  // outlive the Runtime): it goes along to a runtime thread.
  runtime::post_from_foreign_thread(std::move(op.hop), std::move(op.executor), std::move(complete));
}

void CurlTransport::State::finish_all(const HttpError& error) {
  for (auto& [raw, op] : active) finish(*op, {}, std::unexpected(error));
  active.clear();
}

void CurlTransport::State::run() {
  for (;;) {
    std::vector<std::shared_ptr<Op>> adds, cancels;
    {
      const std::lock_guard lock(mutex);
      if (stop) break;
      adds.swap(to_add);
      cancels.swap(to_cancel);
    }
    for (auto& op : adds) {
      if (op->finished) continue;  // cancelled before it was added
      if (const CURLMcode rc = curl_multi_add_handle(multi, op->easy); rc != CURLM_OK) {
        HttpError error{HttpErrorKind::kResource, curl_multi_strerror(rc)};
        finish(*op, {}, std::unexpected(std::move(error)));
        continue;
      }
      op->in_multi = true;
      active.emplace(op.get(), op);
    }
    for (auto& op : cancels) {
      if (op->finished) continue;
      finish(*op, asio::error::operation_aborted,
             std::unexpected(HttpError{HttpErrorKind::kCancelled, "request cancelled"}));
      active.erase(op.get());
    }

    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Read the result before the handle leaves the multi handle.
      const CURLcode code = msg->data.result;
      Op* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      auto it = active.find(raw);
      if (it == active.end()) continue;
      std::shared_ptr<Op> op = std::move(it->second);
      active.erase(it);
      HttpResult result = transfer_result(*op, code);
      finish(*op, {}, std::move(result));
    }
    if (performed != CURLM_OK && performed != CURLM_CALL_MULTI_PERFORM) {
      // The multi handle itself failed (out of memory, a broken poll): no
      // transfer on it would ever complete.
      finish_all(HttpError{HttpErrorKind::kResource, curl_multi_strerror(performed)});
    }
    // Wakes for socket activity, curl's own timers (it lowers the time-out
    // to its next timer), or curl_multi_wakeup from a new request, a
    // cancellation or shutdown.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Shutting down: only reached when no operation awaits this transport any more.
  for (auto& [raw, op] : active) {
    curl_multi_remove_handle(multi, op->easy);
    op->in_multi = false;
  }
  active.clear();
}

std::shared_ptr<CurlTransport> CurlTransport::create() {
  return std::shared_ptr<CurlTransport>(new CurlTransport());
}

std::shared_ptr<HttpTransport> make_curl_transport() { return CurlTransport::create(); }

CurlTransport::CurlTransport() : state_(std::make_unique<State>()) {
  global_init();
  state_->multi = curl_multi_init();
}

CurlTransport::~CurlTransport() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  if (state_->thread.joinable()) {
    curl_multi_wakeup(state_->multi);
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
  state_->to_add.clear();
  state_->to_cancel.clear();
  curl_multi_cleanup(state_->multi);
}

namespace {

// Takes everything by value: the Task must not refer to the caller's
// transport handle, which may be a temporary.
runtime::Task<HttpResult> perform(std::shared_ptr<CurlTransport> transport, HttpRequest request) {
  auto token = asio::as_tuple(asio::use_awaitable_t<runtime::Executor>());
  auto [ec, result] = co_await transport->async_perform(std::move(request), token);
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(result);
}

}  // namespace

runtime::Task<HttpResult> CurlTransport::send(HttpRequest request) {
  return perform(shared_from_this(), std::move(request));
}

void CurlTransport::start(HttpRequest request, asio::any_io_executor ex, Handler handler) {
  auto op = std::make_shared<Op>(std::move(handler));
  op->request = std::move(request);
  op->executor = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  op->hop = runtime::foreign_hop_executor(op->executor);
  std::optional<HttpError> invalid =
      state_->multi == nullptr ? std::optional<HttpError>(HttpError{HttpErrorKind::kResource,
                                                                    "failed to create a curl multi handle"})
                               : prepare(*op);
  if (invalid.has_value()) {
    op->finished = true;
    auto handler = std::make_unique<Handler>(std::move(op->handler));
    auto complete = [handler = std::move(handler), error = std::move(*invalid)]() mutable {
      std::move (*handler)(boost::system::error_code{}, HttpResult(std::unexpected(std::move(error))));
    };
    asio::any_io_executor post_ex = std::move(op->executor);
    asio::post(post_ex, std::move(complete));
    return;
  }

  // The cancellation handler goes in before the transfer is queued, so the
  // completion (which clears the slot) can never precede it.
  auto slot = asio::get_associated_cancellation_slot(op->handler);
  if (slot.is_connected()) {
    std::weak_ptr<Op> weak = op;
    State* state = state_.get();
    slot.assign([weak, state](asio::cancellation_type) {
      auto target = weak.lock();
      if (!target) return;
      {
        const std::lock_guard lock(state->mutex);
        state->to_cancel.push_back(std::move(target));
      }
      curl_multi_wakeup(state->multi);
    });
  }
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->started) {
      state_->started = true;
      state_->thread = std::thread([state = state_.get()] { state->run(); });
    }
    state_->to_add.push_back(std::move(op));
  }
  curl_multi_wakeup(state_->multi);
}

}  // namespace orvik::http
