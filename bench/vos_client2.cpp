// The multipath client's video packet parser on a 1200-byte message with
// four extension words:
//   BM_VideoPacketParse        VideoPacketParser::parse into a reused record;
//   BM_ProtobufCVideoHeader    protobuf-c unpacking the same fields and
//                              payload (the anchor).
// Goal: the parse at most 0.5x the anchor. The parse reports its
// allocations per operation (protobuf-c allocates through malloc, which is
// not counted).
//
// The join over loopback UDP on the real clock:
//   BM_MultipathJoin           a multipath client's session to the fake
//                              media edge's multipath listener, the login
//                              as early data, the join's success and the
//                              quit, until the listener has no open session;
//   BM_Ngtcp2Handshake         ngtcp2 with GnuTLS completing one handshake
//                              between two UDP sockets on 127.0.0.1 (the
//                              anchor).
// Goal: the join at most 2x the anchor (wall time per join).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench/vos_client2.pb-c.h"
#include "rtc/signaling/video_packet_parser.h"

#ifdef ZP_VOS_CLIENT2_JOIN_BENCH
#include "commons/io/io_engine.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "ngtcp2_harness.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "transport/engine_platform.h"
#include "transport/platform_shim.h"
#include "transport/transport_facility.h"
#include "vos_client2_doubles.h"
#include "xpal/xpal.h"
#endif

