// The remote-configuration requester: asks the access points for the
// application's configuration document (service 6) when the service starts,
// when the network changes and when the messaging client logs in; turns the
// scrambled answer into the document, applies it once (applyTdsConfig) and
// announces it on its signal and the event bus. Retries on the backoff
// schedule of "rtc.tds_retry_backoffs" (seconds; the last one repeats).
//
// Wire formats (base/packer.h framing):
//
//   RemoteConfigRequest (service 0, uri 16), the access-point request body:
//     | u32 vector         | service types: [6]         |
//     | string->string map | the client details          |
//     | u16                | 1                           |
//   TdsResponse (service 0, uri 7), the answer body:
//     | string->string map | group tag -> group JSON, both scrambled |
//
// Scrambling, per text and byte i: plain = (byte - 128) mod 256, then XOR
// key[i mod key length].
//
// Thread: everything runs on the main queue (construction, sends, the retry
// timer, access-point callbacks, the network-change slot).
#ifndef ZP_COMMONS_CONFIG_CONFIG_SERVICE_H
#define ZP_COMMONS_CONFIG_CONFIG_SERVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/packet.h"
#include "base/signal.h"
#include "commons/config/config_service_host.h"
#include "commons/json_value.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::commons {

class KvCache;
class IKeyValueStore;

inline constexpr uint32_t kTdsServiceType = 6;
inline constexpr uint16_t kRemoteConfigRequestUri = 16;
inline constexpr uint16_t kTdsResponseUri = 7;
// The scrambling key used unless the service's settings give another.
inline constexpr char kDefaultTdsScrambleKey[] = "Zorva7!";

// The client's description, kept for every resend.
struct ApRequestDetail {
  std::string device;
  std::string system;
  std::string version;
  // Nothing is sent while it is empty.
  std::string vendor;
  std::string detail;
  std::string install_id;
  std::string session_id;
  bool arguments_supported = false;
};

// One group of the document.
struct TdsGroup {
  std::string tag;
  std::string category;
  // Compact JSON text of the group's entry object.
  std::string entries;
  bool in_call = false;
  bool store = false;
  int32_t priority = 90;
};

// Posted on the event bus for every document and every request timeout.
struct FetchConfigEvent {
  static constexpr int kEventKind = 21;
  static constexpr char kEventName[] = "zorva::utils::FetchConfigEvent";
  enum Code : int32_t { kSuccess = 0, kTimeout = 10 };
  enum Source : int32_t { kOwnRequest = 1, kOtherPath = 2 };
  int32_t code = kSuccess;
  int32_t source = kOwnRequest;
  // The document; empty on timeout.
  std::string config;
};

class RemoteConfigRequest : public ::commons::packet {
 public:
  RemoteConfigRequest() : packet(0, kRemoteConfigRequestUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  std::vector<uint32_t> service_types;
  std::unordered_map<std::string, std::string> details;
  uint16_t trailer = 1;
};

class TdsResponse : public ::commons::packet {
 public:
  TdsResponse() : packet(0, kTdsResponseUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  std::unordered_map<std::string, std::string> entries;
};

// Unscrambles `text` in place; an empty key leaves it as it is.
void unscrambleTdsText(std::string& text, const std::string& key);

// The document from an answer's map: each entry with a non-empty tag and
// value (unscrambled when `scrambled`) whose value is a JSON array of more
// than one item, a string then an object, becomes a member. Keys a remote
// document may not set (isRemoteDeniedKey) are removed from the entry objects.
JsonValue buildTdsJson(const std::unordered_map<std::string, std::string>& map, bool scrambled,
                       const std::string& scramble_key = kDefaultTdsScrambleKey);

// Replaces `groups` with the groups of `doc` that have a tag, a category and
// entries. Tags beginning "_in_call" / "_store" preset those flags; a third
// item object overrides them and the priority.
void parseTdsGroups(std::vector<TdsGroup>& groups, const JsonValue& doc);

struct ConfigServiceSettings {
  // The key of the scrambled answers; must match the servers'.
  std::string scramble_key = kDefaultTdsScrambleKey;
};

class ConfigService : public IConfigApVisitor, public base::SignalReceiver {
 public:
  // Listeners of decoded documents: (groups, from another path, request id).
  using GroupsSignal = base::Signal<const std::vector<TdsGroup>&, bool, uint32_t>;

