/*
 * Declares the request and response structs of the runtime call services and the gRPC paths they
 * are sent on. Each struct binds its members to field numbers through a constexpr fields() tuple
 * and names itself in kName; wire::encode and wire::decode read those tuples, and decode errors
 * pair kName with the field name. Poll answers nest CallFunctionResponse results and
 * common_v1::OrvikError entries, so one decode descends into both. The macros at the end declare
 * every codec extern, matching the instantiations in runtime_v1.cc.
 */
#ifndef ORVIK_PROTOS_RUNTIME_V1_H_
#define ORVIK_PROTOS_RUNTIME_V1_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "protos/common_v1.h"
#include "wire/message.h"

/// Messages of the package orvik.runtime.v1 (orvik/runtime/v1/runtime.proto).
namespace orvik::protos::runtime_v1 {

/// gRPC paths of the two runtime services.
inline constexpr std::string_view kEnqueueRemoteCallPath = "/orvik.runtime.v1.AsyncRemoteCallService/EnqueueRemoteCall";
inline constexpr std::string_view kPollRemoteCallPath = "/orvik.runtime.v1.AsyncRemoteCallService/PollRemoteCall";
inline constexpr std::string_view kPurgeQueuePath = "/orvik.runtime.v1.AsyncRemoteCallService/PurgeQueue";
inline constexpr std::string_view kCallFunctionPath = "/orvik.runtime.v1.RemoteCallService/CallFunction";

/// State of a queued call. Numbers the service adds later survive decoding.
enum class RemoteCallStatus : std::int32_t {
  // Also what status holds when an answer leaves the field out.
  kUnspecified = 0,
  kPending = 1,
  kRunning = 2,
  kCompleted = 3,
  kFailed = 4,
};

/// oneof `value`: index kInputIpc holds bytes, kInputText a string.
struct RemoteCallInput {
  static constexpr std::size_t kInputIpc = 1;
  static constexpr std::size_t kInputText = 2;
  // Both alternatives are std::string, so selection must go by index (emplace<kInputIpc>,
  // std::get<kInputText>); the type-based forms are ill-formed when a type appears twice.
  std::variant<std::monostate, std::string, std::string> value;

  static constexpr std::string_view kName = "RemoteCallInput";
  static constexpr auto fields() {
    using M = RemoteCallInput;
    // kBytes makes input_ipc raw bytes, while input_text is a string that must be valid UTF-8 when
    // decoded. The alt numbers are field numbers and here equal the index constants.
    return std::tuple{wire::oneof("value", &M::value, wire::alt<1, wire::kBytes>("input_ipc"),
                                  wire::alt<2>("input_text"))};
  }
  bool operator==(const RemoteCallInput&) const = default;
};

struct EnqueueRemoteCallRequest {
  std::string function_name;
  // When engaged, input is written as field 2 even if its alternative holds an empty value (12 02
  // 0a 00); a disengaged input writes nothing.
  std::optional<RemoteCallInput> input;

  static constexpr std::string_view kName = "EnqueueRemoteCallRequest";
  static constexpr auto fields() {
    using M = EnqueueRemoteCallRequest;
    return std::tuple{wire::field<1>("function_name", &M::function_name), wire::field<2>("input", &M::input)};
  }
  bool operator==(const EnqueueRemoteCallRequest&) const = default;
};

struct EnqueueRemoteCallResponse {
  std::string call_id;

  static constexpr std::string_view kName = "EnqueueRemoteCallResponse";
  static constexpr auto fields() {
    using M = EnqueueRemoteCallResponse;
    return std::tuple{wire::field<1>("call_id", &M::call_id)};
  }
  bool operator==(const EnqueueRemoteCallResponse&) const = default;
};

struct PollRemoteCallRequest {
  std::string call_id;
  // Left empty, cursor is not written, so a first poll sends only call_id.
  std::string cursor;

