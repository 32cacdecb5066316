/*
 * Runs a ConfigService against fake network and host objects on a virtual clock and checks what it
 * sends, applies, announces and reports. The fakes share one ApState, held by FakeHost: outgoing
 * calls are recorded there, and so is the visitor through which a test pushes answers back in.
 * Parameters read during construction have to be set before createService(), and the service is
 * created, fed and destroyed on the main thread. Bus events are checked only after the queued work
 * has been run. The last tests exercise the document helpers and the start counter without a
 * service.
 */
#include "commons/config/config_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/event_bus.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/remote_config.h"
#include "commons/kv_store.h"
#include "config_test_support.h"

namespace zorva::commons {
namespace {

using config_testing::ConfigFixture;
using config_testing::kStartTick;

// createService() hands the same key to the service, so that texts from scramble() can be read by
// it.
constexpr char kKey[] = "k3y.Tst";

// The inverse of unscrambleTdsText, as the servers apply it.
std::string scramble(const std::string& text, const std::string& key = kKey) {
  // Works on a copy, byte by byte, and keeps the length. The key length is used as a modulus, so
  // the key must not be empty when there is text.
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    // The casts keep the arithmetic on unsigned bytes, since plain char may be signed. With the
    // default key the first byte 'a' (0x61) is mixed with 'k' (0x6b) to 0x0a.
    const auto mixed = static_cast<uint8_t>(static_cast<uint8_t>(out[i]) ^
                                            static_cast<uint8_t>(key[i % key.size()]));
    // Adding 128 modulo 256 flips the top bit: 0x0a becomes 0x8a. Undoing it takes the same two
    // steps in the opposite order.
    out[i] = static_cast<char>(static_cast<uint8_t>(mixed + 128));
  }
  return out;
}

// ---- fakes of the access-point side and the environment ---------------------------------

struct SentRequest {
  uint16_t uri = 0;
  uint32_t service_id = 0;
  std::vector<uint8_t> body;
  std::string vendor;
  std::string session_id;
  // Virtual clock tick at the moment of the call; sendTimes() turns it into an offset from the
  // start of the test.
  uint64_t at_ms = 0;
};

// The fakes hold this by reference, so it has to outlive the client, list and manager handed to
// the service. It also outlasts a service, which is why a test that creates two services clears
// what the first one left.
struct ApState {
  std::vector<SentRequest> sent;
  int stops = 0;
  int timeout_ms = 0;
  // Starts at -1 so that a setter that was not called can be told from one called with 0; option
  // does the same.
  int strategy = -1;
  std::vector<std::array<int, 5>> custom;
  int option = -1;
  std::vector<std::string> server_list;
  int link_type = 0;
  bool obfuscated = false;
  bool per_manager_flag = false;
  std::string sni;
  std::vector<ConfigApServerRecord> records;  // every record handed to the list
  int list_inits = 0;
  // Borrowed, and null until createClient() has run, so an answer on the service's own path needs
  // a created client.
  IConfigApVisitor* visitor = nullptr;
};

// Records requests but answers none. An answer arrives when a test calls the visitor, which keeps
// the timing in the test's hands.
class FakeClient : public IConfigApClient {
 public:
  explicit FakeClient(ApState& s) : s_(s) {}
  void SendRequest(uint16_t uri, uint32_t service_id, const std::vector<uint8_t>& body,
                   const std::string& vendor, const std::string& session_id) override {
    s_.sent.push_back({uri, service_id, body, vendor, session_id, xpal_tick_now()});
  }
  void StopRequest() override { ++s_.stops; }
  void SetRequestTimeout(int ms) override { s_.timeout_ms = ms; }
  void SetServerList(const std::vector<std::string>& a, uint16_t) override { s_.server_list = a; }
  void SetRequestStrategy(uint8_t s) override { s_.strategy = s; }
  // Appended instead of overwritten, so that tests can tell no call, one call and repeated calls
  // apart.
  void SetCustomStrategy(const std::array<int, 5>& v) override { s_.custom.push_back(v); }
  void SetRequestOption(int o) override { s_.option = o; }

 private:
  ApState& s_;
};

class FakeServerList : public IConfigApServerList {
 public:
  explicit FakeServerList(ApState& s) : s_(s) {}
  // Goes into the same vector as the record given to createServerList(), so records reads as a
  // history: the creation record first, replacements after it.
  void setServerRecord(const ConfigApServerRecord& r) override { s_.records.push_back(r); }
  void initializeApList(bool) override { ++s_.list_inits; }

