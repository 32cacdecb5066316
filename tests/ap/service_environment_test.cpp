#include "ap/ap_report_events.h"
#include "ap/service_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ap/access_point_manager.h"
#include "ap/ap_defaults.h"
#include "ap/dns_info.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/predefine_ip_list.h"
#include "ap_client_fakes.h"
#include "ap_test_support.h"
#include "base/log/log_upload.h"
#include "base/xpal_wrappers.h"
#include "commons/cache_manager.h"
#include "commons/config/config_store.h"
#include "commons/config/remote_config.h"
#include "commons/dump/xdump_handler.h"
#include "commons/kv_store.h"
#include "commons/name_resolver.h"
#include "fakes/scratch_dir.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using testing::FakeTransportCreator;
using testing::LibraryLogCapture;
using testing::ScopedConfig;
using testing::ServiceLogCapture;

constexpr char kDomain[] = "ap1.zorva.test";

// Resolves nothing by itself: requests wait for finish(), and observers
// hear what a real resolver would tell them.
class EnvFakeResolver : public commons::INameResolver {
 public:
  struct Request {
    uint32_t id = 0;
    std::string host;
    int family = 0;
    int qid = 0;
    Callback callback;
  };

  uint32_t resolve(Callback callback, int callback_queue, const std::string& host, void*,
                   int family, int, int64_t, int64_t) override {
    if (refuse) return 0;
    const uint32_t id = nextId++;
    requests.push_back(Request{id, host, family, callback_queue, std::move(callback)});
    for (auto& o : observers) {
      if (auto locked = o.lock()) locked->onResolveStarted(id, host);
    }
    return id;
  }
  bool hasRequest(uint32_t) const override { return false; }
  void onResolved(uint32_t, int, const xpal_ip_addr_rec*, int) override {}
  std::unique_ptr<commons::ScopedRegistration> addObserver(
      std::weak_ptr<commons::NameResolverObserver> observer) override {
    observers.push_back(observer);
    return std::make_unique<commons::ScopedRegistration>(0, observer.lock().get());
  }
  void removeObserver(const commons::NameResolverObserver*) override {}
  void notifyObservers(int64_t, int64_t) override {}
  void cancel(uint32_t id) override { cancelled.push_back(id); }

  // Ends the last request for `host`.
  void finish(const std::string& host, int result, const std::vector<std::string>& addresses) {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->host != host) continue;
      for (auto& o : observers) {
        if (auto locked = o.lock()) locked->onResolveFinished(it->id, result, addresses);
      }
      if (it->callback) it->callback(result, addresses);
      return;
    }
    ADD_FAILURE() << "no request for " << host;
  }
  size_t countFor(const std::string& host) const {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [&](const Request& r) { return r.host == host; }));
  }
  const Request* lastFor(const std::string& host) const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->host == host) return &*it;
    }
    return nullptr;
  }

  bool refuse = false;
  uint32_t nextId = 100;
  std::vector<Request> requests;
  std::vector<uint32_t> cancelled;
  std::vector<std::weak_ptr<commons::NameResolverObserver>> observers;
};

// A transport creator that tells when it is destroyed.
class TrackedCreator : public FakeTransportCreator {
 public:
  explicit TrackedCreator(std::function<void()> onDestroy) : onDestroy_(std::move(onDestroy)) {}
  ~TrackedCreator() override { onDestroy_(); }

 private:
  std::function<void()> onDestroy_;
};

// Members the next subsystems build are stood in for by tokens: never
// dereferenced, their deleters record when the environment lets them go.
template <typename T>
std::shared_ptr<T> token(std::vector<std::string>* released, const std::string& name) {
  static char storage[8];
  return std::shared_ptr<T>(reinterpret_cast<T*>(storage),
                            [released, name](T*) { released->push_back(name); });
}

struct EnvOptions {
  bool domainLimit = false;
  std::string ipv4 = "127.0.0.1";
  std::string ipv6 = "";
  int networkType = base::kNetworkLan;
  bool tokens = false;
  const char* identityText = "identity-1";
  const char* osDescription = "TestOS 1.0";
};

