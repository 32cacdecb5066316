// Downlink data-stream datagrams through the classic edge client: a loopback
// sender playing the edge (it answers the login and the pings, so the link
// stays joined) sends 200-byte uri 121 frames; they pass the UDP transport,
// the client's receive checks, its dispatcher and the media plane to a
// counting handler. Beside it, the same datagrams from the same sender to a
// plain socket that a thread reads and counts (blocked in recv: the anchor
// of the goal; and through epoll_wait and recvmmsg, as any event loop must),
// and to a bare UDP transport on the same event loop (what is left of the gap
// is the loop's, not the client's).
//
// One iteration sends a batch and waits until the receiver counted all of it.
// The receive side is the figure of interest; both runs pay the same sender.
// Beside the wall time per datagram, rx_cpu_ns is the receiving thread's CPU
// time (user and system) per datagram: the cost of the receive path itself,
// which the machine's scheduling and load disturb far less than wall time.
//
// Run: taskset -c 2,3 bench_vos_client --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "engine_bench_shim.h"
#include "rtc/call/call_signals.h"
#include "rtc/call_param_store.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_login.h"
#include "rtc/signaling/vos_media_plane.h"
#include "rtc/signaling/vos_session_messages.h"
#include "transport/engine_platform.h"
#include "transport/platform_shim.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pr = zorva::rtc::protocol;
using zorva::rtc::VosClient;

constexpr size_t kDatagramBytes = 200;
constexpr int kBatch = 64;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_vos_client: %s\n", what);
  std::abort();
}

int loopbackUdp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("bind");
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> packed(const ::commons::packet& m) {
  ::commons::packer pk;
  m.pack(pk);
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

// One data-stream frame of exactly kDatagramBytes on stream 1.
std::vector<uint8_t> dataStreamFrame() {
  pr::VosDataStreamPacket m;
  m.cid = 77;
  m.uid = 9001;
  m.streamWord = 1;
  m.seq = 1;
  m.ts = 1234;
  const size_t empty = packed(m).size();
  if (empty >= kDatagramBytes) die("frame header");
  m.payload.assign(kDatagramBytes - empty, 'd');
  std::vector<uint8_t> frame = packed(m);
  if (frame.size() != kDatagramBytes) die("frame size");
  return frame;
}

// ---- the sender ---------------------------------------------------------------------------

// A loopback UDP socket that sends the frames. Its reader thread plays the
// edge for a client: the first login request gets an accepting answer and
// every ping a pong; everything else is read and dropped.
class Sender {
 public:
  Sender() : fd_(loopbackUdp()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Sender() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return boundPort(fd_); }
  // Sends to `peer` from now on.
  void target(uint16_t port) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(port);
  }
  void send(const std::vector<uint8_t>& frame, int count) {
    for (int i = 0; i < count; ++i) {
      ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&peer_),
               sizeof(peer_));
    }
  }
  bool loginAnswered() const { return logins_.load() > 0; }
  int pongs() const { return pongs_.load(); }

 private:
  void run() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ::commons::unpacker up(buf.data(), static_cast<size_t>(n));
      uint16_t service = 0;
      uint16_t uri = 0;
      if (!up.readHeader(service, uri) || service != pr::kVosService) continue;
      up.rewind();
      std::vector<uint8_t> answer;
      if (uri == pr::VosLoginReq::kUri || uri == pr::VosEncryptedLoginReq::kUri) {
        pr::VosLoginRes res;
        res.result = 0;
        answer = packed(res);
        logins_++;
      } else if (uri == pr::VosPing1::kUri) {
        pr::VosPing1 ping;
        ping.unmarshall(up);
        if (!up.ok()) continue;
        pr::VosPong1 pong;
        pong.cid = ping.cid;
        pong.uid = ping.uid;
        pong.seq = ping.seq;
        pong.sync = ping.sync;
        pong.time1 = ping.ts;
        pong.time2 = ping.ts + 1;
        answer = packed(pong);
        pongs_++;
      }
      if (!answer.empty()) {
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  int fd_;
  sockaddr_in peer_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> logins_{0};
  std::atomic<int> pongs_{0};
  std::thread thread_;
};