 private:
  ApState& s_;
};

class FakeManager : public IConfigApManager {
 public:
  explicit FakeManager(ApState& s) : s_(s) {}
  void setLinkType(int t) override { s_.link_type = t; }
  int linkType() const override { return s_.link_type; }
  void setSniDomain(const std::string& d) override { s_.sni = d; }
  void enableDefaultObfuscation() override { s_.obfuscated = true; }
  void setPerManagerFlag(bool f) override { s_.per_manager_flag = f; }
  std::unique_ptr<IConfigApClient> createClient(IConfigApVisitor* visitor, const std::string&,
                                                const std::string&) override {
    // This is the way back into the service: deliver() and the timeout test call the pointer kept
    // here.
    s_.visitor = visitor;
    return std::make_unique<FakeClient>(s_);
  }
  std::unique_ptr<IConfigApServerList> createServerList(const ConfigApServerRecord& r) override {
    s_.records.push_back(r);
    return std::make_unique<FakeServerList>(s_);
  }

 private:
  ApState& s_;
};

class FakeHost : public IConfigServiceHost {
 public:
  std::string cacheSectionName() const override { return config_testing::kSection; }
  std::shared_ptr<IKeyValueStore> keyValueStore() const override { return store; }
  std::string realWanIp() const override { return "192.0.2.7"; }
  std::string sniDomain() const override { return "sni.test"; }
  bool perManagerFlag() const override { return true; }
  std::string predefinedDomain(int type) const override {
    // Type 9 has no domain, while type 8 gives ap8.test. This covers a host that knows only some
    // of the types.
    return type == 9 ? "" : "ap" + std::to_string(type) + ".test";
  }
  std::vector<std::string> predefinedIpList(int type) const override {
    return {"127.0.0." + std::to_string(type)};
  }
  ConfigApServerRecord defaultServerRecord() const override {
    // Its values differ from the predefined ones, so a test can see from a record whether the
    // default or the service's own list was used.
    ConfigApServerRecord r;
    r.domains1 = {"default.test"};
    r.default_ports = {8000};
    r.tls_ports = {443};
    return r;
  }
  void readConfiguredApList(std::vector<std::string>& a, uint16_t& port) const override {
    // An empty list, the default here, leaves the service on its server records. The port is
    // filled in either case.
    a = configured;
    port = 1234;
  }
  std::unique_ptr<IConfigApManager> createApManager() override {
    return std::make_unique<FakeManager>(ap);
  }
  base::Signal<int, int>* networkChangeSignal() override { return &network; }
  base::EventBus* eventBus() override { return &bus; }
  void reportApEvent(const ConfigApEvent& e) override { reports.push_back(e); }

  ApState ap;
  std::shared_ptr<IKeyValueStore> store;
  std::vector<std::string> configured;
  base::Signal<int, int> network;
  base::EventBus bus;
  std::vector<ConfigApEvent> reports;
};

// Keeps a copy of each event, so that tests can look at them after the bus has finished
// delivering.
class FetchRecorder : public base::EventBusHandler<FetchConfigEvent> {
 public:
  void onEvent(const FetchConfigEvent& e) override { events.push_back(e); }
  std::vector<FetchConfigEvent> events;
};

// ---- fixture ------------------------------------------------------------------------------------

class ConfigServiceTest : public ConfigFixture {
 protected:
  void SetUp() override {
    // The base comes first, because the host takes over the store that the base fixture provides.
    ConfigFixture::SetUp();
    host_.store = store_;
    // Subscribed before any service exists, so that no event of a service can be missed.
    recorder_ = std::make_shared<FetchRecorder>();
    host_.bus.subscribe<FetchConfigEvent>(recorder_, 0);
    detail_.device = "dev";
    detail_.system = "linux";
    detail_.version = "1.0";
    detail_.vendor = "vendor1";
    detail_.detail = "d";
    detail_.install_id = "iid";
    detail_.session_id = "sid";
    detail_.arguments_supported = true;
  }
  void TearDown() override {
    // The service goes before the base fixture takes down the environment it works in.
    destroyService();
    ConfigFixture::TearDown();
  }