  // Builds the manager and the request client from the configuration and,
  // unless a request was made within a day and "rtc.tds_requested_cache"
  // says so, sends the first request. `host` outlives the service. Call on
  // the main queue.
  ConfigService(const ApRequestDetail& detail, IConfigServiceHost& host, bool enabled,
                ConfigServiceSettings settings = {});
  ~ConfigService() override;
  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  // Sends one request; false when disabled or the vendor is empty.
  bool sendRequest(const ApRequestDetail& detail);
  // Handles an answer of this service's client (`from_other_path` false) or
  // a document another component received (true, with its request id).
  void onApPacket(const ConfigApLink& link, const ConfigApResponse& response, bool& handled,
                  bool from_other_path, uint32_t request_id);
  void addHandledRequestId(uint32_t id);
  // Remembers for a day whether a request was made.
  void markRequested(bool requested);
  bool isRecentlyRequested();
  std::string getCustomizedTag();
  // Restarts the request cycle when `old_type` and `new_type` differ.
  void OnNetworkChanged(int old_type, int new_type);

  const ApRequestDetail& detail() const { return detail_; }
  IConfigServiceHost& host() const { return host_; }
  GroupsSignal& groupsSignal() { return groups_signal_; }
  const std::vector<TdsGroup>& groups() const { return groups_; }
  int attemptCountForTest() const { return attempts_; }
  const std::vector<int32_t>& retryBackoffsForTest() const { return backoffs_; }
  bool hasRetryTimerForTest() const { return retry_timer_ != nullptr; }

  // IConfigApVisitor
  void OnPacket(const ConfigApLink& link, const ConfigApResponse& response, bool& done) override;
  void OnRequestTimeout() override;
  void OnWaitingTimeout(const std::vector<std::string>& addresses) override;

 private:
  void initializeApList();
  void startRetryTimer(int32_t seconds);
  void postFetchConfigEvent(int32_t code, int32_t source, const std::string& config);
  std::string cacheSection() const;

  // Fixed after construction.
  IConfigServiceHost& host_;
  const ConfigServiceSettings settings_;
  const bool enabled_;
  std::unique_ptr<IConfigApManager> manager_;
  std::unique_ptr<IConfigApClient> client_;
  std::unique_ptr<IConfigApServerList> server_list_;
  ConfigApServerRecord server_record_;
  std::vector<int32_t> backoffs_;
  bool use_default_aps_ = false;
  std::unique_ptr<KvCache> tds_cache_;
  std::unique_ptr<KvCache> tag_cache_;

  // Request cycle.
  ApRequestDetail detail_;
  int32_t attempts_ = 0;
  std::unique_ptr<base::XpalTimer> retry_timer_;

  // Answers.
  std::vector<TdsGroup> groups_;
  bool other_path_ = false;
  bool applied_ = false;
  std::unordered_set<uint32_t> handled_ids_;
  GroupsSignal groups_signal_;
  // Cleared by the destructor; a listener may end the service while it emits.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The client details the media-server signalling and the pre-allocation
// request send with their own requests.
std::unordered_map<std::string, std::string> makeClientInfoDetail(const ConfigService& service);

// Counts service starts in the key-value store ("service_init" of table
// "global/bookkeeping", a 64-bit integer, no expiry).
class Bookkeeping {
 public:
  explicit Bookkeeping(std::shared_ptr<IKeyValueStore> store);
  // Adds one start and returns the new count; 0 without a store.
  int64_t countServiceInit();

 private:
  std::shared_ptr<IKeyValueStore> store_;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CONFIG_CONFIG_SERVICE_H
