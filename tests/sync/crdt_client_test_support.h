// Pieces of the CRDT client tests: a capture of the engine's log lines,
// document edits through the value API, and clients driven through their
// flat functions against one fake sync service.
#ifndef ZP_TESTS_SYNC_CRDT_CLIENT_TEST_SUPPORT_H
#define ZP_TESTS_SYNC_CRDT_CLIENT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/c_api.h"
#include "crdt_client/crdt_client.h"
#include "crdt_client/crdt_client_api.h"
#include "fakes/crdt_service_replica.h"
#include "fakes/fake_sync_service.h"
#include "sync_test_support.h"

namespace zorva::crdt_client::test {

// Every "[CRDT]" line while it lives, through crdt_set_log_callback.
class CrdtLogCapture {
 public:
  CrdtLogCapture() { crdt_set_log_callback(&CrdtLogCapture::hook, this); }
  ~CrdtLogCapture() { crdt_set_log_callback(nullptr, nullptr); }
  CrdtLogCapture(const CrdtLogCapture&) = delete;
  CrdtLogCapture& operator=(const CrdtLogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  size_t count(std::string_view part) const {
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // The lines holding any of the parts, in order.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      for (std::string_view p : parts) {
        if (l.find(p) != std::string::npos) {
          out.push_back(l);
          break;
        }
      }
    }
    return out;
  }
  void clear() { lines_.clear(); }

 private:
  static void hook(int, const char* format, va_list ap, void* self) {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    static_cast<CrdtLogCapture*>(self)->lines_.emplace_back(buf);
  }
  std::vector<std::string> lines_;
};

// Puts a string under a root key of a document, creating the document when
// the collection lacks it; one change.
inline void putString(crdt::MstCollection* c, const std::string& doc, const std::string& key,
                      const std::string& value) {
  if (c->document(doc) == nullptr) crdt::crdt_collection_put_doc(c, doc.data(), doc.size());
  crdt::CrdtDocHandle* h = crdt::crdt_collection_get_doc(c, doc.data(), doc.size());
  ASSERT_NE(h, nullptr);
  crdt::CrdtPath* path = crdt::crdt_path_new();
  crdt::crdt_path_push_key(path, key.data(), key.size());
  crdt::CrdtValue* v = crdt::crdt_value_new();
  crdt::crdt_value_set_string(crdt::crdt_value_make_scalar(v), value.data(), value.size());
  EXPECT_EQ(crdt::crdt_doc_begin(h), 0u);
  EXPECT_EQ(crdt::crdt_doc_put_value(h, nullptr, path, v), 0u);
  EXPECT_EQ(crdt::crdt_doc_commit(h), 0u);
  crdt::crdt_value_free(v);
  crdt::crdt_path_free(path);
  crdt::crdt_doc_free(h);
}

// The string under a root key; nothing when absent or not a string.
inline std::optional<std::string> getString(crdt::MstCollection* c, const std::string& doc,
                                            const std::string& key) {
  crdt::Document* d = c->document(doc);
  if (d == nullptr) return std::nullopt;
  std::optional<crdt::ReadValue> v;
  if (d->getValue(crdt::kRootObj, key, &v) != 0 || !v) return std::nullopt;
  const auto* s = std::get_if<crdt::ScalarValue>(&v->value);
  if (s == nullptr || !std::holds_alternative<std::string>(*s)) return std::nullopt;
  return std::get<std::string>(*s);
}

// The root map of a document, one level deep; nothing when absent.
inline std::optional<crdt::Materialized> rootMap(crdt::MstCollection& c, const std::string& doc) {
  crdt::Document* d = c.document(doc);
  if (d == nullptr) return std::nullopt;
  crdt::Materialized m;
  d->materialize(crdt::kRootObj, &m);
  return m;
}

inline const crdt::Materialized* entryOf(const crdt::Materialized& map, const std::string& key) {
  for (const auto& [k, v] : map.entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The type-69 bytes a fresh service replica holding the named empty
// documents sends first.
inline std::string replicaDiff(const std::vector<std::string>& docs) {
  fakes::CrdtServiceReplica r;
  for (const std::string& d : docs) crdt::crdt_collection_put_doc(&r.collection, d.data(), d.size());
  const size_t peer = r.addPeer("c");
  crdt::Bytes b = r.generate(peer);
  return std::string(b.begin(), b.end());
}

// Clients created and driven through the flat functions, each with its own
// pipe to one fake sync service.
class ApiStar {
 public:
  struct Peer {
    CrdtClient* client = nullptr;
    crdt_buffer* buffer = nullptr;
    std::unique_ptr<testing::FakeSyncPipe> pipe;
    std::vector<int> receive_codes;
    bool online = true;
  };

  explicit ApiStar(size_t clients, testing::FakeSyncService::Options options = {}) : service(options) {
    for (size_t i = 0; i < clients; ++i) add();
  }
  ~ApiStar() {
    for (auto& p : peers) {
      crdt_client_destroy(p->client);
      crdt_buffer_free(p->buffer);
    }
  }

  size_t add() {
    const size_t id = peers.empty() ? 0 : service.addClient();
    auto p = std::make_unique<Peer>();
    const std::string device = "device-" + std::to_string(id);
    const char* tickets[] = {"t1"};
    p->client = crdt_client_create(device.c_str(), tickets, 1);
    p->buffer = crdt_buffer_new();
    Peer* raw = p.get();
    p->pipe = std::make_unique<testing::FakeSyncPipe>(
        service,
        [raw](std::span<const uint8_t> frame) {
          const int code = crdt_client_receive(raw->client, reinterpret_cast<const char*>(frame.data()),
                                               frame.size(), raw->buffer);
          raw->receive_codes.push_back(code);
          return testing::FakeSyncPipe::ClientAnswer{
              code, std::string(crdt_buffer_data(raw->buffer), crdt_buffer_size(raw->buffer))};
        },
        id);
    peers.push_back(std::move(p));
    return peers.size() - 1;
  }

  CrdtClient* client(size_t i) { return peers[i]->client; }

  // Ticks until 305 (or another non-zero code), sending every non-empty
  // buffer; the codes seen.
  std::vector<int> drain(size_t i) {
    Peer& p = *peers[i];
    std::vector<int> codes;
    for (int n = 0; n < 64; ++n) {
      const int rc = crdt_client_tick(p.client, p.buffer);
      codes.push_back(rc);
      if (crdt_buffer_size(p.buffer) != 0) {
        p.pipe->toService(std::string(crdt_buffer_data(p.buffer), crdt_buffer_size(p.buffer)));
      }
      if (rc != 0) break;
    }
    return codes;
  }

  // Rounds of drains and deliveries to every online client until nothing
  // moves; the number of rounds, or 0 past the limit.
  size_t settle(size_t limit = 60) {
    for (size_t round = 1; round <= limit; ++round) {
      const size_t before = service.received().size();
      size_t delivered = 0;
      for (size_t i = 0; i < peers.size(); ++i) {
        if (!peers[i]->online) continue;
        drain(i);
        delivered += peers[i]->pipe->deliver().size();
      }
      if (delivered == 0 && service.received().size() == before) return round;
    }
    return 0;
  }

  testing::FakeSyncService service;
  std::vector<std::unique_ptr<Peer>> peers;
};

}  // namespace zorva::crdt_client::test

#endif  // ZP_TESTS_SYNC_CRDT_CLIENT_TEST_SUPPORT_H