// Notes its end in the released list, as the report layer's reporters end.
class TrackedReporters final : public ServiceReporters {
 public:
  explicit TrackedReporters(std::vector<std::string>* released) : released_(released) {}
  ~TrackedReporters() override { released_->push_back("reporters"); }

 private:
  std::vector<std::string>* released_;
};

class ServiceEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    xpal_kobj_rm(0, "/uw/pyx");
    dir_ = scratch_.path();
    store_ = std::make_shared<commons::KeyValueStore>();
    ASSERT_TRUE(store_->open(dir_ + "/cache.db"));
    setDefaultApAddresses({"127.0.0.1", "127.0.0.2"});
    setDefaultApSniDomain("ap.zorva.test");
    setDomainCheckSuffixes({".ipcheck.zorva.test"});
  }

  void TearDown() override {
    if (env_) {
      onMain([&] {
        if (env_->state() != kEnvironmentCleaningUp) env_->cleanup();
        env_.reset();
      });
    }
    commons::setConfigStoreEnvironment(nullptr);
    xpal_vclock_run_until_idle();
    xpal_kobj_rm(0, "/uw/pyx");
    xpal_vclock_run_until_idle();
    store_->close();
    store_.reset();
    setDefaultApAddresses({});
    setDefaultApSniDomain("");
    setDomainCheckSuffixes({});
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  ServiceEnvironmentHost host(const EnvOptions& o) {
    ServiceEnvironmentHost h;
    h.cacheStorage = [this] { return std::shared_ptr<commons::IKeyValueStore>(store_); };
    h.resolver = &resolver_;
    h.sdkVersion = [] { return std::string("9.9.9"); };
    h.networkCollector = [this, o](base::NetworkInfo& info) {
      calls_.push_back("collect");
      info.ipv4Address = o.ipv4;
      info.ipv6Address = o.ipv6;
      info.networkType = o.networkType;
      return true;
    };
    h.createPlatformShim = [this, o](ServiceEnvironment&) {
      calls_.push_back("shim");
      return o.tokens ? token<transport::PlatformShim>(&released_, "shim") : nullptr;
    };
    h.createTransportFacility = [this, o](ServiceEnvironment&,
                                          const std::shared_ptr<transport::PlatformShim>&) {
      calls_.push_back("facility");
      ServiceTransportFacility f;
      if (o.tokens) f.facility = token<transport::TransportFacility>(&released_, "facility");
      return f;
    };
    h.createApTransportCreator =
        [this](ServiceEnvironment&) -> std::unique_ptr<ApTransportCreator> {
      calls_.push_back("creator");
      return std::make_unique<TrackedCreator>([this] { released_.push_back("creator"); });
    };
    h.createLocalApManager = [this, o](ServiceEnvironment&) {
      calls_.push_back("localAp");
      return o.tokens ? token<ILocalApManager>(&released_, "localAp") : nullptr;
    };
    h.createConfigService = [this, o](ServiceEnvironment& env, const ApRequestDetail& detail,
                                      bool enabled) {
      calls_.push_back("config");
      stateAtConfig_ = env.state();
      managerAtConfig_ = env.apManager() != nullptr;
      detail_ = detail;
      remoteEnabled_ = enabled;
      return o.tokens ? token<commons::ConfigService>(&released_, "config") : nullptr;
    };
    h.createPreAllocateApManager = [this, o](ServiceEnvironment& env) {
      calls_.push_back("preAllocate");
      stateAtPreAllocate_ = env.state();
      return o.tokens ? token<PreAllocateApManager>(&released_, "preAllocate") : nullptr;
    };
    h.createReportService = [this, o](ServiceEnvironment& env) {
      calls_.push_back("report");
      managerAtReport_ = env.apManager() != nullptr && env.apBase() != nullptr;
      return o.tokens ? token<commons::ReportService>(&released_, "report") : nullptr;
    };
    h.createReporters = [this](ServiceEnvironment& env, commons::ReportService& service) {
      calls_.push_back("reporters");
      reportersOverService_ = env.getReportService() == &service;
      return std::make_unique<TrackedReporters>(&released_);
    };
    h.reportEvent = [this](const rtc::IEvent& e) {
      if (const auto* dns = dynamic_cast<const DnsParserInfo*>(&e)) reports_.push_back(*dns);
    };
    h.reportCrashEvent = [this](const commons::CrashEventReport& r) { crashes_.push_back(r); };
    return h;
  }

  ServiceEnvironment& configure(const EnvOptions& o = {}) {
    env_ = std::make_unique<ServiceEnvironment>(host(o));
    // The caller's texts die right after the call.
    auto appId = std::make_unique<std::string>("app.test");
    auto identity = std::make_unique<std::string>(o.identityText);
    auto os = std::make_unique<std::string>(o.osDescription);
    auto data = std::make_unique<std::string>(dir_);
    ZorvaServiceConfigEx config;
    config.appId = appId->c_str();
    config.identityText = identity->c_str();
    config.osDescription = os->c_str();
    config.dataDirectory = data->c_str();
    config.domainLimit = o.domainLimit;
    onMain([&] {
      env_->prepare(config);
      env_->configure(config);
    });
    return *env_;
  }

  void cleanup() {
    onMain([&] { env_->cleanup(); });
  }

  zorva::testing::ScratchDir scratch_;  // removed with the fixture
  std::string dir_;
  std::shared_ptr<commons::KeyValueStore> store_;
  EnvFakeResolver resolver_;
  std::unique_ptr<ServiceEnvironment> env_;
  std::vector<std::string> calls_;
  std::vector<std::string> released_;
  std::vector<DnsParserInfo> reports_;
  std::vector<commons::CrashEventReport> crashes_;
  int stateAtConfig_ = -1;
  int stateAtPreAllocate_ = -1;
  bool managerAtConfig_ = false;
  bool managerAtReport_ = false;
  bool reportersOverService_ = false;
  ApRequestDetail detail_;
  bool remoteEnabled_ = false;
};