  // Can be called again after destroyService(), with detail_ or the parameters changed in between.
  void createService(bool enabled = true) {
    runOnMain([&] {
      service_ =
          std::make_unique<ConfigService>(detail_, host_, enabled, ConfigServiceSettings{kKey});
    });
  }
  void destroyService() {
    // Resetting an empty pointer does nothing, so TearDown() may call this after a test has
    // already ended the service.
    runOnMain([&] { service_.reset(); });
  }
  // Writes at priority 50. A failed assertion leaves only this helper, and the test itself goes
  // on.
  void local(const char* json) { ASSERT_EQ(0, setGlobalParameters(json, 50)); }

  // Uses EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
  // returns a value.
  static RemoteConfigRequest decode(const SentRequest& sent) {
    RemoteConfigRequest request;
    ::commons::unpacker up(sent.body.data(), sent.body.size());
    uint16_t service = 0, uri = 0;
    // The header has to be read first, as the unpacker moves through the body in order.
    EXPECT_TRUE(up.readHeader(service, uri));
    request.unmarshall(up);
    EXPECT_TRUE(up.ok());
    // Leftover bytes would mean that packing and unpacking disagree about the layout.
    EXPECT_EQ(up.remaining(), 0u);
    return request;
  }

  // An answer carrying `groups` (tag -> group JSON), scrambled as the servers
  // do.
  static ConfigApResponse answer(const std::unordered_map<std::string, std::string>& groups,
                                 uint32_t code = 0) {
    TdsResponse message;
    for (const auto& [tag, json] : groups) message.entries[scramble(tag)] = scramble(json);
    ::commons::packer pk;
    message.pack(pk);
    ConfigApResponse r;
    // Service 6 with uri 7 is the pair the service accepts; another test changes the uri to 8 to
    // have an answer dropped.
    r.service_id = 6;
    r.uri = 7;
    r.code = code;
    // The bytes are copied out because the packer and its buffer end with this function.
    r.body.assign(pk.message(), pk.message() + pk.length());
    return r;
  }

  bool deliver(const ConfigApResponse& r, bool other_path = false, uint32_t id = 0) {
    // Starts as true, so a false result means that the service cleared it.
    bool handled = true;
    runOnMain([&] {
      const ConfigApLink link{1, "203.0.113.5:8443"};
      if (other_path) {
        // The id matters on this path only; the visitor call below has no place for it.
        service_->onApPacket(link, r, handled, true, id);
      } else {
        host_.ap.visitor->OnPacket(link, r, handled);
      }
    });
    // Runs the work queued by the answer, so that events on the bus have arrived when the caller
    // checks them.
    xpal_vclock_run_until_idle();
    return handled;
  }

  // Offsets in milliseconds; a request sent during construction shows up as 0.
  std::vector<uint64_t> sendTimes() const {
    std::vector<uint64_t> times;
    for (const auto& s : host_.ap.sent) times.push_back(s.at_ms - kStartTick);
    return times;
  }

