// The channel: one HTTP/2 connection at a time, made on demand, with
// back-off between failed attempts.
#include "grpc/channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <unistd.h>

#include <random>

#include "grpc/transport.h"
#include "runtime/runtime.h"

namespace orvik::grpc {

namespace detail {
namespace {

// Completion token that makes each awaited operation return its error code inside a tuple instead
// of throwing, so failures come back as values and are checked at 125, 128 and 139.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<Executor>());

// Connection back-off, as gRPC clients commonly do it.
constexpr std::chrono::milliseconds kInitialBackoff{1000};
// Back-off grows by kBackoffMultiplier after each failed attempt and stops at this cap: 1000 ms,
// then 1600, 2560, 4096 and so on, up to 120000 ms.
constexpr std::chrono::milliseconds kMaxBackoff{120'000};
constexpr double kBackoffMultiplier = 1.6;
// Each wait is scaled by a random factor between 0.8 and 1.2, so a 1000 ms back-off becomes a wait
// of 800 to 1200 ms.
constexpr double kBackoffJitter = 0.2;
// One attempt (resolve, connect, handshake) may take this long.
constexpr std::chrono::seconds kConnectTimeout{20};

// ALPN wire format: each protocol name is preceded by its length byte, so this list holds the
// single name "h2".
constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};

// "host:port", "[v6]:port" -> host (without brackets) and port.
bool split_target(const std::string& target, std::string& host, std::string& port) {
  // rfind splits at the last colon, so "[::1]:443" gives host "[::1]" and port "443", and the
  // brackets are then stripped. A missing colon or an empty port ("host:") fails. The port is not
  // checked to be numeric.
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host, as in ":443" or "[]:443", fails. Every failing path leaves host empty, because
  // it returns before the assignment or after producing an empty host.
  return !host.empty();
}

// True for IPv4 and IPv6 literals. It is used to leave out SNI, which carries only host names.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::chrono::milliseconds jittered(std::chrono::milliseconds d) {
  // One generator per thread, seeded once, so concurrent strands never share generator state.
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_real_distribution<double> dist(1.0 - kBackoffJitter, 1.0 + kBackoffJitter);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * dist(rng)));
}

}  // namespace

// pid_ records the creating process, so Owner can tell whether it is being destroyed in a forked
// child.
ChannelCore::ChannelCore(ChannelConfig config, Executor strand, std::shared_ptr<asio::ssl::context> tls)
    : config_(std::move(config)),
      strand_(std::move(strand)),
      tls_(std::move(tls)),
      pid_(::getpid()),
      backoff_(kInitialBackoff) {
  // The result is ignored. On a bad target host_ stays empty, so creation still succeeds and every
  // attempt later fails in open_socket with "invalid target".
  split_target(config_.target, host_, port_);
}

// Runs on the strand. The callback is called either right away or later from connected(). Cases
// are checked in order: shut down, then a usable current connection, then a failure inside the
// back-off window, then queueing. Queued callers share a single attempt.
void ChannelCore::acquire(Acquired callback, bool eager) {
  if (shut_down_) {
    callback(nullptr, "channel closed");
    return;
  }
  if (current_ && current_->accepts_streams()) {
    callback(current_, {});
    return;
  }
  // Drops a connection that no longer takes streams, so it is not handed out again.
  current_.reset();
  // The fast failure only applies after an earlier error and before next_attempt_. When an attempt
  // is already running, the caller queues for it even inside the window. An eager call, as from
  // connect(), ignores the back-off.
  if (!connecting_ && !eager && !last_error_.empty() && std::chrono::steady_clock::now() < next_attempt_) {
    callback(nullptr, last_error_);
    return;
  }
  waiting_.push_back(std::move(callback));
  if (connecting_) return;
  connecting_ = true;
  // The lambdas hold self, so the core outlives the attempt even if every Channel copy is dropped
  // meanwhile.
  auto self = shared_from_this();
  // co_spawn wants a default-constructible result: the socket or the error.
  using Attempt = std::pair<std::unique_ptr<Connection::Socket>, std::string>;
  auto attempt = [self]() -> runtime::Task<Attempt> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(self->strand_, kConnectTimeout);
    // Races the attempt against the timer. The || operator cancels whichever side loses. Index 1
    // means the timer finished first, for example after 20 s of resolving.
    auto opened = co_await (self->open_socket() || timer.async_wait(kTuple));
    Attempt out;
    if (opened.index() == 1) {
      out.second = "failed to connect to " + self->config_.target + ": timed out";
    } else if (auto& socket = std::get<0>(opened); socket) {
      // Moved into a unique_ptr so that Attempt stays default-constructible, as co_spawn requires.
      out.first = std::make_unique<Connection::Socket>(std::move(*socket));
    } else {
      out.second = std::move(socket.error());
    }
    co_return out;
  };
  // Bound to the strand, so connected() runs serialized with acquire(). If the coroutine threw, or
  // failed without a message, the generic "failed to connect to <target>" is reported.
  auto done = [self](std::exception_ptr error, Attempt attempt) {
    if (attempt.first) {
      self->connected(std::move(*attempt.first));
    } else {
      self->connected(std::unexpected(error || attempt.second.empty()
                                          ? "failed to connect to " + self->config_.target
                                          : std::move(attempt.second)));
    }
  };
  // The attempt also runs on the strand, so the members it and acquire() touch need no lock.
  asio::co_spawn(strand_, std::move(attempt), asio::bind_executor(strand_, std::move(done)));
}

