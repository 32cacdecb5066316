// The worker manager channel against a scripted request client and recorded
// worker links, with its timers on the virtual clock: the request it sends,
// how it reads allocate answers, its server list and black list, its
// back-off, the frames it consumes, and what it keeps out of the logs.
#include "ap/worker_manager_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/ap_records.h"
#include "ap/worker_manager_messages.h"
#include "ap_client_fakes.h"
#include "ap_test_support.h"
#include "base/packer.h"
#include "base/signal.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using testing::FakeKind;
using testing::FakeTransport;
using testing::ServiceLogCapture;

// One access-point request as the channel handed it over; `body` is kept packed, so tests unpack
// it to look at the fields.
struct SentWorkerRequest {
  uint16_t uri = 0;
  uint32_t serviceId = 0;
  std::string body;
};

// Lives in the fixture rather than in the client, so a test can still read it after the channel
// has released the client. The starting policy of -1 cannot come from SetRequestPolicy, whose
// argument is a uint8_t, so it means the policy was not set.
struct ClientLog {
  std::vector<SentWorkerRequest> sent;
  std::vector<std::string> dnsAddresses;
  int stops = 0;
  int policy = -1;
};

// Sends nothing: requests are recorded in the log and tests inject the answers through the
// fixture's answer(). The destructor is private, so an instance has to live on the heap and end
// through Release().
class FakeClient : public IAccessPointClient {
 public:
  explicit FakeClient(ClientLog& log) : log_(log) {}
  void Release() override { delete this; }
  void SendRequest(uint16_t uri, uint32_t serviceId, const std::string& body, const std::string&,
                   const std::string&, int32_t) override {
    log_.sent.push_back(SentWorkerRequest{uri, serviceId, body});
  }
  void SendRequest(const std::vector<AccessPointGenericRequest>&, const std::string&,
                   const std::string&, int32_t) override {}
  void StopRequest() override { ++log_.stops; }
  bool IsLongConnection() const override { return false; }
  void SetRequestTimeout(int32_t) override {}
  void SetDnsAddresses(const std::vector<std::string>& addresses, uint16_t) override {
    log_.dnsAddresses = addresses;
  }
  void SetTcpOnly(bool) override {}
  void SetBypassProxy(bool) override {}
  void SetNetworkId(int32_t) override {}
  void SetRequestPolicy(uint8_t mode) override { log_.policy = mode; }
  void SetCustomRequestPolicy(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  void SetManager(AccessPointManager*) override {}
  void SetVisitor(IAccessPointVisitor*) override {}
  void SetSniDomain(const std::string&) override {}
  void SetVerifyDomain(const std::string&) override {}
  void OnSetDnsResult(int) override {}
  void SetTlsOption(uint8_t) override {}
  void SetLinkType(int32_t) override {}

 private:
  ~FakeClient() override = default;
  ClientLog& log_;
};

// A worker link that also records the command packets sent over it.
class FakeLink : public FakeTransport {
 public:
  FakeLink(transport::INetworkTransportObserver* observer, transport::TlsOptions options)
      : FakeTransport(observer, FakeKind::kTcp, ApTransportOptions{}), tls(std::move(options)) {}
  // Packs the packet at once and keeps the bytes, so a test can compare them with commandFrame()
  // output after the packet itself is gone.
  int SendPacket(const ::commons::packet& p) override {
    ::commons::packer pk;
    p.pack(pk);
    packets.emplace_back(pk.message(), pk.message() + pk.length());
    // An arbitrary non-zero result: a test that gets 7 back from sendCommand() knows that the
    // link's own return value was passed through.
    return 7;
  }
  transport::TlsOptions tls;
  std::vector<std::vector<uint8_t>> packets;
};

// The framed bytes of a command packet, used both as input to OnData() and as the expected content
// of FakeLink::packets.
std::vector<uint8_t> commandFrame(const std::string& json) {
  WorkerCommandPacket p;
  p.json = json;
  ::commons::packer pk;
  p.pack(pk);
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

// `servers` is pasted in as raw JSON, so it must be a comma-separated run of objects; an empty
// string gives an empty array. Nothing is escaped. The ticket and token texts are markers that the
// allocate test searches for in the captured log lines.
std::string allocateAnswer(uint32_t code, const std::string& servers,
                           const std::string& ticket = "TICKET-SECRET-9876") {
  return "{\"code\":" + std::to_string(code) + ",\"appTicket\":\"" + ticket +
         "\",\"workerToken\":\"TOKEN-SECRET-5432\",\"servers\":[" + servers + "]}";
}

// Drives one channel without a network. build() wires the channel to the fakes,
// configureAndRequest() makes it ask for workers, answer() plays the access point, and settle()
// lets the deferred callbacks run. Callbacks append to the vectors below, so tests can check the
// order and number of calls as well as their values.
class WorkerManagerChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock is switched on before the main queue is taken and switched off after the
    // queue is given back, so timers made in between run on virtual time.
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // The channel goes first, while the queue and the clock its timers depend on still exist.
    // Running until idle then drains what was already queued before the main queue is released.
    channel_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Constructs the channel but requests nothing. The lambdas capture the fixture, and the two
  // signals are passed by address, so the fixture members must outlive the channel.
  void build(bool tls = false) {
    WorkerChannelEnvironment env;
    env.createClient = [this](IAccessPointVisitor*, const std::string&) {
      return ApClientPtr(new FakeClient(log_));
    };
    env.initializeApList = [this](bool) { ++apListInits_; };
    env.applyPortConfig = [this](const std::vector<std::string>& d,
                                 const std::vector<uint16_t>& p) {
      appliedDomains_ = d;
      appliedPorts_ = p;
    };
    env.createTcpTransport = [this](transport::INetworkTransportObserver* observer,
                                    transport::TlsOptions&& options) {
      // The unique_ptr in `links_` deletes the link, so the handle given to the channel must not.
      // Keeping it here lets tests inspect a link and deliver events on it later.
      links_.push_back(std::make_unique<FakeLink>(observer, std::move(options)));
      return transport::TransportPtr(links_.back().get());
    };
    env.tlsPreference = [] { return false; };
    env.networkChanged = &networkChanged_;
    env.facilityChanged = &facilityChanged_;
    env.now = [] { return xpal_tick_now(); };
    env.timers = makeQueueTimerFactory();
    WorkerChannelCallbacks cb;
    cb.onConnected = [this](WorkerManagerChannel*) { ++connected_; };
    cb.onCommand = [this](WorkerManagerChannel*, const std::string& command, const std::string&) {
      commands_.push_back(command);
    };
    cb.onStatus = [this](WorkerManagerChannel*, int code) { statuses_.push_back(code); };
    cb.onWorkersReady = [this](WorkerManagerChannel*, int code) { ready_.push_back(code); };
    WorkerCallContext context;
    context.callId = "call-1";
    context.reportApEvent = [this](const ApResponse& r) { events_.push_back(r); };
    channel_ = std::make_unique<WorkerManagerChannel>(std::move(context), std::move(cb), 5000, tls,
                                                      std::move(env));
  }

  // A failing ASSERT in this helper returns from the helper alone, and the calling test carries
  // on. The configuration has to come first: requestWorkers() returns -3 without it.
  void configureAndRequest() {
    WorkerChannelConfig config;
    channel_->setConfig(config);
    ASSERT_EQ(0, channel_->requestWorkers(kWorkerManagerServiceName, "{\"command\":\"x\"}"));
  }

  // Delivers an allocate answer of access-point code `apCode`.
  bool answer(const std::string& json, uint32_t apCode = 0, bool preferred = false) {
    // The worker answer is packed with its own header and carried as the body of a generic
    // access-point response. `apCode` is the outer access-point code; the code inside `json` is
    // separate and is what the 200 and 429 cases vary.
    WorkerManagerApResponse r;
    r.text = "ok";
    r.answer = json;
    AccessPointGenericResponse g;
    g.serviceId = kWorkerManagerApServiceId;
    g.uri = kWorkerManagerApResponseUri;
    g.body = packToString(r);
    g.errorCode = apCode;
    g.isPreferredHost = preferred;
    // On the main queue, as the request client delivers it: the status calls
    // an answer defers must not run between its steps.
    bool done = true;
    // `done` starts as true, so a false result shows that the channel cleared it. The tests see
    // true for an answer with code 200 and false for one with code 429.
    onMain([&] { channel_->OnPacket(nullptr, g, &done); });
    return done;
  }

  // Status and workers-ready calls are deferred to 0 ms timers, so they show up in the vectors
  // after the clock has been advanced. Checking `statuses_` or `ready_` straight after answer()
  // would be too early.
  void settle() { xpal_vclock_advance(1); }
  // `fn` is captured by reference, which relies on callOnQueue() having run the job by the time it
  // returns.
  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }

