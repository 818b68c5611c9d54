/*
 * Checks the split request encodings against the codec. For input sizes around the varint length
 * limits and several function names, the joined pieces and the reported size must equal the
 * codec's encoding of the full message. A separate case checks that the input comes out as its own
 * piece.
 */
#include "remote_call/request_encoding.h"

#include <gtest/gtest.h>

#include "protos/runtime_v1.h"
#include "wire/message.h"

namespace orvik::remote_call {
namespace {

namespace pb = orvik::protos::runtime_v1;

// The split encodings must be exactly what the codec writes for the whole
// message, across the one- to three-byte length varints.
TEST(RequestEncodingTest, PiecesJoinToTheCodecsEncoding) {
  // 127 is the largest one-byte varint and 128 the smallest two-byte one; 20000 needs three bytes.
  for (const std::size_t size : {0u, 1u, 126u, 127u, 128u, 300u, 20000u}) {
    for (const std::string name : {"", "f", "add_one"}) {
      const std::string input(size, '\x07');

      pb::EnqueueRemoteCallRequest enqueue;
      enqueue.function_name = name;
      pb::RemoteCallInput call_input;
      call_input.value.emplace<pb::RemoteCallInput::kInputIpc>(input);
      enqueue.input = call_input;
      const OutgoingMessage split_enqueue = encode_enqueue_request(name, input);
      EXPECT_EQ(split_enqueue.joined(), wire::encode(enqueue)) << size << " " << name;
      EXPECT_EQ(split_enqueue.size(), wire::encoded_size(enqueue));

      pb::CallFunctionRequest call;
      call.function_name = name;
      call.input_ipc = input;
      const OutgoingMessage split_call = encode_call_function_request(name, input);
      EXPECT_EQ(split_call.joined(), wire::encode(call)) << size << " " << name;
      EXPECT_EQ(split_call.size(), wire::encoded_size(call));
    }
  }
}

TEST(RequestEncodingTest, TheInputIsItsOwnPiece) {
  const OutgoingMessage message = encode_call_function_request("f", std::string(1000, 'x'));
  // Exactly two pieces: the encoded prefix with its headers, then the 1000-byte input unchanged.
  ASSERT_EQ(message.parts().size(), 2u);
  EXPECT_EQ(message.parts()[1], std::string(1000, 'x'));
}

}  // namespace
}  // namespace orvik::remote_call