  // Declared before service_, so it is destroyed after it: members go in reverse order, and the
  // service works with this host.
  FakeHost host_;
  std::shared_ptr<FetchRecorder> recorder_;
  ApRequestDetail detail_;
  std::unique_ptr<ConfigService> service_;
};

// ---- construction and requests ---------------------------------------------------------------

TEST_F(ConfigServiceTest, ConstructionConfiguresTheClientAndSendsTheRequest) {
  // The port list mixes in a string and 70000, which is above 65535; both are skipped and 443 and
  // 8443 remain. An empty array still counts as given and leaves that list empty.
  local(R"({"rtc.tds_link_type":4,"rtc.enable_tds_obf":true,"rtc.tds_req_strategy":[1,2,3,4,5],
            "rtc.tds_tls_ports":[443,"x",8443,70000],"rtc.tds_nyt_ports":[]})");
  createService();
  const ApState& ap = host_.ap;
  EXPECT_EQ(ap.link_type, 4);
  EXPECT_TRUE(ap.obfuscated);
  EXPECT_TRUE(ap.per_manager_flag);
  EXPECT_EQ(ap.sni, "sni.test");
  EXPECT_EQ(ap.strategy, 4);
  EXPECT_EQ(ap.timeout_ms, 6000);
  EXPECT_EQ(ap.option, 1);
  ASSERT_EQ(ap.custom.size(), 1u);
  EXPECT_EQ(ap.custom[0], (std::array<int, 5>{1, 2, 3, 4, 5}));
  ASSERT_EQ(ap.records.size(), 1u);
  const ConfigApServerRecord& record = ap.records[0];
  // The host's names for types 8 and 10 and its addresses for types 4 and 5 land in separate
  // lists. The third domain list stays empty instead of holding an empty name.
  EXPECT_EQ(record.domains1, std::vector<std::string>{"ap8.test"});
  EXPECT_EQ(record.domains2, std::vector<std::string>{"ap10.test"});
  EXPECT_TRUE(record.domains3.empty());
  EXPECT_EQ(record.ips1, std::vector<std::string>{"127.0.0.4"});
  EXPECT_EQ(record.ips2, std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(record.tls_ports, (std::vector<uint16_t>{443, 8443}));
  EXPECT_TRUE(record.nyt_ports.empty());
  EXPECT_EQ(record.default_ports, std::vector<uint16_t>{8000}) << "kept without its key";
  EXPECT_EQ(ap.list_inits, 1);

  // Fatal on a wrong count, because the next line takes the first element.
  ASSERT_EQ(ap.sent.size(), 1u);
  const SentRequest& sent = ap.sent[0];
  EXPECT_EQ(sent.uri, 16);
  EXPECT_EQ(sent.service_id, 6u);
  EXPECT_EQ(sent.vendor, "vendor1");
  EXPECT_EQ(sent.session_id, "sid");
  const RemoteConfigRequest request = decode(sent);
  EXPECT_EQ(request.service(), 0);
  EXPECT_EQ(request.service_types, std::vector<uint32_t>{6});
  EXPECT_EQ(request.trailer, 1);
  // The whole map is compared, so an extra entry fails as well as a missing one. The flag travels
  // as text, and the customized tag is present even when it is empty.
  const std::unordered_map<std::string, std::string> expected = {
      {"device", "dev"},
      {"system", "linux"},
      {"version", "1.0"},
      {"detail", "d"},
      {"vendor", "vendor1"},
      {"install_id", "iid"},
      {"session_id", "sid"},
      {"arguments_supported", "true"},
      {"real_wan_ip", "192.0.2.7"},
      {"customized_tag", ""},
  };
  EXPECT_EQ(request.details, expected);
}

TEST_F(ConfigServiceTest, ConfiguredApListAndOddStrategyAreUsedAsGiven) {
  host_.configured = {"127.0.0.1"};
  // Four numbers instead of five: an incomplete strategy is not passed on at all, rather than
  // being padded.
  local(R"({"rtc.tds_req_strategy":[1,2,3,4]})");
  createService();
  EXPECT_EQ(host_.ap.server_list, std::vector<std::string>{"127.0.0.1"});
  // A configured list goes to the client directly, so no server list is initialized.
  EXPECT_EQ(host_.ap.list_inits, 0);
  EXPECT_TRUE(host_.ap.custom.empty());
  EXPECT_EQ(host_.ap.link_type, 3);
  EXPECT_FALSE(host_.ap.obfuscated);
}

TEST_F(ConfigServiceTest, DisabledServiceOrEmptyVendorSendsNothing) {
  createService(false);
  EXPECT_TRUE(host_.ap.sent.empty());
  // An explicit call is refused too, not just the request sent by the constructor.
  EXPECT_FALSE(service_->sendRequest(detail_));
  destroyService();
  // The second half keeps the service enabled, so that the empty vendor alone has to stop the
  // request.
  detail_.vendor.clear();
  createService(true);
  EXPECT_TRUE(host_.ap.sent.empty());
}

TEST_F(ConfigServiceTest, RetriesFollowTheBackoffScheduleOnTheVirtualClock) {
  local(R"({"rtc.tds_retry_backoffs":[1,5,"x",9]})");
  createService();
  // Reading stops at the first item that is not a number, so the 9 behind the string is lost as
  // well.
  EXPECT_EQ(service_->retryBackoffsForTest(), (std::vector<int32_t>{1, 5}));
  // One millisecond short of the first delay, then exactly on it, to pin the edge.
  xpal_vclock_advance(999);
  EXPECT_EQ(sendTimes(), std::vector<uint64_t>{0});
  xpal_vclock_advance(1);
  EXPECT_EQ(sendTimes(), (std::vector<uint64_t>{0, 1000}));
  xpal_vclock_advance(4999);
  EXPECT_EQ(sendTimes().size(), 2u);
  xpal_vclock_advance(1);
  xpal_vclock_advance(10000);
  // The delays are 1 s and 5 s, and the last one repeats: 0, then 1000, then 6000, 11000 and
  // 16000.
  EXPECT_EQ(sendTimes(), (std::vector<uint64_t>{0, 1000, 6000, 11000, 16000}));
  EXPECT_EQ(host_.ap.stops, 4) << "each retry stops the request before it";
}

TEST_F(ConfigServiceTest, WithoutBackoffsThereIsNoRetry) {
  createService();
  xpal_vclock_advance(60000);
  EXPECT_EQ(sendTimes(), std::vector<uint64_t>{0});
  // Without a schedule the first request does not count as an attempt, and no timer is left
  // running.
  EXPECT_EQ(service_->attemptCountForTest(), 0);
  EXPECT_FALSE(service_->hasRetryTimerForTest());
}

TEST_F(ConfigServiceTest, NonPositiveBackoffsDoNotSpin) {
  // Both values act as one second, giving 1000 and 2000 within 2500 ms. A delay of zero taken
  // literally would make the retry due again on the same tick.
  local(R"({"rtc.tds_retry_backoffs":[0,-5]})");
  createService();
  xpal_vclock_advance(2500);
  EXPECT_EQ(sendTimes(), (std::vector<uint64_t>{0, 1000, 2000}));
}

TEST_F(ConfigServiceTest, DefaultAccessPointsAlternateWithTheOwnList) {
  // A single backoff repeats, so there is a retry every second, and each retry switches the
  // record.
  local(R"({"rtc.tds_retry_backoffs":[1],"rtc.tds_enable_default_ap":true})");
  createService();
  ASSERT_EQ(host_.ap.records.size(), 1u);  // the list's first record
  xpal_vclock_advance(1000);
  ASSERT_EQ(host_.ap.records.size(), 2u);
  EXPECT_EQ(host_.ap.records[1].domains1, std::vector<std::string>{"default.test"});
  xpal_vclock_advance(1000);
  ASSERT_EQ(host_.ap.records.size(), 3u);
  // The third request is back on the service's own record, so the two sources take turns.
  EXPECT_EQ(host_.ap.records[2].domains1, std::vector<std::string>{"ap8.test"});
  EXPECT_EQ(sendTimes().size(), 3u);
}

TEST_F(ConfigServiceTest, NetworkChangeRestartsTheCycle) {
  local(R"({"rtc.tds_retry_backoffs":[2,5]})");
  createService();
  xpal_vclock_advance(2000);
  // With a schedule the first request counts, so one retry makes two attempts.
  ASSERT_EQ(service_->attemptCountForTest(), 2);
  runOnMain([&] { host_.network.emit(3, 3); });
  EXPECT_EQ(sendTimes().size(), 2u) << "equal types are no change";
  runOnMain([&] { host_.network.emit(1, 2); });
  // The change sends at once, at 2000, without waiting for the 5 s delay that was pending.
  EXPECT_EQ(sendTimes(), (std::vector<uint64_t>{0, 2000, 2000}));
  EXPECT_EQ(service_->attemptCountForTest(), 1);
  xpal_vclock_advance(2000);
  EXPECT_EQ(sendTimes(), (std::vector<uint64_t>{0, 2000, 2000, 4000})) << "first backoff again";
}

// ---- answers
// ---------------------------------------------------------------------------------------

TEST_F(ConfigServiceTest, AnswerIsDescrambledAppliedPersistedAndAnnounced) {
  local(R"({"rtc.tds_retry_backoffs":[1]})");
  createService();
  std::vector<std::vector<TdsGroup>> emitted;
  base::SignalReceiver listener;
  // The callback gets the groups, whether they came by another path, and an id.
  service_->groupsSignal().connect(&listener,
                                   [&](const std::vector<TdsGroup>& g, bool other, uint32_t) {
                                     EXPECT_FALSE(other);
                                     emitted.push_back(g);
                                   });

  // Two groups are well formed. One of the others has no entries, and the last has an array where
  // the object of entries belongs.
  const bool handled = deliver(answer({
      {"_in_call.audio", R"(["audio",{"rtc.n":7,"rtc.s":"x"},{"priority":95}])"},
      {"plain", R"(["misc",{"rtc.ignore_certificate":true,"rtc.b":true}])"},
      {"short", R"(["only"])"},
      {"notobj", R"(["c",[1]])"},
  }));
  EXPECT_TRUE(handled);
  EXPECT_EQ(getConfigInt("rtc.n"), std::optional<int>(7));
  EXPECT_EQ(readConfigValue("rtc.s", kConfigString), "x");
  EXPECT_EQ(getConfigBool("rtc.b"), std::optional<bool>(true));
  EXPECT_EQ(getConfigBool("rtc.ignore_certificate"), std::nullopt) << "denied remotely";
  std::string persisted;
  ASSERT_TRUE(readString(*store_, table(), "rtc.n", persisted));
  // The value keeps its JSON type, 7 and not a string, and the priority is the 95 from the group's
  // options.
  EXPECT_EQ(persisted, R"({"value":7,"tag":"_in_call.audio","category":"audio","priority":95})");

  // One event stands for the whole document, however many groups it has. Source 1 marks the
  // service's own request; another test shows 2 for other paths.
  ASSERT_EQ(recorder_->events.size(), 1u);
  EXPECT_EQ(recorder_->events[0].code, 0);
  EXPECT_EQ(recorder_->events[0].source, 1);
  JsonValue doc(recorder_->events[0].config);
  EXPECT_TRUE(doc.has("_in_call.audio"));
  EXPECT_TRUE(doc.has("plain"));
  EXPECT_FALSE(doc.has("short"));
  EXPECT_FALSE(doc.has("notobj"));

  ASSERT_EQ(emitted.size(), 1u);
  ASSERT_EQ(emitted[0].size(), 2u);
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].service_type, 6);
  EXPECT_EQ(host_.reports[0].config, recorder_->events[0].config);
  EXPECT_EQ(host_.reports[0].server_address, "203.0.113.5:8443");
  EXPECT_TRUE(service_->isRecentlyRequested());

  // The retry cycle ended with the answer.
  xpal_vclock_advance(10000);
  EXPECT_EQ(sendTimes().size(), 1u);
}