  ServiceLogCapture logs_;
  ClientLog log_;
  int apListInits_ = 0;
  std::vector<std::string> appliedDomains_;
  std::vector<uint16_t> appliedPorts_;
  std::vector<std::unique_ptr<FakeLink>> links_;
  base::Signal<> networkChanged_;
  base::Signal<int> facilityChanged_;
  int connected_ = 0;
  std::vector<std::string> commands_;
  std::vector<int> statuses_;
  std::vector<int> ready_;
  std::vector<ApResponse> events_;
  // Declared last and therefore destroyed first, before the signals, the log and the links it
  // refers to. Keep new members that the channel uses above this one.
  std::unique_ptr<WorkerManagerChannel> channel_;
};

// Valid codes run from 0 to 15. Outside that range the result is an empty string and not null, so
// it can be printed without a check.
TEST(WorkerManagerErrorText, CodesAndOutOfRange) {
  EXPECT_STREQ("No available worker manager", workerManagerErrorText(0));
  EXPECT_STREQ("Error: Server request too fast", workerManagerErrorText(13));
  EXPECT_STREQ("Error: Server error", workerManagerErrorText(15));
  EXPECT_STREQ("", workerManagerErrorText(16));
  EXPECT_STREQ("", workerManagerErrorText(-1));
}

