#ifndef ORVIK_GRPC_CHANNEL_IMPL_H_
#define ORVIK_GRPC_CHANNEL_IMPL_H_

// Private to src/grpc: the gRPC objects behind a Channel.

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <memory>
#include <string>

namespace orvik::grpc::detail {

class ChannelImpl {
 public:
  ChannelImpl(std::string target, std::shared_ptr<::grpc::Channel> channel)
      : target(std::move(target)), channel(std::move(channel)), stub(this->channel) {}

  std::string target;
  std::shared_ptr<::grpc::Channel> channel;
  ::grpc::GenericStub stub;
};

}  // namespace orvik::grpc::detail

#endif  // ORVIK_GRPC_CHANNEL_IMPL_H_