TEST_F(ConfigServiceTest, DocumentIsAppliedOncePerService) {
  createService();
  // The first document fixes the values and raises the event. The second one still replaces the
  // groups, so the groups and the applied values can differ from then on.
  deliver(answer({{"g", R"(["c",{"rtc.v":1}])"}}));
  deliver(answer({{"g", R"(["c",{"rtc.v":2}])"}}));
  EXPECT_EQ(getConfigInt("rtc.v"), std::optional<int>(1));
  EXPECT_EQ(recorder_->events.size(), 1u);
  ASSERT_EQ(service_->groups().size(), 1u);
  EXPECT_EQ(service_->groups()[0].entries, R"({"rtc.v":2})") << "groups still follow";
}

TEST_F(ConfigServiceTest, InvalidAndFailedAnswersChangeNothing) {
  local(R"({"rtc.tds_retry_backoffs":[1]})");
  createService();
  ConfigApResponse wrong_uri = answer({{"g", R"(["c",{"rtc.v":1}])"}});
  wrong_uri.uri = 8;
  ConfigApResponse empty = wrong_uri;
  // Copied from the answer with the wrong uri, so the uri is put back; the empty body is then the
  // only thing wrong.
  empty.uri = 7;
  empty.body.clear();
  EXPECT_TRUE(deliver(wrong_uri));
  EXPECT_TRUE(deliver(empty));
  EXPECT_TRUE(host_.reports.empty()) << "invalid answers are dropped before reporting";

  // A failed answer is not marked as handled, but it is reported. 20005 comes apart into server
  // code 2 and code 5, which fits 2 * 10000 + 5.
  EXPECT_FALSE(deliver(answer({{"g", R"(["c",{"rtc.v":1}])"}}, 20005)));
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].server_code, 2u);
  EXPECT_EQ(host_.reports[0].code, 5u);

  ConfigApResponse damaged = answer({{"g", R"(["c",{"rtc.v":1}])"}});
  // Cutting three bytes off the end makes the decoder run out of data inside a field.
  damaged.body.resize(damaged.body.size() - 3);
  EXPECT_FALSE(deliver(damaged));

  EXPECT_EQ(getConfigInt("rtc.v"), std::nullopt);
  EXPECT_TRUE(recorder_->events.empty());
  EXPECT_FALSE(service_->isRecentlyRequested());
  xpal_vclock_advance(1000);
  // Neither a dropped nor a failed answer ends the retry cycle; the one second backoff still
  // fires.
  EXPECT_EQ(sendTimes().size(), 2u) << "retries go on";

  // A later good answer is still applied.
  EXPECT_TRUE(deliver(answer({{"g", R"(["c",{"rtc.v":1}])"}})));
  EXPECT_EQ(getConfigInt("rtc.v"), std::optional<int>(1));
}