// The token sits one object deeper than the ticket, which shows that masking descends into nested
// objects. The code must survive, since masking the whole text would make the log useless.
TEST(WorkerManagerLogMasking, SecretsAreMaskedAtAnyDepth) {
  const std::string masked = maskedWorkerJson(
      "{\"appTicket\":\"TICKET-SECRET\",\"a\":{\"token\":\"TOKEN-SECRET\"},\"code\":200}");
  EXPECT_EQ(std::string::npos, masked.find("TICKET-SECRET"));
  EXPECT_EQ(std::string::npos, masked.find("TOKEN-SECRET"));
  EXPECT_NE(std::string::npos, masked.find("\"code\":200"));
}

// With a black-listed, the first choice is b, which is then marked as tried. The second choice
// finds nothing: a is black-listed and b is used up. Clearing the black list frees a, which was
// not tried before, so the third choice succeeds.
TEST(WorkerServerListTest, TriedBlackListedAndNonPreferredServersAreNotChosen) {
  WorkerServerList list;
  const auto a = ip::parseAddress("127.0.0.1", 4000);
  const auto b = ip::parseAddress("127.0.0.2", 4000);
  list.addServer(a, 0, false, "t");
  list.addServer(a, 0, false, "t");  // same kind and address: once
  list.addServer(b, 0, false, "t");
  EXPECT_EQ(2u, list.size());
  list.addToBlackList("127.0.0.1");
  const auto* first = list.choose(0, 10, {}, nullptr);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("127.0.0.2", ip::socketAddressToString(first->address));
  // Tried once: not again until re-added after a clear.
  EXPECT_EQ(nullptr, list.choose(0, 20, {}, nullptr));
  list.clearBlackList();
  EXPECT_NE(nullptr, list.choose(0, 30, {}, nullptr));

  WorkerServerList preferred;
  preferred.addServer(a, 0, false, "");
  // Adding one preferred server turns the whole list to preferred-only. The ordinary server a,
  // although added earlier, is passed over, and it is not used as a fallback once b has been
  // tried.
  preferred.addServer(b, 0, true, "");
  EXPECT_TRUE(preferred.preferredOnly());
  const auto* chosen = preferred.choose(0, 10, {}, nullptr);
  ASSERT_NE(nullptr, chosen);
  EXPECT_TRUE(chosen->preferred);
  EXPECT_EQ(nullptr, preferred.choose(0, 20, {}, nullptr));
}