TEST_F(ServiceEnvironmentTest, ConfiguresAndInitialisesInTheFixedOrder) {
  ServiceEnvironment& env = configure();
  EXPECT_EQ((std::vector<std::string>{"shim", "facility", "collect", "localAp", "creator", "config",
                                      "preAllocate", "report"}),
            calls_);
  // The report service comes last, over the finished access-point stack.
  EXPECT_TRUE(managerAtReport_);
  EXPECT_EQ(kEnvironmentConfiguring, stateAtConfig_);
  EXPECT_TRUE(managerAtConfig_);
  EXPECT_EQ(kEnvironmentReady, stateAtPreAllocate_);
  EXPECT_EQ(kEnvironmentReady, env.state());

  // Identity texts, own copies of them in the configuration.
  EXPECT_EQ("app.test", env.appId());
  EXPECT_EQ("identity-1", env.identityText());
  EXPECT_EQ("TestOS 1.0", env.osDescription());
  EXPECT_EQ(0u, env.osVersion().rfind("Linux/", 0));
  EXPECT_EQ(dir_, env.dataDirectory());
  EXPECT_STREQ("app.test", env.configuration().appId);
  EXPECT_EQ(env.osDescription().c_str(), env.configuration().osDescription);
  EXPECT_EQ(env.deviceType().c_str(), env.configuration().deviceType);
  EXPECT_EQ(env.dataDirectory().c_str(), env.configuration().dataDirectory);
  EXPECT_STREQ("", env.configuration().sixthText);
  EXPECT_EQ(0xFFFFFFFFu, env.configuration().reservedSetting3);
  EXPECT_EQ(32u, env.launchId().size());
  EXPECT_EQ(32u, env.sessionId().size());
  EXPECT_NE(env.launchId(), env.sessionId());
  EXPECT_EQ(ServiceDeviceRecord{}, env.deviceRecord());

  // What the remote-configuration requester is built with.
  EXPECT_EQ(env.deviceType(), detail_.device);
  EXPECT_EQ(env.osVersion(), detail_.system);
  EXPECT_EQ("9.9.9", detail_.version);
  EXPECT_EQ("app.test", detail_.appId);
  EXPECT_EQ("TestOS 1.0", detail_.detail);
  EXPECT_EQ(env.sessionId(), detail_.sessionId);
  EXPECT_FALSE(detail_.installId.empty());
  EXPECT_TRUE(remoteEnabled_);

  // Members.
  ASSERT_NE(nullptr, env.networkMonitor());
  EXPECT_EQ(base::kNetworkLan, env.networkMonitor()->networkType());
  ASSERT_NE(nullptr, env.apManager());
  EXPECT_EQ(3, env.apManager()->GetLinkType());
  EXPECT_EQ("ap.zorva.test", env.apManager()->GetSniDomain());
  EXPECT_TRUE(env.apManager()->IsDomainResolutionEnabled());
  EXPECT_EQ(nullptr, env.apManager()->GetObfuscator());
  EXPECT_NE(nullptr, env.ipstackSelector());
  EXPECT_NE(nullptr, env.apBase());
  EXPECT_NE(nullptr, env.dnsInfo());
  EXPECT_NE(nullptr, env.predefinedIps());
  EXPECT_NE(nullptr, env.cacheManager());
  EXPECT_NE(nullptr, env.idCache());
  EXPECT_NE(nullptr, env.certificateCache());
  EXPECT_EQ(nullptr, env.domainChecker());
  EXPECT_EQ(&resolver_, env.dnsResolver());

  // One more service start counted; the configuration layer persists into
  // the environment's store under its section.
  int64_t starts = 0;
  ASSERT_TRUE(commons::readInt64(*store_, "global/bookkeeping", "service_init", starts));
  EXPECT_EQ(1, starts);
  const auto storeEnv = commons::configStoreEnvironment();
  ASSERT_NE(nullptr, storeEnv);
  EXPECT_EQ("app.test", storeEnv->cache_section);
  EXPECT_EQ(store_, storeEnv->store);
}