namespace {

// vcMessage also writes this total into a 16-bit length field, so it has to stay at or below
// 65535.
constexpr size_t kVcMessageBytes = 1200;
// BM_ProtobufCVideoHeader spells the words out as four literals, so a change here needs the same
// change there.
constexpr uint32_t kVcExtensionWords = 4;

// Stores the low byte first: 1200 is 0x04B0 and becomes B0 04. There is no bounds check, so `at +
// 1` must lie inside the buffer.
void vcPut16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Low byte first, as in vcPut16: 4242 is 0x1092 and becomes 92 10 00 00.
void vcPut32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The message as the edge sends it: fixed fields, the extension with its
// words, then the payload filling the rest.
std::vector<uint8_t> vcMessage() {
  // The zero fill matters: bytes 2 to 9, 22 to 25 and 27 to 29 are not written below and go out as
  // zeros.
  std::vector<uint8_t> b(kVcMessageBytes, 0);
  vcPut16(b, 0, static_cast<uint16_t>(kVcMessageBytes));
  vcPut32(b, 10, 4242);
  vcPut16(b, 14, 77);
  vcPut16(b, 16, 1234);
  vcPut32(b, 18, 99);
  b[26] = 0x21;
  vcPut32(b, 30, zorva::rtc::VideoPacketParser::kExtensionFlag);
  vcPut16(b, 34, 5);
  vcPut16(b, 36, kVcExtensionWords);
  size_t at = 38;
  // Writes 1000 to 1003 and leaves `at` at 38 + 4 * 4 = 54, where the payload length goes.
  for (uint32_t i = 0; i < kVcExtensionWords; ++i, at += 4) vcPut32(b, at, 1000 + i);
  // The 2 is the length field itself: 1200 - 54 - 2 = 1144 payload bytes, running from offset 56
  // to the end of the message.
  const uint16_t payload = static_cast<uint16_t>(kVcMessageBytes - at - 2);
  vcPut16(b, at, payload);
  for (size_t i = at + 2; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

void BM_VideoPacketParse(benchmark::State& state) {
  const std::vector<uint8_t> message = vcMessage();
  const zorva::rtc::VideoPacketParser parser(7, 8, "room", false);
  zorva::rtc::VideoPacketRecord record;
  // Warm: the record's payload and word list keep their room.
  if (!parser.parse(message, &record, 1, 0, 2) || record.extensionWords.size() != kVcExtensionWords ||
      record.payload.size() != kVcMessageBytes - 38 - 4 * kVcExtensionWords - 2) {
    // The check ties the parser to vcMessage's layout: four words and 1200 - 38 - 16 - 2 = 1144
    // payload bytes. Without it a rejected message could be timed as if it were a parse.
    state.SkipWithError("the message does not parse as built");
    return;
  }
  // Read after the warm-up parse, so the record's first growth is not charged to the loop.
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    // clear() drops the words but keeps the vector's capacity, so each pass starts with an empty
    // list that already has room for four.
    record.extensionWords.clear();
    const bool ok = parser.parse(message, &record, 1, 0, 2);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(record.payload.data());
  }
  state.counters["allocs/parse"] =
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VideoPacketParse);

// Packs the message once, outside the timing. Each pass then unpacks it into a newly allocated
// message and frees that again, so the anchor's figure includes malloc and free, while the parser
// reuses one record.
void BM_ProtobufCVideoHeader(benchmark::State& state) {
  const std::vector<uint8_t> message = vcMessage();
  VideoHeaderBench h = VIDEO_HEADER_BENCH__INIT;
  // The same values that vcMessage writes as 1000 + i; the two must agree for the comparison to
  // hold.
  uint32_t words[kVcExtensionWords] = {1000, 1001, 1002, 1003};
  // protobuf-c leaves out an optional scalar whose has_ flag is 0, so a missed flag would shrink
  // the message and make the anchor cheaper than it should be.
  h.has_sender_uid = h.has_sequence = h.has_timestamp_word = h.has_added_word = 1;
  h.has_added_short1 = h.has_added_short2 = h.has_bits = h.has_added_bytes = 1;
  h.has_flags = h.has_extension_value = h.has_payload = 1;
  h.sender_uid = 4242;
  h.sequence = 77;
  h.timestamp_word = 1234;
  h.added_word = 99;
  h.bits = 0x21;
  h.flags = zorva::rtc::VideoPacketParser::kExtensionFlag;
  h.extension_value = 5;
  h.n_extension_words = kVcExtensionWords;
  h.extension_words = words;
  // 38 + 16 + 2 = 56, the offset at which vcMessage starts the payload.
  const size_t payloadAt = 38 + 4 * kVcExtensionWords + 2;
  h.payload.len = message.size() - payloadAt;
  // The header borrows the bytes of `message` and the `words` array instead of copying them.
  // Packing just reads them, which is why the const_cast does no harm, but both must live until
  // the pack is done.
  h.payload.data = const_cast<uint8_t*>(message.data() + payloadAt);
  // The size depends on the has_ flags, the word count and the payload length, so it is asked for
  // after all of them are set.
  std::vector<uint8_t> packed(video_header_bench__get_packed_size(&h));
  video_header_bench__pack(&h, packed.data());
  for (auto _ : state) {
    VideoHeaderBench* out = video_header_bench__unpack(nullptr, packed.size(), packed.data());
    benchmark::DoNotOptimize(out);
    video_header_bench__free_unpacked(out, nullptr);
  }
}
BENCHMARK(BM_ProtobufCVideoHeader);

#ifdef ZP_VOS_CLIENT2_JOIN_BENCH

// Timers and UDP sockets of the I/O engine on the main queue; the rest
// answers as a plain desktop host would.
class JoinBenchShim : public transport::PlatformShim {
 public:
  // Keeps a reference, not ownership: the engine must outlive the shim.
  explicit JoinBenchShim(zorva::commons::IoEngine& engine) : engine_(engine) {}
  transport::PlatformTimerPtr CreateTimer(std::function<void()> callback, uint32_t intervalMs,
                                          bool repeat) override {
    return std::make_unique<transport::EngineTimer>(static_cast<int>(engine_.queueId()), std::move(callback),
                                                    intervalMs, repeat);
  }
  std::unique_ptr<transport::PlatformUdpSocket> CreateUdpSocket(transport::UdpSocketCallbacks callbacks) override {
    // The socket receives a raw pointer to this shim, so the shim has to stay alive as long as the
    // sockets it made.
    return std::make_unique<transport::EngineUdpSocket>(engine_, this, std::move(callbacks));
  }
  std::unique_ptr<transport::PlatformTcpConnection> CreateTcpConnection(const std::string&, uint16_t,
                                                                        transport::TcpConnectionCallbacks) override {
    return nullptr;
  }
  std::shared_ptr<transport::ShimServerAddress> CreateServerAddress(const std::string& ipText,
                                                                    uint16_t port) override {
    return std::make_shared<transport::EngineUdpProxyEndpoint>(ipText, port);
  }
  std::shared_ptr<transport::PlatformLogger> GetLogger() override { return logger_; }
  zorva::ap::DomainChecker* GetDomainChecker() override { return nullptr; }
  std::string GetSdkVersion() override { return "bench"; }
  std::string GetAppId() override { return "bench-app"; }
  std::string GetInstallId() override { return "bench-install"; }
  std::string GetAreaName() override { return "GLOBAL"; }
  int GetLastErrno() override { return errno; }
  bool IsCryptoEnabled() override { return true; }
  bool IsDomainLimited() override { return false; }
  bool BindSocketToDevice(int, const std::string&) override { return true; }
  bool AcceptPacket(const ip::sockaddr_t&, const uint8_t*, size_t) override { return true; }
  std::string GetCachedServerCerts() override { return {}; }
  void SetCachedServerCerts(const std::string&) override {}
  bool IsCertificateIgnored() override { return false; }
  std::string GenerateUuid() override { return "00000000000040008000000000000000"; }
  bool DestroyAp(zorva::ap::IAccessPointClient*) override { return false; }
  void SetApConfig(zorva::ap::IAccessPointClient*, const transport::ShimApConfig&) override {}
  void InitializeApList(zorva::ap::IAccessPointClient*, bool) override {}
  zorva::ap::IAccessPointClient* CreateAp() override { return nullptr; }
  std::unique_ptr<transport::ShimDnsQuery> CreateDnsResolver() override { return nullptr; }

 private:
  zorva::commons::IoEngine& engine_;
  std::shared_ptr<transport::PlatformLogger> logger_ = std::make_shared<transport::PlatformLogger>();
};

// Callers read what `fn` wrote, such as `rc`, right after this returns, and the inner lambda holds
// `fn` by reference. Both rely on callOnQueue coming back only once `fn` has run.
void joinBenchOnMain(const std::function<void()>& fn) {
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { fn(); });
}

void BM_MultipathJoin(benchmark::State& state) {
  namespace rtc = zorva::rtc;
  // A successful get is paired with one xpal_main_put on each later way out, including the early
  // return when the listener fails to start.
  if (xpal_main_get() <= 0) {
    state.SkipWithError("no main queue");
    return;
  }
  zorva::testing::FakeMediaEdge edge;
  auto listener = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge);
  if (!listener->ok()) {
    state.SkipWithError("the multipath listener did not start");
    xpal_main_put();
    return;
  }
  std::unique_ptr<zorva::commons::IoEngine> engine;
  std::shared_ptr<JoinBenchShim> shim;
  std::unique_ptr<transport::TransportFacility> facility;
  std::unique_ptr<rtc::VosNytFactory> factory;
  std::unique_ptr<rtc::testing_client2::Client2CallDouble> call;
  // Built on the main queue in order of dependence: the shim refers to the engine, the facility
  // takes the shim, and the factory takes a raw pointer to the facility.
  joinBenchOnMain([&] {
    engine = std::make_unique<zorva::commons::IoEngine>();
    shim = std::make_shared<JoinBenchShim>(*engine);
    facility = std::make_unique<transport::TransportFacility>(shim);
    factory = rtc::makeVosNytFactory(facility.get(), shim);
    call = std::make_unique<rtc::testing_client2::Client2CallDouble>();
  });
  rtc::AddressTuple entry;
  entry.local = ip::parseAddress("127.0.0.1", 0);
  entry.remote = ip::parseAddress("127.0.0.1", listener->port());
  entry.kind = 2;
  std::vector<rtc::AddressTuple> paths{entry};
  std::unique_ptr<rtc::VosClient2> client;
  // The listener keeps every session it accepted, closed ones with their
  // timers, and its queue looks at all of its timers on each turn: after a
  // few hundred joins it spins and the figure measures the fake. A fresh
  // listener every few joins, out of the timing, keeps it to the client.
  constexpr size_t kJoinsPerListener = 32;
  // Counts joins on the current listener and returns to 0 with each new one, while `joins` runs
  // over the whole benchmark.
  size_t listenerJoins = 0;
  size_t joins = 0;
  size_t lostCloses = 0;
  double joinMs = 0;
  double quitMs = 0;
  for (auto _ : state) {
    // Tested before the join, so passes 1 to 32 share the first listener and pass 33 gets a new
    // one.
    if (listenerJoins == kJoinsPerListener) {
      state.PauseTiming();
      listener.reset();
      listener = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge);
      // The new listener may have another port, so the path the next join uses must be rewritten.
      paths[0].remote = ip::parseAddress("127.0.0.1", listener->port());
      listenerJoins = 0;
      // Timing resumes before ok() is tested, so the timer is running whether the loop goes on or
      // breaks.
      state.ResumeTiming();
      if (!listener->ok()) {
        state.SkipWithError("the multipath listener did not start");
        break;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> joined;
    std::future<void> joinedSeen = joined.get_future();
    int rc = -1;
    joinBenchOnMain([&] {
      // Set before join() is called, so the success event cannot arrive without a handler. Code 0
      // is the event that counts as joined.
      call->onEvent = [&joined](const rtc::VosEventData& e) {
        if (e.code == 0) joined.set_value();
      };
      rtc::VosClient2::Parts parts;
      parts.factory = factory.get();
      client = std::make_unique<rtc::VosClient2>(*call, 0, nullptr, std::move(parts));
      rc = client->join(paths, 0, "ticket-1", 3);
    });
    // `rc` is tested first, so a join refused at once does not sit out the ten seconds. The wait
    // blocks the benchmark's own thread and leaves the main queue free to carry the join.
    if (rc != 0 || joinedSeen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      state.SkipWithError("the join did not succeed");
      break;
    }
    const auto joinedAt = std::chrono::steady_clock::now();
    // The quit as the controller does it: the link quits and the client
    // goes in the same turn.
    joinBenchOnMain([&] {
      // The handler refers to this pass's promise. Clearing it before the quit keeps events raised
      // by the quit away from it.
      call->onEvent = nullptr;
      client->quit();
      client.reset();
    });
    // The quit is done when the listener has seen the session close. A
    // close frame that never arrives leaves the session to the listener's
    // idle timeout: counted, not waited for.
    ++joins;
    // Must come before closeSeen is evaluated, since that lambda reads listenerJoins by reference.
    ++listenerJoins;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    // Sessions seen minus sessions open gives those closed. After five joins with five sessions
    // and one still open, 5 - 1 = 4 is less than 5, so the wait goes on.
    auto closeSeen = [&] { return listener->sessionCount() - listener->openSessions() >= listenerJoins; };
    while (!closeSeen() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!closeSeen()) ++lostCloses;
    // A failed join breaks out before this point, so the two sums cover exactly the passes counted
    // in `joins`.
    joinMs += std::chrono::duration<double, std::milli>(joinedAt - start).count();
    quitMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - joinedAt).count();
  }
  state.counters["joins"] = static_cast<double>(joins);
  state.counters["lost closes"] = static_cast<double>(lostCloses);
  // Where the wall time goes: up to the join's success, then the quit.
  state.counters["join ms"] = joins == 0 ? 0 : joinMs / static_cast<double>(joins);
  state.counters["quit ms"] = joins == 0 ? 0 : quitMs / static_cast<double>(joins);
  // 1 when the last entry recorded by the current listener holds bytes. The outer empty() test
  // comes first because back() on an empty container is undefined.
  state.counters["early data"] = listener->earlyData().empty() || listener->earlyData().back().empty() ? 0 : 1;
  // Users go before what they use: the client, which a failed join leaves in place, then the call,
  // the factory and the facility. The shim and the engine it refers to follow in a second turn.
  joinBenchOnMain([&] {
    client.reset();
    call.reset();
    factory.reset();
    facility.reset();
  });
  joinBenchOnMain([&] {
    shim.reset();
    engine.reset();
  });
  listener.reset();
  // Comes last because both teardown turns above run on the main queue.
  xpal_main_put();
}
// The client works on the main queue's thread, so the CPU time of the benchmark thread would miss
// most of a join; wall time is used instead.
BENCHMARK(BM_MultipathJoin)->Unit(benchmark::kMillisecond)->UseRealTime();