// The predicate says whether an address may be tried now. A refused candidate yields null but sets
// `waiting`, so the caller can tell "try again later" from "nothing left". The flag pointer may be
// null when the caller does not care.
TEST(WorkerServerListTest, NotReadyCandidatesAreSkippedAndNoted) {
  WorkerServerList list;
  list.addServer(ip::parseAddress("127.0.0.1", 4000), 0, false, "");
  bool waiting = false;
  EXPECT_EQ(nullptr, list.choose(
                         0, 10, [](const std::string&) { return false; }, &waiting));
  EXPECT_TRUE(waiting);
  EXPECT_EQ(nullptr, list.choose(1, 10, {}, nullptr));  // another kind
}

// Walks the normal path from request to connected link. The state goes to 2 once the request is
// out, to 3 once an answer has started a link, and to 4 when that link reports success.
TEST_F(WorkerManagerChannelTest, AllocateAnswerAddsWorkersAndConnectsTheFirst) {
  build();
  // Already set at this point, so the policy is chosen during construction, without waiting for a
  // configuration.
  EXPECT_EQ(2, log_.policy);
  // The refused call must leave no trace: the log is later expected to hold exactly one request,
  // the one made after configuration.
  EXPECT_EQ(-3, channel_->requestWorkers(kWorkerManagerServiceName, "{}"));  // not configured
  configureAndRequest();
  EXPECT_EQ(2, channel_->state());
  ASSERT_EQ(1u, log_.sent.size());
  EXPECT_EQ(kWorkerManagerApRequestUri, log_.sent[0].uri);
  EXPECT_EQ(kWorkerManagerApServiceId, log_.sent[0].serviceId);
  ::commons::unpacker up(log_.sent[0].body.data(), log_.sent[0].body.size());
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  WorkerManagerApRequest sent;
  sent.unmarshall(up);
  EXPECT_EQ(kWorkerManagerServiceName, sent.serviceName);

  EXPECT_TRUE(answer(allocateAnswer(200,
                                    "{\"address\":\"127.0.0.1\",\"tcp\":4001,\"tcps\":0},"
                                    "{\"address\":\"127.0.0.2\",\"tcp\":4002,\"tcps\":0}")));
  EXPECT_EQ(3, channel_->state());
  EXPECT_EQ(2u, channel_->serverList().size());
  // Two workers were added but one link is opened, to the first of them. The channel was built
  // without TLS, so the plain port 4001 is used and a `tcps` of 0 does not rule the worker out.
  ASSERT_EQ(1u, links_.size());
  EXPECT_EQ("127.0.0.1:4001", ip::addressToString(*links_[0]->GetRemoteAddress()));
  EXPECT_EQ(0, links_[0]->tls.mode);
  EXPECT_EQ(1u, events_.size());
  EXPECT_GE(logs_.count("onGetWorkerManagerRes return with ok"), 1);
  settle();
  EXPECT_EQ(std::vector<int>{0}, ready_);

  links_[0]->deliverConnect(true);
  EXPECT_EQ(4, channel_->state());
  EXPECT_EQ(1, connected_);
  EXPECT_EQ(7, channel_->sendCommand("{\"command\":\"ping\"}"));
  ASSERT_EQ(1u, links_[0]->packets.size());
  EXPECT_EQ(commandFrame("{\"command\":\"ping\"}"), links_[0]->packets[0]);

  // Secrets of the answer never reach the log.
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(std::string::npos, line.find("TICKET-SECRET-9876")) << line;
    EXPECT_EQ(std::string::npos, line.find("TOKEN-SECRET-5432")) << line;
  }
}