TEST_F(ConfigServiceTest, DocumentsFromAnotherPathWinOverTheOwnRequest) {
  createService();
  // Marks id 3 as seen before any answer arrives, so the later answer with that id has to be
  // ignored.
  runOnMain([&] { service_->addHandledRequestId(3); });
  std::vector<bool> from_other;
  base::SignalReceiver listener;
  service_->groupsSignal().connect(&listener, [&](const std::vector<TdsGroup>&, bool other,
                                                  uint32_t) { from_other.push_back(other); });
  EXPECT_TRUE(deliver(answer({{"g", R"(["c",{"rtc.p":1}])"}}), true, 9));
  ASSERT_EQ(recorder_->events.size(), 1u);
  EXPECT_EQ(recorder_->events[0].source, 2);
  EXPECT_EQ(getConfigInt("rtc.p"), std::nullopt) << "other paths are announced, not applied";

  deliver(answer({{"g", R"(["c",{"rtc.p":2}])"}}));           // own answer: ignored
  deliver(answer({{"g", R"(["c",{"rtc.p":3}])"}}), true, 9);  // same id: ignored
  deliver(answer({{"g", R"(["c",{"rtc.p":4}])"}}), true, 3);  // handled id: ignored
  EXPECT_EQ(from_other, std::vector<bool>{true});
  EXPECT_EQ(recorder_->events.size(), 1u);
  // A new id is announced again: the limit of one document holds for the service's own answers,
  // not for other paths.
  deliver(answer({{"g", R"(["c",{"rtc.p":5}])"}}), true, 10);
  EXPECT_EQ(recorder_->events.size(), 2u);
}