// ngtcp2 compares the timestamps it is given with its own expiries, so every time passed to it
// here comes from this one clock. 2 s and 5 ns give 2000000005.
uint64_t hsNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// One ngtcp2 handshake between two UDP sockets on 127.0.0.1 on the real
// clock, in one thread that polls both sockets; true once both sides have
// completed it.
bool ngtcp2LoopbackHandshake() {
  using namespace bench_ngtcp2;
  Side client, server;
  // -1 marks a socket not yet opened, so a failure in the setup loop closes just those that were.
  int fds[2] = {-1, -1};
  Side* sides[2] = {&client, &server};
  for (int i = 0; i < 2; ++i) {
    // Non-blocking because `receive` reads until recv fails; a blocking socket would hang there
    // once drained.
    fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sides[i]->addr.sin_family = AF_INET;
    sides[i]->addr.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t len = sizeof(sides[i]->addr);
    if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&sides[i]->addr), len) != 0 ||
        getsockname(fds[i], reinterpret_cast<sockaddr*>(&sides[i]->addr), &len) != 0) {
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
      return false;
    }
  }
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = hsNowNs();
  settings.max_tx_udp_payload_size = 1200;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 16;
  Fill(dcid.data, 16);
  scid.datalen = 8;
  Fill(scid.data, 8);
  const ngtcp2_callbacks clientCb = Callbacks(true);
  const ngtcp2_callbacks serverCb = Callbacks(false);
  ngtcp2_path clientPath = PathOf(client, server);
  ngtcp2_transport_params params = Params();
  // TLS is set up only if the connection was created. On failure `ok` is false, the loop is
  // skipped and the cleanup at the end still runs.
  bool ok = ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &clientPath, NGTCP2_PROTO_VER_V1, &clientCb,
                                   &settings, &params, nullptr, &client) == 0 &&
            SetUpTls(client, true);
  std::vector<uint8_t> buf(1500);
  // Writes packets for side `i` until ngtcp2 has none left (0), at most 64 per call. A server
  // without a connection yet counts as success. The sendto result is not looked at: a datagram
  // that gets lost is left to ngtcp2's loss timer, which the main loop drives through the expiry.
  auto flush = [&](int i) {
    Side& from = *sides[i];
    Side& to = *sides[1 - i];
    if (from.conn == nullptr) return true;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    for (int guard = 0; guard < 64; ++guard) {
      const ngtcp2_ssize n = ngtcp2_conn_write_pkt(from.conn, &ps.path, nullptr, buf.data(), buf.size(), hsNowNs());
      if (n < 0) return false;
      if (n == 0) break;
      sendto(fds[i], buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to.addr),
             sizeof(to.addr));
    }
    return true;
  };
  // Drains socket `i` and feeds each datagram to its connection; false means ngtcp2 reported an
  // error, while an empty socket is the normal end.
  auto receive = [&](int i) {
    Side& at = *sides[i];
    Side& from = *sides[1 - i];
    for (;;) {
      const ssize_t n = recv(fds[i], buf.data(), buf.size(), 0);
      if (n <= 0) return true;
      // The server's connection is made from the first acceptable client datagram. That same
      // datagram then falls through to ngtcp2_conn_read_pkt below, since it carries the start of
      // the client's handshake.
      if (i == 1 && server.conn == nullptr) {
        ngtcp2_pkt_hd hd;
        // A datagram that cannot open a connection is dropped and the reading goes on.
        if (ngtcp2_accept(&hd, buf.data(), static_cast<size_t>(n)) != 0) continue;
        ngtcp2_cid serverScid;
        serverScid.datalen = 8;
        Fill(serverScid.data, 8);
        ngtcp2_path serverPath = PathOf(server, client);
        ngtcp2_transport_params sp = Params();
        // The client compares this transport parameter with the connection ID it first sent to,
        // and the handshake fails if they differ.
        sp.original_dcid = hd.dcid;
        ngtcp2_settings ss = settings;
        ss.initial_ts = hsNowNs();
        if (ngtcp2_conn_server_new(&server.conn, &hd.scid, &serverScid, &serverPath, hd.version, &serverCb, &ss,
                                   &sp, nullptr, &server) != 0 ||
            !SetUpTls(server, false)) {
          return false;
        }
      }
      ngtcp2_path path = PathOf(at, from);
      ngtcp2_pkt_info pi{};
      if (ngtcp2_conn_read_pkt(at.conn, &path, &pi, buf.data(), static_cast<size_t>(n), hsNowNs()) != 0) {
        return false;
      }
    }
  };
  const uint64_t deadline = hsNowNs() + 5000000000ull;
  while (ok) {
    // Flushing before the completion test starts the exchange on the first pass, and later sends
    // what the last receive produced before the loop can end.
    ok = flush(0) && flush(1);
    if (!ok) break;
    if (server.conn != nullptr && ngtcp2_conn_get_handshake_completed(client.conn) &&
        ngtcp2_conn_get_handshake_completed(server.conn)) {
      break;
    }
    // Takes the earliest expiry, capped by the deadline. ngtcp2 reports UINT64_MAX when no timer
    // is armed, so min() then keeps the deadline.
    uint64_t next = deadline;
    for (Side* s : sides) {
      if (s->conn != nullptr) next = std::min<uint64_t>(next, ngtcp2_conn_get_expiry(s->conn));
    }
    const uint64_t now = hsNowNs();
    if (now >= deadline) {
      ok = false;
      break;
    }
    pollfd pfd[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The + 1 rounds up so that poll does not wake just short of the expiry and spin: 2500000 ns
    // gives 2 + 1 = 3 ms. An expiry already past gives 0, and no wait exceeds 1000 ms.
    const int waitMs = next <= now ? 0 : static_cast<int>(std::min<uint64_t>((next - now) / 1000000 + 1, 1000));
    poll(pfd, 2, waitMs);
    ok = receive(0) && receive(1);
    // Read again because poll may have slept. Handling an expiry sends nothing itself; packets
    // that become due go out with the next pass's flush.
    const uint64_t after = hsNowNs();
    for (Side* s : sides) {
      if (ok && s->conn != nullptr && ngtcp2_conn_get_expiry(s->conn) <= after) {
        ok = ngtcp2_conn_handle_expiry(s->conn, after) == 0;
      }
    }
  }
  // Success and failure both end here, so either part of a side may be missing: the server has
  // none if no client datagram was accepted.
  for (Side* s : sides) {
    if (s->conn != nullptr) ngtcp2_conn_del(s->conn);
    if (s->tls != nullptr) gnutls_deinit(s->tls);
  }
  for (int fd : fds) close(fd);
  return ok;
}

// Each pass opens its own sockets, connections and TLS sessions and releases them, so setup and
// teardown are part of the anchor's figure.
void BM_Ngtcp2Handshake(benchmark::State& state) {
  for (auto _ : state) {
    if (!ngtcp2LoopbackHandshake()) {
      state.SkipWithError("the ngtcp2 handshake did not complete");
      break;
    }
  }
}
// Wall time, because the thread may sleep in poll and the join it anchors is measured the same
// way.
BENCHMARK(BM_Ngtcp2Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif  // ZP_VOS_CLIENT2_JOIN_BENCH

}  // namespace

BENCHMARK_MAIN();