// OnData() returns how many bytes the caller may discard. Zero means that more bytes are needed,
// so the caller must keep the data and offer it again with the rest.
TEST_F(WorkerManagerChannelTest, FramesAreConsumedAsReceived) {
  build();
  configureAndRequest();
  answer(allocateAnswer(200, "{\"address\":\"127.0.0.1\",\"tcp\":4001}"));
  ASSERT_EQ(1u, links_.size());
  FakeLink& link = *links_[0];
  link.deliverConnect(true);
  const std::vector<uint8_t> frame = commandFrame("{\"command\":\"pong\",\"sid\":\"s\"}");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int consumed;
  };
  // One byte of a following message is appended. The channel must report just the first frame as
  // consumed, so that the extra byte remains as the start of the next one.
  std::vector<uint8_t> withTail = frame;
  withTail.push_back(0x33);
  const std::vector<Case> cases = {
      {"two bytes", {0x09, 0x00}, 0},
      {"incomplete frame", std::vector<uint8_t>(frame.begin(), frame.end() - 1), 0},
      {"length field 5 drops everything", {0x05, 0x00, 1, 2, 3, 4, 5, 6}, 8},
      {"whole frame then more", withTail, static_cast<int>(frame.size())},
  };
  // The length field counts the six-byte header too, so a length of 5 can belong to no frame.
  // There is no way to find the next frame boundary after that, and the 8 bytes are reported as
  // consumed.
  for (const auto& c : cases)
    EXPECT_EQ(c.consumed, channel_->OnData(&link, c.bytes.data(), c.bytes.size())) << c.name;
  // The four cases together raise a single command: the incomplete frame and the bad length
  // delivered nothing, and the trailing byte did not disturb the whole frame.
  EXPECT_EQ(std::vector<std::string>{"pong"}, commands_);

  // A command packet without "command" raises status 7.
  const std::vector<uint8_t> empty = commandFrame("{\"x\":1}");
  // The frame is well formed, so its bytes are consumed even though its content is refused. The
  // refusal is reported separately as a status.
  EXPECT_EQ(static_cast<int>(empty.size()), channel_->OnData(&link, empty.data(), empty.size()));
  settle();
  EXPECT_EQ(std::vector<int>{7}, statuses_);
}

// With `onRawData` set the channel does no framing. As a frame, five bytes would be less than a
// header and nothing would be consumed; here the callback gets them and the result is 5. The
// environment holds just a timer factory, so construction must cope with the other entries being
// empty.
TEST_F(WorkerManagerChannelTest, RawDataPathReportsEverythingConsumed) {
  WorkerChannelCallbacks cb;
  size_t seen = 0;
  cb.onRawData = [&](WorkerManagerChannel*, const uint8_t*, size_t length) { seen += length; };
  WorkerChannelEnvironment env;
  env.timers = makeQueueTimerFactory();
  WorkerManagerChannel channel(WorkerCallContext{}, std::move(cb), 5000, false, std::move(env));
  FakeTransport link(&channel, FakeKind::kTcp, ApTransportOptions{});
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(5, channel.OnData(&link, bytes.data(), bytes.size()));
  EXPECT_EQ(5u, seen);
}