// Waits (spinning: the receiver runs on another thread) until `counter`
// reaches `target`; false after two seconds.
bool awaitCount(const std::atomic<int64_t>& counter, int64_t target) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (counter.load(std::memory_order_acquire) < target) {
    if (Clock::now() > deadline) return false;
  }
  return true;
}

// ---- the platform and the call around the client -----------------------------------------

using BenchShim = zorva::bench::EngineBenchShim;

// The call the client belongs to: fixed identity, no control services; its
// media side counts the data-stream messages delivered to it.
class BenchCall : public zorva::rtc::VosClassicCallPort,
                  public zorva::rtc::VosStreamStatusSource,
                  public zorva::rtc::VosMediaCallPort {
 public:
  explicit BenchCall(transport::TransportFacility& facility) : facility_(facility) {}

  // VosLoginCallView
  const char* logTag() const override { return "[bench]"; }
  int32_t linkStatus() const override { return link_; }
  uint32_t cid() const override { return 77; }
  uint32_t localUid() const override { return 4321; }
  int32_t clientRole() const override { return 1; }
  int32_t channelProfile() const override { return 1; }
  int32_t audioScenario() const override { return 0; }
  int32_t networkType() const override { return 2; }
  bool userAccountMode() const override { return false; }
  bool suaSwitch() const override { return false; }
  uint32_t instantAudioPeriod() const override { return 300; }
  std::string callId() const override { return "bench-call"; }
  std::string channelName() const override { return "bench"; }
  std::string info() const override { return {}; }
  std::string token() const override { return "bench-token"; }
  std::string edgeLookupText() const override { return {}; }
  std::string localUserAccount() const override { return {}; }
  std::string accountRegistrationText() const override { return {}; }
  std::optional<std::string> capabilityText() const override { return std::nullopt; }
  int64_t parameterStore() const override { return store_.handle(); }
  uint32_t subscribeFlags() const override { return 1; }
  void requestSelfAudioSubscription(uint32_t) override {}
  std::string systemInfo() const override { return "Linux"; }
  std::string localAddress() const override { return "127.0.0.1"; }
  std::string appConfigText() const override { return {}; }
  std::string processSessionId() const override { return "0123456789ABCDEF0123456789ABCDEF"; }
  int proxyType() const override { return 0; }

  // VosClassicCallPort
  void setLinkStatus(int32_t status) override { link_ = status; }
  bool inCall() const override { return true; }
  bool hasVosList() const override { return false; }
  uint32_t elapsedSinceJoinMs() const override { return 0; }
  bool firstJoin() const override { return true; }
  int networkKind(const ip::sockaddr_t&) override { return 2; }
  void emitVosEvent(const zorva::rtc::VosEventData& event) override {
    if (event.code == 0) joined.store(true);
  }
  void emitTokenExpired(bool) override {}
  transport::TransportPtr createUdpTransport(transport::INetworkTransportObserver* o) override {
    return facility_.CreateUdpTransport(o, false, nullptr, 0);
  }
  void updateWanIp(const std::string&) override {}
  bool isRefreshNeeded() override { return false; }
  void heavyReconnectForMultiIp() override {}
  zorva::rtc::CallSignals* callSignals() override { return &signals_; }
  zorva::rtc::VosMediaCallPort* mediaCallPort() override { return this; }

  // VosStreamStatusSource
  uint32_t streamStatusVersion() const override { return 1; }
  std::optional<std::string> streamTypeSummary() const override { return std::nullopt; }

  // VosMediaCallPort
  const char* mediaLogTag() override { return "[bench]"; }
  uint32_t mediaCid() override { return 77; }
  uint32_t mediaLocalUid() override { return 4321; }
  int32_t mediaClientRole() override { return 1; }
  bool audienceBroadcastPermission() override { return false; }
  zorva::rtc::VosAudioGate audioGate() override { return {}; }
  bool peerKnown(uint32_t) override { return true; }
  zorva::rtc::StreamSeqPacketCache* sentPacketTable() override { return nullptr; }
  zorva::rtc::PacketAssembler* packetAssembler() override { return nullptr; }
  int onRecvAudioPacket(zorva::rtc::audio_packet_t&) override { return 0; }
  int onRecvAudioPacket(zorva::rtc::SAudioPacket&) override { return 0; }
  void onRecvStreamMessage(zorva::rtc::DataStreamPacket&) override {}
  void onRecvSequencedStreamMessage(zorva::rtc::DataStreamPacket& p) override {
    if (p.payload.size() == kPayloadBytes) delivered.fetch_add(1, std::memory_order_release);
  }
  void onRecvUnicastPacket(zorva::rtc::RelayPacketRecord&) override {}
  void onRecvBroadcastPacket(zorva::rtc::RelayPacketRecord&) override {}
  void onRecvPeerMessage(uint32_t, uint8_t, const std::string&) override {}
  void addRelaySendBytes(uint64_t) override {}
  void addRelayReceiveBytes(uint64_t) override {}
  void onAudioPacketSent(const zorva::rtc::SAudioPacket&) override {}
  void onAudioReceived(uint32_t, uint16_t, uint16_t) override {}
  void emitResendRate(int) override {}
  std::unique_ptr<zorva::rtc::HarqUplink> createHarqUplink(zorva::rtc::VosResendSender&) override {
    return nullptr;
  }
  std::unique_ptr<zorva::rtc::CallTimer> createMediaTimer(std::function<void()> tick,
                                                          uint32_t ms) override {
    return zorva::rtc::makeMainQueueTimer(std::move(tick), ms);
  }

  // The payload bytes of the bench frames, set before the run.
  static inline size_t kPayloadBytes = 0;
  std::atomic<bool> joined{false};
  std::atomic<int64_t> delivered{0};

 private:
  transport::TransportFacility& facility_;
  zorva::testing::CallParamStore store_;
  zorva::rtc::CallSignals signals_;
  int32_t link_ = 1;
};