TEST_F(ServiceEnvironmentTest, CleanupTearsDownInOrderAndRemovesTheTree) {
  ServiceLogCapture log;
  ServiceEnvironment& env = configure({.tokens = true});
  xpal_kobj_mkdir(0, "/uw/pyx/config/serverAp");
  ASSERT_GT(xpal_kobj_open(0, "/uw/pyx/config", XPAL_KOBJ_OPEN), 0);
  ASSERT_EQ(1u, resolver_.observers.size());
  EXPECT_FALSE(resolver_.observers[0].expired());

  cleanup();
  EXPECT_EQ(kEnvironmentCleaningUp, env.state());
  // The report service first: it holds clients of the access-point
  // manager and transports of the facility.
  // The reporters over the report service go just before it.
  EXPECT_TRUE(reportersOverService_);
  EXPECT_EQ((std::vector<std::string>{"reporters", "report", "localAp", "preAllocate", "shim",
                                      "creator", "config", "facility"}),
            released_);
  EXPECT_EQ(nullptr, env.getReportService());
  EXPECT_EQ(nullptr, env.apManager());
  EXPECT_EQ(nullptr, env.apBase());
  EXPECT_EQ(nullptr, env.ipstackSelector());
  EXPECT_EQ(nullptr, env.networkMonitor());
  EXPECT_EQ(nullptr, env.dnsInfo());
  EXPECT_EQ(nullptr, env.cacheManager());
  EXPECT_EQ(nullptr, env.idCache());
  EXPECT_EQ(nullptr, env.predefinedIps());
  EXPECT_EQ(nullptr, env.cacheStorage());
  EXPECT_TRUE(env.sessionId().empty());
  EXPECT_TRUE(resolver_.observers[0].expired());
  EXPECT_EQ(nullptr, commons::configStoreEnvironment());
  EXPECT_LT(xpal_kobj_open(0, "/uw/pyx/config", XPAL_KOBJ_OPEN), 0);
  EXPECT_LT(xpal_kobj_open(0, "/uw/pyx", XPAL_KOBJ_OPEN), 0);

  std::vector<std::string> phases;
  for (const std::string& line : log.lines()) {
    const size_t at = line.find("[BS]: Cleanup ServiceEnvironment[Phase-");
    if (at != std::string::npos) phases.push_back(line.substr(at + 39, 1));
  }
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), phases);
  // The state stays until the environment is deleted.
  xpal_vclock_advance(1000);
  EXPECT_EQ(kEnvironmentCleaningUp, env.state());
}

