// bench_pyx_e2e: publish-to-receive latency of user messages between two
// client processes through the fake edge on loopback, over both link kinds
// (TCP, and protocol type 0, the default: the library's own UDP transport on
// link environment 0 beside TCP on environment 1, as the client lays them
// out; and a row of the UDP transport alone, environment 0 only)
// with message encryption off and on, for 64 B, 1 KiB and 32 KiB payloads of
// random bytes (nothing compresses them); beside it the same for a
// PUBLISH / SUBSCRIBE pair of a redis-server started on loopback for the run
// (scripts/setup-bench installs it).
//
//   bench_pyx_e2e [--count N] [--batches B] [--interval-ms MS]
//                 [--only latency|rate|presence|topic] [--row tcp|tcp-enc|udp|udp-enc|udp-env0]
//
// --only runs that part alone (redis is always measured, for the ratios);
// --row runs one row of the latency table alone (for a profiler); with
// PYX_E2E_ONLY_SIZE set to one of the sizes the sender sends only that size.
// Each row's publish call is also given as the calling thread's CPU time and
// allocations per call (from the stamp to the return).
//
// Each message carries its send time (the system-wide monotonic clock), the
// receiver takes the difference on arrival. Messages are paced (the client
// allows 60 publishes a second); a first batch of a few per size is not
// counted. The N messages per size of each row are sent in B batches, and
// every batch is followed at once by a redis batch of the same sizes, so
// that both sides of a ratio see the same machine: the p50 ratio printed is
// the median of the per-batch ratios (with their range), the p99 ratio that
// of the pooled p99s. Each row prints its stages beside it: the publish call,
// publish to the edge's handler, and from there to the receiver's event.
// Beside it, the rate of 1 KiB messages one client gets acknowledged by the
// fake edge (at most kWindow unacknowledged, the publish limit raised for the
// run) against redis's PUBLISH rate with the same window. The load average
// is printed first and last: the figures mean little on a loaded machine.
// Run it from a release build configured with -DBUILD_TESTING=ON (it needs
// the fakes), pinned (taskset -c 0,1); it takes a few minutes.
//
// Then the presence latency: the sender sets a state carrying its send time,
// the receiver takes the difference when the state event arrives (both
// subscribed to one channel with presence), beside a redis keyspace
// notification round trip (SET on one connection, the notification on a
// subscribed one).
//
// Then the topic-message latency: two clients in one process of their own
// join a stream channel through the multipath fake media edge, one publishes
// 64 B and 1 KiB topic messages (clear and AES-256-GCM) the other subscribed
// to, paced the same way, beside redis's PUBLISH / SUBSCRIBE of the same
// sizes. The process runs on the real clocks (see the topic section).
//
// The same program is the client process: --role sender|receiver|topic.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "ap/ap_protocol.h"
#include "commons/compression.h"
#include "fakes/fake_access_point.h"
#include "fakes/fake_edge.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/rtc_loopback_channel.h"
#include "pyx/linked_client_fixture.h"
#include "pyx/link/session_ap_exchange.h"
#include "pyx/message/message_packets.h"
#include "zorva/pyx_client.h"
#include "zorva/pyx_presence.h"
#include "zorva/pyx_stream_channel.h"
#include "pyx/message/message_encryptor.h"
#include "service/service_seams.h"
#include "service/stream_connection.h"
#include "service/zorva_service_impl.h"

namespace {

using namespace zorva::pyx;
using Clock = std::chrono::steady_clock;

constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";
constexpr size_t kSizes[] = {64, 1024, 32768};
constexpr int kWarmup = 5;
// Throughput runs: messages sent, and most unacknowledged at once.
constexpr int kRateMessages = 20000;
constexpr int kWindow = 32;
constexpr size_t kRateSize = 1024;

// The calling thread's CPU time: the publish call's own cost, which a
// loaded machine's waits for a core do not inflate.
int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A payload of `size` bytes that starts with the send time in decimal and a
// ';', the rest random bytes, fresh for each message: no link can compress
// it, so every row carries its full size, as redis's does. The bytes are
// drawn before the stamp is taken.
std::string stamped(size_t size) {
  static thread_local uint64_t state =
      0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(nowNs()) ^
      (static_cast<uint64_t>(getpid()) << 32);
  std::string p(size, '\0');
  for (size_t i = 0; i < p.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&p[i], &state, std::min<size_t>(8, p.size() - i));
  }
  const std::string stamp = std::to_string(nowNs()) + ";";
  if (p.size() < stamp.size()) p.resize(stamp.size());
  std::memcpy(p.data(), stamp.data(), stamp.size());
  return p;
}

struct Stats {
  double p50 = 0, p99 = 0;
  size_t n = 0;
};

Stats stats(std::vector<double> us) {
  Stats s;
  s.n = us.size();
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  s.p50 = us[us.size() / 2];
  s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}

// ---- client processes ----

class Handler final : public IPyxEventHandler {
 public:
  void onLoginResult(uint64_t, int32_t code) override { done(code == 0 ? 1 : -1); }
  void onSubscribeResult(uint64_t, const char*, int32_t code) override {
    std::lock_guard<std::mutex> lock(mu_);
    subscribed_ = code == 0 ? 1 : -1;
    cv_.notify_all();
  }
  bool waitSubscribed() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return subscribed_ != 0; });
    return subscribed_ == 1;
  }
  // State events of the sender's "t" state: its send time.
  void onPresenceEvent(const PyxPresenceEvent* e) override {
    if (e->type != kPyxPresenceStateChanged) return;
    const int64_t t = nowNs();
    for (size_t i = 0; i < e->stateItemCount; ++i) {
      if (std::strcmp(e->stateItems[i].key, "t") != 0) continue;
      const int64_t sent = std::strtoll(e->stateItems[i].value, nullptr, 10);
      std::lock_guard<std::mutex> lock(mu_);
      presence_.push_back(static_cast<double>(t - sent) / 1000.0);
    }
  }
  std::vector<double> takePresence() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(presence_);
  }
  void onPublishResult(uint64_t, int32_t code) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++results_;
    if (code != 0) ++failures_;
    cv_.notify_all();
  }
  // Waits until at most `outstanding` of `sent` publishes lack their result.
  bool waitResults(int sent, int outstanding) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return sent - results_ <= outstanding; });
  }
  int failures() {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }
  void onMessageEvent(const PyxMessageEvent* e) override {
    const int64_t t = nowNs();
    const int64_t sent = std::strtoll(e->message, nullptr, 10);
    std::lock_guard<std::mutex> lock(mu_);
    samples_[e->messageLength].push_back(static_cast<double>(t - sent) / 1000.0);
    arrivals_[e->messageLength].push_back({sent, t});
  }
  bool waitLogin() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return login_ != 0; });
    return login_ == 1;
  }
  std::map<size_t, std::vector<double>> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(samples_);
  }
  // (send stamp, arrival) of each message, per size.
  std::map<size_t, std::vector<std::pair<int64_t, int64_t>>> takeArrivals() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(arrivals_);
  }

 private:
  void done(int v) {
    std::lock_guard<std::mutex> lock(mu_);
    login_ = v;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int login_ = 0;
  int subscribed_ = 0;
  std::vector<double> presence_;
  int results_ = 0;
  int failures_ = 0;
  std::map<size_t, std::vector<double>> samples_;
  std::map<size_t, std::vector<std::pair<int64_t, int64_t>>> arrivals_;
};