TEST_F(ConfigServiceTest, TimeoutsAreAnnouncedAndReported) {
  createService();
  runOnMain([&] { host_.ap.visitor->OnRequestTimeout(); });
  runOnMain([&] { host_.ap.visitor->OnWaitingTimeout({"a", "b"}); });
  xpal_vclock_run_until_idle();
  // Two callbacks, yet one event and one report in total. The test does not say which callback
  // causes which.
  ASSERT_EQ(recorder_->events.size(), 1u);
  EXPECT_EQ(recorder_->events[0].code, 10);
  EXPECT_EQ(recorder_->events[0].source, 1);
  EXPECT_EQ(recorder_->events[0].config, "");
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].link_type, 3);
}

TEST_F(ConfigServiceTest, RecentRequestIsRememberedForADay) {
  local(R"({"rtc.tds_requested_cache":true})");
  createService();
  deliver(answer({{"g", R"(["c",{"rtc.v":1}])"}}));
  destroyService();
  // The recorder belongs to the host and still holds the first service's request.
  host_.ap.sent.clear();

  createService();
  EXPECT_TRUE(host_.ap.sent.empty()) << "requested less than a day ago";
  destroyService();

  // 24 * 3600 * 1000 ms. At exactly one day the request no longer counts as recent.
  xpal_vclock_advance(86400000);
  createService();
  EXPECT_EQ(host_.ap.sent.size(), 1u);
}

TEST_F(ConfigServiceTest, CustomizedTagComesFromItsCacheSection) {
  // Written before the service exists, since the request goes out during construction. The section
  // name and the key are spelled differently.
  KvCache tags(std::string(config_testing::kSection) + "/customized_tag", store_);
  tags.set("customizedTag", "beta", 0);
  createService();
  ASSERT_EQ(host_.ap.sent.size(), 1u);
  EXPECT_EQ(decode(host_.ap.sent[0]).details.at("customized_tag"), "beta");
  const auto info = makeClientInfoDetail(*service_);
  EXPECT_EQ(info.at("vendor"), "vendor1");
  EXPECT_EQ(info.at("real_wan_ip"), "192.0.2.7");
  // The client info shares details with the request but leaves the session out.
  EXPECT_EQ(info.count("session_id"), 0u);
}

TEST_F(ConfigServiceTest, ListenerMayEndTheServiceWhileItEmits) {
  createService();
  base::SignalReceiver listener;
  // Destroys the emitter in the middle of its own signal. After emitting, the service must not
  // touch its members, or this test would use freed memory.
  service_->groupsSignal().connect(
      &listener, [&](const std::vector<TdsGroup>&, bool, uint32_t) { service_.reset(); });
  deliver(answer({{"g", R"(["c",{"rtc.v":1}])"}}));
  EXPECT_EQ(service_, nullptr);
}

// ---- document helpers ------------------------------------------------------------------------

