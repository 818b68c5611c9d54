/*
 * Canned HTTP results and a transport that replays them for tests. script queues results per URL;
 * each send records the request, with a streaming body read out whole, and pops the next result
 * for its URL under one mutex. It then delivers the result outside the lock: a 2xx body goes to
 * the request's sink if there is one, and other bodies are cut to the request's cap.
 */
#include "http/testing/fake_transport.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orvik::http::testing {
namespace {

runtime::Task<HttpResult> ready(HttpResult result) { co_return result; }

std::string read_all(const RequestBody& body) {
  if (const auto* bytes = std::get_if<SharedBytes>(&body)) return std::string(bytes->view());
  std::string out;
  if (const auto* source = std::get_if<std::shared_ptr<BodySource>>(&body)) {
    std::array<char, 4096> buffer{};
    for (;;) {
      // Each read asks for the offset just past the bytes gathered so far; an error or an empty
      // read stops the loop, keeping what came before.
      auto got = (*source)->read(out.size(), buffer);
      if (!got || *got == 0) break;
      out.append(buffer.data(), *got);
    }
  }
  return out;
}

}  // namespace

HttpResult answer(std::uint16_t status, std::string body, HeaderList headers) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  // Parsed before the headers move into the response.
  if (auto hint = find_header(headers, "retry-after")) response.retry_after_ms = parse_retry_after_ms(*hint);
  response.headers = std::move(headers);
  return response;
}

HttpResult failure(HttpErrorKind kind, std::string text) {
  return std::unexpected(HttpError{kind, std::move(text)});
}

void FakeTransport::script(const std::string& url, std::vector<HttpResult> answers) {
  const std::lock_guard lock(mutex_);
  auto& queue = scripts_[url];
  for (auto& a : answers) queue.push_back(std::move(a));
}

std::vector<FakeTransport::Seen> FakeTransport::requests() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t FakeTransport::count(std::string_view url) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(seen_.begin(), seen_.end(), [url](const Seen& s) { return s.url == url; }));
}

HttpResult FakeTransport::answer_for(HttpRequest& request) {
  HttpResult result;
  {
    const std::lock_guard lock(mutex_);
    seen_.push_back(Seen{request.method, request.url, request.headers, read_all(request.body)});
    auto it = scripts_.find(request.url);
    // The request is recorded before this check, so a request with no answer still counts.
    if (it == scripts_.end() || it->second.empty()) {
      return failure(HttpErrorKind::kConnect, "no scripted answer for " + request.url);
    }
    result = std::move(it->second.front());
    it->second.pop_front();
  }
  // Scripted failures pass through untouched.
  if (!result) return result;
  if (result->ok() && request.sink) {
    request.sink->start();
    if (auto written = request.sink->write(result->body); !written) {
      return failure(HttpErrorKind::kBodySink, std::move(written.error()));
    }
    // The body went to the sink in one write after start, so the response carries none of it.
    result->body.clear();
  } else if (!result->ok() && result->body.size() > request.max_error_body_bytes) {
    // For example, a 500 with a 10-byte body and a cap of 4 keeps the first 4 bytes and is marked
    // truncated.
    result->body.resize(request.max_error_body_bytes);
    result->body_truncated = true;
  }
  return result;
}

runtime::Task<HttpResult> FakeTransport::send(HttpRequest request) {
  // Answered at once, before the Task runs: the script order is the order
  // of the calls, whatever order their Tasks are awaited in.
  return ready(answer_for(request));
}

}  // namespace orvik::http::testing