// Steps run in order: resolve, connect (async_connect tries each resolved endpoint), then an
// optional TLS handshake with an ALPN check. Each failure message starts with "failed to connect
// to <target>".
runtime::Task<std::expected<Connection::Socket, std::string>> ChannelCore::open_socket() {
  using Out = std::expected<Connection::Socket, std::string>;
  const std::string failed = "failed to connect to " + config_.target;
  if (host_.empty()) co_return Out(std::unexpect, failed + ": invalid target");
  asio::ip::tcp::resolver resolver(strand_);
  auto [rec, endpoints] = co_await resolver.async_resolve(host_, port_, kTuple);
  if (rec) co_return Out(std::unexpect, failed + ": " + rec.message());
  asio::ip::tcp::socket socket(strand_);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return Out(std::unexpect, failed + ": " + cec.message());
  boost::system::error_code ignored;
  // Errors are ignored. Disabling Nagle only keeps small HTTP/2 frames from being delayed.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Without TLS the Tcp alternative of Connection::Socket is built in place, and HTTP/2 is spoken
  // with prior knowledge.
  if (!tls_) co_return Out(std::in_place, std::in_place_type<Connection::Tcp>, std::move(socket));

  Connection::Tls stream(std::move(socket), *tls_);
  const std::string name = config_.tls_server_name.value_or(host_);
  // SNI is sent only for host names. The certificate is still checked against IP literals through
  // host_name_verification.
  if (!is_ip_literal(name)) SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(name));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return Out(std::unexpect, failed + ": TLS handshake failed: " + hec.message());
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_length);
  // The server must have selected exactly "h2". A server that selects no protocol leaves
  // alpn_length at 0 and is rejected too.
  if (alpn_length != 2 || alpn[0] != 'h' || alpn[1] != '2') {
    co_return Out(std::unexpect, failed + ": the server did not agree to HTTP/2 (ALPN h2)");
  }
  co_return Out(std::in_place, std::in_place_type<Connection::Tls>, std::move(stream));
}

// Runs on the strand once an attempt ends. It turns the socket into a started Connection, or into
// an error, then updates the back-off and answers every queued caller with the same result.
void ChannelCore::connected(std::expected<Connection::Socket, std::string> socket) {
  connecting_ = false;
  std::shared_ptr<Connection> connection;
  // If shut_down() came during the attempt, the new socket is dropped and waiters get "channel
  // closed".
  if (socket && !shut_down_) {
    connection = std::make_shared<Connection>(weak_from_this(), strand_, std::move(*socket));
    if (!connection->start()) {
      connection.reset();
      socket = std::unexpected("failed to connect to " + config_.target + ": HTTP/2 session set-up failed");
    } else if (connection->closed()) {
      // The preface could not be written.
      socket = std::unexpected("failed to connect to " + config_.target + ": " + connection->close_reason());
      connection.reset();
    }
  } else if (socket) {
    socket = std::unexpected(std::string("channel closed"));
  }
  std::string error;
  if (connection) {
    current_ = connection;
    backoff_ = kInitialBackoff;
    last_error_.clear();
  } else {
    error = socket.error();
    last_error_ = error;
    // Example: the first failure waits about 1 s and raises backoff_ to 1600 ms, and the second
    // waits about 1.6 s and raises it to 2560 ms. A success resets backoff_ to 1000 ms.
    next_attempt_ = std::chrono::steady_clock::now() + jittered(backoff_);
    backoff_ = std::min(kMaxBackoff, std::chrono::milliseconds(static_cast<std::int64_t>(
                                         static_cast<double>(backoff_.count()) * kBackoffMultiplier)));
  }
  // The list is moved out before the callbacks run. A callback that calls acquire() again
  // therefore queues onto a fresh list and starts a new attempt, instead of touching the list
  // being iterated.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& callback : waiting) callback(connection, error);
}