TEST_F(ServiceEnvironmentTest, LinkTypeRule) {
  struct Case {
    const char* crypto;  // JSON or null: absent
    const char* link;
    uint32_t expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 3}, {"false", "5", 4}, {"false", "4", 4}, {"false", "2", 0},
      {"false", nullptr, 0}, {nullptr, "6", 3}, {nullptr, "0", 0}, {"true", "4", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.crypto ? c.crypto : "-") << " " << (c.link ? c.link : "-"));
    ServiceLogCapture log;
    {
      ScopedConfig config;
      if (c.crypto != nullptr) config.set(kEnableCryptoAccessKey, c.crypto);
      if (c.link != nullptr) config.set(kApLinkTypeKey, c.link);
      ServiceEnvironment& env = configure();
      EXPECT_EQ(c.expected, env.getApLinkType());
      EXPECT_EQ(static_cast<int>(c.expected), env.apManager()->GetLinkType());
      if (c.link != nullptr) {
        EXPECT_EQ(1, log.count(std::string("[BS]: TDS set ap link type: ") + c.link));
      }
      EXPECT_EQ(1, log.count("[BS]: actual set ap link type: " + std::to_string(c.expected) + "(" +
                             transportTypeName(static_cast<int>(c.expected)) + ")"));
      cleanup();
    }
    env_.reset();
  }
}

TEST(TransportTypeNameTest, Names) {
  EXPECT_STREQ("udp+tcp", transportTypeName(0));
  EXPECT_STREQ("nyt+tcptls", transportTypeName(3));
  EXPECT_STREQ("nyt-zerortt+tcptls", transportTypeName(5));
  EXPECT_STREQ("unknown", transportTypeName(6));
  EXPECT_STREQ("unknown", transportTypeName(-1));
}

TEST_F(ServiceEnvironmentTest, SettingsOfTheAccessPointStack) {
  ServiceLogCapture log;
  ScopedConfig config;
  config.set(kApEnableSniKey, "false");
  config.set(kEnableApObfKey, "true");
  config.set(kEnableLongConnectionApKey, "true");
  config.set(kIgnoreCertificateKey, "true");
  config.set(kEnableTdsRequestKey, "false");
  config.set(nytVosConfigKey(), "false");
  EXPECT_EQ(16u, nytVosConfigKey().size());
  setApObfuscatorKey(0x1234);
  ServiceEnvironment& env = configure({.domainLimit = true});
  EXPECT_EQ("", env.apManager()->GetSniDomain());
  ASSERT_NE(nullptr, env.apManager()->GetObfuscator());
  EXPECT_EQ(0x1234u, env.apManager()->GetObfuscator()->settings.key);
  EXPECT_EQ(transport::kObfuscatorUdh, env.apManager()->GetObfuscator()->settings.type);
  EXPECT_TRUE(env.apManager()->IsLongConnection());
  EXPECT_FALSE(env.apManager()->IsDomainResolutionEnabled());
  EXPECT_NE(nullptr, env.domainChecker());
  EXPECT_TRUE(env.ignoreCertificate());
  EXPECT_EQ(1, log.count("[BS]: TDS set ignore certificate: true"));
  EXPECT_FALSE(remoteEnabled_);
  EXPECT_EQ(1, log.count("[BS]: TDS request is disabled!"));
  EXPECT_FALSE(env.nytVosEnabled());
  // The SNI switch alone.
  EXPECT_EQ("", getApSniDomain());
  EXPECT_EQ("ap.zorva.test", ServiceEnvironment::getDefaultSniDomain());
  setApObfuscatorKey(0x5a0c3e71);
}

