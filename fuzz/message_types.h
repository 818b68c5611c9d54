#ifndef ORVIK_FUZZ_MESSAGE_TYPES_H_
#define ORVIK_FUZZ_MESSAGE_TYPES_H_

// The messages the protobuf target decodes, in the order its first byte
// selects them (the seed writer uses the same order).

#include <cstddef>

#include "protos/common_v1.h"
#include "protos/runtime_v1.h"
#include "protos/server_v1.h"
#include "protos/volume_v2.h"

namespace orvik::fuzz {

template <class... T>
struct TypeList {
  static constexpr std::size_t size = sizeof...(T);
};

namespace rt = protos::runtime_v1;
namespace v2 = protos::volume_v2;

using MessageTypes = TypeList<
    rt::EnqueueRemoteCallResponse, rt::CallFunctionResponse, rt::PollRemoteCallResponse, rt::PurgeQueueResponse,
    protos::server_v1::GetInternalWorkingTokenResponse, protos::common_v1::OrvikError,
    protos::common_v1::OrvikException, v2::CreateVolumeResponse, v2::DeleteVolumeResponse, v2::GetVolumeResponse,
    v2::ListVolumesResponse, v2::ListVolumeVersionsResponse, v2::ListFilesResponse, v2::GetFileResponse,
    v2::CreateRefResponse, v2::DeleteRefResponse, v2::ListRefsResponse, v2::RequestUploadUrLsResponse,
    v2::CommitVersionResponse, v2::GetCommitStatusResponse, v2::PathDeltaList, v2::CommitIntent>;

inline constexpr std::size_t kMessageTypeCount = MessageTypes::size;

}  // namespace orvik::fuzz

#endif  // ORVIK_FUZZ_MESSAGE_TYPES_H_
