// Two messaging clients (context, session, real links over loopback sockets)
// exchanging messages through the fake edge server. Network results are
// waited for in real time; the library's timers run on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ap/platform_shim_impl.h"
#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/io/io_engine.h"
#include "commons/kv_store.h"
#include "fakes/fake_edge.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/scratch_dir.h"
#include "fakes/test_pki.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/pyx_session.h"
#include "pyx/message/message_packets.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;
using zorva::testing::FakeEdge;

class NullBinding final : public IPyxServiceBinding {
 public:
  bool acquire() override { return true; }
  int initializeForPyx(const PyxConfig&) override { return 0; }
  void setPyxClientActive(bool) override {}
  void release() override {}
  void setLogFilter(uint32_t) override {}
  std::string installId() override { return ""; }
  std::string predefinedDomain(int) override { return ""; }
  std::vector<std::string> predefinedIpList(int) override { return {}; }
  void applyProxyConfig(const ::transport::ProxyConfig&) override {}
  void applyLocalApConfig(const ap::LocalApConfig&) override {}
};

// Until the channel manager exists: every client has joined the channels
// the test names.
class JoinedChannels final : public IPyxChannelManager {
 public:
  explicit JoinedChannels(std::vector<std::string> names) : names_(std::move(names)) {}
  int subscribe(const std::string&, const PyxSubscribeOptions&, uint64_t) override { return 0; }
  int unsubscribe(const std::string&) override { return 0; }
  IStreamChannel* createStreamChannel(const std::string&) override { return nullptr; }
  std::vector<std::string> messageChannelNames() override { return names_; }

 private:
  std::vector<std::string> names_;
};

constexpr char kChannel[] = "room";

struct Client {
  std::string user;
  PyxEventRecorder recorder;
  std::unique_ptr<PyxContext> context;
  std::unique_ptr<PyxSession> session;
};