// Of three entries one is kept. The first has a `tcps` of 0, the second has an empty address, and
// the third is reached on its TLS port 4443 and not on 4002.
TEST_F(WorkerManagerChannelTest, TlsWorkersNeedTheirTlsPortAndAreVerified) {
  build(/*tls=*/true);
  configureAndRequest();
  answer(allocateAnswer(200,
                        "{\"address\":\"127.0.0.1\",\"tcp\":4001,\"tcps\":0},"
                        "{\"address\":\"\",\"tcp\":1},"
                        "{\"address\":\"127.0.0.2\",\"tcp\":4002,\"tcps\":4443}"));
  EXPECT_EQ(1u, channel_->serverList().size());
  ASSERT_EQ(1u, links_.size());
  const transport::TlsOptions& tls = links_[0]->tls;
  EXPECT_EQ(1, tls.mode);
  // The host check stays on and both names come from defaultWorkerDomain(), because the answer
  // gives an address and no host name to verify against.
  EXPECT_EQ(0, tls.skipHostCheck);
  EXPECT_EQ(defaultWorkerDomain(), tls.verifyDomain);
  EXPECT_EQ(defaultWorkerDomain(), tls.serverName);
  EXPECT_EQ("127.0.0.2:4443", ip::addressToString(*links_[0]->GetRemoteAddress()));
  settle();
  // The deferred slot keeps the newest call: the workers-ready one.
  EXPECT_EQ(std::vector<int>{0}, ready_);
  // The two rejected entries raised codes 8 and 9. Their deferred calls were replaced by the
  // workers-ready call, so the log is where they can be observed.
  EXPECT_GE(logs_.count("code with 8"), 1);
  EXPECT_GE(logs_.count("code with 9"), 1);
}

TEST_F(WorkerManagerChannelTest, TestOverridesComeOnlyFromTheTestSetter) {
  build(/*tls=*/true);
  channel_->setTestOverridesForTest("127.0.0.9:5555", true);
  configureAndRequest();
  answer(allocateAnswer(200, "{\"address\":\"127.0.0.2\",\"tcp\":1,\"tcps\":4443}"));
  ASSERT_EQ(1u, links_.size());
  EXPECT_EQ("127.0.0.9:5555", ip::addressToString(*links_[0]->GetRemoteAddress()));
  EXPECT_EQ(1, links_[0]->tls.skipHostCheck);
  EXPECT_TRUE(links_[0]->tls.verifyDomain.empty());
}

TEST_F(WorkerManagerChannelTest, RefusalsBackOffAndSuccessClearsIt) {
  build();
  // The back-off doubles from 4000 ms. The fourth step would be 32000 and is held at 30000, where
  // it stays for later refusals.
  const uint64_t expected[] = {4000, 8000, 16000, 30000, 30000};
  for (uint64_t backoff : expected) {
    // reset() makes the channel ready for a new request but keeps the throttle. Otherwise the
    // expected back-off would be 4000 in each round.
    channel_->reset();
    const size_t before = log_.sent.size();
    configureAndRequest();
    // Moves exactly to the moment the held request may go out. The comparison guards the unsigned
    // subtraction: in the first round there is no back-off, so the next allowed time is not ahead
    // of the clock and the difference would wrap.
    xpal_vclock_advance(channel_->throttle().nextAllowedMs() > xpal_tick_now()
                            ? channel_->throttle().nextAllowedMs() - xpal_tick_now()
                            : 0);
    settle();
    ASSERT_EQ(before + 1, log_.sent.size());
    EXPECT_FALSE(answer(allocateAnswer(429, "")));
    EXPECT_EQ(backoff, channel_->throttle().backoffMs());
  }
  settle();
  EXPECT_EQ(13, statuses_.back());

  // During the back-off a second request replaces the pending one.
  channel_->reset();
  // This request falls within the 30000 ms back-off, so it is held and not sent. The following
  // reset and request must leave a single pending one, with the name "second".
  configureAndRequest();
  channel_->reset();
  WorkerChannelConfig config;
  channel_->setConfig(config);
  ASSERT_EQ(0, channel_->requestWorkers("second", "{}"));
  // Counted after both calls, so the increase of one below covers what the timer sends. Two sends
  // would mean that the first request had survived the reset.
  const size_t before = log_.sent.size();
  xpal_vclock_advance(30000);
  ASSERT_EQ(before + 1, log_.sent.size());
  ::commons::unpacker up(log_.sent.back().body.data(), log_.sent.back().body.size());
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  WorkerManagerApRequest sent;
  sent.unmarshall(up);
  EXPECT_EQ("second", sent.serviceName);

  answer(allocateAnswer(200, "{\"address\":\"127.0.0.1\",\"tcp\":4001}"));
  // A 200 answer clears the back-off and the next allowed time together, so the next request can
  // leave at once and a later refusal starts again from the first step.
  EXPECT_EQ(0u, channel_->throttle().backoffMs());
  EXPECT_EQ(0u, channel_->throttle().nextAllowedMs());
}

