#include "http/curl_client.h"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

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
  explicit Op(CurlClient::Handler h) : handler(std::move(h)) {}

  HttpRequest request;
  asio::any_io_executor executor;  // tracks outstanding work until completion
  asio::any_io_executor hop;       // how the curl thread reaches `executor`
  CurlClient::Handler handler;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponse response;
  bool retry_after_seen = false;
  bool in_multi = false;  // curl thread only
  bool finished = false;  // curl thread only
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Op() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

namespace {

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* op = static_cast<Op*>(user);
  op->response.body.append(data, size * count);
  return size * count;
}

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* op = static_cast<Op*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx): only the final one counts.
    op->retry_after_seen = false;
    op->response.retry_after_ms.reset();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && !op->retry_after_seen && header_name_equals(line.substr(0, colon), "retry-after")) {
    op->retry_after_seen = true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    op->response.retry_after_ms = parse_retry_after_ms(value);
  }
  return size * count;
}

// Builds the easy handle; returns an error text when the request cannot be sent.
std::optional<std::string> prepare(Op& op) {
  const HttpRequest& req = op.request;
  bool has_content_type = false, has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name)) return "invalid HTTP header name: " + name;
    if (!valid_header_value(value)) return "invalid HTTP header value for " + name;
    // curl drops a header given as "name:" with nothing after it; "name;" is
    // its spelling for a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(op.header_list, line.c_str());
    if (next == nullptr) return std::string("out of memory building the header list");
    op.header_list = next;
    has_content_type = has_content_type || header_name_equals(name, "content-type");
    has_expect = has_expect || header_name_equals(name, "expect");
  }
  if (req.body.has_value() || req.method != HttpMethod::Get) {
    // Bodies (empty ones included) go through curl's POST machinery: without
    // these it would add a form content type of its own and wait for
    // "100 Continue" before sending larger bodies.
    if (!has_content_type) op.header_list = curl_slist_append(op.header_list, "Content-Type:");
    if (!has_expect) op.header_list = curl_slist_append(op.header_list, "Expect:");
  }

  op.easy = curl_easy_init();
  if (op.easy == nullptr) return std::string("failed to create a curl handle");
  CURL* e = op.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &op);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, op.error_buffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &op);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &read_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &op);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, op.header_list);
  // HTTP/2 over TLS when the server offers it through ALPN; wait for an
  // existing connection to multiplex on rather than opening a new one.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  // curl's connect time-out cannot be switched off (0 means its 300 s
  // default), so use the largest value it accepts: no connect time-out in
  // practice. The overall time-out defaults to none.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);

  if (!req.body.has_value()) {
    switch (req.method) {
      case HttpMethod::Get:
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Put:
      case HttpMethod::Post:
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        break;
    }
  } else {
    // The body stays alive in op.request for the whole transfer; curl reads
    // it in place.
    const SharedBytes& body = *req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  }
  if (req.method != HttpMethod::Post && (req.body.has_value() || req.method != HttpMethod::Get)) {
    const std::string_view verb = method_name(req.method);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.data());
  }
  return std::nullopt;
}

}  // namespace

struct CurlClient::State {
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
};

void CurlClient::State::finish(Op& op, boost::system::error_code ec, HttpResult result) {
  op.finished = true;
  if (op.in_multi) {
    curl_multi_remove_handle(multi, op.easy);
    op.in_multi = false;
  }
  // Boxed: Asio 1.81's any_completion_handler looks copyable to the type
  // traits (an unconstrained converting constructor), and a copy recurses.
  auto handler = std::make_unique<CurlClient::Handler>(std::move(op.handler));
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

void CurlClient::State::run() {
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
        HttpError error{curl_multi_strerror(rc)};
        finish(*op, {}, std::unexpected(std::move(error)));
        continue;
      }
      op->in_multi = true;
      active.emplace(op.get(), op);
    }
    for (auto& op : cancels) {
      if (op->finished) continue;
      finish(*op, asio::error::operation_aborted, std::unexpected(HttpError{"request cancelled"}));
      active.erase(op.get());
    }

    int running = 0;
    curl_multi_perform(multi, &running);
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
      if (code != CURLE_OK) {
        std::string text = op->error_buffer[0] != '\0' ? std::string(op->error_buffer) : curl_easy_strerror(code);
        finish(*op, {}, std::unexpected(HttpError{std::move(text)}));
        continue;
      }
      long status = 0;
      curl_easy_getinfo(op->easy, CURLINFO_RESPONSE_CODE, &status);
      op->response.status = static_cast<std::uint16_t>(status);
      HttpResponse response = std::move(op->response);
      finish(*op, {}, std::move(response));
    }
    // Wakes for socket activity, curl's own timers (it lowers the time-out
    // to its next timer), or curl_multi_wakeup from a new request, a
    // cancellation or shutdown.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Shutting down: only reached when no operation awaits this client any more.
  for (auto& [raw, op] : active) {
    curl_multi_remove_handle(multi, op->easy);
    op->in_multi = false;
  }
  active.clear();
}

std::shared_ptr<CurlClient> CurlClient::create() { return std::shared_ptr<CurlClient>(new CurlClient()); }

CurlClient::CurlClient() : state_(std::make_unique<State>()) {
  global_init();
  state_->multi = curl_multi_init();
}

CurlClient::~CurlClient() {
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

void CurlClient::start(HttpRequest request, asio::any_io_executor ex, Handler handler) {
  auto op = std::make_shared<Op>(std::move(handler));
  op->request = std::move(request);
  op->executor = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  op->hop = runtime::foreign_hop_executor(op->executor);
  std::optional<std::string> invalid =
      state_->multi == nullptr ? std::optional<std::string>("failed to create a curl multi handle") : prepare(*op);
  if (invalid.has_value()) {
    op->finished = true;
    auto handler = std::make_unique<Handler>(std::move(op->handler));
    auto complete = [handler = std::move(handler), text = std::move(*invalid)]() mutable {
      std::move (*handler)(boost::system::error_code{}, HttpResult(std::unexpected(HttpError{std::move(text)})));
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
