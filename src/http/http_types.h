#ifndef ORVIK_HTTP_HTTP_TYPES_H_
#define ORVIK_HTTP_HTTP_TYPES_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::http {

/// The three request methods the engine uses, in this order.
enum class HttpMethod : std::uint8_t { kGet, kPut, kPost };

/// The request verb on the wire: "GET", "PUT", "POST".
[[nodiscard]] std::string_view method_name(HttpMethod method);

/// The verb of signed-URL error messages: "download", "upload", "make a request".
[[nodiscard]] std::string_view method_verb(HttpMethod method);

/// An ordered header list: every pair is sent, in order, duplicates included.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// Header names compare without regard to ASCII case (RFC 9110 section 5.1).
[[nodiscard]] bool header_name_equals(std::string_view a, std::string_view b);

/// The value of the first header called `name` (any letter case), if any.
[[nodiscard]] std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

/// Immutable bytes shared between attempts without copying; a view into a
/// buffer kept alive by `owner`.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    view_ = *owned;
    owner_ = std::move(owned);
  }
  SharedBytes(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  [[nodiscard]] std::string_view view() const { return view_; }
  [[nodiscard]] const char* data() const { return view_.data(); }
  [[nodiscard]] std::size_t size() const { return view_.size(); }
  [[nodiscard]] bool empty() const { return view_.empty(); }
  /// Bytes [offset, offset + length) of this view, sharing the owner.
  /// \pre offset + length <= size()
  [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length) const {
    return SharedBytes(owner_, view_.substr(offset, length));
  }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

/// One complete answer: any status, the body (of a non-2xx answer only its
/// first `HttpRequest::max_error_body_bytes`; of a 2xx answer with a sink,
/// nothing), the final response's headers, and the server's retry hint from
/// the first "retry-after" header (whole seconds, in milliseconds).
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::uint64_t> retry_after_ms;
  HeaderList headers;
  /// The body was cut at the error-body cap; the rest was never read.
  bool body_truncated = false;

  [[nodiscard]] bool ok() const { return status >= 200 && status <= 299; }
};

/// Why no response arrived. Transport failures are grouped by what a caller
/// may do about them; `curl_error_kind` maps every libcurl code onto these.
enum class HttpErrorKind : std::uint8_t {
  kInvalidRequest,  // refused before anything was sent (bad header, URL or option)
  kResolve,         // the host name (or proxy) did not resolve
  kConnect,         // no connection could be made
  kTls,             // TLS handshake or certificate failure
  kSend,            // the connection broke while sending
  kReceive,         // the connection broke while receiving, or the answer was cut short
  kProtocol,        // the server spoke malformed HTTP
  kTimeout,         // a time limit ran out
  kTooLarge,        // something exceeded a size limit
  kResource,        // out of memory or another local resource
  kBodySource,      // the request body could not be read
  kBodySink,        // the response sink refused the body
  kCancelled,       // the request was cancelled or the limiter closed
  kOther,           // anything else
};

/// No response arrived (connection, TLS, protocol or invalid-header failure,
/// or a failure while reading the body). `message` is the HTTP library's text.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kOther;
  std::string message;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

/// The retry hint of one "retry-after" value: tab or printable ASCII only,
/// surrounding whitespace stripped, one optional leading "+", then decimal
/// digits that fit in 64 bits; the hint is that many seconds in milliseconds
/// unless the product overflows. Date forms give no hint.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after_ms(std::string_view value);

}  // namespace orvik::http

#endif  // ORVIK_HTTP_HTTP_TYPES_H_