// The main queue, an engine and a facility.
class MainRig {
 public:
  MainRig() {
    if (xpal_main_get() <= 0) die("main queue");
    main_ = xpal_mpq_main();
    onMain([&] {
      engine_ = std::make_unique<zorva::commons::IoEngine>();
      shim_ = std::make_shared<BenchShim>(*engine_);
      facility_ = std::make_unique<transport::TransportFacility>(shim_);
    });
  }
  ~MainRig() {
    onMain([&] {
      facility_.reset();
      shim_.reset();
      engine_.reset();
    });
    xpal_main_put();
  }
  void onMain(const std::function<void()>& fn) {
    zorva::base::callOnQueue(main_, 0, "bench", [&](uint64_t, void*) { fn(); });
  }
  transport::TransportFacility& facility() { return *facility_; }
  // The main queue's thread.
  pthread_t thread() {
    pthread_t t{};
    onMain([&] { t = pthread_self(); });
    return t;
  }

 private:
  int main_ = 0;
  std::unique_ptr<zorva::commons::IoEngine> engine_;
  std::shared_ptr<BenchShim> shim_;
  std::unique_ptr<transport::TransportFacility> facility_;
};

// One client joined to a Sender.
class ClientRig {
 public:
  explicit ClientRig(Sender& sender) {
    main_.onMain([&] {
      call_ = std::make_unique<BenchCall>(main_.facility());
      client_ = std::make_unique<VosClient>(*call_, *call_, 0, nullptr);
      zorva::rtc::AddressTuple path;
      path.remote = ip::parseAddress("127.0.0.1", sender.port());
      path.kind = 2;
      if (client_->join({path}, 0, "bench-ticket", 2) != 0) die("join");
    });
  }
  ~ClientRig() {
    main_.onMain([&] {
      client_.reset();
      call_.reset();
    });
  }
  // True once the client reported the join; its local port then.
  bool awaitJoined(uint16_t& localPort) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!call_->joined.load() && Clock::now() < deadline) std::this_thread::yield();
    if (!call_->joined.load()) return false;
    int fd = -1;
    main_.onMain([&] { fd = client_->getNativeHandle(); });
    if (fd < 0) return false;
    localPort = boundPort(fd);
    return true;
  }
  BenchCall& call() { return *call_; }
  pthread_t thread() { return main_.thread(); }

 private:
  MainRig main_;
  std::unique_ptr<BenchCall> call_;
  std::unique_ptr<VosClient> client_;
};

