/*
 * Runs an in-process gRPC test server that answers any method path through one generic callback
 * service. For each call, the Service creates a heap-allocated Reactor. The Reactor picks its
 * behaviour from the path once, in its constructor, then loops: each message read yields one
 * write, and each finished write starts the next read. Every reactor shares the Impl's
 * cancellation counter through a raw pointer.
 */
#include "grpc/testing/generic_test_server.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace orvik::grpc::testing {

namespace {

::grpc::ByteBuffer to_buffer(const std::string& text) {
  ::grpc::Slice slice(text);
  return ::grpc::ByteBuffer(&slice, 1);
}

class Reactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  Reactor(::grpc::GenericCallbackServerContext* ctx, std::atomic<int>* cancelled)
      : ctx_(ctx), cancelled_(cancelled), method_(ctx->method()) {
    // Fail finishes before any read, so the request body is never consumed.
    if (method_ == "/test.Echo/Fail") {
      ctx_->AddTrailingMetadata("x-reason", "test");
      Finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "bad request", "why"));
      return;
    }
    if (method_ == "/test.Echo/Echo" || method_ == "/test.Echo/Headers" || method_ == "/test.Echo/Hang") {
      StartRead(&in_);
      return;
    }
    Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no such method"));
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A failed read means the client half-closed or the call broke. Hang stays open so that only
      // cancellation ends it.
      if (method_ != "/test.Echo/Hang") Finish(::grpc::Status::OK);
      return;
    }
    if (method_ == "/test.Echo/Hang") {
      // Hang drains and discards each message without ever writing.
      StartRead(&in_);
      return;
    }
    if (method_ == "/test.Echo/Headers") {
      // For headers x-test: a and x-test: b the reply is "a,b"; with no such header it is an empty
      // message.
      std::string values;
      for (const auto& [k, v] : ctx_->client_metadata()) {
        if (std::string(k.data(), k.size()) != "x-test") continue;
        if (!values.empty()) values += ",";
        values.append(v.data(), v.size());
      }
      out_ = to_buffer(values);
    } else {
      out_ = in_;
    }
    StartWrite(&out_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status(::grpc::StatusCode::UNKNOWN, "write failed"));
      return;
    }
    StartRead(&in_);
  }

  void OnCancel() override {
    // Every method is counted, but only Hang, which would otherwise never finish, ends here.
    ++*cancelled_;
    if (method_ == "/test.Echo/Hang") Finish(::grpc::Status::CANCELLED);
  }

  // The reactor was created with new in CreateReactor and is freed here once gRPC is done with the
  // call.
  void OnDone() override { delete this; }

 private:
  ::grpc::GenericCallbackServerContext* ctx_;
  std::atomic<int>* cancelled_;
  std::string method_;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
};

class Service final : public ::grpc::CallbackGenericService {
 public:
  explicit Service(std::atomic<int>* cancelled) : cancelled_(cancelled) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(ctx, cancelled_);
  }

 private:
  std::atomic<int>* cancelled_;
};

}  // namespace

class GenericTestServer::Impl {
 public:
  explicit Impl(std::shared_ptr<::grpc::ServerCredentials> credentials) : service_(&cancelled_) {
    ::grpc::ServerBuilder builder;
    // Port 0 asks for a free port; its number is written to port_ when BuildAndStart runs.
    builder.AddListeningPort("127.0.0.1:0", std::move(credentials), &port_);
    // A size of -1 removes the limit.
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }

  std::atomic<int> cancelled_{0};
  Service service_;
  int port_ = 0;
  // Declared after service_ and cancelled_, so it is destroyed first, while both still exist.
  std::unique_ptr<::grpc::Server> server_;
};

GenericTestServer::GenericTestServer() : impl_(std::make_unique<Impl>(::grpc::InsecureServerCredentials())) {}

GenericTestServer::GenericTestServer(const std::string& cert_pem, const std::string& key_pem) {
  ::grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  impl_ = std::make_unique<Impl>(::grpc::SslServerCredentials(options));
}

GenericTestServer::~GenericTestServer() { shutdown(); }

std::string GenericTestServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port_); }

int GenericTestServer::cancelled_calls() const { return impl_->cancelled_.load(); }

void GenericTestServer::shutdown() {
  if (impl_->server_) {
    // Calls still running after one second are cancelled. The reset below makes a second shutdown,
    // such as the destructor's, do nothing.
    impl_->server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->server_->Wait();
    impl_->server_.reset();
  }
}

}  // namespace orvik::grpc::testing
