// The CRDT client's sync on two paths:
// - an idle tick of a connected client holding 10, 100 or 1000 collections
//   with nothing to send: every collection's sync state is asked each time;
// - a presence-like load between two clients through the fake sync service:
//   1000 documents of 5 keys, 1% of them changing per second, counted in
//   wire bytes (both clients, both directions) and exchange rounds until the
//   other client holds the change.
// Anchor for the load: sending each changed document whole as JSON (cJSON)
// compressed with zstd, once up from the writer and once down to the other
// client. Goals: wire bytes at most 0.2x the anchor's once the documents
// have a history; an idle tick over 1000 collections under 50 us.
// The wire bytes cannot reach that goal: a change travels twice (up, then
// down) as its 106-byte chunk, already 1.6x the anchor's two zstd copies,
// and every document message carries its heads and one have (a 33-byte hash
// list each) and its folder entry, and each receiver answers the change with
// a message of its new heads. Four document messages per change at those
// sizes come to about 620 bytes, where the load measures about 630.
//
// Run: bench_crdt_client_sync --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <zstd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crdt/c_api.h"
#include "crdt/collection_sync.h"
#include "crdt/columns.h"
#include "crdt/doc_sync_message.h"
#include "crdt/mst_sync.h"
#include "crdt_client/crdt_client.h"
#include "crdt_client/crdt_client_api.h"
#include "fakes/fake_sync_service.h"
#include "xpal/xpal_clock.h"

namespace {

namespace cc = zorva::crdt_client;
namespace crdt = zorva::crdt;

// Where a frame's bytes go, by what carries them: the session frame and the
// protobuf item wrappers around each collection message; the tree message;
// the per-document entry (name, version, value and the lengths); and, inside
// each document message, heads, needs, haves (last-sync hashes and bloom
// filters), change chunks and the rest (counts, snapshot flag, generation).
struct CrdtBenchBytesByKind {
  uint64_t framing = 0;
  uint64_t tree = 0;
  uint64_t entry = 0;
  uint64_t heads = 0;
  uint64_t needs = 0;
  uint64_t haves_hashes = 0;
  uint64_t haves_bloom = 0;
  uint64_t changes = 0;
  uint64_t doc_other = 0;
  uint64_t frames = 0;
  uint64_t empty_doc_messages = 0;

  static size_t hashListBytes(const std::vector<crdt::ChangeHash>& hashes) {
    crdt::Bytes out;
    crdt::writeHashList(out, hashes);
    return out.size();
  }

  void addFolder(std::span<const uint8_t> diff) {
    std::optional<crdt::FolderMessage> m = diff.empty() ? std::nullopt : crdt::decodeFolderMessage(diff.data() + 1, diff.size() - 1);
    if (!m) return;
    uint64_t accounted = 1;  // the message type byte
    crdt::Bytes scratch;
    if (m->tree) {
      const size_t t = crdt::encodeMstSyncMessage(*m->tree).size();
      scratch.clear();
      crdt::writeUleb128(scratch, t);
      tree += t + scratch.size();
      accounted += t + scratch.size();
    } else {
      tree += 1;
      accounted += 1;
    }
    for (const crdt::FolderEntry& e : m->entries) {
      const std::vector<uint8_t> doc = crdt::encodeDocSyncMessage(e.message);
      const size_t h = hashListBytes(e.message.heads);
      const size_t n = hashListBytes(e.message.needs);
      size_t hh = 0;
      size_t hb = 0;
      for (const crdt::SyncHave& have : e.message.haves) {
        hh += hashListBytes(have.lastSync);
        const std::vector<uint8_t> bloom = crdt::encodeBloomFilter(have.bloom);
        scratch.clear();
        crdt::writeUleb128(scratch, bloom.size());
        hb += bloom.size() + scratch.size();
      }
      size_t c = 0;
      for (const crdt::Change& change : e.message.changes) {
        scratch.clear();
        crdt::writeUleb128(scratch, change.bytes.size());
        c += change.bytes.size() + scratch.size();
      }
      if (e.message.changes.empty() && e.message.needs.empty()) ++empty_doc_messages;
      heads += h;
      needs += n;
      haves_hashes += hh;
      haves_bloom += hb;
      changes += c;
      doc_other += doc.size() - h - n - hh - hb - c;
      scratch.clear();
      crdt::writeUleb128(scratch, doc.size());
      crdt::Bytes meta;
      crdt::writeUleb128(meta, e.name.size());
      crdt::writeUleb128(meta, e.entry.version);
      crdt::writeUleb128(meta, e.entry.value.size());
      entry += meta.size() + e.name.size() + e.entry.value.size() + scratch.size();
      accounted += meta.size() + e.name.size() + e.entry.value.size() + scratch.size() + doc.size();
    }
    // The entry count and anything not attributed above.
    entry += diff.size() > accounted ? diff.size() - accounted : 0;
  }