// Counts the frames a bare UDP transport hands up; main queue.
class FrameCounter : public transport::INetworkTransportObserver {
 public:
  void OnConnect(transport::INetworkTransport*, bool ok) override { connected = ok ? 1 : -1; }
  void OnError(transport::INetworkTransport*, int) override { connected = -1; }
  void OnPacket(transport::INetworkTransport*, ::commons::unpacker& up, uint16_t service,
                uint16_t uri) override {
    if (service == pr::kVosService && uri == pr::VosDataStreamPacket::kUri &&
        up.size() == kDatagramBytes) {
      received.fetch_add(1, std::memory_order_release);
    }
  }
  std::atomic<int> connected{0};
  std::atomic<int64_t> received{0};
};

// CPU time a thread used so far, ns.
int64_t threadCpuNs(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The measured loop's two busy threads, the sender (the benchmark's own
// thread) and the receiving thread, each get a core of their own for the
// loop: the first and the second of the cores the process may use (when it
// may use two or more); the edge's answering thread stays free. Every run
// is placed alike, and the scheduler cannot stack the woken receiver on the
// sender's core. Wall time of the loop is the framework's; this adds the
// receiving thread's CPU time over it (rx_cpu_ns).
class RxCpu {
 public:
  explicit RxCpu(pthread_t thread) : thread_(thread) {
    CPU_ZERO(&all_);
    if (sched_getaffinity(0, sizeof(all_), &all_) != 0 || CPU_COUNT(&all_) < 2) return;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &all_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(found == 0 ? pthread_self() : thread_, sizeof(one), &one);
      ++found;
    }
    pinned_ = true;
  }
  ~RxCpu() {
    if (!pinned_) return;
    pthread_setaffinity_np(pthread_self(), sizeof(all_), &all_);
    pthread_setaffinity_np(thread_, sizeof(all_), &all_);
  }
  RxCpu(const RxCpu&) = delete;
  RxCpu& operator=(const RxCpu&) = delete;
  void start() { start_ = threadCpuNs(thread_); }
  void stop(benchmark::State& state, int64_t datagrams) {
    const int64_t used = threadCpuNs(thread_) - start_;
    if (datagrams > 0) state.counters["rx_cpu_ns"] = static_cast<double>(used) / datagrams;
  }

 private:
  pthread_t thread_;
  cpu_set_t all_;
  bool pinned_ = false;
  int64_t start_ = 0;
};

