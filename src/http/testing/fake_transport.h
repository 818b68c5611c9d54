#ifndef ORVIK_HTTP_TESTING_FAKE_TRANSPORT_H_
#define ORVIK_HTTP_TESTING_FAKE_TRANSPORT_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_transport.h"
#include "http/http_types.h"

namespace orvik::http::testing {

/// An answer with `status`, `body` and `headers` (a "retry-after" among
/// them also sets the retry hint, as the real transport does).
[[nodiscard]] HttpResult answer(std::uint16_t status, std::string body = {}, HeaderList headers = {});

/// No answer: a transport failure of `kind` with `text`.
[[nodiscard]] HttpResult failure(HttpErrorKind kind, std::string text);

/// A transport that answers from a script, per URL and in order, and records
/// every request, so retry loops run without a server. A request to a URL
/// whose script is used up fails with kConnect "no scripted answer for
/// {url}". Sinks and error-body caps behave as in the real transport.
class FakeTransport final : public HttpTransport, public std::enable_shared_from_this<FakeTransport> {
 public:
  /// One request as it was sent; a streaming body is read out whole.
  struct Seen {
    HttpMethod method = HttpMethod::kGet;
    std::string url;
    HeaderList headers;
    std::string body;
  };

  [[nodiscard]] static std::shared_ptr<FakeTransport> create() { return std::make_shared<FakeTransport>(); }

  /// Appends answers to the script of `url`.
  void script(const std::string& url, std::vector<HttpResult> answers);

  [[nodiscard]] std::vector<Seen> requests() const;
  /// How many requests went to `url`.
  [[nodiscard]] std::size_t count(std::string_view url) const;

  [[nodiscard]] runtime::Task<HttpResult> send(HttpRequest request) override;

 private:
  HttpResult answer_for(HttpRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<HttpResult>, std::less<>> scripts_;
  std::vector<Seen> seen_;
};

}  // namespace orvik::http::testing

#endif  // ORVIK_HTTP_TESTING_FAKE_TRANSPORT_H_