TEST(TdsDocumentTest, ScramblingRoundTripsEveryByte) {
  // All 256 byte values, signed and unsigned range alike, against a seven-byte key, so the key
  // wraps many times.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string text = scramble(all);
  unscrambleTdsText(text, kKey);
  EXPECT_EQ(text, all);
  std::string untouched = "abc";
  // With an empty key the text stays as it is.
  unscrambleTdsText(untouched, "");
  EXPECT_EQ(untouched, "abc");
}

TEST(TdsDocumentTest, BuildKeepsOnlyWellFormedGroups) {
  // Each bad entry breaks one rule: too few items, a first item that is no string, a second that
  // is no object, broken JSON, an empty tag or empty text. One bad group does not spoil the good
  // one.
  const std::unordered_map<std::string, std::string> plain = {
      {"ok", R"(["c",{"a":1},{"priority":80}])"},
      {"one", R"(["c"])"},
      {"nostring", R"([1,{"a":1}])"},
      {"noobject", R"(["c","x"])"},
      {"notjson", "[[["},
      {"", R"(["c",{"a":1}])"},
      {"empty", ""},
  };
  const JsonValue doc = buildTdsJson(plain, false);
  EXPECT_EQ(doc.toString(), R"({"ok":["c",{"a":1},{"priority":80}]})");
}

TEST(TdsDocumentTest, GroupsTakeFlagsFromTagAndOptions) {
  // The tag prefix sets the flag first, and an explicit option overrides it, as in the second
  // group. The group with an empty category is dropped, so five members give four groups.
  const JsonValue doc(R"({
      "_in_call.audio":["audio",{"a":1}],
      "_in_call.video":["video",{"b":1},{"in_call":false,"priority":70}],
      "_store.x":["s",{"c":1}],
      "nocat":["",{"d":1}],
      "two":["t",{"e":1},{"store":true},"extra"]})");
  // Starts with one old element; a final size of 4 shows that parsing replaces the contents
  // instead of appending.
  std::vector<TdsGroup> groups = {TdsGroup{}};
  parseTdsGroups(groups, doc);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].tag, "_in_call.audio");
  EXPECT_TRUE(groups[0].in_call);
  EXPECT_EQ(groups[0].priority, 90);
  EXPECT_EQ(groups[0].entries, R"({"a":1})");
  EXPECT_FALSE(groups[1].in_call);
  EXPECT_EQ(groups[1].priority, 70);
  EXPECT_TRUE(groups[2].store);
  EXPECT_FALSE(groups[3].store) << "options count only as the third of three items";
}

TEST(TdsDocumentTest, ResponseDecoderRejectsEveryPrefix) {
  TdsResponse message;
  message.entries = {{"a", "1"}, {"bb", "22"}};
  ::commons::packer pk;
  message.pack(pk);
  const std::vector<uint8_t> bytes(pk.message(), pk.message() + pk.length());
  // Tries every length from 0 to one byte short. Some prefixes fail in the header already, the
  // longer ones in the entries.
  for (size_t n = 0; n < bytes.size(); ++n) {
    ::commons::unpacker up(bytes.data(), n);
    uint16_t service = 0, uri = 0;
    bool ok = up.readHeader(service, uri);
    // The entries are decoded only after a good header; otherwise the failed header is the result.
    if (ok) {
      TdsResponse decoded;
      decoded.unmarshall(up);
      ok = up.ok();
    }
    EXPECT_FALSE(ok) << "prefix of " << n << " bytes";
  }
  ::commons::unpacker up(bytes.data(), bytes.size());
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  EXPECT_EQ(uri, 7);
  TdsResponse decoded;
  decoded.unmarshall(up);
  EXPECT_TRUE(up.ok());
  EXPECT_EQ(decoded.entries, message.entries);
}

class BookkeepingTest : public ConfigFixture {};

TEST_F(BookkeepingTest, CountsServiceStartsAcrossRuns) {
  Bookkeeping bookkeeping(store_);
  EXPECT_EQ(bookkeeping.countServiceInit(), 1);
  EXPECT_EQ(bookkeeping.countServiceInit(), 2);
  // Opening the store again stands for a new run; the count goes on at 3 because it lives in the
  // store and not in the object.
  openStore();
  Bookkeeping again(store_);
  EXPECT_EQ(again.countServiceInit(), 3);
  // Without a store nothing can be counted, and the answer is 0.
  EXPECT_EQ(Bookkeeping(nullptr).countServiceInit(), 0);
}

}  // namespace
}  // namespace zorva::commons