TEST_F(ServiceEnvironmentTest, RemoteConfigurationCannotSwitchSecurityOff) {
  ASSERT_TRUE(commons::applyTdsConfig(
      R"({"t1":["c1",{"rtc.ignore_certificate":true,"rtc.enable_crypto_access":false,)"
      R"("rtc.ap_link_type":5}]})"));
  ServiceEnvironment& env = configure();
  EXPECT_FALSE(env.ignoreCertificate());
  // The link type itself may come from remote configuration; crypto stays.
  EXPECT_EQ(5u, env.getApLinkType());
}

TEST_F(ServiceEnvironmentTest, DnsIsSwitchedOffByPolicy) {
  ServiceLogCapture log;
  for (const char* value : {"\"false\"", "false"}) {
    ScopedConfig config;
    config.set(kEnableDnsKey, value);
    ServiceEnvironment& env = configure();
    int calls = 0;
    auto handle = env.resolveDomain(
        xpal_mpq_main(), kDomain, [&](int, const std::vector<std::string>&) { ++calls; }, true);
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(0, calls);
    // Nothing was resolved at all, not even by the base server list.
    EXPECT_TRUE(resolver_.requests.empty());
    EXPECT_GE(log.count("[BS]: dns parse disabled by config policy"), 1);
    cleanup();
    env_.reset();
  }
}

TEST_F(ServiceEnvironmentTest, DnsAnswersComeFromTheCacheThenTheResolver) {
  ServiceLogCapture log;
  ServiceEnvironment& env = configure();
  env.cacheManager()->cacheDnsIpList(kDomain, {"127.0.0.5"});
  std::vector<std::vector<std::string>> answers;
  auto handle = env.resolveDomain(
      xpal_mpq_main(), kDomain,
      [&](int error, const std::vector<std::string>& a) {
        EXPECT_EQ(0, error);
        answers.push_back(a);
      },
      true);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(std::vector<std::vector<std::string>>{{"127.0.0.5"}}, answers);
  const EnvFakeResolver::Request* request = resolver_.lastFor(kDomain);
  ASSERT_NE(nullptr, request);
  EXPECT_EQ(AF_INET, request->family);
  EXPECT_EQ(xpal_mpq_main(), request->qid);
  ASSERT_FALSE(reports_.empty());
  EXPECT_TRUE(reports_.back().isCached);
  EXPECT_EQ("127.0.0.5", reports_.back().ip1);

  // The fresh answer follows and replaces the cached one.
  resolver_.finish(kDomain, 0, {"127.0.0.6", "127.0.0.7"});
  ASSERT_EQ(2u, answers.size());
  EXPECT_EQ((std::vector<std::string>{"127.0.0.6", "127.0.0.7"}), answers[1]);
  std::vector<std::string> cached;
  ASSERT_TRUE(env.cacheManager()->_getCachedDnsIpList(kDomain, cached));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.6", "127.0.0.7"}), cached);
  EXPECT_FALSE(reports_.back().isCached);
  EXPECT_EQ(kDomain, reports_.back().domain);
  EXPECT_EQ("127.0.0.7", reports_.back().ip2);

  // A miss is logged; without the cache flag nothing is read or stored.
  const std::string other = "ap2.zorva.test";
  answers.clear();
  auto second = env.resolveDomain(
      xpal_mpq_main(), other, [&](int, const std::vector<std::string>& a) { answers.push_back(a); },
      true);
  EXPECT_EQ(1, log.count("[BS]: dns not match in cache, domain is ap2.zorva.test"));
  EXPECT_TRUE(answers.empty());
  auto third = env.resolveDomain(xpal_mpq_main(), "ap3.zorva.test", nullptr, false);
  resolver_.finish("ap3.zorva.test", 0, {"127.0.0.8"});
  EXPECT_FALSE(env.cacheManager()->_getCachedDnsIpList("ap3.zorva.test", cached));

  // Cancelling reaches the resolver; a refused request gives no handle.
  const uint32_t id = resolver_.lastFor(other)->id;
  second->cancel();
  EXPECT_EQ(std::vector<uint32_t>{id}, resolver_.cancelled);
  resolver_.refuse = true;
  EXPECT_EQ(nullptr, env.resolveDomain(xpal_mpq_main(), other, nullptr, true));
}