void report(benchmark::State& state, int64_t datagrams, int64_t stalls) {
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(datagrams * static_cast<int64_t>(kDatagramBytes));
  state.counters["ns_per_datagram"] = benchmark::Counter(
      static_cast<double>(datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["stalls"] = static_cast<double>(stalls);
}

// ---- through the classic client ------------------------------------------------------------

void BM_ClassicClientReceive(benchmark::State& state) {
  const std::vector<uint8_t> frame = dataStreamFrame();
  pr::VosDataStreamPacket probe;
  {
    ::commons::unpacker up(frame.data(), frame.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    up.readHeader(service, uri);
    up.rewind();
    probe.unmarshall(up);
  }
  BenchCall::kPayloadBytes = probe.payload.size();
  Sender sender;
  ClientRig rig(sender);
  uint16_t localPort = 0;
  if (!rig.awaitJoined(localPort)) {
    state.SkipWithError("the client did not join");
    return;
  }
  sender.target(localPort);
  std::atomic<int64_t>& delivered = rig.call().delivered;
  int64_t datagrams = 0;
  int64_t stalls = 0;
  RxCpu cpu(rig.thread());
  cpu.start();
  for (auto _ : state) {
    const int64_t target = delivered.load() + kBatch;
    sender.send(frame, kBatch);
    if (!awaitCount(delivered, target)) {
      stalls++;
      // Lost datagrams (a full socket buffer): start the next batch afresh.
    }
    datagrams += kBatch;
  }
  cpu.stop(state, datagrams);
  state.counters["pongs"] = static_cast<double>(sender.pongs());
  report(state, datagrams, stalls);
}

// ---- through the bare transport (the client's own share is the difference) ----------------

void BM_TransportReceive(benchmark::State& state) {
  const std::vector<uint8_t> frame = dataStreamFrame();
  Sender sender;
  MainRig rig;
  FrameCounter counter;
  transport::TransportPtr link;
  int fd = -1;
  rig.onMain([&] {
    link = rig.facility().CreateUdpTransport(&counter, false, nullptr, 0);
    link->Connect(ip::parseAddress("127.0.0.1", sender.port()), ip::sockaddr_t{});
    fd = link->GetNativeHandle();
  });
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (counter.connected == 0 && Clock::now() < deadline) std::this_thread::yield();
  if (counter.connected != 1 || fd < 0) {
    rig.onMain([&] { link.reset(); });
    state.SkipWithError("connect failed");
    return;
  }
  sender.target(boundPort(fd));
  int64_t datagrams = 0;
  int64_t stalls = 0;
  RxCpu cpu(rig.thread());
  cpu.start();
  for (auto _ : state) {
    const int64_t target = counter.received.load() + kBatch;
    sender.send(frame, kBatch);
    if (!awaitCount(counter.received, target)) stalls++;
    datagrams += kBatch;
  }
  cpu.stop(state, datagrams);
  rig.onMain([&] { link.reset(); });
  report(state, datagrams, stalls);
}

// ---- the same datagrams on a plain socket pair ---------------------------------------------

// A plain UDP socket whose thread reads every datagram and counts it. By
// default the thread sleeps in a blocking recv; `viaEpoll` makes it an event
// loop's reader instead: it sleeps in epoll_wait and then reads what is
// queued with recvmmsg (a read returning fewer than it had room for emptied
// the socket), the floor of what any epoll-driven receiver pays per wake-up.
class PlainReceiver {
 public:
  explicit PlainReceiver(bool viaEpoll = false) : fd_(loopbackUdp()) {
    if (viaEpoll) {
      epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      if (epfd_ < 0 || ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd_, &ev) != 0) die("epoll");
      thread_ = std::thread([this] { runEpoll(); });
    } else {
      timeval tv{0, 20000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      thread_ = std::thread([this] { run(); });
    }
  }
  ~PlainReceiver() {
    stop_ = true;
    thread_.join();
    if (epfd_ >= 0) ::close(epfd_);
    ::close(fd_);
  }
  uint16_t port() const { return boundPort(fd_); }
  pthread_t thread() { return thread_.native_handle(); }
  std::atomic<int64_t> received{0};

 private:
  void run() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n == static_cast<ssize_t>(kDatagramBytes))
        received.fetch_add(1, std::memory_order_release);
    }
  }
  void runEpoll() {
    constexpr unsigned kLanes = 16;
    std::vector<uint8_t> buf(kLanes * 2048);
    iovec iov[kLanes];
    mmsghdr msgs[kLanes];
    sockaddr_in from[kLanes];
    while (!stop_) {
      epoll_event ev{};
      if (::epoll_wait(epfd_, &ev, 1, 20) <= 0) continue;
      for (;;) {
        for (unsigned i = 0; i < kLanes; ++i) {
          iov[i] = {buf.data() + i * 2048, 2048};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        const int n = ::recvmmsg(fd_, msgs, kLanes, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
          if (msgs[i].msg_len == kDatagramBytes) received.fetch_add(1, std::memory_order_release);
        }
        if (static_cast<unsigned>(n) < kLanes) break;
      }
    }
  }

  int fd_;
  int epfd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void plainReceive(benchmark::State& state, bool viaEpoll) {
  const std::vector<uint8_t> frame = dataStreamFrame();
  Sender sender;
  PlainReceiver receiver(viaEpoll);
  sender.target(receiver.port());
  int64_t datagrams = 0;
  int64_t stalls = 0;
  RxCpu cpu(receiver.thread());
  cpu.start();
  for (auto _ : state) {
    const int64_t target = receiver.received.load() + kBatch;
    sender.send(frame, kBatch);
    if (!awaitCount(receiver.received, target)) stalls++;
    datagrams += kBatch;
  }
  cpu.stop(state, datagrams);
  report(state, datagrams, stalls);
}

// The goal's anchor: a thread blocked in recv.
void BM_PlainUdpReceive(benchmark::State& state) { plainReceive(state, false); }

// The same socket read the way an event loop reads it (see PlainReceiver).
void BM_PlainEpollUdpReceive(benchmark::State& state) { plainReceive(state, true); }

BENCHMARK(BM_PlainUdpReceive)->UseRealTime();
BENCHMARK(BM_PlainEpollUdpReceive)->UseRealTime();
BENCHMARK(BM_TransportReceive)->UseRealTime();
BENCHMARK(BM_ClassicClientReceive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
