// Writes the seed corpus of every fuzz target under the directory given as
// the only argument (fuzz/corpus): valid inputs made by the library's own
// encoders, so that fuzzing starts from the formats' real shapes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/blake3_hasher.h"
#include "grpc/codec.h"
#include "http/testing/gzip.h"
#include "message_types.h"
#include "volume/commit/path_intent_frames.h"
#include "volume/pack/data_pack.h"
#include "wire/message.h"

namespace {

namespace fs = std::filesystem;
namespace v2 = orvik::protos::volume_v2;

// Creates the target's directory on demand, so each corpus directory appears with its first seed;
// binary mode writes NUL and 0x0a bytes unchanged.
void write(const fs::path& dir, const std::string& name, std::string_view bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Two upserts, a regular file with mode 0644 and a symlink node with no mode set, so the seeds
// carry both node kinds.
std::vector<v2::PathFileDelta> sample_upserts() {
  v2::PathFileDelta file;
  file.path = "dir/a.txt";
  file.mode = 0644;
  v2::FileNode node;
  node.node = v2::RegularFileNode{};
  file.node = node;
  v2::PathFileDelta link;
  link.path = "dir/link";
  v2::FileNode link_node;
  link_node.node = v2::SymlinkNode{};
  link.node = link_node;
  return {file, link};
}

std::vector<v2::PathRemoveDelta> sample_removes() {
  v2::PathRemoveDelta remove;
  remove.path = "old";
  remove.recursive = true;
  return {remove};
}

// Finds Wanted's position at compile time: the fold stops at the first match, and each miss
// increments index and yields false. PathDeltaList in MessageTypes gives 20; a type not in the
// list gives the list size.
template <class Wanted, class... T>
constexpr std::size_t index_of(orvik::fuzz::TypeList<T...>) {
  std::size_t index = 0;
  const bool found = ((std::is_same_v<Wanted, T> || (++index, false)) || ...);
  return found ? index : sizeof...(T);
}

void write_messages(const fs::path& dir) {
  // The empty encoding of each message: the fuzzer finds the fields itself.
  for (std::size_t index = 0; index < orvik::fuzz::kMessageTypeCount; ++index) {
    // Each seed is only the selector byte: the proto target takes data[0] modulo the type count,
    // so byte i picks type i and leaves an empty encoding.
    write(dir, "empty_" + std::to_string(index), std::string(1, static_cast<char>(index)));
  }
  v2::PathDeltaList list;
  list.upserts = sample_upserts();
  list.removes = sample_removes();
  constexpr std::size_t list_index = index_of<v2::PathDeltaList>(orvik::fuzz::MessageTypes{});
  // The selector byte comes first so the proto target decodes the rest as a PathDeltaList.
  write(dir, "path_delta_list", std::string(1, static_cast<char>(list_index)) + orvik::wire::encode(list));
}

// Keys each member by its own BLAKE3 digest, then copies the sealed pack's bytes into a string
// before the builder temporary is destroyed.
std::string pack_of(const std::vector<std::string>& members) {
  orvik::volume::DataPackBuilder builder;
  for (const std::string& member : members) {
    (void)builder.append(orvik::crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(member.data()),
                                                         member.size())),
                         member);
  }
  return std::string(std::move(builder).seal().view());
}

}  // namespace

// A wrong argument count exits with 2 before anything is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];

  write_messages(root / "proto_messages");

  write(root / "connect_codec", "error", R"({"code":"not_found","message":"no volume \"v\" \u00e9\ud83d\ude00"})");
  write(root / "connect_codec", "details",
        R"({"code":"unavailable","message":"busy","details":[{"type":"x","value":"AAEC"}]})");
  write(root / "connect_codec", "plain", "upstream connect error");
  // The trailing bytes pick the key, the gzip encoding and status 200 or 503.
  using orvik::http::testing::gzip;
  // The connect target reads these from the end: 0xc8 then 0x00 build 0xc800, which the range 0 to
  // 999 reduces to 200; 0x01 picks gzip and 0x00 the key "code". The error seed's 0x01 then 0xf7
  // give 0x01f7, status 503.
  write(root / "connect_codec", "gzip_ok", gzip("\x0a\x03" "abc") + std::string("\x00\x01\x00\xc8", 4));
  write(root / "connect_codec", "gzip_error",
        gzip(R"({"code":"unavailable","message":"later"})") + std::string("\x00\x01\xf7\x01", 4));

  using orvik::grpc::message_prefix;
  write(root / "grpc_codec", "two_messages", message_prefix(3) + "abc" + message_prefix(0) + "\x01");
  write(root / "grpc_codec", "status", "application/grpc+proto\n14\nunavailable%20now\n\x00\x00\x00\xc8");
  write(root / "grpc_codec", "base64", "AAECAwQ=");

  for (const char* value : {"120", " +5 ", "0", "18446744073709551615", "Wed, 21 Oct 2015 07:28:00 GMT"}) {
    // The static counter names the files value_0 to value_4 in list order.
    static int n = 0;
    write(root / "retry_after", "value_" + std::to_string(n++), value);
  }

  write(root / "data_pack_index", "empty", pack_of({}));
  write(root / "data_pack_index", "one", pack_of({"hello"}));
  // The empty member puts a zero-length entry between non-empty ones.
  write(root / "data_pack_index", "three", pack_of({"a", "bb", "", "ccc"}));

  // No upserts and no removes, the smallest frame set the encoder produces.
  write(root / "path_intent_frames", "empty", orvik::volume::encode_path_intent_frames({}, {}));
  const auto upserts = sample_upserts();
  const auto removes = sample_removes();
  write(root / "path_intent_frames", "mixed", orvik::volume::encode_path_intent_frames(upserts, removes));
  return 0;
}