TEST_F(ServiceEnvironmentTest, LimitedDomainsSkipTheCacheAndIpv6NetworksAskForIpv6) {
  ServiceEnvironment& env = configure({.domainLimit = true, .ipv4 = "", .ipv6 = "2001:db8::9"});
  env.cacheManager()->cacheDnsIpList(kDomain, {"127.0.0.5"});
  int calls = 0;
  auto handle = env.resolveDomain(
      xpal_mpq_main(), kDomain, [&](int, const std::vector<std::string>&) { ++calls; }, true);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(0, calls);
  EXPECT_EQ(AF_INET6, resolver_.lastFor(kDomain)->family);
  EXPECT_NE(nullptr, env.domainChecker());
}

TEST_F(ServiceEnvironmentTest, DnsReportingCanBeSwitchedOff) {
  ScopedConfig config;
  config.set(kDnsReportKey, "false");
  ServiceEnvironment& env = configure();
  EXPECT_EQ(nullptr, env.dnsInfo());
  EXPECT_TRUE(resolver_.observers.empty());
  auto handle = env.resolveDomain(xpal_mpq_main(), kDomain, nullptr, true);
  resolver_.finish(kDomain, 0, {"127.0.0.5"});
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ServiceEnvironmentTest, PredefinedListsFallBackBeforeConfiguration) {
  ServiceLogCapture log;
  ServiceEnvironment bare;
  // The built-in list, in an order of its own choosing.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(defaultEmbeddedIpList(0, -1)), sorted(bare.getPredefinedIpList(0, -1)));
  EXPECT_EQ(defaultDomain(1, -1), bare.getPredefinedDomain(1, -1));
  EXPECT_EQ(defaultAreaName(), bare.getAreaName());
  EXPECT_EQ(1, log.count("[BS]: Ip manager not initilized yet, return default embedded ip list "
                         "with type 0"));
  EXPECT_EQ(1, log.count("[BS]: Ip manager not initilized yet, return default domain with type 1"));
  EXPECT_EQ(1, log.count("[BS]: Ip manager not initilized yet, return default area name"));
  EXPECT_EQ(kEnvironmentConfiguring, bare.state());

  ServiceEnvironment& env = configure();
  ASSERT_NE(nullptr, env.predefinedIps());
  EXPECT_EQ(env.predefinedIps()->getAreaName(), env.getAreaName());
  EXPECT_EQ(env.predefinedIps()->getIpList(0), env.getPredefinedIpList(0, -1));
}

