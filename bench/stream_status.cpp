// The stream status syncs with the media edge: a publish-status increment
// (uri 174) changing one of 50 users, each with two data streams, read from
// its bytes, applied, diffed and reported to two observers; and the user
// stream status of 50 subscribed peers after one of them changes, its
// increment (uri 171) packed as the control channel sends it. Anchor:
// protobuf-c packing and unpacking the same 50-entry table.
//
// Counters: updates (users reported per change, must be 1) and bytes (of
// each message sent or read).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "bench/stream_status.pb-c.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/network_quality/stream_status_messages.h"
#include "rtc/network_quality/user_stream_status.h"
#include "rtc/signaling/vos_media_control_messages.h"

namespace {

using namespace zorva::rtc;

constexpr uint32_t kSsbUsers = 50;
constexpr uint32_t kSsbFirstUid = 1000;

std::string ssbAccount(uint32_t i) { return "user-" + std::to_string(i); }

// User i publishes streams 0 and 3; `variant` picks the meta of stream 3.
protocol::PublishStatusEntry ssbEntry(uint32_t i, uint32_t variant) {
  protocol::PublishStatusEntry e;
  e.uid = kSsbFirstUid + i;
  e.account = ssbAccount(i);
  e.word3 = 0x100u | 0x800u | 0x3u;
  e.word4 = 0;
  protocol::PublishStatusAttribute s0;
  s0.key = 0;
  s0.value = "chat";
  protocol::PublishStatusAttribute s3;
  s3.key = 3;
  s3.value = variant == 0 ? "cursor:v1" : "cursor:v2";
  e.attributes = {s0, s3};
  return e;
}

std::string ssbBytes(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

class SsbObserver : public IPublishStatusObserver {
 public:
  void onUserDataStreamsChanged(const std::vector<PublishStatusUpdate>& updated,
                                const std::vector<PeerPublishStatus>& offlined, const PublishStatusTable&) override {
    updates += updated.size() + offlined.size();
  }
  uint64_t updates = 0;
};

void BM_PublishStatusIncremental(benchmark::State& state) {
  PublishStatusSync sync("[bench]");
  sync.setLocalUid(1);
  SsbObserver first, second;
  sync.addPublishObserver(&first);
  sync.addPublishObserver(&second);
  protocol::VosRemoteNotify173 table;
  table.version = 1;
  for (uint32_t i = 0; i < kSsbUsers; ++i) table.entries.push_back(ssbEntry(i, 0));
  sync.onFull(table);
  // For each user, the increment that gives its stream 3 the other meta,
  // then the one that gives it back.
  std::vector<std::string> increments;
  for (uint32_t variant : {1u, 0u}) {
    for (uint32_t i = 0; i < kSsbUsers; ++i) {
      protocol::VosRemoteNotify174 inc;
      inc.updated.push_back(ssbEntry(i, variant));
      increments.push_back(ssbBytes(inc));
    }
  }
  uint32_t version = 1;
  size_t next = 0;
  uint64_t bytes = 0;
  protocol::VosRemoteNotify174 message;
  const uint64_t before = first.updates;
  for (auto _ : state) {
    const std::string& b = increments[next];
    next = (next + 1) % increments.size();
    ::commons::unpacker up(b.data(), b.size());
    uint16_t service = 0, uri = 0;
    if (!up.readHeader(service, uri)) {
      state.SkipWithError("bad increment");
      break;
    }
    message.unmarshall(up);
    // The server numbers each change; the stored bytes repeat.
    message.version = ++version;
    sync.onIncremental(message);
    bytes += b.size();
  }
  state.counters["updates"] = benchmark::Counter(static_cast<double>(first.updates - before),
                                                 benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishStatusIncremental);

void BM_UserStreamStatusUpdate(benchmark::State& state) {
  UserStreamStatus status(50, [](const std::string& account) {
    protocol::VosUserRef ref;
    ref.uid = kSsbFirstUid + static_cast<uint32_t>(std::stoul(account.substr(5)));
    ref.account = account;
    return ref;
  });
  SubscriptionState config;
  config.subscribeAllAudio = true;
  config.audioDeviceEnabled = true;
  std::vector<UserSubscription*> users;
  for (uint32_t i = 0; i < kSsbUsers; ++i) {
    UserSubscription& u = config.users[ssbAccount(i)];
    u.videoSubscribed = true;
    u.dataStreams.set(3);
    users.push_back(&u);
  }
  status.update(config);
  ::commons::packer pk;
  uint64_t bytes = 0;
  uint64_t sent = 0;
  status.start([&](const ::commons::packet& p) {
    pk.reset();
    p.pack(pk);
    bytes += pk.length();
    ++sent;
    return 0;
  });
  size_t next = 0;
  bytes = sent = 0;
  for (auto _ : state) {
    // One peer's data stream 1 is subscribed or dropped.
    users[next]->dataStreams.flip(1);
    next = (next + 1) % users.size();
    status.update(config);
  }
  state.counters["sent"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserStreamStatusUpdate);

// The same 50-entry table through protobuf-c: packed, then unpacked and
// freed.
void BM_ProtobufcStatusTable(benchmark::State& state) {
  std::vector<std::string> accounts;
  for (uint32_t i = 0; i < kSsbUsers; ++i) accounts.push_back(ssbAccount(i));
  std::vector<Zpbenchss__StatusStream> streams(2 * kSsbUsers);
  std::vector<Zpbenchss__StatusStream*> streamPtrs(2 * kSsbUsers);
  std::vector<Zpbenchss__StatusEntry> entries(kSsbUsers);
  std::vector<Zpbenchss__StatusEntry*> entryPtrs(kSsbUsers);
  for (uint32_t i = 0; i < kSsbUsers; ++i) {
    for (uint32_t k = 0; k < 2; ++k) {
      Zpbenchss__StatusStream& s = streams[2 * i + k];
      zpbenchss__status_stream__init(&s);
      s.id = k == 0 ? 0 : 3;
      s.meta = const_cast<char*>(k == 0 ? "chat" : "cursor:v1");
      streamPtrs[2 * i + k] = &s;
    }
    Zpbenchss__StatusEntry& e = entries[i];
    zpbenchss__status_entry__init(&e);
    e.uid = kSsbFirstUid + i;
    e.account = accounts[i].data();
    e.status = 0x100u | 0x800u | 0x3u;
    e.n_streams = 2;
    e.streams = &streamPtrs[2 * i];
    entryPtrs[i] = &e;
  }
  Zpbenchss__StatusTable table;
  zpbenchss__status_table__init(&table);
  table.n_entries = kSsbUsers;
  table.entries = entryPtrs.data();
  table.version = 0x7fffffff;  // the longest version the run reaches
  std::vector<uint8_t> buf(zpbenchss__status_table__get_packed_size(&table));
  table.version = 1;
  uint64_t bytes = 0;
  for (auto _ : state) {
    table.version++;
    const size_t n = zpbenchss__status_table__pack(&table, buf.data());
    Zpbenchss__StatusTable* got = zpbenchss__status_table__unpack(nullptr, n, buf.data());
    benchmark::DoNotOptimize(got);
    if (got == nullptr || got->n_entries != kSsbUsers) {
      state.SkipWithError("unpack failed");
      break;
    }
    zpbenchss__status_table__free_unpacked(got, nullptr);
    bytes += n;
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtobufcStatusTable);

}  // namespace

BENCHMARK_MAIN();
