#include "http/curl_error.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <map>
#include <utility>

namespace orvik::http {
namespace {

TEST(CurlErrorKindTest, EveryCodeHasAKind) {
  // The codes a volume transfer meets in practice, with the kind the retry
  // rules and messages rely on.
  const std::pair<CURLcode, HttpErrorKind> kCases[] = {
      {CURLE_URL_MALFORMAT, HttpErrorKind::kInvalidRequest},
      {CURLE_BAD_FUNCTION_ARGUMENT, HttpErrorKind::kInvalidRequest},
      {CURLE_COULDNT_RESOLVE_HOST, HttpErrorKind::kResolve},
      {CURLE_COULDNT_CONNECT, HttpErrorKind::kConnect},
      {CURLE_SSL_CONNECT_ERROR, HttpErrorKind::kTls},
      {CURLE_PEER_FAILED_VERIFICATION, HttpErrorKind::kTls},
      {CURLE_SEND_ERROR, HttpErrorKind::kSend},
      {CURLE_RECV_ERROR, HttpErrorKind::kReceive},
      {CURLE_PARTIAL_FILE, HttpErrorKind::kReceive},
      {CURLE_GOT_NOTHING, HttpErrorKind::kReceive},
      {CURLE_HTTP2, HttpErrorKind::kProtocol},
      {CURLE_HTTP2_STREAM, HttpErrorKind::kProtocol},
      {CURLE_WEIRD_SERVER_REPLY, HttpErrorKind::kProtocol},
      {CURLE_OPERATION_TIMEDOUT, HttpErrorKind::kTimeout},
      {CURLE_FILESIZE_EXCEEDED, HttpErrorKind::kTooLarge},
      {CURLE_OUT_OF_MEMORY, HttpErrorKind::kResource},
      {CURLE_READ_ERROR, HttpErrorKind::kBodySource},
      {CURLE_WRITE_ERROR, HttpErrorKind::kBodySink},
      {CURLE_ABORTED_BY_CALLBACK, HttpErrorKind::kCancelled},
      {CURLE_OK, HttpErrorKind::kOther},
      {CURLE_REMOTE_FILE_NOT_FOUND, HttpErrorKind::kOther},
  };
  std::map<int, HttpErrorKind> listed;
  for (const auto& [code, kind] : kCases) listed.emplace(code, kind);
  // Every code up to CURL_LAST and beyond: listed ones map as listed, every
  // code maps to some kind, and codes this libcurl does not know are kOther.
  for (int code = -1; code <= CURL_LAST + 50; ++code) {
    const HttpErrorKind kind = curl_error_kind(code);
    EXPECT_LE(static_cast<int>(kind), static_cast<int>(HttpErrorKind::kOther)) << code;
    if (auto it = listed.find(code); it != listed.end()) {
      EXPECT_EQ(kind, it->second) << curl_easy_strerror(static_cast<CURLcode>(code));
    } else if (code < 0 || code >= CURL_LAST) {
      EXPECT_EQ(kind, HttpErrorKind::kOther) << code;
    }
  }
}

}  // namespace
}  // namespace orvik::http