  static constexpr std::string_view kName = "PollRemoteCallRequest";
  static constexpr auto fields() {
    using M = PollRemoteCallRequest;
    return std::tuple{wire::field<1>("call_id", &M::call_id), wire::field<2>("cursor", &M::cursor)};
  }
  bool operator==(const PollRemoteCallRequest&) const = default;
};

struct CallFunctionRequest {
  std::string function_name;
  // bytes: embedded NUL and non-UTF-8 values pass through without a check.
  std::string input_ipc;  // bytes

  static constexpr std::string_view kName = "CallFunctionRequest";
  static constexpr auto fields() {
    using M = CallFunctionRequest;
    return std::tuple{wire::field<1>("function_name", &M::function_name),
                      wire::field<2, wire::kBytes>("input_ipc", &M::input_ipc)};
  }
  bool operator==(const CallFunctionRequest&) const = default;
};

struct CallFunctionResponse {
  std::string feather_stream;  // bytes

  static constexpr std::string_view kName = "CallFunctionResponse";
  static constexpr auto fields() {
    using M = CallFunctionResponse;
    return std::tuple{wire::field<1, wire::kBytes>("feather_stream", &M::feather_stream)};
  }
  bool operator==(const CallFunctionResponse&) const = default;
};

struct PollRemoteCallResponse {
  RemoteCallStatus status = RemoteCallStatus::kUnspecified;
  // Each field-2 entry on the wire is appended in arrival order.
  std::vector<CallFunctionResponse> results;
  std::string cursor;
  // A bad string inside one entry fails the whole decode, and the error names OrvikError's field
  // before errors.
  std::vector<common_v1::OrvikError> errors;

  static constexpr std::string_view kName = "PollRemoteCallResponse";
  static constexpr auto fields() {
    using M = PollRemoteCallResponse;
    return std::tuple{wire::field<1>("status", &M::status), wire::field<2>("results", &M::results),
                      wire::field<3>("cursor", &M::cursor), wire::field<4>("errors", &M::errors)};
  }
  bool operator==(const PollRemoteCallResponse&) const = default;
};

/// oneof `target`: index kFunctionName purges one function, kAll every queue.
struct PurgeQueueRequest {
  static constexpr std::size_t kFunctionName = 1;
  static constexpr std::size_t kAll = 2;
  // Index constants match the field numbers: function_name is field 1 and all is field 2 as a
  // varint, so kAll holding true encodes as 10 01.
  std::variant<std::monostate, std::string, bool> target;

  static constexpr std::string_view kName = "PurgeQueueRequest";
  static constexpr auto fields() {
    using M = PurgeQueueRequest;
    return std::tuple{
        wire::oneof("target", &M::target, wire::alt<1>("function_name"), wire::alt<2>("all"))};
  }
  bool operator==(const PurgeQueueRequest&) const = default;
};

struct PurgeQueueResponse {
  // A repeated key keeps its last value and an entry without a key lands under the empty key;
  // std::map then holds the entries sorted by key, not in wire order.
  std::map<std::string, std::uint64_t> items_removed_by_function;

  static constexpr std::string_view kName = "PurgeQueueResponse";
  static constexpr auto fields() {
    using M = PurgeQueueResponse;
    return std::tuple{wire::field<1>("items_removed_by_function", &M::items_removed_by_function)};
  }
  bool operator==(const PurgeQueueResponse&) const = default;
};

}  // namespace orvik::protos::runtime_v1

// Each message above, the nested RemoteCallInput included, is declared extern here and
// instantiated in runtime_v1.cc; a new struct follows the same pairing.
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::runtime_v1::RemoteCallInput);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::runtime_v1::EnqueueRemoteCallRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::runtime_v1::EnqueueRemoteCallResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::runtime_v1::PollRemoteCallRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::runtime_v1::PollRemoteCallResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::runtime_v1::CallFunctionRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::runtime_v1::CallFunctionResponse);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::runtime_v1::PurgeQueueRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::runtime_v1::PurgeQueueResponse);

#endif  // ORVIK_PROTOS_RUNTIME_V1_H_