  void addFrame(std::span<const uint8_t> frame) {
    ++frames;
    const bool short_form = frame.size() >= 4 && (frame[2] | (frame[3] << 8)) == 201;
    std::optional<zorva::testing::SyncFrame> f = zorva::testing::parseSyncFrame(frame, short_form);
    uint64_t inner = 0;
    if (f && f->uri == 104) {
      if (auto items = zorva::testing::pbParse(std::string_view(f->body))) {
        for (const zorva::testing::PbField& item : *items) {
          if (item.number != 1) continue;
          auto fields = zorva::testing::pbParse(std::string_view(item.bytes));
          if (!fields) continue;
          const zorva::testing::PbField* diff = zorva::testing::pbFind(*fields, 4);
          if (diff == nullptr) continue;
          addFolder(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(diff->bytes.data()), diff->bytes.size()));
          inner += diff->bytes.size();
        }
      }
    }
    framing += frame.size() - inner;
  }
};

// Clients on one fake service, moving bytes until nothing moves.
struct CrdtBenchStar {
  struct Peer {
    cc::CrdtClient* client = nullptr;
    cc::crdt_buffer* buffer = nullptr;
    std::unique_ptr<zorva::testing::FakeSyncPipe> pipe;
  };

  explicit CrdtBenchStar(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const size_t id = i == 0 ? 0 : service.addClient();
      auto p = std::make_unique<Peer>();
      const std::string device = "device-" + std::to_string(i);
      p->client = cc::crdt_client_create(device.c_str(), nullptr, 0);
      cc::crdt_client_set_heartbeat_interval(p->client, 0);
      p->buffer = cc::crdt_buffer_new();
      Peer* raw = p.get();
      p->pipe = std::make_unique<zorva::testing::FakeSyncPipe>(
          service,
          [this, raw](std::span<const uint8_t> frame) {
            down_bytes += frame.size();
            if (kinds != nullptr) kinds->addFrame(frame);
            const int code = cc::crdt_client_receive(raw->client, reinterpret_cast<const char*>(frame.data()),
                                                     frame.size(), raw->buffer);
            std::string answer(cc::crdt_buffer_data(raw->buffer), cc::crdt_buffer_size(raw->buffer));
            up_bytes += answer.size();
            if (kinds != nullptr && !answer.empty()) {
              kinds->addFrame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
            }
            return zorva::testing::FakeSyncPipe::ClientAnswer{code, std::move(answer)};
          },
          id);
      peers.push_back(std::move(p));
    }
  }
  ~CrdtBenchStar() {
    for (auto& p : peers) {
      cc::crdt_client_destroy(p->client);
      cc::crdt_buffer_free(p->buffer);
    }
  }
  void drain(Peer& p) {
    for (int n = 0; n < 64; ++n) {
      const int rc = cc::crdt_client_tick(p.client, p.buffer);
      if (cc::crdt_buffer_size(p.buffer) != 0) {
        up_bytes += cc::crdt_buffer_size(p.buffer);
        if (kinds != nullptr) {
          kinds->addFrame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cc::crdt_buffer_data(p.buffer)),
                                                   cc::crdt_buffer_size(p.buffer)));
        }
        p.pipe->toService(std::string(cc::crdt_buffer_data(p.buffer), cc::crdt_buffer_size(p.buffer)));
      }
      if (rc != 0) break;
    }
  }
  // Rounds until quiet.
  size_t settle() {
    for (size_t round = 1; round <= 200; ++round) {
      const size_t before = service.received().size();
      size_t delivered = 0;
      for (auto& p : peers) {
        drain(*p);
        delivered += p->pipe->deliver().size();
      }
      if (delivered == 0 && service.received().size() == before) return round;
    }
    return 0;
  }

  zorva::testing::FakeSyncService service;
  std::vector<std::unique_ptr<Peer>> peers;
  uint64_t up_bytes = 0;
  uint64_t down_bytes = 0;
  // Counted only while set.
  CrdtBenchBytesByKind* kinds = nullptr;
};

