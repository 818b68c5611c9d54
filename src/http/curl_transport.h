#ifndef ORVIK_HTTP_CURL_TRANSPORT_H_
#define ORVIK_HTTP_CURL_TRANSPORT_H_

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <utility>

#include "http/http_transport.h"
#include "http/http_types.h"

namespace orvik::http {

/// An HTTP/1.1 and HTTP/2 client on one libcurl multi handle, driven by one
/// thread of its own that starts with the first request. Connections are
/// pooled per transport; parallel requests to one HTTP/2 origin share a
/// connection. TLS uses the system's trusted roots. No overall and no connect
/// time-out. Completions are posted to the awaiting operation's executor;
/// nothing but body sources and sinks runs on the curl thread.
class CurlTransport final : public HttpTransport, public std::enable_shared_from_this<CurlTransport> {
 public:
  using Signature = void(boost::system::error_code, HttpResult);
  using Handler = boost::asio::any_completion_handler<Signature>;

  static std::shared_ptr<CurlTransport> create();
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  [[nodiscard]] runtime::Task<HttpResult> send(HttpRequest request) override;

  /// Performs one request. Completes with (error_code{}, response or
  /// HttpError) or, when the operation's cancellation slot is triggered
  /// before the answer is complete, with operation_aborted (the transfer is
  /// dropped). The caller keeps the transport alive until completion.
  template <class CompletionToken>
  auto async_perform(HttpRequest request, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, Signature>(
        [this](auto handler, HttpRequest req) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          start(std::move(req), std::move(ex), Handler(std::move(handler)));
        },
        token, std::move(request));
  }

 private:
  struct State;
  CurlTransport();
  void start(HttpRequest request, boost::asio::any_io_executor ex, Handler handler);
  std::unique_ptr<State> state_;
};

}  // namespace orvik::http

#endif  // ORVIK_HTTP_CURL_TRANSPORT_H_
