// A relay worker for the media relay tests: answers each relay command with
// a "serverResponse" (code and result on script), produces the
// "serverStatus" messages a worker sends, answers pings with pongs or stays
// silent, and records every command it got (each copy of a stop included).
//
// Transport-free: `handle` takes one command text and returns the replies,
// each as (message type, body). Tests carry them over the link they use.
// Not thread-safe; the tests call it from the engine's main queue.
#ifndef ZP_TESTS_FAKES_FAKE_RELAY_WORKER_H
#define ZP_TESTS_FAKES_FAKE_RELAY_WORKER_H

#include <cjson/cJSON.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorva::testing {

class FakeRelayWorker {
 public:
  struct Command {
    std::string name;  // clientRequest.command, or "ping"
    int64_t requestId = 0;
    std::string json;
  };
  struct Reply {
    int code = 200;
    int result = 0;
    bool silent = false;  // no answer at all
  };
  using Message = std::pair<std::string, std::string>;  // (type, body)

  // Scripts the answer to every later command of `name`.
  void script(const std::string& name, Reply reply) { replies_[name] = reply; }
  void setAnswerPings(bool answer) { answerPings_ = answer; }

  std::vector<Message> handle(const std::string& text) {
    std::vector<Message> out;
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) return out;
    Command c;
    c.json = text;
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(root, "requestId");
    if (cJSON_IsNumber(id)) c.requestId = static_cast<int64_t>(id->valuedouble);
    const cJSON* top = cJSON_GetObjectItemCaseSensitive(root, "command");
    const cJSON* request = cJSON_GetObjectItemCaseSensitive(root, "clientRequest");
    const cJSON* inner = cJSON_GetObjectItemCaseSensitive(request, "command");
    if (cJSON_IsString(inner)) {
      c.name = inner->valuestring;
    } else if (cJSON_IsString(top)) {
      c.name = top->valuestring;
    }
    cJSON_Delete(root);
    commands_.push_back(c);
    if (c.name == "ping") {
      if (answerPings_) out.emplace_back("pong", "{\"command\":\"pong\",\"requestId\":" +
                                                     std::to_string(c.requestId) + "}");
      return out;
    }
    Reply r;
    const auto it = replies_.find(c.name);
    if (it != replies_.end()) r = it->second;
    if (r.silent) return out;
    out.push_back(response(c.name, r.code, r.result, c.requestId));
    return out;
  }

  static Message response(const std::string& command, int code, int result, int64_t requestId = 0) {
    return {"serverResponse",
            "{\"command\":\"serverResponse\",\"appId\":\"app\",\"seq\":1,\"cname\":\"src\",\"code\":" +
                std::to_string(code) + ",\"reason\":\"scripted\",\"requestId\":" +
                std::to_string(requestId) + ",\"serverResponse\":{\"command\":\"" + command +
                "\",\"result\":" + std::to_string(result) + "}}"};
  }
  static Message status(const std::string& command, int code = 200, int state = 0,
                        const std::string& channelName = "") {
    return {"serverStatus",
            "{\"command\":\"serverStatus\",\"appId\":\"app\",\"seq\":1,\"cname\":\"src\",\"code\":" +
                std::to_string(code) + ",\"reason\":\"scripted\",\"requestId\":0,\"serverStatus\":{"
                "\"command\":\"" + command + "\",\"state\":" + std::to_string(state) +
                ",\"channelName\":\"" + channelName + "\"}}"};
  }
  static Message sourceJoined() { return status("SetSourceChannelStatus"); }
  static Message destJoined(const std::string& name) {
    return status("SetDestChannelStatus", 200, 0, name);
  }
  static Message audioReceived() { return status("onAudioPacketReceived"); }
  static Message tokenExpired(bool source) {
    return status(source ? "onSrcTokenPrivilegeDidExpire" : "onDestTokenPrivilegeDidExpire");
  }
  static Message internalError() { return status("SetDestChannelStatus", 501); }

  const std::vector<Command>& commands() const { return commands_; }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const Command& c : commands_) n += c.name == name ? 1 : 0;
    return n;
  }
  void clear() { commands_.clear(); }

 private:
  std::map<std::string, Reply> replies_;
  bool answerPings_ = true;
  std::vector<Command> commands_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_RELAY_WORKER_H
