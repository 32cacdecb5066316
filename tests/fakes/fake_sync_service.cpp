#include "fakes/fake_sync_service.h"

#include <algorithm>
#include <map>
#include <memory>
#include <type_traits>
#include <variant>

#include "crdt/transaction.h"
#include "fakes/crdt_service_replica.h"

namespace zorva::testing {

namespace {

constexpr uint16_t kFakeSyncMagic = 6379;

bool fakeSyncVarint(std::span<const uint8_t> data, size_t& pos, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= data.size()) return false;
    const uint8_t b = data[pos++];
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

uint64_t fakeSyncLe(std::span<const uint8_t> data, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(data[at + i]) << (8 * i);
  return v;
}

void fakeSyncPutLe(std::string& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::span<const uint8_t> fakeSyncView(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---- protobuf wire ---------------------------------------------------------------

std::optional<std::vector<PbField>> pbParse(std::span<const uint8_t> data) {
  std::vector<PbField> fields;
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t key = 0;
    if (!fakeSyncVarint(data, pos, key)) return std::nullopt;
    PbField f;
    f.number = static_cast<uint32_t>(key >> 3);
    f.wire_type = static_cast<uint8_t>(key & 7);
    if (f.number == 0) return std::nullopt;
    switch (f.wire_type) {
      case 0:
        if (!fakeSyncVarint(data, pos, f.varint)) return std::nullopt;
        break;
      case 1:
        if (data.size() - pos < 8) return std::nullopt;
        f.varint = fakeSyncLe(data, pos, 8);
        pos += 8;
        break;
      case 5:
        if (data.size() - pos < 4) return std::nullopt;
        f.varint = fakeSyncLe(data, pos, 4);
        pos += 4;
        break;
      case 2: {
        uint64_t len = 0;
        if (!fakeSyncVarint(data, pos, len) || len > data.size() - pos) return std::nullopt;
        f.bytes.assign(reinterpret_cast<const char*>(data.data() + pos), static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        break;
      }
      default:
        return std::nullopt;
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

std::optional<std::vector<PbField>> pbParse(std::string_view data) { return pbParse(fakeSyncView(data)); }

const PbField* pbFind(const std::vector<PbField>& fields, uint32_t number) {
  for (const PbField& f : fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

std::vector<std::string> pbStrings(const std::vector<PbField>& fields, uint32_t number) {
  std::vector<std::string> out;
  for (const PbField& f : fields) {
    if (f.number == number && f.wire_type == 2) out.push_back(f.bytes);
  }
  return out;
}

void PbWriter::rawVarint(uint64_t value) {
  while (value > 0x7F) {
    out_.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

PbWriter& PbWriter::varint(uint32_t number, uint64_t value) {
  rawVarint((static_cast<uint64_t>(number) << 3) | 0);
  rawVarint(value);
  return *this;
}

PbWriter& PbWriter::bytes(uint32_t number, std::string_view value) {
  rawVarint((static_cast<uint64_t>(number) << 3) | 2);
  rawVarint(value.size());
  out_.append(value);
  return *this;
}

// ---- frames ----------------------------------------------------------------------

std::string syncVarLength(uint64_t length) {
  std::string out;
  if (length < 0x8000) {
    fakeSyncPutLe(out, length, 2);
    return out;
  }
  fakeSyncPutLe(out, 0x8000 | (length & 0x7FFF), 2);
  for (uint64_t rest = length >> 15; rest != 0; rest >>= 7) {
    out.push_back(static_cast<char>((rest & 0x7F) | (rest > 0x7F ? 0x80 : 0)));
  }
  return out;
}

std::string syncFrameBytes(uint16_t uri, uint64_t seq, uint32_t code, std::string_view body) {
  std::string out;
  fakeSyncPutLe(out, kFakeSyncMagic, 2);
  fakeSyncPutLe(out, uri, 2);
  fakeSyncPutLe(out, seq, 8);
  fakeSyncPutLe(out, code, 4);
  out += syncVarLength(body.size());
  out.append(body);
  return out;
}

std::optional<SyncFrame> parseSyncFrame(std::span<const uint8_t> data, bool short_form) {
  const size_t header = short_form ? 15 : 16;
  if (data.size() < header + 2) return std::nullopt;
  SyncFrame f;
  f.short_form = short_form;
  f.uri = static_cast<uint16_t>(fakeSyncLe(data, 2, 2));
  if (short_form) {
    f.seq = fakeSyncLe(data, 5, 8);
    f.code = static_cast<uint32_t>(fakeSyncLe(data, 13, 2));
  } else {
    f.seq = fakeSyncLe(data, 4, 8);
    f.code = static_cast<uint32_t>(fakeSyncLe(data, 12, 4));
  }
  size_t pos = header;
  uint64_t v = fakeSyncLe(data, pos, 2);
  pos += 2;
  uint64_t length = v & 0x7FFF;
  if (v & 0x8000) {
    unsigned shift = 15;
    for (;;) {
      if (pos >= data.size() || shift > 57) return std::nullopt;
      const uint8_t b = data[pos++];
      length |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
  }
  if (length > data.size() - pos) return std::nullopt;
  f.body.assign(reinterpret_cast<const char*>(data.data() + pos), static_cast<size_t>(length));
  return f;
}

// ---- the service -----------------------------------------------------------------

FakeSyncService::FakeSyncService(Options options) : options_(std::move(options)), clients_(1) {}

FakeSyncService::~FakeSyncService() {
  // Replicas, and the sync states in them, go before anything they name.
  replicas_.clear();
}

void FakeSyncService::scriptReply(uint16_t request_uri, ScriptedReply reply) {
  script_[request_uri].push_back(std::move(reply));
}

void FakeSyncService::onClientBytes(std::string_view frame) { onClientBytes(fakeSyncView(frame)); }

void FakeSyncService::onClientBytes(size_t client, std::span<const uint8_t> frame) {
  current_ = client;
  // The only short-form frame a client sends is its 201 shake-hand.
  const bool short_form = frame.size() >= 4 && fakeSyncLe(frame, 2, 2) == 201;
  std::optional<SyncFrame> parsed = parseSyncFrame(frame, short_form);
  if (!parsed) {
    ++bad_frames_;
    return;
  }
  received_.push_back(*parsed);
  last_heard_[client] = clock_();
  const SyncFrame& f = received_.back();
  switch (f.uri) {
    case 101:
      // A new connection: the client's collection sync starts over.
      for (auto& [key, peer] : clients_[client].peers) replicaSlot(client, key)->peers[peer]->reset();
      answerEstablish(f);
      pumpCollections();
      return;
    case 104:
      onSyncMessage(f);
      return;
    case 102:
      ++heartbeats_;
      return;
    case 301: {
      auto fields = pbParse(f.body);
      if (fields) ticket_events_.push_back(pbStrings(*fields, 1));
      return;
    }
    case 303:
    case 305:
    case 306:
      answerScripted(f);
      return;
    default:
      return;
  }
}

void FakeSyncService::answerEstablish(const SyncFrame& frame) {
  auto fields = pbParse(frame.body);
  if (fields) {
    EstablishSeen seen;
    seen.seq = frame.seq;
    for (const PbField& f : *fields) {
      seen.fields.push_back(f.number);
      switch (f.number) {
        case 1: seen.ts = static_cast<int64_t>(f.varint); break;
        case 2: seen.version = static_cast<int64_t>(f.varint); break;
        case 3: seen.mode = f.varint; break;
        case 5: seen.id = f.bytes; break;
        case 7: seen.tickets.push_back(f.bytes); break;
        case 8: seen.timeout = static_cast<int64_t>(f.varint); break;
        default: break;
      }
    }
    establishes_.push_back(std::move(seen));
  } else {
    ++bad_frames_;
  }
  if (silent_) return;
  std::string body;
  if (options_.establish_code == 0) {
    PbWriter w;
    w.varint(1, 1700000000000).varint(2, 5).varint(3, 14);
    if (!options_.remote.empty()) w.bytes(4, options_.remote);
    if (!options_.local.empty()) w.bytes(6, options_.local);
    if (!options_.perm_json.empty()) w.bytes(7, options_.perm_json);
    body = w.data();
  }
  currentOutbox().push_back(syncFrameBytes(options_.establish_uri, frame.seq, options_.establish_code, body));
}

void FakeSyncService::answerScripted(const SyncFrame& frame) {
  auto fields = pbParse(frame.body);
  if (!fields) {
    ++bad_frames_;
    return;
  }
  auto text = [&](uint32_t n) {
    const PbField* f = pbFind(*fields, n);
    return f ? f->bytes : std::string();
  };
  auto number = [&](uint32_t n) {
    const PbField* f = pbFind(*fields, n);
    return f ? f->varint : 0;
  };
  if (frame.uri == 306) {
    queries_.push_back(QuerySeen{frame.seq, text(1), text(2), text(3), text(4), number(5) != 0,
                                 number(6) != 0, static_cast<int64_t>(number(7))});
  } else {
    database_requests_.push_back(DatabaseRequestSeen{frame.uri, frame.seq,
                                                     static_cast<int64_t>(number(1)), text(2), text(3)});
  }
  if (silent_) return;
  ScriptedReply reply;
  auto& queue = script_[frame.uri];
  if (!queue.empty()) {
    reply = std::move(queue.front());
    queue.pop_front();
  } else if (frame.uri == 306) {
    reply = rangeQuery(queries_.back());
  }
  if (reply.silent) return;
  const uint16_t uri = reply.uri != 0 ? reply.uri : static_cast<uint16_t>(frame.uri + 100);
  std::string body;
  if (reply.body) {
    body = *reply.body;
  } else if (reply.code == 0) {
    PbWriter w;
    if (frame.uri == 306) {
      for (const FakeDoc& d : reply.docs) {
        PbWriter doc;
        if (!d.name.empty()) doc.bytes(1, d.name);
        if (!d.value.empty()) doc.bytes(2, d.value);
        w.bytes(1, doc.data());
      }
      if (reply.more) w.varint(2, 1);
      if (reply.count != 0) w.varint(3, static_cast<uint64_t>(reply.count));
    } else {
      w.varint(1, 1700000000000);
      if (!text(2).empty()) w.bytes(2, text(2));
      if (!reply.options.empty()) w.bytes(3, reply.options);
    }
    body = w.data();
  }
  currentOutbox().push_back(syncFrameBytes(uri, frame.seq, reply.code, body));
}

// ---- collection sync -------------------------------------------------------------

size_t FakeSyncService::addClient() {
  clients_.emplace_back();
  return clients_.size() - 1;
}

void FakeSyncService::failCollection(size_t client, const std::string& database,
                                     const std::string& collection) {
  clients_[client].failing.emplace(database, collection);
}

fakes::CrdtServiceReplica* FakeSyncService::replica(const std::string& database,
                                                    const std::string& collection) {
  auto it = replicas_.find({database, collection});
  return it == replicas_.end() ? nullptr : it->second.get();
}

fakes::CrdtServiceReplica* FakeSyncService::folderOf(size_t client) {
  return client < clients_.size() ? clients_[client].folder.get() : nullptr;
}

std::unique_ptr<fakes::CrdtServiceReplica>& FakeSyncService::replicaSlot(size_t client, const CollectionKey& key) {
  if (key.first.empty() && key.second == "_folder") return clients_[client].folder;
  return replicas_[key];
}

int64_t FakeSyncService::versionOf(const std::string& database, const std::string& collection) const {
  auto it = versions_.find({database, collection});
  return it == versions_.end() ? 0 : it->second;
}

std::string FakeSyncService::errorDiff() { return std::string("E\0\0", 3); }

std::string FakeSyncService::syncMessageBody(const std::vector<SyncItem>& items) {
  PbWriter message;
  for (const SyncItem& item : items) {
    PbWriter w;
    if (!item.collection.empty()) w.bytes(1, item.collection);
    if (!item.diff.empty()) w.bytes(4, item.diff);
    if (!item.database.empty()) w.bytes(7, item.database);
    if (item.version != 0) w.varint(8, static_cast<uint64_t>(item.version));
    message.bytes(1, w.data());
  }
  return message.data();
}

void FakeSyncService::onSyncMessage(const SyncFrame& frame) {
  auto fields = pbParse(frame.body);
  if (!fields) {
    ++bad_frames_;
    return;
  }
  ClientState& client = clients_[current_];
  std::vector<SyncItem> errors;
  bool folderChanged = false;
  for (const PbField& field : *fields) {
    if (field.number != 1 || field.wire_type != 2) continue;
    auto item_fields = pbParse(field.bytes);
    if (!item_fields) {
      ++bad_frames_;
      continue;
    }
    SyncItem item;
    for (const PbField& f : *item_fields) {
      switch (f.number) {
        case 1: item.collection = f.bytes; break;
        case 4: item.diff = f.bytes; break;
        case 7: item.database = f.bytes; break;
        case 8: item.version = static_cast<int64_t>(f.varint); break;
        default: break;
      }
    }
    sync_items_.push_back(item);
    folderChanged = folderChanged || item.collection == "_folder";
    const CollectionKey key{item.database, item.collection};
    int64_t& version = versions_[key];
    if (client.failing.count(key) != 0) {
      errors.push_back(SyncItem{item.database, item.collection, errorDiff(), std::max(version, item.version)});
      continue;
    }
    if (item.version < version) continue;
    auto& replica = replicaSlot(current_, key);
    if (!replica) replica = std::make_unique<fakes::CrdtServiceReplica>("S", item.database + "/" + item.collection);
    auto peer = client.peers.find(key);
    if (peer == client.peers.end()) {
      peer = client.peers.emplace(key, replica->addPeer("c" + std::to_string(current_))).first;
    } else if (item.version > version) {
      // A newer incarnation: what this client's state knew is void.
      replica->peers[peer->second]->reset();
    }
    version = item.version;
    std::map<std::string, std::vector<crdt::ChangeHash>> before;
    for (const auto& [name, doc] : replica->collection.documents) before[name] = doc.sortedHeads();
    sync_codes_.push_back(replica->receive(peer->second, reinterpret_cast<const uint8_t*>(item.diff.data()),
                                           item.diff.size()));
    // The client that changed a document keeps it alive from now on.
    for (const auto& [name, doc] : replica->collection.documents) {
      auto was = before.find(name);
      if (was == before.end() || was->second != doc.sortedHeads()) {
        auto [at, added] = keepers_.insert_or_assign({item.database, item.collection, name}, current_);
        (void)at;
        folderChanged = folderChanged || added;
      }
    }
  }
  // Keep-alive entries live in the folder: only a folder item, or a
  // document kept for the first time, changes what is noted.
  if (folderChanged) noteKeepAlives();
  if (!errors.empty() && !silent_) {
    currentOutbox().push_back(syncFrameBytes(104, next_seq_++, 0, syncMessageBody(errors)));
  }
  pumpCollections();
}

void FakeSyncService::pumpCollections() {
  if (silent_) return;
  for (size_t index = 0; index < clients_.size(); ++index) {
    ClientState& client = clients_[index];
    std::vector<SyncItem> items;
    for (const auto& [key, peer] : client.peers) {
      if (client.failing.count(key) != 0) continue;
      crdt::Bytes bytes = replicaSlot(index, key)->generate(peer);
      if (bytes.empty()) continue;
      items.push_back(SyncItem{key.first, key.second, std::string(bytes.begin(), bytes.end()),
                               versionOf(key.first, key.second)});
    }
    if (!items.empty()) client.outbox.push_back(syncFrameBytes(104, next_seq_++, 0, syncMessageBody(items)));
  }
}

std::vector<SyncFrame> FakeSyncService::receivedOf(uint16_t uri) const {
  std::vector<SyncFrame> out;
  for (const SyncFrame& f : received_) {
    if (f.uri == uri) out.push_back(f);
  }
  return out;
}

void FakeSyncService::injectFrame(uint16_t uri, uint64_t seq, uint32_t code, std::string_view body) {
  outbox().push_back(syncFrameBytes(uri, seq, code, body));
}

void FakeSyncService::injectPermissionEvent(std::string_view perm_json, uint64_t seq, uint32_t code) {
  PbWriter w;
  if (!perm_json.empty()) w.bytes(2, perm_json);
  injectFrame(302, seq, code, w.data());
}

void FakeSyncService::injectShakeHandAsk(uint64_t seq) { injectFrame(207, seq, 0, {}); }

void FakeSyncService::injectShakeHandResponse(uint64_t seq, int64_t ts,
                                              const std::vector<std::string>& clients) {
  PbWriter w;
  w.varint(1, static_cast<uint64_t>(ts));
  for (const std::string& c : clients) w.bytes(3, c);
  injectFrame(202, seq, 0, w.data());
}

void FakeSyncService::injectRenewKeyResponse(uint64_t seq, uint32_t code) { injectFrame(209, seq, code, {}); }

void FakeSyncService::injectCutShort(uint16_t uri, uint64_t seq, std::string_view body, size_t missing) {
  std::string frame = syncFrameBytes(uri, seq, 0, body);
  frame.resize(frame.size() - std::min(missing, body.size()));
  outbox().push_back(std::move(frame));
}

void FakeSyncService::injectUndecodable(uint16_t uri, uint64_t seq, uint32_t code) {
  // A length-delimited field 1 announcing 100 bytes of which one follows.
  injectFrame(uri, seq, code, std::string("\x0a\x64\x01", 3));
}

// ---- presence --------------------------------------------------------------------

namespace {

void fakeSyncJsonText(std::string& out, const std::string& text) {
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void fakeSyncJson(std::string& out, const crdt::Materialized& m) {
  switch (m.kind) {
    case crdt::Materialized::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : m.entries) {
        if (!first) out.push_back(',');
        first = false;
        fakeSyncJsonText(out, key);
        out.push_back(':');
        fakeSyncJson(out, value);
      }
      out.push_back('}');
      return;
    }
    case crdt::Materialized::kList: {
      out.push_back('[');
      for (size_t i = 0; i < m.items.size(); ++i) {
        if (i != 0) out.push_back(',');
        fakeSyncJson(out, m.items[i]);
      }
      out.push_back(']');
      return;
    }
    case crdt::Materialized::kScalar:
      break;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          fakeSyncJsonText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                             std::is_same_v<T, double>) {
          out += std::to_string(v);
        } else {
          out += "null";
        }
      },
      m.scalar);
}

const crdt::Materialized* fakeSyncEntry(const crdt::Materialized& m, const std::string& key) {
  if (m.kind != crdt::Materialized::kMap) return nullptr;
  for (const auto& [k, v] : m.entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Channel key of a presence collection "/Vendors/<v>/ChannelPresence/<key>/Users";
// empty for any other name. `vendorPath` receives "/Vendors/<v>".
std::string fakeSyncChannelKey(const std::string& collection, std::string& vendorPath) {
  static const std::string kMarker = "/ChannelPresence/";
  static const std::string kUsers = "/Users";
  const size_t marker = collection.find(kMarker);
  if (collection.rfind("/Vendors/", 0) != 0 || marker == std::string::npos ||
      collection.size() < kUsers.size() ||
      collection.compare(collection.size() - kUsers.size(), kUsers.size(), kUsers) != 0) {
    return {};
  }
  const size_t begin = marker + kMarker.size();
  if (collection.size() - kUsers.size() < begin) return {};
  vendorPath = collection.substr(0, marker);
  return collection.substr(begin, collection.size() - kUsers.size() - begin);
}

}  // namespace

std::map<std::string, std::string> FakeSyncService::documentsOf(const std::string& database,
                                                                const std::string& collection) {
  std::map<std::string, std::string> out;
  fakes::CrdtServiceReplica* r = replica(database, collection);
  if (r == nullptr) return out;
  for (auto& [name, doc] : r->collection.documents) {
    if (r->collection.document(name) == nullptr) continue;
    crdt::Materialized m;
    if (doc.materialize(crdt::kRootObj, &m) != 0) continue;
    std::string json;
    fakeSyncJson(json, m);
    out[name] = json;
  }
  return out;
}

std::string FakeSyncService::docJson(const std::string& database, const std::string& collection,
                                     const std::string& doc) {
  const auto docs = documentsOf(database, collection);
  auto it = docs.find(doc);
  return it == docs.end() ? std::string() : it->second;
}

namespace {

// The root of folder document `database` of `folder`; null without one.
std::unique_ptr<crdt::Materialized> fakeSyncFolderRoot(fakes::CrdtServiceReplica* folder,
                                                       const std::string& database) {
  crdt::Document* d = folder != nullptr ? folder->collection.document(database) : nullptr;
  if (d == nullptr) return nullptr;
  // Held by pointer: clang refuses std::optional of the recursive record.
  auto m = std::make_unique<crdt::Materialized>();
  if (d->materialize(crdt::kRootObj, m.get()) != 0) return nullptr;
  return m;
}

// The keep-alive entry a folder document's root holds for a document, in
// the unit the client wrote; 0 without one.
uint64_t fakeSyncTtl(const crdt::Materialized& root, const std::string& collection, const std::string& doc) {
  const crdt::Materialized* ephemeral = fakeSyncEntry(root, "_ephemeral");
  const crdt::Materialized* entries = ephemeral != nullptr ? fakeSyncEntry(*ephemeral, collection) : nullptr;
  const crdt::Materialized* ttl = entries != nullptr ? fakeSyncEntry(*entries, doc) : nullptr;
  if (ttl == nullptr || ttl->kind != crdt::Materialized::kScalar) return 0;
  if (const auto* u = std::get_if<uint64_t>(&ttl->scalar)) return *u;
  if (const auto* i = std::get_if<int64_t>(&ttl->scalar)) return *i > 0 ? static_cast<uint64_t>(*i) : 0;
  return 0;
}

}  // namespace

uint64_t FakeSyncService::keepAliveOf(size_t keeper, const std::string& database, const std::string& collection,
                                      const std::string& doc) {
  const std::unique_ptr<crdt::Materialized> root = fakeSyncFolderRoot(folderOf(keeper), database);
  return root ? fakeSyncTtl(*root, collection, doc) : 0;
}

size_t FakeSyncService::endedKeepAlives() const {
  size_t n = 0;
  for (const auto& [key, kept] : kept_) n += kept.endedAt ? 1 : 0;
  return n;
}

void FakeSyncService::noteKeepAlives() {
  // Each keeper's folder document of a database is read once.
  std::map<std::pair<size_t, std::string>, std::unique_ptr<crdt::Materialized>> roots;
  for (const auto& [doc, keeper] : keepers_) {
    const auto& [database, collection, name] = doc;
    auto found = roots.find({keeper, database});
    if (found == roots.end()) {
      found = roots.emplace(std::make_pair(keeper, database), fakeSyncFolderRoot(folderOf(keeper), database)).first;
    }
    const uint64_t ttl = found->second ? fakeSyncTtl(*found->second, collection, name) : 0;
    auto kept = kept_.find(doc);
    if (ttl != 0) {
      kept_[doc] = KeptAlive{ttl, std::nullopt};
    } else if (kept != kept_.end() && !kept->second.endedAt) {
      kept->second.endedAt = clock_();
    }
  }
}

std::vector<std::string> FakeSyncService::readersOf(const std::string& database,
                                                    const std::string& collection) {
  std::vector<std::string> out;
  for (size_t client = 0; client < clients_.size(); ++client) {
    const std::unique_ptr<crdt::Materialized> root = fakeSyncFolderRoot(folderOf(client), database);
    const crdt::Materialized* list = root ? fakeSyncEntry(*root, collection) : nullptr;
    if (list == nullptr || list->kind != crdt::Materialized::kList) continue;
    for (const crdt::Materialized& item : list->items) {
      if (const auto* text = std::get_if<std::string>(&item.scalar)) out.push_back(*text);
    }
    break;
  }
  return out;
}

size_t FakeSyncService::expireLapsed() {
  const int64_t now = clock_();
  size_t marked = 0;
  for (auto& [key, replica] : replicas_) {
    crdt::MstCollection& collection = replica->collection;
    for (auto& [name, doc] : collection.documents) {
      if (collection.document(name) == nullptr) continue;
      auto keeper = keepers_.find({key.first, key.second, name});
      if (keeper == keepers_.end()) continue;
      // A live keep-alive counts from when its keeper was last heard; an
      // ended one from when it ended, whether or not the keeper is heard.
      uint64_t ttl = keepAliveOf(keeper->second, key.first, key.second, name);
      int64_t since = last_heard_[keeper->second];
      if (ttl == 0) {
        auto kept = kept_.find(keeper->first);
        if (kept == kept_.end() || !kept->second.endedAt) continue;
        ttl = kept->second.lifetime;
        since = *kept->second.endedAt;
      }
      if (now - since <= static_cast<int64_t>(ttl) * 1000) continue;
      crdt::Materialized m;
      if (doc.materialize(crdt::kRootObj, &m) != 0 || fakeSyncEntry(m, "_expired") != nullptr) continue;
      crdt::Transaction tx(doc);
      tx.put(crdt::kRootObj, std::string("_expired"), crdt::ScalarValue{true});
      if (tx.commit()) {
        collection.touch(doc, name, collection.watchersOf(name));
        ++marked;
      }
    }
  }
  if (marked != 0) pumpCollections();
  return marked;
}

void FakeSyncService::raiseCollectionException(size_t client, const std::string& database,
                                               const std::string& collection) {
  clients_[client].outbox.push_back(syncFrameBytes(
      104, next_seq_++, 0,
      syncMessageBody({SyncItem{database, collection, errorDiff(), versionOf(database, collection)}})));
}

ScriptedReply FakeSyncService::rangeQuery(const QuerySeen& query) {
  std::map<std::string, std::string> docs;
  if (query.collection == "_keepalive_") {
    std::map<std::string, std::set<std::string>> channels;  // index doc -> channel keys
    for (const auto& [key, replica] : replicas_) {
      if (key.first != query.database) continue;
      std::string vendorPath;
      const std::string channel = fakeSyncChannelKey(key.second, vendorPath);
      if (channel.empty()) continue;
      for (const auto& [name, value] : documentsOf(key.first, key.second)) {
        if (value.find("\"_expired\"") != std::string::npos) continue;
        channels[vendorPath + "/Presence/" + name].insert(channel);
      }
    }
    for (const auto& [name, keys] : channels) {
      std::string json = "{";
      for (const std::string& k : keys) {
        fakeSyncJsonText(json, k);
        json += ":1,";
      }
      json += "\"_global_\":1}";
      docs[name] = json;
    }
  } else {
    docs = documentsOf(query.database, query.collection);
  }
  ScriptedReply reply;
  int64_t inRange = 0;
  for (const auto& [name, value] : docs) {
    if (name < query.start || (!query.end.empty() && name >= query.end)) continue;
    ++inRange;
    if (query.count_only) continue;
    if (query.limit > 0 && static_cast<int64_t>(reply.docs.size()) >= query.limit) {
      reply.more = true;
      continue;
    }
    reply.docs.push_back(FakeDoc{name, query.keys_only ? std::string() : value});
  }
  reply.count = query.count_only ? inRange : static_cast<int64_t>(reply.docs.size());
  return reply;
}

// ---- the pipe --------------------------------------------------------------------

FakeSyncPipe::FakeSyncPipe(FakeSyncService& service, ClientReceive client, size_t client_id)
    : service_(service), client_(std::move(client)), client_id_(client_id) {}

void FakeSyncPipe::toService(const std::string& bytes) {
  if (!bytes.empty()) service_.onClientBytes(client_id_, fakeSyncView(bytes));
}

std::vector<int> FakeSyncPipe::deliver() {
  std::vector<int> codes;
  while (!service_.outbox(client_id_).empty()) {
    std::string frame = std::move(service_.outbox(client_id_).front());
    service_.outbox(client_id_).pop_front();
    ClientAnswer answer = client_(fakeSyncView(frame));
    codes.push_back(answer.code);
    toService(answer.bytes);
  }
  return codes;
}

}  // namespace zorva::testing