TEST_F(ServiceEnvironmentTest, CachedValuesAreSafeFromSeveralThreads) {
  ServiceEnvironment env;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&env, t] {
      for (int i = 0; i < 200; ++i) {
        env.setCachedValue("k" + std::to_string(t) + "-" + std::to_string(i), std::to_string(i));
        env.cachedValue("k0-0");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ("199", env.cachedValue("k3-199"));
  EXPECT_EQ("0", env.cachedValue("k0-0"));
  EXPECT_EQ("", env.cachedValue("absent"));
}

TEST_F(ServiceEnvironmentTest, NetworkChangesRestartDetectionAndTheBaseList) {
  LibraryLogCapture libraryLog;
  ServiceEnvironment& env = configure();
  const int starts = libraryLog.count("[ipstack]: start ipv4 detecting");
  const size_t requests = resolver_.requests.size();
  onMain([&] {
    base::NetworkInfo wifi = env.networkMonitor()->networkInfo();
    wifi.networkType = base::kNetworkWifi;
    env.networkMonitor()->setNetworkInfo(wifi);
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(starts + 1, libraryLog.count("[ipstack]: start ipv4 detecting"));
  EXPECT_GT(resolver_.requests.size(), requests);
}

TEST_F(ServiceEnvironmentTest, UpdateConfigTakesTheIdentityText) {
  ServiceEnvironment& env = configure();
  {
    auto identity = std::make_unique<std::string>("identity-2");
    auto logPath = std::make_unique<std::string>(dir_ + "/x.log");
    ZorvaServiceConfigEx config;
    config.identityText = identity->c_str();
    config.logConfig.filePath = logPath->c_str();
    onMain([&] { env.updateConfig(config); });
  }
  EXPECT_EQ("identity-2", env.identityText());
  EXPECT_STREQ("identity-2", env.configuration().identityText);
  EXPECT_EQ(dir_ + "/x.log", std::string(env.configuration().logConfig.filePath));
  EXPECT_EQ(env.osDescription().c_str(), env.configuration().osDescription);
}

TEST_F(ServiceEnvironmentTest, SessionIdsAndTheProcessEnvironment) {
  ServiceEnvironment& env = configure();
  const std::string first = env.sessionId();
  EXPECT_EQ(first, env.takeAndRenewSessionId());
  EXPECT_NE(first, env.sessionId());
  EXPECT_EQ(32u, env.sessionId().size());

  EXPECT_EQ(nullptr, setServiceEnvironment(&env));
  EXPECT_EQ(&env, getServiceEnvironment());
  EXPECT_EQ(&env, setServiceEnvironment(nullptr));
  EXPECT_EQ(nullptr, getServiceEnvironment());

  env.setApLinkType(7);
  EXPECT_EQ(3u, env.getApLinkType());
  env.setApLinkType(1);
  EXPECT_EQ(1u, env.getApLinkType());
}

// The environment owns the crash-dump handler: a crash recorded by an earlier
// run is reported once the environment is up, unless the handler's settings
// file switches uploads off; cleanup takes the handler away.
TEST_F(ServiceEnvironmentTest, DumpHandlerReportsEarlierCrashesUnlessSwitchedOff) {
  struct Case {
    const char* name;
    const char* setting;  // written as "0" before start; null: no settings file
    size_t reported;
    bool enabled;
  };
  const Case cases[] = {
      {"default settings", nullptr, 1, true},
      {"uploads off", commons::kXdumpUploadSetting, 0, true},
      {"dumps off", commons::kXdumpEnabledSetting, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commons::XdumpHandler::resetProcessStateForTest();
    crashes_.clear();
    base::CrashContextRecord record;
    record.crash_id = "0123456789ABCDEF0123456789ABCDEF";
    record.dump_file_path = dir_ + "/" + record.crash_id + ".dmp";
    record.dump_type = 1;
    record.call.session_id = "crashed-session";
    const std::string contextFile = dir_ + "/" + commons::kCrashContextFileName;
    ASSERT_TRUE(base::setContextValue(contextFile, commons::kCrashContextKey,
                                      base::crashContextListToJson({record})));
    const std::string settingsFile = dir_ + "/" + commons::kXdumpSettingsFileName;
    std::filesystem::remove(settingsFile);
    if (c.setting != nullptr) {
      ASSERT_TRUE(base::setContextValue(settingsFile, c.setting, "0"));
    }

    ServiceEnvironment& env = configure();
    ASSERT_NE(nullptr, env.dumpHandler());
    EXPECT_EQ(contextFile, env.dumpHandler()->contextFilePath());
    EXPECT_EQ(c.enabled, env.dumpHandler()->enabled());
    EXPECT_EQ(c.reported != 0, env.dumpHandler()->retryTimerActiveForTest());
    EXPECT_TRUE(crashes_.empty()) << "reported on the retry timer, not during start";

    xpal_vclock_advance(commons::kFirstRetryMs);
    ASSERT_EQ(c.reported, crashes_.size());
    if (c.reported != 0) {
      EXPECT_EQ(record.crash_id, crashes_[0].record.crash_id);
      EXPECT_EQ("crashed-session", crashes_[0].sid);
    }

    cleanup();
    EXPECT_EQ(nullptr, env.dumpHandler());
    onMain([&] { env_.reset(); });
  }
}

}  // namespace
}  // namespace zorva::ap