// `edgePort` is the port of link environment 0; environment 1 is a TCP link
// under either protocol type, to `tcpPort`. With `env0Only` the client logs in
// on environment 0 alone.
int runClient(const std::string& role, int apPort, int edgePort, int tcpPort, bool encrypt,
              bool udp, bool env0Only, int count, int intervalMs) {
  Handler handler;
  PyxConfig config;
  config.appId = kAppId;
  // Each row's pair has users of its own: the edge relays a message to every
  // login of its target, and a receiver of another row would take a share of
  // the edge's work (and count messages of another row).
  const std::string row =
      std::string(udp ? "-udp" : "") + (env0Only ? "-env0" : "") + (encrypt ? "-enc" : "");
  const std::string user = role + row;
  const std::string peer = "receiver" + row;
  config.userId = user.c_str();
  config.useStringUserId = true;
  // Over TCP, or over the library's own UDP transport (the default link)
  // to the edge's UDP port.
  config.protocolType = udp ? kPyxProtocolUdp : kPyxProtocolTcp;
  config.eventHandler = &handler;
  config.logConfig.level = 4;
  // The library keeps its log and cache files in the working directory.
  const std::string dir = "/tmp/bench_pyx_e2e_" + role + (udp ? "_udp" : "") +
                          (env0Only ? "_env0" : "") + (encrypt ? "_enc" : "");
  mkdir(dir.c_str(), 0700);
  if (chdir(dir.c_str()) != 0) return 1;
  const std::string logFile = dir + "/client.log";
  config.logConfig.filePath = logFile.c_str();
  const char* key = std::getenv("PYX_BENCH_KEY");
  if (encrypt) {
    if (!key || std::strlen(key) < 32) return 1;
    config.encryptionConfig.encryptionMode = kPyxEncryptionAes256Gcm;
    config.encryptionConfig.encryptionKey = key;
    for (int i = 0; i < 32; ++i) config.encryptionConfig.encryptionSalt[i] = key[i];
  }
  int code = 0;
  IPyxClient* client = createZorvaPyxClient(&config, &code);
  if (!client) return 1;
  const std::string ap = "[\"127.0.0.1\"," + std::to_string(apPort) + "]";
  const std::string edge = "[\"127.0.0.1\"," + std::to_string(edgePort) + "]";
  const std::string edgeTcp = "[\"127.0.0.1\"," + std::to_string(tcpPort) + "]";
  client->setParameters(("{\"pyx.reg_ap_address\":" + ap + ",\"pyx.link_address0\":" + edge +
                         ",\"pyx.link_address1\":" + edgeTcp + ",\"pyx.link_encryption\":false}")
                            .c_str());
  if (env0Only) client->setParameters("{\"pyx.link_envs\":1}");
  if (role == "rate") client->setParameters("{\"pyx.qps.publish\":1000000}");
  client->setParameters("{\"pyx.qps.modify_state\":1000000}");
  uint64_t id = 0;
  client->login(nullptr, &id);
  if (!handler.waitLogin()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line.rfind("run ", 0) == 0 && role == "sender") {
      // "run N": N messages of each size; per message, the caller's side
      // of the publish (from the stamp to the return), the calling thread's
      // CPU time in the call and its allocations there, as
      // "call SIZE US CPU_US ALLOCATIONS".
      const int n = std::max(1, std::atoi(line.c_str() + 4));
      PyxPublishOptions options;
      options.channelType = kPyxChannelUser;
      // PYX_E2E_ONLY_SIZE=64 (or 1024, 32768): that size alone, for a profiler.
      const char* onlySize = std::getenv("PYX_E2E_ONLY_SIZE");
      for (size_t size : kSizes) {
        if (onlySize && std::strtoull(onlySize, nullptr, 10) != size) continue;
        for (int i = 0; i < n; ++i) {
          const std::string p = stamped(size);
          const uint64_t allocations = benchThreadAllocations();
          const int64_t cpu = threadCpuNs();
          client->publish(peer.c_str(), p.data(), p.size(), &options, &id);
          const int64_t cpuAfter = threadCpuNs();
          const int64_t back = nowNs();
          std::printf("call %zu %.1f %.1f %llu\n", size,
                      static_cast<double>(back - std::strtoll(p.c_str(), nullptr, 10)) / 1000.0,
                      static_cast<double>(cpuAfter - cpu) / 1000.0,
                      static_cast<unsigned long long>(benchThreadAllocations() - allocations));
          std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else if (line == "rate" && role == "rate") {
      // Publishes to itself: the edge acknowledges each and relays it back
      // (where the client drops it as its own).
      PyxPublishOptions options;
      options.channelType = kPyxChannelUser;
      const std::string p(kRateSize, 'r');
      const int64_t t0 = nowNs();
      int sent = 0;
      bool ok = true;
      for (; sent < kRateMessages && ok; ++sent) {
        ok = handler.waitResults(sent, kWindow - 1);
        if (ok) client->publish("rate", p.data(), p.size(), &options, &id);
      }
      ok = ok && handler.waitResults(sent, 0);
      const double seconds = static_cast<double>(nowNs() - t0) / 1e9;
      std::printf("rate %.0f failures %d complete %d\n", ok ? sent / seconds : 0.0,
                  handler.failures(), ok ? 1 : 0);
    } else if (line == "psub") {
      // Presence only: the channel's messages are not part of this run.
      PyxSubscribeOptions options;
      options.withMessage = false;
      options.withPresence = true;
      client->subscribe("presence-room", &options, &id);
      if (!handler.waitSubscribed()) std::printf("subscribe failed\n");
    } else if (line == "presence" && role == "sender") {
      IPyxPresence* presence = client->getPresence();
      for (int i = 0; i < count + kWarmup; ++i) {
        const std::string stamp = std::to_string(nowNs());
        const StateItem item{"t", stamp.c_str()};
        presence->setState("presence-room", kPyxChannelMessage, &item, 1, id);
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    } else if (line == "preport") {
      std::vector<double> us = handler.takePresence();
      if (us.size() > static_cast<size_t>(kWarmup)) us.erase(us.begin(), us.begin() + kWarmup);
      const Stats s = stats(us);
      std::printf("presence n %zu p50 %.1f p99 %.1f\n", s.n, s.p50, s.p99);
    } else if (line == "report") {
      // Every message since the last report: "msg SIZE SENT ARRIVED".
      handler.take();
      for (const auto& [size, list] : handler.takeArrivals()) {
        for (const auto& [sent, arrived] : list) {
          std::printf("msg %zu %lld %lld\n", size, static_cast<long long>(sent),
                      static_cast<long long>(arrived));
        }
      }
    }
    std::printf("done\n");
    std::fflush(stdout);
  }
  uint64_t out = 0;
  client->logout(&out);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client->release();
  return 0;
}

// ---- topic messages, in one process ----
//
// Two messaging clients in this process join one stream channel over real
// engine connections through the multipath fake media edge (the loopback
// channel fixture of the tests), and one publishes topic messages the other
// subscribed to. The fixtures start the process on the virtual clock; the
// run switches to the real clocks once they are set up, before any client
// exists, so that every timer of the clients, the connections and their
// paced transport runs in real time and the latency is a real one. (On the
// virtual clock a timer-paced path would take whatever the test steps
// made it take.)

// Arrival times of topic messages, by payload size; the send time is the
// payload's first field.
class TopicTimingRecorder final : public zorva::pyx::testing::PyxEventRecorder {
 public:
  void onMessageEvent(const PyxMessageEvent* e) override {
    const int64_t t = nowNs();
    if (e->channelType == kPyxChannelStream) {
      const int64_t sent = std::strtoll(e->message, nullptr, 10);
      std::lock_guard<std::mutex> lock(timesMu_);
      us_[e->messageLength].push_back(static_cast<double>(t - sent) / 1000.0);
      arrivals_[e->messageLength].emplace_back(sent, t);
    }
    zorva::pyx::testing::PyxEventRecorder::onMessageEvent(e);
  }
  std::vector<double> take(size_t size) {
    std::lock_guard<std::mutex> lock(timesMu_);
    std::vector<double> out = std::move(us_[size]);
    us_[size].clear();
    arrivals_[size].clear();
    return out;
  }
  // (send stamp, arrival) of each message of that size since the last take.
  std::vector<std::pair<int64_t, int64_t>> arrivals(size_t size) {
    std::lock_guard<std::mutex> lock(timesMu_);
    return arrivals_[size];
  }
  size_t count(size_t size) {
    std::lock_guard<std::mutex> lock(timesMu_);
    return us_[size].size();
  }

 private:
  std::mutex timesMu_;
  std::map<size_t, std::vector<double>> us_;
  std::map<size_t, std::vector<std::pair<int64_t, int64_t>>> arrivals_;
};

// The service as the shared library has it: engine connections adapted for
// stream channels, and the engine's data channels.
class TopicEngineBinding final : public zorva::pyx::testing::NullBinding {
 public:
  std::unique_ptr<zorva::service::IStreamConnection> createStreamConnection(
      const zorva::service::ConnectionConfiguration& config) override {
    const uint32_t id = nextId_++;
    zorva::ap::ZorvaServiceConfigEx serviceConfig;
    zorva::zorva_refptr<zorva::service::IServiceConnection> connection(
        zorva::service::serviceGlobals().createConnection(id, config, serviceConfig));
    if (!connection) return nullptr;
    if (zorva::service::ZorvaService* svc = zorva::service::ZorvaService::instance()) {
      svc->registerConnection(id, connection.get());
    }
    return zorva::service::adaptStreamConnection(connection);
  }
  zorva::zorva_refptr<zorva::rtc::ILocalDataChannel> createLocalDataChannel(
      const zorva::rtc::DataChannelConfig& config) override {
    zorva::service::ZorvaService* svc = zorva::service::ZorvaService::instance();
    return svc != nullptr ? svc->createLocalDataChannel(config)
                          : zorva::zorva_refptr<zorva::rtc::ILocalDataChannel>();
  }

 private:
  uint32_t nextId_ = 7100;
};

struct TopicClient : zorva::pyx::testing::LinkedClient {
  TopicTimingRecorder timing;
  IStreamChannel* channel = nullptr;
};

class TopicRun final : public zorva::pyx::testing::LinkedClientTest {
 public:
  explicit TopicRun(bool encrypt) : encrypt_(encrypt) {}
  void TestBody() override {}

  // Both clients joined, the receiver subscribed to the publisher's topic.
  bool setUp() {
    zorva::testing::RtcLoopbackOptions options;
    options.multipath = true;
    media_ = std::make_unique<zorva::testing::RtcLoopbackChannel>(options);
    media_->start();
    LinkedClientTest::SetUp();
    xpal_vclock_disable();
    logoutAtTearDown_ = true;
    startEdge(zorva::testing::FakeEdge::Options{});
    sender_ = addClient("1001");
    receiver_ = addClient("1002");
    if (sender_ == nullptr || receiver_ == nullptr) return fail("login");
    JoinChannelOptions join;
    uint64_t id = 0;
    for (TopicClient* c : {sender_, receiver_}) {
      onMain([&] { c->channel = c->context->channelManager()->createStreamChannel("bench-room"); });
      if (c->channel == nullptr) return fail("stream channel");
      c->channel->join(&join, &id);
      if (answer(*c, "onJoinResult", id) != 0) return fail("join");
    }
    JoinTopicOptions ordered;
    ordered.qos = 1;
    sender_->channel->joinTopic("bench", &ordered, &id);
    if (answer(*sender_, "onJoinTopicResult", id) != 0) return fail("join topic");
    // The edge learns of the data stream with its first frame.
    sender_->channel->publishTopicMessage("bench", "first", 5, nullptr, &id);
    if (answer(*sender_, "onPublishTopicMessageResult", id) != 0) return fail("first publish");
    const bool known = waitReal([&] {
      for (const auto& e : receiver_->timing.eventsOf("onTopicEvent")) {
        for (const std::string& t : e.list1) {
          if (t.rfind("bench:1001", 0) == 0) return true;
        }
      }
      return false;
    });
    if (!known) return fail("topic event");
    const char* publishers[] = {"1001"};
    TopicOptions only{publishers, 1};
    receiver_->channel->subscribeTopic("bench", &only, &id);
    if (answer(*receiver_, "onSubscribeTopicResult", id) != 0) return fail("subscribe");
    // Probes until one arrives: the subscription has reached the edge.
    const std::string probe = stamped(16);
    for (int i = 0; i < 100 && receiver_->timing.count(probe.size()) == 0; ++i) {
      sender_->channel->publishTopicMessage("bench", probe.c_str(), probe.size(), nullptr, &id);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (receiver_->timing.take(probe.size()).empty()) return fail("first delivery");
    return true;
  }

  // Publish to delivery of `count` paced messages of `size` bytes after
  // kWarmup not counted.
  Stats measure(size_t size, int count, int intervalMs) {
    uint64_t id = 0;
    receiver_->timing.take(size);
    for (int i = 0; i < kWarmup; ++i) {
      const std::string p = stamped(size);
      sender_->channel->publishTopicMessage("bench", p.c_str(), p.size(), nullptr, &id);
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    waitReal([&] { return receiver_->timing.count(size) >= static_cast<size_t>(kWarmup); });
    receiver_->timing.take(size);
    // Stages: the publish call (the sender's main queue encrypts, packs and
    // hands the record to the data channel before it returns), the rest
    // (transport, edge, the receiver's transport, main queue, topic path
    // and event queue); beside them a bare hop to the main queue and back.
    std::vector<double> call, hop;
    std::map<int64_t, int64_t> returned;
    for (int i = 0; i < count; ++i) {
      const std::string p = stamped(size);
      const int64_t sent = std::strtoll(p.c_str(), nullptr, 10);
      sender_->channel->publishTopicMessage("bench", p.c_str(), p.size(), nullptr, &id);
      const int64_t back = nowNs();
      call.push_back(static_cast<double>(back - sent) / 1000.0);
      returned[sent] = back;
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs / 2));
      const int64_t h0 = nowNs();
      onMain([] {});
      hop.push_back(static_cast<double>(nowNs() - h0) / 1000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs - intervalMs / 2));
    }
    if (!waitReal([&] { return receiver_->timing.count(size) >= static_cast<size_t>(count); }, 5000)) {
      std::printf("topic %zu B: %zu of %d delivered\n", size, receiver_->timing.count(size), count);
    }
    std::vector<double> rest;
    for (const auto& [sent, arrived] : receiver_->timing.arrivals(size)) {
      auto it = returned.find(sent);
      if (it != returned.end()) rest.push_back(static_cast<double>(arrived - it->second) / 1000.0);
    }
    const Stats a = stats(call), b = stats(rest), h = stats(hop);
    std::printf("  stages %6zu B: publish call p50 %7.1f us p99 %8.1f us; call return -> receiver"
                " event p50 %7.1f us p99 %8.1f us; bare main-queue round trip p50 %6.1f us\n",
                size, a.p50, a.p99, b.p50, b.p99, h.p50);
    return stats(receiver_->timing.take(size));
  }

  void tearDown() {
    onMain([&] {
      for (TopicClient* c : {sender_, receiver_}) {
        if (c != nullptr && c->channel != nullptr) c->channel->release();
      }
    });
    dropClients(true);
    media_->stop();
    LinkedClientTest::TearDown();
  }

 private:
  IPyxServiceBinding& clientBinding() override { return binding_; }

  bool fail(const char* what) {
    std::printf("topic run (encryption %s): %s failed\n", encrypt_ ? "on" : "off", what);
    return false;
  }
  // Real time: the clocks are the real ones.
  static bool waitReal(const std::function<bool()>& pred, int limitMs = 20000) {
    for (int t = 0; t < limitMs; t += 2) {
      bool v = false;
      onMain([&] { v = pred(); });
      if (v) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  static int32_t answer(TopicClient& c, const char* op, uint64_t id) {
    int32_t code = 1;
    waitReal([&] {
      for (const auto& e : c.timing.eventsOf(op)) {
        if (e.requestId == id) code = e.code;
      }
      return code != 1;
    });
    return code;
  }
  TopicClient* addClient(const std::string& user) {
    zorva::pyx::testing::LinkedClientOptions options;
    options.presenceTimeout = 30;
    const bool encrypt = encrypt_;
    // newClient adds the client before it makes the context with this
    // configuration: the last client is the one being made.
    options.configure = [this, encrypt](PyxConfig& config) {
      config.eventHandler = &static_cast<TopicClient*>(clients_.back().get())->timing;
      if (!encrypt) return;
      config.encryptionConfig.encryptionMode = kPyxEncryptionAes256Gcm;
      config.encryptionConfig.encryptionKey = "bench-topic-key";
      std::memset(config.encryptionConfig.encryptionSalt, 9,
                  sizeof config.encryptionConfig.encryptionSalt);
    };
    TopicClient& client = newClient<TopicClient>(user, options);
    if (encrypt) {
      bool ok = false;
      onMain([&] {
        PyxConfig config;
        options.configure(config);
        ok = client.context->encryptor().initialize(config.encryptionConfig);
      });
      if (!ok) return nullptr;
    }
    startSession(client);
    const bool ready = waitReal([&] {
      return client.session->isLinkReady() && client.presence().syncState() == 1;
    });
    return ready ? &client : nullptr;
  }

  bool encrypt_;
  std::unique_ptr<zorva::testing::RtcLoopbackChannel> media_;
  TopicEngineBinding binding_;
  TopicClient* sender_ = nullptr;
  TopicClient* receiver_ = nullptr;
};

// In this order: the clients' paths start with small packets and raise
// their size by probing as they send, so by the 1 KiB run (after the 64 B
// run's few hundred packets) a 1 KiB message, clear or encrypted, crosses
// each hop in one packet, as it does on any connection past its first
// moments.
constexpr size_t kTopicSizes[] = {64, 1024};

// The child process of a topic run: prints "topic <size> n <n> p50 <us>
// p99 <us>" per size.
int runTopic(bool encrypt, int count, int intervalMs) {
  TopicRun run(encrypt);
  if (run.setUp()) {
    for (size_t size : kTopicSizes) {
      const Stats s = run.measure(size, count, intervalMs);
      std::printf("topic %zu n %zu p50 %.1f p99 %.1f\n", size, s.n, s.p50, s.p99);
      std::fflush(stdout);
    }
  }
  run.tearDown();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

// ---- the orchestrating process ----

struct Proc {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
};

Proc start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  int a[2], b[2];
  if (pipe(a) != 0 || pipe(b) != 0) return {};
  Proc p;
  p.pid = fork();
  if (p.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(a[0], 0);
    dup2(b[1], 1);
    close(a[1]);
    close(b[0]);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    // A client role may run under a tool (a profiler), named word by word
    // in PYX_E2E_CLIENT_WRAPPER, e.g. "valgrind --tool=callgrind".
    std::vector<std::string> wrapper;
    const char* wrap = std::getenv("PYX_E2E_CLIENT_WRAPPER");
    if (wrap != nullptr && argv.size() > 2 && argv[1] == "--role") {
      std::string word;
      for (const char* c = wrap;; ++c) {
        if (*c == ' ' || *c == '\0') {
          if (!word.empty()) wrapper.push_back(word);
          word.clear();
          if (*c == '\0') break;
        } else {
          word += *c;
        }
      }
    }
    for (const std::string& s : wrapper) args.push_back(const_cast<char*>(s.c_str()));
    for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(a[0]);
  close(b[1]);
  p.in = fdopen(a[1], "w");
  p.out = fdopen(b[0], "r");
  return p;
}

std::string readLine(Proc& p) {
  char buf[512];
  if (!p.out || !std::fgets(buf, sizeof buf, p.out)) return {};
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void tell(Proc& p, const char* line) {
  std::fprintf(p.in, "%s\n", line);
  std::fflush(p.in);
}

void stop(Proc& p) {
  if (p.pid <= 0) return;
  if (p.in) std::fclose(p.in);
  p.in = nullptr;
  int status = 0;
  for (int i = 0; i < 100 && waitpid(p.pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(p.pid, SIGKILL);
  waitpid(p.pid, &status, 0);
  if (p.out) std::fclose(p.out);
  p = Proc{};
}

using SizeStats = std::map<size_t, Stats>;

std::string randomKeyHex() {
  std::string key;
  FILE* f = std::fopen("/dev/urandom", "rb");
  for (int i = 0; f && i < 32; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", std::fgetc(f) & 0xff);
    key += two;
  }
  if (f) std::fclose(f);
  return key;
}

// When publishes reached the edge. The edge's handler only notes the time:
// a message's arrival is the first one at or after its send stamp and
// before its delivery (messages are paced one at a time, and only the
// measured sender publishes while a row runs), which serves encrypted
// messages, whose stamp the edge cannot read, as well as plain ones.
struct EdgeArrivals {
  std::mutex mu;
  std::vector<int64_t> at;

  EdgeArrivals() { at.reserve(1 << 16); }
  void observe() {
    const int64_t now = nowNs();
    std::lock_guard<std::mutex> lock(mu);
    if (at.size() < (1u << 20)) at.push_back(now);
  }
  std::vector<int64_t> take() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int64_t> out;
    out.swap(at);
    at.reserve(1 << 16);
    std::sort(out.begin(), out.end());
    return out;
  }
};
EdgeArrivals& edgeArrivals() {
  static auto* a = new EdgeArrivals;
  return *a;
}

// One row of the latency table: a link kind, encryption off or on.
// A row's clients: protocol type 0 logs in as the default does, the
// universal transport on link environment 0 and TCP on environment 1, each
// publish going out on both; `env0Only` keeps the universal transport alone,
// for its own figure.
struct RowKind {
  bool udp;
  bool encrypt;
  bool env0Only = false;
  // The old rows (TCP) keep their names.
  std::string name() const {
    std::string n = udp ? (env0Only ? "pyx type 0 env 0 only " : "pyx type 0 ") : "pyx ";
    return n + (encrypt ? "(encryption on )" : "(encryption off)");
  }
  std::string tag() const {
    return std::string(udp ? "udp" : "tcp") + (env0Only ? "-env0" : "") + (encrypt ? "-enc" : "");
  }
};

// Samples of one size: pooled over the batches, and each batch's p50.
struct SizeSamples {
  std::vector<double> e2e, call, toEdge, fromEdge;
  // The publish call's CPU time on the calling thread and its allocations.
  std::vector<double> callCpu, callAllocations;
  std::vector<double> batchP50;
};

// The two client processes of one row, logged in once and run batch by
// batch.
class PyxRow {
 public:
  PyxRow(const std::string& self, int apPort, int edgePort, int tcpPort, RowKind kind,
         int intervalMs)
      : kind_(kind) {
    std::vector<std::string> env;
    if (kind.encrypt) {
      // A key drawn for this row, as 64 hex digits.
      env.push_back("PYX_BENCH_KEY=" + randomKeyHex());
    }
    auto argv = [&](const char* role) {
      std::vector<std::string> a = {self, "--role", role, "--ap", std::to_string(apPort),
                                    "--edge", std::to_string(edgePort), "--edge-tcp",
                                    std::to_string(tcpPort), "--interval-ms",
                                    std::to_string(intervalMs)};
      if (kind.encrypt) a.push_back("--encrypt");
      if (kind.udp) a.push_back("--udp");
      if (kind.env0Only) a.push_back("--env0-only");
      return a;
    };
    receiver_ = start(argv("receiver"), env);
    sender_ = start(argv("sender"), env);
    ready_ = readLine(receiver_) == "ready" && readLine(sender_) == "ready";
    if (!ready_) std::printf("%s: the clients did not log in\n", kind.name().c_str());
  }
  ~PyxRow() {
    tell(sender_, "quit");
    tell(receiver_, "quit");
    stop(sender_);
    stop(receiver_);
  }
  bool ready() const { return ready_; }
  const RowKind& kind() const { return kind_; }

  // `n` messages of each size; kept in the samples when `keep` (warm-up
  // batches are not). Returns the batch's p50 per size.
  std::map<size_t, double> batch(int n, bool keep) {
    std::map<size_t, double> p50;
    if (!ready_) return p50;
    edgeArrivals().take();
    tell(sender_, ("run " + std::to_string(n)).c_str());
    std::map<size_t, std::vector<double>> call, callCpu, callAllocations;
    for (std::string l = readLine(sender_); !l.empty() && l != "done"; l = readLine(sender_)) {
      size_t size = 0;
      double us = 0, cpu = 0, allocations = 0;
      if (std::sscanf(l.c_str(), "call %zu %lf %lf %lf", &size, &us, &cpu, &allocations) == 4) {
        call[size].push_back(us);
        callCpu[size].push_back(cpu);
        callAllocations[size].push_back(allocations);
      }
    }
    const std::vector<int64_t> edge = edgeArrivals().take();
    tell(receiver_, "report");
    std::map<size_t, std::vector<double>> e2e, toEdge, fromEdge;
    for (std::string l = readLine(receiver_); !l.empty() && l != "done";
         l = readLine(receiver_)) {
      long long sent = 0, arrived = 0;
      size_t size = 0;
      if (std::sscanf(l.c_str(), "msg %zu %lld %lld", &size, &sent, &arrived) != 3) continue;
      e2e[size].push_back(static_cast<double>(arrived - sent) / 1000.0);
      auto it = std::lower_bound(edge.begin(), edge.end(), static_cast<int64_t>(sent));
      if (it != edge.end() && *it <= arrived) {
        toEdge[size].push_back(static_cast<double>(*it - sent) / 1000.0);
        fromEdge[size].push_back(static_cast<double>(arrived - *it) / 1000.0);
      }
    }
    for (auto& [size, us] : e2e) {
      p50[size] = stats(us).p50;
      if (!keep) continue;
      SizeSamples& s = samples_[size];
      s.e2e.insert(s.e2e.end(), us.begin(), us.end());
      s.call.insert(s.call.end(), call[size].begin(), call[size].end());
      s.callCpu.insert(s.callCpu.end(), callCpu[size].begin(), callCpu[size].end());
      s.callAllocations.insert(s.callAllocations.end(), callAllocations[size].begin(),
                               callAllocations[size].end());
      s.toEdge.insert(s.toEdge.end(), toEdge[size].begin(), toEdge[size].end());
      s.fromEdge.insert(s.fromEdge.end(), fromEdge[size].begin(), fromEdge[size].end());
    }
    return p50;
  }
  std::map<size_t, SizeSamples>& samples() { return samples_; }

 private:
  RowKind kind_;
  Proc receiver_, sender_;
  bool ready_ = false;
  std::map<size_t, SizeSamples> samples_;
};

// Topic messages between two clients through the multipath media edge, in a
// process of their own (the fixtures own the process's clocks and service).
SizeStats topicRun(const std::string& self, bool encrypt, int count, int intervalMs) {
  SizeStats out;
  std::vector<std::string> argv = {self, "--role", "topic", "--count", std::to_string(count),
                                   "--interval-ms", std::to_string(intervalMs)};
  if (encrypt) argv.push_back("--encrypt");
  Proc child = start(argv);
  for (std::string l = readLine(child); !l.empty() && l != "done"; l = readLine(child)) {
    size_t size = 0, n = 0;
    double p50 = 0, p99 = 0;
    if (std::sscanf(l.c_str(), "topic %zu n %zu p50 %lf p99 %lf", &size, &n, &p50, &p99) == 4) {
      std::printf("pyx topic (encryption %-3s) %6zu B  n=%-4zu p50 %8.1f us  p99 %8.1f us\n",
                  encrypt ? "on" : "off", size, n, p50, p99);
      out[size] = Stats{p50, p99, n};
    } else {
      std::printf("%s\n", l.c_str());
    }
  }
  stop(child);
  return out;
}

// Acknowledged publishes per second of one client through the edge.
double pyxRate(const std::string& self, int apPort, int edgePort) {
  Proc client = start({self, "--role", "rate", "--ap", std::to_string(apPort), "--edge",
                       std::to_string(edgePort)});
  double rate = 0;
  if (readLine(client) == "ready") {
    tell(client, "rate");
    int failures = 0, complete = 0;
    if (std::sscanf(readLine(client).c_str(), "rate %lf failures %d complete %d", &rate,
                    &failures, &complete) != 3 ||
        failures != 0 || complete != 1) {
      std::printf("pyx rate: failures %d, complete %d\n", failures, complete);
    }
    readLine(client);
  }
  tell(client, "quit");
  stop(client);
  return rate;
}

// setState on the sender to the state event on the receiver.
Stats pyxPresenceRun(const std::string& self, int apPort, int edgePort, int count,
                     int intervalMs) {
  Stats out;
  auto argv = [&](const char* role) {
    return std::vector<std::string>{self,   "--role",  role,
                                    "--ap", std::to_string(apPort), "--edge",
                                    std::to_string(edgePort), "--count", std::to_string(count),
                                    "--interval-ms", std::to_string(intervalMs)};
  };
  Proc receiver = start(argv("receiver"));
  Proc sender = start(argv("sender"));
  if (readLine(receiver) == "ready" && readLine(sender) == "ready") {
    // The receiver is in the channel before the first state is set.
    tell(receiver, "psub");
    readLine(receiver);
    tell(sender, "psub");
    readLine(sender);
    tell(sender, "presence");
    readLine(sender);
    tell(receiver, "preport");
    for (std::string l = readLine(receiver); !l.empty() && l != "done"; l = readLine(receiver)) {
      if (std::sscanf(l.c_str(), "presence n %zu p50 %lf p99 %lf", &out.n, &out.p50, &out.p99) ==
          3) {
        std::printf("pyx setState -> state event  n=%-4zu p50 %8.1f us  p99 %8.1f us\n", out.n,
                    out.p50, out.p99);
      } else {
        std::printf("presence: %s\n", l.c_str());
      }
    }
  } else {
    std::printf("presence: the clients did not log in\n");
  }
  tell(sender, "quit");
  tell(receiver, "quit");
  stop(sender);
  stop(receiver);
  return out;
}

// ---- redis ----

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
  for (int i = 0; i < 100; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string command(const std::vector<std::string>& args) {
  std::string s = "*";
  s.append(std::to_string(args.size())).append("\r\n");
  for (const std::string& a : args) {
    s.append("$").append(std::to_string(a.size())).append("\r\n").append(a).append("\r\n");
  }
  return s;
}

// Reads until `buffer` holds a whole pushed message of `payload` bytes;
// drops it from the buffer.
bool readMessage(int fd, std::string& buffer, size_t payload) {
  const std::string tail = std::to_string(payload) + "\r\n";
  for (;;) {
    const size_t at = buffer.find("$" + tail);
    if (at != std::string::npos && buffer.size() >= at + 1 + tail.size() + payload + 2) {
      buffer.erase(0, at + 1 + tail.size() + payload + 2);
      return true;
    }
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

// A redis-server on loopback for the whole run, with a publishing and a
// subscribed connection; measured in batches beside the library's rows.
class RedisBench {
 public:
  RedisBench() {
    const int port = freePort();
    port_ = port;
    server_ = start({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                     "--save", "", "--appendonly", "no", "--loglevel", "warning"});
    sub_ = connectTo(port);
    pub_ = sub_ >= 0 ? connectTo(port) : -1;
    if (pub_ < 0) {
      std::printf("redis: redis-server did not start (is it installed? scripts/setup-bench)\n");
      return;
    }
    sendAll(sub_, command({"SUBSCRIBE", "bench"}));
    char buf[256];
    for (ssize_t n = 0; buffer_.find(":1\r\n") == std::string::npos;) {
      n = read(sub_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    buffer_.clear();
    ok_ = true;
  }
  ~RedisBench() {
    if (sub_ >= 0) close(sub_);
    if (pub_ >= 0) close(pub_);
    if (server_.pid > 0) kill(server_.pid, SIGTERM);
    stop(server_);
  }
  bool ok() const { return ok_; }

  // PUBLISH to the subscriber's copy of `n` paced messages of each size.
  std::map<size_t, std::vector<double>> batch(int n, int intervalMs,
                                              const std::vector<size_t>& sizes = {
                                                  std::begin(kSizes), std::end(kSizes)}) {
    std::map<size_t, std::vector<double>> out;
    if (!ok_) return out;
    for (size_t size : sizes) {
      for (int i = 0; i < n; ++i) {
        const std::string payload = stamped(size);
        const int64_t t0 = nowNs();
        sendAll(pub_, command({"PUBLISH", "bench", payload}));
        if (!readMessage(sub_, buffer_, size)) break;
        out[size].push_back(static_cast<double>(nowNs() - t0) / 1000.0);
        // The publisher's reply (the receiver count) is left unread on its
        // own socket until the batch ends: it does not hold back the next
        // publish.
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
      }
    }
    drainReplies();
    return out;
  }

  // PUBLISH rate: at most kWindow replies outstanding, each a ":1" (one
  // subscriber), the subscriber's copies drained as they come.
  double rate() {
    if (!ok_) return 0;
    const int64_t t0 = nowNs();
    const std::string publish = command({"PUBLISH", "bench", std::string(kRateSize, 'r')});
    int sent = 0, acked = 0;
    char b[65536];
    const int subFlags = fcntl(sub_, F_GETFL);
    fcntl(sub_, F_SETFL, subFlags | O_NONBLOCK);
    while (acked < kRateMessages) {
      while (sent < kRateMessages && sent - acked < kWindow) {
        if (!sendAll(pub_, publish)) break;
        ++sent;
      }
      const ssize_t n = read(pub_, b, sizeof b);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (b[i] == '\n') ++acked;
      }
      while (read(sub_, b, sizeof b) > 0) {
      }
    }
    const double seconds = static_cast<double>(nowNs() - t0) / 1e9;
    // The last copies, then back to blocking reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (read(sub_, b, sizeof b) > 0) {
    }
    fcntl(sub_, F_SETFL, subFlags);
    buffer_.clear();
    return acked >= kRateMessages ? kRateMessages / seconds : 0.0;
  }

  // Keyspace notifications: SET on the publishing connection, its "set"
  // event on a fresh subscribed one.
  Stats keyspace(int count, int intervalMs) {
    if (!ok_) return {};
    const int watch = connectTo(port_);
    std::string watched;
    char buf[256];
    sendAll(pub_, command({"CONFIG", "SET", "notify-keyspace-events", "K$"}));
    sendAll(watch, command({"SUBSCRIBE", "__keyspace@0__:presence"}));
    for (ssize_t n = 0; watched.find(":1\r\n") == std::string::npos;) {
      n = read(watch, buf, sizeof buf);
      if (n <= 0) break;
      watched.append(buf, static_cast<size_t>(n));
    }
    watched.clear();
    std::vector<double> us;
    for (int i = 0; i < count + kWarmup; ++i) {
      const int64_t t0 = nowNs();
      sendAll(pub_, command({"SET", "presence", std::to_string(t0)}));
      if (!readMessage(watch, watched, 3)) break;
      if (i >= kWarmup) us.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    close(watch);
    drainReplies();
    const Stats s = stats(us);
    std::printf("redis SET -> keyspace event  n=%-4zu p50 %8.1f us  p99 %8.1f us\n", s.n, s.p50,
                s.p99);
    return s;
  }

 private:
  void drainReplies() {
    char b[65536];
    const int flags = fcntl(pub_, F_GETFL);
    fcntl(pub_, F_SETFL, flags | O_NONBLOCK);
    while (read(pub_, b, sizeof b) > 0) {
    }
    fcntl(pub_, F_SETFL, flags);
  }

  int port_ = 0;
  Proc server_;
  int sub_ = -1, pub_ = -1;
  std::string buffer_;
  bool ok_ = false;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The goals' verdicts.
const char* verdict(double ratio, double goal) { return ratio <= goal ? "ok  " : "MISS"; }

// A row's figures beside redis's from the batches interleaved with it: the
// p50 ratio is the median of the per-batch ratios (each pyx batch against
// the redis batch right after it), the p99 ratio the pooled p99s'.
struct RowRatio {
  std::string name;
  size_t size;
  double p50, p99;
};

std::vector<RowRatio> reportRows(std::vector<std::unique_ptr<PyxRow>>& rows,
                                 std::map<size_t, SizeSamples>* redisByRow) {
  std::vector<RowRatio> ratios;
  for (size_t r = 0; r < rows.size(); ++r) {
    PyxRow& row = *rows[r];
    for (auto& [size, s] : row.samples()) {
      const SizeSamples& red = redisByRow[r][size];
      const Stats pyx = stats(s.e2e), redis = stats(red.e2e);
      std::vector<double> batchRatios;
      for (size_t b = 0; b < s.batchP50.size() && b < red.batchP50.size(); ++b) {
        if (red.batchP50[b] > 0) batchRatios.push_back(s.batchP50[b] / red.batchP50[b]);
      }
      const double p50 = median(batchRatios);
      const double p99 = redis.p99 > 0 ? pyx.p99 / redis.p99 : 0;
      std::printf("%-28s %6zu B  n=%-4zu p50 %8.1f us  p99 %8.1f us | redis n=%-4zu p50 %8.1f"
                  " us  p99 %8.1f us | p50 %5.2fx",
                  row.kind().name().c_str(), size, pyx.n, pyx.p50, pyx.p99, redis.n, redis.p50,
                  redis.p99, p50);
      if (!batchRatios.empty()) {
        std::printf(" (batches %.2f-%.2f)",
                    *std::min_element(batchRatios.begin(), batchRatios.end()),
                    *std::max_element(batchRatios.begin(), batchRatios.end()));
      }
      std::printf(" p99 %5.2fx\n", p99);
      const Stats c = stats(s.call), a = stats(s.toEdge), b = stats(s.fromEdge);
      std::printf("  stages %6zu B: publish call p50 %6.1f us p99 %7.1f us; publish -> edge p50"
                  " %7.1f us p99 %8.1f us; edge -> receiver event p50 %7.1f us p99 %8.1f us"
                  " (n=%zu)\n",
                  size, c.p50, c.p99, a.p50, a.p99, b.p50, b.p99, a.n);
      const Stats cpu = stats(s.callCpu), allocations = stats(s.callAllocations);
      std::printf(
          "  publish call %6zu B: thread CPU p50 %6.1f us p99 %7.1f us; allocations p50"
          " %.0f p99 %.0f\n",
          size, cpu.p50, cpu.p99, allocations.p50, allocations.p99);
      ratios.push_back({row.kind().name(), size, p50, p99});
    }
  }
  return ratios;
}

void printRatios(const std::vector<RowRatio>& rows, double pyxRate, double redisRate,
                 const Stats& presence, const Stats& keyspace,
                 const std::map<bool, SizeStats>& topic,
                 const std::map<bool, SizeStats>& topicRedis) {
  std::printf("\nratio to redis (goal: p50 <= 2x, p99 <= 3x, rate >= 0.5x)\n");
  for (const RowRatio& r : rows) {
    if (r.p50 <= 0) continue;
    std::printf("%-28s %6zu B  p50 %6.2fx %s  p99 %6.2fx %s\n", r.name.c_str(), r.size, r.p50,
                verdict(r.p50, 2), r.p99, r.p99 <= 3 ? "ok" : "MISS");
  }
  if (pyxRate >= 0) {
    std::printf("rate, %zu B acknowledged: pyx %.0f/s  redis %.0f/s", kRateSize, pyxRate,
                redisRate);
    if (redisRate > 0) {
      std::printf("  %.2fx %s", pyxRate / redisRate, pyxRate >= redisRate / 2 ? "ok" : "MISS");
    }
    std::printf("\n");
  }
  if (keyspace.p50 > 0 && presence.n > 0) {
    const double p50 = presence.p50 / keyspace.p50;
    std::printf("presence state event p50 %.2fx of redis keyspace (goal <= 3x) %s; p99 %.2fx\n",
                p50, p50 <= 3 ? "ok" : "MISS", presence.p99 / keyspace.p99);
  }
  for (const auto& [encrypt, sizes] : topic) {
    for (const auto& [size, s] : sizes) {
      auto red = topicRedis.find(encrypt);
      if (red == topicRedis.end()) continue;
      auto r = red->second.find(size);
      if (r == red->second.end() || r->second.p50 <= 0 || s.n == 0) continue;
      const double p50 = s.p50 / r->second.p50;
      std::printf("topic, encryption %-3s %6zu B  p50 %6.2fx %s  p99 %6.2fx\n",
                  encrypt ? "on" : "off", size, p50, verdict(p50, 2), s.p99 / r->second.p99);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string role;
  int apPort = 0, edgePort = 0, tcpPort = 0, count = 200, intervalMs = 20, batches = 4;
  bool encrypt = false, udp = false, env0Only = false;
  std::string only, rowOnly;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--role" && i + 1 < argc) {
      role = argv[++i];
    } else if (a == "--ap" && i + 1 < argc) {
      apPort = std::atoi(argv[++i]);
    } else if (a == "--edge" && i + 1 < argc) {
      edgePort = std::atoi(argv[++i]);
    } else if (a == "--edge-tcp" && i + 1 < argc) {
      tcpPort = std::atoi(argv[++i]);
    } else if (a == "--env0-only") {
      env0Only = true;
    } else if (a == "--count" && i + 1 < argc) {
      count = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--batches" && i + 1 < argc) {
      batches = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--interval-ms" && i + 1 < argc) {
      intervalMs = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--encrypt") {
      encrypt = true;
    } else if (a == "--udp") {
      udp = true;
    } else if (a == "--row" && i + 1 < argc) {
      rowOnly = argv[++i];
    } else if (a == "--only" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "latency" || std::string(argv[i + 1]) == "rate" ||
                std::string(argv[i + 1]) == "presence" || std::string(argv[i + 1]) == "topic")) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_pyx_e2e [--count N] [--batches B] [--interval-ms MS] "
                   "[--only latency|rate|presence|topic] [--row tcp|tcp-enc|udp|udp-enc|udp-env0]\n");
      return 2;
    }
  }
  if (role == "topic") return runTopic(encrypt, count, intervalMs);
  if (!role.empty()) {
    return runClient(role, apPort, edgePort, tcpPort ? tcpPort : edgePort, encrypt, udp, env0Only,
                     count, intervalMs);
  }

  char* real = realpath("/proc/self/exe", nullptr);
  const std::string self = real ? real : argv[0];
  std::free(real);
  zorva::testing::FakeEdge::Options edgeOptions;
  // Nothing is kept per message: the run would grow the fake's memory.
  edgeOptions.recordLimit = 0;
  edgeOptions.publishObserver = [](const PyxMessagePacket&) { edgeArrivals().observe(); };
  // The default link too: the library's own transport over UDP.
  edgeOptions.nyt = true;
  zorva::testing::FakeEdge edge(edgeOptions);
  zorva::testing::FakeAccessPoint accessPoint;
  zorva::ap::UniLbsResponse lbs;
  lbs.ticket = "bench-ticket";
  lbs.servers.push_back({std::string("\x7f\x00\x00\x01", 4), edge.port()});
  lbs.servers.push_back({std::string("\x7f\x00\x00\x02", 4), edge.port()});
  lbs.detail[9] = "GLOBAL";
  zorva::testing::FakeApAnswer answer;
  answer.serviceId = kPyxApServiceType;
  answer.innerUri = zorva::ap::kUniLbsResponseUri;
  const std::vector<uint8_t> body = zorva::testing::FakeAccessPoint::bytesOf(lbs);
  answer.innerBody.assign(body.begin(), body.end());
  accessPoint.script(zorva::ap::kUniLbsRequestUri, answer);

  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[128] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("load average: %s", load);
    std::fclose(f);
  }
  const int perBatch = std::max(1, count / batches);
  std::printf("random payloads; %d batches of %d messages per size and row, one every %d ms,"
              " each followed by a redis batch of the same; %d not counted first\n",
              batches, perBatch, intervalMs, kWarmup);
  std::fflush(stdout);
  auto wanted = [&only](const char* part) { return only.empty() || only == part; };
  RedisBench redis;
  const int ap = accessPoint.server().udpPort();

  std::vector<RowRatio> ratios;
  if (wanted("latency")) {
    std::vector<std::unique_ptr<PyxRow>> rows;
    const RowKind kinds[] = {{false, false}, {false, true}, {true, false},
                             {true, true},   {true, false, true}};
    for (const RowKind& kind : kinds) {
      if (!rowOnly.empty() && rowOnly != kind.tag()) continue;
      const int port = kind.udp ? edge.nytPort() : edge.port();
      rows.push_back(std::make_unique<PyxRow>(self, ap, port, edge.port(), kind, intervalMs));
      rows.back()->batch(kWarmup, false);
    }
    redis.batch(kWarmup, intervalMs);
    std::vector<std::map<size_t, SizeSamples>> redisByRow(rows.size());
    for (int b = 0; b < batches; ++b) {
      for (size_t r = 0; r < rows.size(); ++r) {
        for (const auto& [size, p50] : rows[r]->batch(perBatch, true)) {
          rows[r]->samples()[size].batchP50.push_back(p50);
        }
        for (auto& [size, us] : redis.batch(perBatch, intervalMs)) {
          SizeSamples& s = redisByRow[r][size];
          s.e2e.insert(s.e2e.end(), us.begin(), us.end());
          s.batchP50.push_back(stats(us).p50);
        }
      }
      std::printf("batch %d of %d done\n", b + 1, batches);
      std::fflush(stdout);
    }
    ratios = reportRows(rows, redisByRow.data());
    std::fflush(stdout);
  }
  double rate = -1;  // not measured
  double redisRate = 0;
  if (wanted("rate")) {
    rate = pyxRate(self, ap, edge.port());
    redisRate = redis.rate();
  }
  Stats presence, keyspace;
  if (wanted("presence")) {
    presence = pyxPresenceRun(self, ap, edge.port(), count, intervalMs);
    keyspace = redis.keyspace(count, intervalMs);
  }
  std::map<bool, SizeStats> topic, topicRedis;
  for (bool enc : {false, true}) {
    if (!wanted("topic")) break;
    topic[enc] = topicRun(self, enc, count, intervalMs);
    // Redis right after, with the same sizes.
    std::vector<size_t> sizes;
    for (const auto& [size, s] : topic[enc]) sizes.push_back(size);
    for (auto& [size, us] : redis.batch(count, intervalMs, sizes)) {
      topicRedis[enc][size] = stats(us);
      std::printf("redis PUBLISH/SUBSCRIBE  %6zu B  n=%-4zu p50 %8.1f us  p99 %8.1f us"
                  " (after the topic run)\n",
                  size, topicRedis[enc][size].n, topicRedis[enc][size].p50,
                  topicRedis[enc][size].p99);
    }
    std::fflush(stdout);
  }
  printRatios(ratios, rate, redisRate, presence, keyspace, topic, topicRedis);
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[128] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("load average at the end: %s", load);
    std::fclose(f);
  }
  return 0;
}
