// An independent protocol-buffer peer for wire checks: Debian's protoc,
// run as `protoc --proto_path=DIR... --decode=TYPE FILE` (or --encode) with
// the input on its standard input. No shell is involved, and each run is
// bounded in time: a protoc that does not finish is killed.
//
// Thread: one caller at a time per object.
#ifndef ZP_TESTS_FAKES_PROTO_PEER_H
#define ZP_TESTS_FAKES_PROTO_PEER_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::fakes {

class ProtoPeer {
 public:
  // Include paths for the schemas, the report schemas' folder by default.
  explicit ProtoPeer(std::vector<std::string> includeDirs = {schemaDir()},
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Whether protoc was found when the tests were configured.
  static bool available();
  // The folder of the report schemas (src/commons/proto).
  static std::string schemaDir();

  // The text form protoc gives for `bytes` as a message of `type` (fully
  // qualified, "zorva.pb.message.Message") declared in `protoFile`; nothing
  // when protoc fails, rejects the bytes or overruns the time limit.
  std::optional<std::string> decode(std::string_view type, std::string_view protoFile,
                                    std::string_view bytes);
  // The bytes protoc encodes for `text`; nothing as for decode.
  std::optional<std::string> encode(std::string_view type, std::string_view protoFile,
                                    std::string_view text);

  // What protoc wrote on its standard error in the last run, or why the run
  // failed.
  const std::string& lastError() const { return lastError_; }

 private:
  std::optional<std::string> run(std::string mode, std::string_view protoFile,
                                 std::string_view input);

  std::vector<std::string> includeDirs_;
  std::chrono::milliseconds limit_;
  std::string lastError_;
};

}  // namespace zorva::fakes

#endif  // ZP_TESTS_FAKES_PROTO_PEER_H
