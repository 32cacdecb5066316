// The sync client's collection change event: every change re-renders the
// whole collection snapshot as JSON text, here for 10, 100 and 1000
// documents of five string members each. Anchor: cJSON_PrintUnformatted of
// the same tree. Goal: within 1.5x of the anchor.
//
// BM_SyncClientChangeEvent is what the client pays per event: one document
// changed (outside the timing), then the snapshot through the client's
// cache of document texts. BM_SyncClientSnapshot renders every document
// from the engine, as a first snapshot does.
//
// Built with the test fakes (a release tree configured with
// -DBUILD_TESTING=ON), the program first prints the end-to-end change
// latency, p50 and p99: a document value put by one sync client until the
// other one's change event, both over loopback TCP links logged in to the
// fake edge, whose sync service relays the change.
//
// Run: bench_sync_client --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#ifdef ZP_SYNC_BENCH_E2E
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "fakes/fake_edge.h"
#include "pyx/link/link_packets.h"
#include "sync/sync_client.h"
#include "transport/network_transport.h"
#include "xpal/xpal.h"
#endif

#include "crdt/c_api.h"
#include "crdt/collection.h"
#include "sync/sync_json.h"

namespace {

namespace crdt = zorva::crdt;

constexpr int kSyncBenchKeys = 5;

std::string syncBenchValue(int doc, int key) { return "value-" + std::to_string(doc) + "-" + std::to_string(key); }

// Puts `key` to the string `value` in the open transaction of `h`.
void syncBenchPut(crdt::CrdtDocHandle* h, const std::string& key, const std::string& value) {
  crdt::CrdtPath* path = crdt::crdt_path_new();
  crdt::crdt_path_push_key(path, key.data(), key.size());
  crdt::CrdtValue* v = crdt::crdt_value_new();
  crdt::crdt_value_set_string(crdt::crdt_value_make_scalar(v), value.data(), value.size());
  crdt::crdt_doc_put_value(h, nullptr, path, v);
  crdt::crdt_value_free(v);
  crdt::crdt_path_free(path);
}

// A collection of n documents, each {"key0": ..., "key4": ...}.
struct SyncBenchCollection {
  explicit SyncBenchCollection(int n) : collection("actor", "presence") {
    collection.setReadAll(true);
    collection.markInitialized();
    for (int d = 0; d < n; ++d) {
      const std::string name = "user-" + std::to_string(d);
      crdt::crdt_collection_put_doc(&collection, name.data(), name.size());
      crdt::CrdtDocHandle* h = crdt::crdt_collection_get_doc(&collection, name.data(), name.size());
      crdt::crdt_doc_begin(h);
      for (int k = 0; k < kSyncBenchKeys; ++k) syncBenchPut(h, "key" + std::to_string(k), syncBenchValue(d, k));
      crdt::crdt_doc_commit(h);
      crdt::crdt_doc_free(h);
    }
  }
  crdt::MstCollection collection;
};

void BM_SyncClientSnapshot(benchmark::State& state) {
  SyncBenchCollection c(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  // The client keeps its last snapshot's size as the next one's capacity.
  std::string text;
  for (auto _ : state) {
    text.reserve(bytes + bytes / 8);
    std::string out;
    out.reserve(bytes + bytes / 8);
    zorva::base::syncCollectionSnapshot(&c.collection, "presence", out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SyncClientSnapshot)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Puts key0 of document `d` to a new value.
void syncBenchTouch(crdt::MstCollection& collection, int d, uint64_t round) {
  const std::string name = "user-" + std::to_string(d);
  crdt::CrdtDocHandle* h = crdt::crdt_collection_get_doc(&collection, name.data(), name.size());
  crdt::crdt_doc_begin(h);
  syncBenchPut(h, "key0", syncBenchValue(d, static_cast<int>(round % 1000)));
  crdt::crdt_doc_commit(h);
  crdt::crdt_doc_free(h);
}

void BM_SyncClientChangeEvent(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SyncBenchCollection c(n);
  zorva::base::SyncSnapshotCache cache;
  std::string out;
  zorva::base::syncCollectionSnapshot(&c.collection, "presence", cache, out);
  uint64_t round = 0;
  size_t rendered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    syncBenchTouch(c.collection, static_cast<int>(round % static_cast<uint64_t>(n)), round);
    ++round;
    state.ResumeTiming();
    zorva::base::syncCollectionSnapshot(&c.collection, "presence", cache, out);
    rendered += cache.lastRendered;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["rendered_per_event"] = round == 0 ? 0.0 : static_cast<double>(rendered) / static_cast<double>(round);
}
BENCHMARK(BM_SyncClientChangeEvent)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_CjsonPrintSnapshot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  cJSON* root = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(root, "presence");
  for (int d = 0; d < n; ++d) {
    cJSON* entry = cJSON_CreateObject();
    cJSON* doc = cJSON_AddObjectToObject(entry, ("user-" + std::to_string(d)).c_str());
    for (int k = 0; k < kSyncBenchKeys; ++k) {
      cJSON_AddStringToObject(doc, ("key" + std::to_string(k)).c_str(), syncBenchValue(d, k).c_str());
    }
    cJSON_AddItemToArray(list, entry);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    char* text = cJSON_PrintUnformatted(root);
    bytes = std::strlen(text);
    benchmark::DoNotOptimize(text);
    cJSON_free(text);
  }
  cJSON_Delete(root);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CjsonPrintSnapshot)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

#ifdef ZP_SYNC_BENCH_E2E

using SyncBenchClock = std::chrono::steady_clock;

// One loopback TCP link logged in to the fake edge as `user`, carrying one
// sync client's frames: sends on the calling thread (the main queue), and a
// reader thread hands every service-6379 frame to the observer.
class SyncBenchLink final : public zorva::base::ISyncTransport {
 public:
  SyncBenchLink(uint16_t port, const std::string& user) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    zorva::pyx::PyxLoginRequestV2Packet login;
    login.userId = user;
    const std::vector<uint8_t> frame = zorva::testing::frameOf(login);
    writeAll(frame.data(), frame.size());
    reader_ = std::thread([this] { readLoop(); });
  }
  ~SyncBenchLink() override {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  bool loggedIn() const { return loggedIn_.load(); }

  void startSync() override {}
  void notifySyncAbort() override {}
  void send(const void* data, size_t len) override { writeAll(static_cast<const uint8_t*>(data), len); }
  void setObserver(zorva::base::ISyncTransportObserver* observer) override { observer_.store(observer); }

 private:
  void writeAll(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> lk(writeMu_);
    while (ok_ && n > 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) {
        ok_ = false;
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void readLoop() {
    std::vector<uint8_t> in;
    uint8_t buf[65536];
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return;
      in.insert(in.end(), buf, buf + r);
      for (;;) {
        const auto head = ::transport::readFrameHead({in.data(), in.size()});
        if (head.status != ::transport::FrameHead::kComplete) {
          if (head.status == ::transport::FrameHead::kMalformed) return;
          break;
        }
        if (head.service == 6379) {
          if (auto* o = observer_.load()) o->onDataReceived(in.data() + head.prefix, head.total - head.prefix);
        } else if (head.uri == zorva::pyx::kUriLoginResponseV2) {
          loggedIn_.store(true);
        }
        in.erase(in.begin(), in.begin() + head.total);
      }
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::mutex writeMu_;
  std::atomic<bool> loggedIn_{false};
  std::atomic<zorva::base::ISyncTransportObserver*> observer_{nullptr};
  std::thread reader_;
};

// Arrival times of the change events of one document, keyed by its value.
struct SyncBenchArrivals final : zorva::base::ISyncClientObserver {
  void onCollectionEvent(const char*, const char*, const char*, const char* doc,
                         const zorva::base::CollectionChange* changes, int count) override {
    if (std::string(doc) != "writer") return;
    const auto now = SyncBenchClock::now();
    std::lock_guard<std::mutex> lk(mu);
    for (int i = 0; i < count; ++i) {
      if (changes[i].value != nullptr) seen.emplace_back(changes[i].value, now);
    }
  }
  void onDatabaseEvent(const char*, int) override {}
  void onCollectionException(const char*, const char*) override {}
  std::mutex mu;
  std::vector<std::pair<std::string, SyncBenchClock::time_point>> seen;
};

void syncBenchOnMain(const std::function<void()>& fn) {
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { fn(); });
}

bool syncBenchWait(const std::function<bool()>& pred) {
  const auto end = SyncBenchClock::now() + std::chrono::seconds(10);
  while (SyncBenchClock::now() < end) {
    bool v = false;
    syncBenchOnMain([&] { v = pred(); });
    if (v) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Prints the end-to-end change latency; false when the setup failed.
bool syncBenchLatency() {
  constexpr int kSamples = 300;
  constexpr int kWarmup = 20;
  const char* kDb = "vendor-state";
  const char* kColl = "/Vendors/1/ChannelPresence/bench/Users";
  if (xpal_main_get() <= 0) return false;
  bool ok = true;
  {
    zorva::testing::FakeEdge::Options options;
    options.recordLimit = 0;
    zorva::testing::FakeEdge edge(options);
    SyncBenchLink writerLink(edge.port(), "writer");
    SyncBenchLink readerLink(edge.port(), "reader");
    SyncBenchArrivals arrivals;
    zorva::base::SyncClientConfig config;
    config.singleObserver = 1;
    config.heartbeatIntervalMs = 0;
    zorva::base::SyncClient* writer = nullptr;
    zorva::base::SyncClient* reader = nullptr;
    const auto loggedIn = SyncBenchClock::now() + std::chrono::seconds(5);
    while ((!writerLink.loggedIn() || !readerLink.loggedIn()) && SyncBenchClock::now() < loggedIn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int connected = 0;
    int created = 0;
    syncBenchOnMain([&] {
      writer = new zorva::base::RefCountedSyncClient(config);
      reader = new zorva::base::RefCountedSyncClient(config);
      reader->registerSyncClientObserverInternal(&arrivals, nullptr);
      for (auto [c, link] : {std::pair{writer, &writerLink}, std::pair{reader, &readerLink}}) {
        c->registerExternalTransportInternal(link);
        c->loginInternal(nullptr);
        c->connectDatabaseInternal(kDb, [&connected](int code) { connected += code == 0; });
      }
    });
    ok = syncBenchWait([&] { return connected == 2; });
    const char* readable[] = {"u"};
    syncBenchOnMain([&] {
      for (auto* c : {writer, reader}) {
        c->createCollectionInternal(kDb, kColl, readable, 1, nullptr, 0, [&created](int code) { created += code == 0; });
      }
    });
    ok = ok && syncBenchWait([&] { return created == 2; });
    syncBenchOnMain([&] {
      for (auto* c : {writer, reader}) c->subscribeInternal(kDb, kColl, nullptr);
      writer->putDocInternal(kDb, kColl, "writer");
    });
    std::vector<double> micros;
    std::vector<SyncBenchClock::time_point> sent;
    for (int i = 0; ok && i < kSamples + kWarmup; ++i) {
      const std::string value = "v" + std::to_string(i);
      const std::string json = "{\"seq\":\"" + value + "\"}";
      syncBenchOnMain([&] {
        sent.push_back(SyncBenchClock::now());
        writer->putDocValueInternal(kDb, kColl, "writer", json.c_str());
      });
      const std::string quoted = "\"" + value + "\"";
      const bool arrived = syncBenchWait([&] {
        std::lock_guard<std::mutex> lk(arrivals.mu);
        return std::any_of(arrivals.seen.begin(), arrivals.seen.end(), [&](const auto& s) { return s.first == quoted; });
      });
      if (!arrived) {
        ok = false;
        break;
      }
      std::lock_guard<std::mutex> lk(arrivals.mu);
      for (const auto& s : arrivals.seen) {
        if (s.first == quoted && i >= kWarmup) {
          micros.push_back(std::chrono::duration<double, std::micro>(s.second - sent.back()).count());
          break;
        }
      }
      arrivals.seen.clear();
    }
    syncBenchOnMain([&] {
      writer->release();
      reader->release();
    });
    if (ok && !micros.empty()) {
      std::sort(micros.begin(), micros.end());
      const auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
      std::printf("end-to-end change latency through the fake edge and sync service: p50 %.0f us, p99 %.0f us (%zu samples)\n",
                  at(0.5), at(0.99), micros.size());
    } else {
      std::printf("end-to-end change latency: setup failed\n");
    }
    std::fflush(stdout);
  }
  xpal_main_put();
  return ok;
}

#endif  // ZP_SYNC_BENCH_E2E

}  // namespace

int main(int argc, char** argv) {
#ifdef ZP_SYNC_BENCH_E2E
  syncBenchLatency();
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