class PyxEdgeLoopbackTest : public ::testing::Test {
 protected:
  struct Options {
    std::string tlsHost;  // empty: plain TCP
    bool reverseOfflineBatches = false;
  };

  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    seams_.makeChannelManager = [](PyxContext&) {
      return std::make_unique<JoinedChannels>(std::vector<std::string>{kChannel});
    };
    setPyxClientSeamsForTest(&seams_);
    store_ = std::make_shared<commons::KeyValueStore>();
    ASSERT_TRUE(store_->open(dir_.file("cache.db")));
    onMain([&] {
      engine_ = std::make_unique<commons::IoEngine>();
      ap::ServiceEnvironmentHost host;
      host.cacheStorage = [this] { return std::shared_ptr<commons::IKeyValueStore>(store_); };
      host.networkCollector = [](base::NetworkInfo& info) {
        info.ipv4Address = "127.0.0.1";
        info.networkType = 2;
        return true;
      };
      host.createPlatformShim = ap::makePlatformShimFactory(
          ap::PlatformShimImpl::Host{engine_.get(), [] { return std::string("9.9.9"); }, nullptr});
      senv_ = std::make_unique<ap::ServiceEnvironment>(std::move(host));
      const std::string appId = "app.test";
      const std::string dir = dir_.path();
      ap::ZorvaServiceConfigEx config;
      config.appId = appId.c_str();
      config.dataDirectory = dir.c_str();
      senv_->prepare(config);
      senv_->configure(config);
    });
    queue_ = std::make_unique<ScopedEventQueue>();
  }
  void TearDown() override {
    onMain([&] {
      for (auto& c : clients_) {
        c->session.reset();
        c->context.reset();
      }
    });
    xpal_vclock_run_until_idle();
    clients_.clear();
    edge_.reset();
    onMain([&] {
      senv_->cleanup();
      senv_.reset();
      engine_.reset();
    });
    zorva::commons::setConfigStoreEnvironment(nullptr);
    xpal_vclock_run_until_idle();
    store_->close();
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    setPyxClientSeamsForTest(nullptr);
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  static bool until(const std::function<bool()>& pred) {
    return zorva::testing::waitFor([&] {
      bool v = false;
      onMain([&] { v = pred(); });
      return v;
    });
  }

  void startEdge() { startEdge(Options()); }
  void startEdge(const Options& options) {
    FakeEdge::Options o;
    o.tlsHost = options.tlsHost;
    o.reverseOfflineBatches = options.reverseOfflineBatches;
    if (!o.tlsHost.empty()) zorva::testing::trustTestRoot();
    edge_ = std::make_unique<FakeEdge>(o);
    edge_->openChannel(kChannel);
  }

  // A client of `user` whose session logs in to the fake edge server, with
  // its message manager registered as the facade does it.
  Client& addClient(const std::string& user, const std::string& extraParams = "") {
    auto c = std::make_unique<Client>();
    c->user = user;
    Client& client = *c;
    clients_.push_back(std::move(c));
    onMain([&] {
      PyxConfig config;
      config.appId = "0123456789abcdef0123456789abcdef";
      config.userId = client.user.c_str();
      config.protocolType = tls_ ? 2 : kPyxProtocolTcp;
      config.eventHandler = &client.recorder;
      client.context = std::make_unique<PyxContext>(binding_, config);
      const std::string params =
          std::string(R"({"pyx.decouple_sync":false,"pyx.link_envs":1,)") +
          (tls_ ? R"("pyx.reg_domain":"edge.test",)" : R"("pyx.link_encryption":false,)") +
          extraParams + R"("pyx.link_address0":["127.0.0.1",)" + std::to_string(edge_->port()) +
          "]}";
      ASSERT_EQ(0, client.context->setParameters(params));
    });
    login(client);
    return client;
  }

  void login(Client& client) {
    onMain([&] {
      client.context->linkStateMachine().changeLinkState(1, 0, 1);
      PyxSessionServices services;
      services.useGiven = true;
      services.facility = senv_->transportFacility();
      client.session = std::make_unique<PyxSession>(*client.context, 1, std::move(services));
      client.context->registerSessionModules(*client.session);
      client.session->login();
      PyxApResponseRecord record;
      record.area = "area";
      record.servers = {{"192.0.2.1", 9000, "ticket-" + client.user}};
      client.session->onApServers(record);
    });
    ASSERT_TRUE(until([&] { return client.session->isLinkReady(); })) << client.user;
    ASSERT_TRUE(zorva::testing::waitFor(
        [&] { return !edge_->connectionsOf(client.user).empty(); }))
        << client.user;
  }

  int publish(Client& from, const std::string& target, uint32_t kind, const std::string& text,
              bool storeInHistory = false) {
    int code = -1;
    onMain([&] {
      PyxOutgoingMessage m;
      m.channel = target;
      m.kind = kind;
      m.requestId = nextId_++;
      if (kind == 3 || kind == 4) {
        m.binary = text;
      } else {
        m.text = text;
      }
      m.customType = "ct";
      m.storeInHistory = storeInHistory;
      code = from.context->messageSender().sendMessage(m);
    });
    return code;
  }

  // Waits (real time) until `client` has recorded `n` events of `op`.
  static std::vector<PyxRecordedEvent> waitEvents(Client& client, const std::string& op,
                                                  size_t n) {
    client.recorder.waitFor([&](const auto& events) {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
               return e.op == op;
             })) >= n;
    });
    return client.recorder.eventsOf(op);
  }

  NullBinding binding_;
  PyxClientSeams seams_;
  bool tls_ = false;
  uint64_t nextId_ = 1000;
  zorva::testing::ScratchDir dir_;
  std::shared_ptr<commons::KeyValueStore> store_;
  std::unique_ptr<commons::IoEngine> engine_;
  std::unique_ptr<ap::ServiceEnvironment> senv_;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::unique_ptr<FakeEdge> edge_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(PyxEdgeLoopbackTest, TwoClientsExchangeChannelAndUserMessages) {
  startEdge();
  Client& alice = addClient("alice");
  Client& bob = addClient("bob");
  EXPECT_EQ("alice", edge_->userOf(edge_->connectionsOf("alice")[0]));
  EXPECT_EQ("", edge_->userOf(999));

  ASSERT_EQ(0, publish(alice, kChannel, 1, "hello room"));
  ASSERT_EQ(0, publish(alice, "bob", 0, "hello bob"));
  ASSERT_EQ(0, publish(bob, "alice", 3, std::string("\0\1bin", 5)));
  ASSERT_EQ(0, publish(bob, kChannel, 4, "room bytes"));

  const auto atBob = waitEvents(bob, "onMessageEvent", 2);
  ASSERT_EQ(2u, atBob.size());
  const auto atAlice = waitEvents(alice, "onMessageEvent", 2);
  ASSERT_EQ(2u, atAlice.size());
  // A user message names its target (the receiver) as the channel.
  struct Expect {
    const PyxRecordedEvent& e;
    std::string channel;
    int32_t channelType;
    std::string text;
    int64_t messageType;
    std::string publisher;
  };
  for (const Expect& x : {Expect{atBob[0], kChannel, 1, "hello room", 1, "alice"},
                          Expect{atBob[1], "bob", 3, "hello bob", 1, "alice"},
                          Expect{atAlice[0], "alice", 3, std::string("\0\1bin", 5), 0, "bob"},
                          Expect{atAlice[1], kChannel, 1, "room bytes", 0, "bob"}}) {
    SCOPED_TRACE(x.text);
    EXPECT_EQ(x.channel, x.e.channel);
    EXPECT_EQ(x.channelType, x.e.channelType);
    EXPECT_EQ(x.text, x.e.text);
    EXPECT_EQ(x.messageType, x.e.numbers[0]);
    EXPECT_EQ(x.publisher, x.e.list1[0]);
  }
  // Each publish got its one result: success.
  for (Client* c : {&alice, &bob}) {
    const auto results = waitEvents(*c, "onPublishResult", 2);
    ASSERT_EQ(2u, results.size()) << c->user;
    for (const auto& r : results) EXPECT_EQ(0, r.code) << c->user;
  }
}

}  // namespace
}  // namespace zorva::pyx