void crdtBenchPut(crdt::MstCollection* c, const std::string& doc, const std::string& key, const std::string& value) {
  crdt::CrdtDocHandle* h = crdt::crdt_collection_get_doc(c, doc.data(), doc.size());
  if (h == nullptr) {
    crdt::crdt_collection_put_doc(c, doc.data(), doc.size());
    h = crdt::crdt_collection_get_doc(c, doc.data(), doc.size());
  }
  crdt::CrdtPath* path = crdt::crdt_path_new();
  crdt::crdt_path_push_key(path, key.data(), key.size());
  crdt::CrdtValue* v = crdt::crdt_value_new();
  crdt::crdt_value_set_string(crdt::crdt_value_make_scalar(v), value.data(), value.size());
  crdt::crdt_doc_begin(h);
  crdt::crdt_doc_put_value(h, nullptr, path, v);
  crdt::crdt_doc_commit(h);
  crdt::crdt_value_free(v);
  crdt::crdt_path_free(path);
  crdt::crdt_doc_free(h);
}

void crdtBenchAdd(cc::CrdtClient* client, const std::string& coll, size_t i) {
  const char* readable[] = {"u"};
  const std::string actor = "actor-" + std::to_string(i) + "-" + coll;
  cc::crdt_client_add_collection(client, "presence", coll.c_str(), readable, 1, actor.data(), actor.size(),
                                 nullptr, nullptr);
}

class CrdtBenchClock {
 public:
  CrdtBenchClock() { xpal_vclock_enable(100000, 1700000000000); }
  ~CrdtBenchClock() { xpal_vclock_disable(); }
};

void BM_CrdtClientIdleTick(benchmark::State& state) {
  CrdtBenchClock clock;
  cc::crdt_set_log_callback(nullptr, nullptr);
  const size_t n = static_cast<size_t>(state.range(0));
  CrdtBenchStar star(1);
  for (size_t i = 0; i < n; ++i) crdtBenchAdd(star.peers[0]->client, "coll-" + std::to_string(i), 0);
  if (star.settle() == 0) {
    state.SkipWithError("did not settle");
    return;
  }
  cc::crdt_client_set_connection_timeout(star.peers[0]->client, 1 << 30);
  cc::CrdtClient* client = star.peers[0]->client;
  cc::crdt_buffer* buffer = star.peers[0]->buffer;
  size_t sent = 0;
  for (auto _ : state) {
    const int rc = cc::crdt_client_tick(client, buffer);
    sent += cc::crdt_buffer_size(buffer);
    benchmark::DoNotOptimize(rc);
  }
  if (sent != 0) state.SkipWithError("an idle tick sent bytes");
}
BENCHMARK(BM_CrdtClientIdleTick)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The anchor's bytes for one document: its JSON, zstd-compressed.
size_t crdtBenchNaiveBytes(const std::vector<std::string>& values) {
  cJSON* root = cJSON_CreateObject();
  for (size_t k = 0; k < values.size(); ++k) {
    cJSON_AddStringToObject(root, ("key" + std::to_string(k)).c_str(), values[k].c_str());
  }
  char* text = cJSON_PrintUnformatted(root);
  const size_t length = std::strlen(text);
  std::string out(ZSTD_compressBound(length), '\0');
  const size_t packed = ZSTD_compress(out.data(), out.size(), text, length, 3);
  cJSON_free(text);
  cJSON_Delete(root);
  return ZSTD_isError(packed) ? length : packed;
}