void ChannelCore::retire(const Connection* connection) {
  // Cleared only when it is still the current connection, so an older connection retiring cannot
  // drop a newer one.
  if (current_.get() == connection) current_.reset();
}

void ChannelCore::shut_down() {
  // The flag makes later acquire() calls fail, and makes an attempt that is still running discard
  // its socket in connected().
  shut_down_ = true;
  if (auto connection = std::move(current_)) connection->close("channel closed");
}

}  // namespace detail

/// Owned by every copy of a Channel: the last one closes the connection.
class Channel::Owner {
 public:
  explicit Owner(std::shared_ptr<detail::ChannelCore> core) : core(std::move(core)) {}
  ~Owner() {
    // Never in a forked child: the parent's threads are not there to run it.
    if (core->owner_pid() != ::getpid()) return;
    auto c = core;
    // Dispatched so that shut_down() runs serialized with the rest of the core's work. The
    // captured copy keeps the core alive until then.
    boost::asio::dispatch(c->strand(), [c] { c->shut_down(); });
  }
  std::shared_ptr<detail::ChannelCore> core;
};

std::expected<Channel, std::string> Channel::create(const ChannelConfig& config) {
  // An explicit executor wins. Otherwise the calling thread's Runtime is used, if there is one.
  std::optional<runtime::Executor> executor = config.executor;
  if (!executor) {
    if (runtime::Runtime* rt = runtime::Runtime::current()) executor = rt->executor();
  }
  if (!executor) return std::unexpected(std::string("a channel needs a runtime to run on"));
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (config.use_tls) {
    boost::system::error_code ec;
    tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // Allows only TLS 1.2 and later, by disabling SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
    tls->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                         boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                         boost::asio::ssl::context::no_tlsv1_1,
                     ec);
    // Given roots replace the system's default verify paths rather than adding to them.
    if (config.pem_root_certs) {
      tls->add_certificate_authority(boost::asio::buffer(*config.pem_root_certs), ec);
    } else {
      tls->set_default_verify_paths(ec);
    }
    if (ec) return std::unexpected("TLS set-up failed: " + ec.message());
    // OpenSSL returns 0 on success here, unlike most of its calls.
    if (SSL_CTX_set_alpn_protos(tls->native_handle(), detail::kAlpnH2, sizeof detail::kAlpnH2) != 0) {
      return std::unexpected(std::string("TLS set-up failed: ALPN"));
    }
  }
  // Each channel gets its own strand over the executor, and all core state is touched only on it.
  auto strand = boost::asio::make_strand(*executor);
  auto core = std::make_shared<detail::ChannelCore>(config, runtime::Executor(strand), std::move(tls));
  return Channel(std::make_shared<Owner>(std::move(core)));
}

const std::string& Channel::target() const noexcept { return owner_->core->config().target; }

const std::shared_ptr<detail::ChannelCore>& Channel::core() const noexcept { return owner_->core; }

runtime::Task<std::expected<void, std::string>> Channel::connect() const {
  using Out = std::expected<void, std::string>;
  auto core = owner_->core;
  // The handler is wrapped in a Waiter that the core's callback completes. The cancel hook reaches
  // the waiter only through the weak box, so waiter and hook do not keep each other alive.
  auto init = [core](auto handler) {
    // Cancelling the wait ends it at once; the attempt itself carries on and
    // serves the next call.
    auto box = std::make_shared<std::weak_ptr<detail::Waiter<std::string>>>();
    auto on_cancel = [box] {
      if (auto waiter = box->lock()) waiter->complete("cancelled");
    };
    auto waiter = std::make_shared<detail::Waiter<std::string>>(std::move(handler), std::move(on_cancel));
    *box = waiter;
    boost::asio::dispatch(core->strand(), [core, waiter] {
      core->acquire([waiter](std::shared_ptr<detail::Connection> connection, std::string error) {
        // Success is signalled by an empty string. A null connection with no message becomes "not
        // connected", so a failure never looks like success.
        waiter->complete(connection ? std::string() : (error.empty() ? std::string("not connected") : error));
      }, /*eager=*/true);
    });
  };
  std::string error = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<runtime::Executor>&,
                                                           void(std::string)>(
      init, boost::asio::use_awaitable_t<runtime::Executor>());
  if (!error.empty()) co_return Out(std::unexpect, std::move(error));
  co_return Out();
}

}  // namespace orvik::grpc