// A change of network while a request is unanswered sends the same bytes again. Once the answer is
// in, a change sends nothing but empties the server list, so workers learned on the previous
// network are not reused.
TEST_F(WorkerManagerChannelTest, NetworkChangeResendsOnlyAnOutstandingRequest) {
  build();
  configureAndRequest();
  ASSERT_EQ(1u, log_.sent.size());
  networkChanged_.emit();
  EXPECT_EQ(2u, log_.sent.size());
  EXPECT_EQ(log_.sent[0].body, log_.sent[1].body);

  answer(allocateAnswer(200, "{\"address\":\"127.0.0.1\",\"tcp\":4001}"));
  EXPECT_FALSE(channel_->requesting());
  networkChanged_.emit();
  EXPECT_EQ(2u, log_.sent.size());
  EXPECT_EQ(0u, channel_->serverList().size());
}

// After the link connects the worker stays silent. Within 6000 ms of virtual time it is no longer
// counted as in use, and exactly one status, 5, is reported.
TEST_F(WorkerManagerChannelTest, SilentWorkerIsDroppedAndLinkFailuresReported) {
  build();
  configureAndRequest();
  answer(allocateAnswer(200, "{\"address\":\"127.0.0.1\",\"tcp\":4001}"));
  ASSERT_EQ(1u, links_.size());
  links_[0]->deliverConnect(true);
  EXPECT_EQ(1u, channel_->serverList().inUseCount());
  xpal_vclock_advance(6000);
  EXPECT_EQ(0u, channel_->serverList().inUseCount());
  EXPECT_EQ(std::vector<int>{5}, statuses_);

  // Both events are delivered in one queue job, so no deferred call can run between them. The
  // check looks at the last status because the deferred slot keeps the newest call.
  onMain([&] {
    links_[0]->deliverError();
    links_[0]->deliverConnect(false);
  });
  settle();
  EXPECT_EQ(2, statuses_.back());
}

// The answer names a worker, but none can be chosen for kind 1, so no link is opened and code 0 is
// logged with its text. The access-point addresses reach the client from setConfig(), before a
// request is made.
TEST_F(WorkerManagerChannelTest, NoWorkerOfTheKindReportsZero) {
  build();
  WorkerChannelConfig config;
  config.kind = 1;
  config.apIps = {"127.0.0.5"};
  channel_->setConfig(config);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.5"}, log_.dnsAddresses);
  ASSERT_EQ(0, channel_->requestWorkers(kWorkerManagerServiceName, "{}"));
  answer(allocateAnswer(200, "{\"address\":\"127.0.0.1\",\"tcp\":4001}"));
  EXPECT_TRUE(links_.empty());
  EXPECT_GE(logs_.count("code with 0, No available worker manager"), 1);
}

}  // namespace
}  // namespace zorva::ap