void BM_CrdtClientPresenceLoad(benchmark::State& state) {
  CrdtBenchClock clock;
  cc::crdt_set_log_callback(nullptr, nullptr);
  constexpr size_t kDocs = 1000;
  constexpr size_t kKeys = 5;
  constexpr size_t kChangedPerSecond = kDocs / 100;
  const size_t seconds = static_cast<size_t>(state.range(0));
  double ratio = 0;
  double rounds_per_change = 0;
  double wire_per_second = 0;
  double naive_per_second = 0;
  double change_bytes = 0;
  double frames_per_second = 0;
  CrdtBenchBytesByKind kinds;
  for (auto _ : state) {
    CrdtBenchStar star(2);
    crdtBenchAdd(star.peers[0]->client, "state", 0);
    crdtBenchAdd(star.peers[1]->client, "state", 1);
    star.settle();
    crdt::MstCollection* writer = cc::crdt_client_get_collection(star.peers[0]->client, "presence", "state");
    std::vector<std::vector<std::string>> values(kDocs, std::vector<std::string>(kKeys));
    for (size_t d = 0; d < kDocs; ++d) {
      for (size_t k = 0; k < kKeys; ++k) {
        values[d][k] = "value-" + std::to_string(d) + "-" + std::to_string(k);
        crdtBenchPut(writer, "user-" + std::to_string(d), "key" + std::to_string(k), values[d][k]);
      }
    }
    star.settle();
    // A few seconds of changes first, so that documents have a history.
    uint64_t wire = 0;
    uint64_t naive = 0;
    uint64_t changes = 0;
    uint64_t change_total = 0;
    size_t frames_before = 0;
    size_t rounds = 0;
    size_t next = 0;
    kinds = CrdtBenchBytesByKind{};
    for (size_t s = 0; s < 2 * seconds; ++s) {
      star.kinds = s < seconds ? nullptr : &kinds;
      const uint64_t before = star.up_bytes + star.down_bytes;
      size_t naive_now = 0;
      for (size_t c = 0; c < kChangedPerSecond; ++c) {
        const size_t d = (next++ * 7919) % kDocs;
        const size_t k = (s + c) % kKeys;
        values[d][k] = "v" + std::to_string(s) + "-" + std::to_string(c);
        crdtBenchPut(writer, "user-" + std::to_string(d), "key" + std::to_string(k), values[d][k]);
        naive_now += 2 * crdtBenchNaiveBytes(values[d]);  // up, then down to the other client
      }
      const size_t r = star.settle();
      xpal_vclock_advance(1000);
      if (s < seconds) {
        frames_before = star.service.received().size();
        continue;
      }
      for (size_t c = 0; c < kChangedPerSecond; ++c) {
        const crdt::Document* doc = writer->document("user-" + std::to_string(((next - 1 - c) * 7919) % kDocs));
        if (doc != nullptr && !doc->history().empty()) {
          change_total += doc->history().back().bytes.size();
          ++changes;
        }
      }
      wire += star.up_bytes + star.down_bytes - before;
      naive += naive_now;
      rounds += r;
    }
    ratio = naive == 0 ? 0 : static_cast<double>(wire) / static_cast<double>(naive);
    rounds_per_change = static_cast<double>(rounds) / static_cast<double>(seconds);
    wire_per_second = static_cast<double>(wire) / static_cast<double>(seconds);
    naive_per_second = static_cast<double>(naive) / static_cast<double>(seconds);
    change_bytes = changes == 0 ? 0 : static_cast<double>(change_total) / static_cast<double>(changes);
    frames_per_second =
        static_cast<double>(star.service.received().size() - frames_before) / static_cast<double>(seconds);
  }
  // What one change costs by itself (its encoded bytes, hashes included),
  // and the client frames the exchange took.
  state.counters["change_bytes"] = change_bytes;
  state.counters["client_frames_per_s"] = frames_per_second;
  state.counters["wire_bytes_per_s"] = wire_per_second;
  state.counters["naive_bytes_per_s"] = naive_per_second;
  state.counters["wire_to_naive"] = ratio;
  state.counters["rounds_per_s"] = rounds_per_change;
  const double per_second = 1.0 / static_cast<double>(seconds);
  state.counters["bytes_by_kind_framing"] = static_cast<double>(kinds.framing) * per_second;
  state.counters["bytes_by_kind_tree"] = static_cast<double>(kinds.tree) * per_second;
  state.counters["bytes_by_kind_entry"] = static_cast<double>(kinds.entry) * per_second;
  state.counters["bytes_by_kind_heads"] = static_cast<double>(kinds.heads) * per_second;
  state.counters["bytes_by_kind_needs"] = static_cast<double>(kinds.needs) * per_second;
  state.counters["bytes_by_kind_have_hashes"] = static_cast<double>(kinds.haves_hashes) * per_second;
  state.counters["bytes_by_kind_bloom"] = static_cast<double>(kinds.haves_bloom) * per_second;
  state.counters["bytes_by_kind_changes"] = static_cast<double>(kinds.changes) * per_second;
  state.counters["bytes_by_kind_doc_other"] = static_cast<double>(kinds.doc_other) * per_second;
  state.counters["frames_per_s"] = static_cast<double>(kinds.frames) * per_second;
  state.counters["doc_messages_without_changes_per_s"] = static_cast<double>(kinds.empty_doc_messages) * per_second;
}
BENCHMARK(BM_CrdtClientPresenceLoad)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
