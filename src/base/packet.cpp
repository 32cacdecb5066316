#include "base/packet.h"

#include <algorithm>
#include <utility>

#include "base/packer.h"

namespace commons {

packet::~packet() = default;

packer& packet::pack(packer& pk) const {
  marshall(pk);
  pk.pack();
  return pk;
}

struct UriHandlerTable::Entry {
  Factory factory;
  Handler handler;
  bool reuse = false;
  bool inUse = false;             // the reused instance is being dispatched
  std::unique_ptr<packet> instance;  // made on first use when `reuse`
  int refs = 1;
};

namespace {

// Holds one count of an entry for the length of a dispatch.
template <class E>
class EntryHold {
 public:
  explicit EntryHold(E* entry) : entry_(entry) { ++entry_->refs; }
  ~EntryHold() {
    if (--entry_->refs == 0) delete entry_;
  }
  EntryHold(const EntryHold&) = delete;
  EntryHold& operator=(const EntryHold&) = delete;

 private:
  E* entry_;
};

}  // namespace

UriHandlerTable::UriHandlerTable() = default;

UriHandlerTable::~UriHandlerTable() {
  for (auto& [uri, entry] : entries_) {
    if (--entry->refs == 0) delete entry;
  }
}

UriHandlerTable::Entry* UriHandlerTable::find(uint16_t uri) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), uri,
                                   [](const std::pair<uint16_t, Entry*>& e, uint16_t u) { return e.first < u; });
  return (it != entries_.end() && it->first == uri) ? it->second : nullptr;
}

bool UriHandlerTable::add(uint16_t uri, Factory factory, Handler handler, bool reuse) {
  if (factory == nullptr || !handler) return false;
  if (find(uri) != nullptr) return false;
  auto* entry = new Entry{factory, std::move(handler), reuse, false, nullptr, 1};
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), uri,
                                   [](const std::pair<uint16_t, Entry*>& e, uint16_t u) { return e.first < u; });
  entries_.insert(it, {uri, entry});
  return true;
}

bool UriHandlerTable::registerHandler(uint16_t uri, Factory factory, Handler handler) {
  return add(uri, factory, std::move(handler), false);
}

bool UriHandlerTable::dispatch(void* context, unpacker& up, uint16_t uri, bool flag) {
  Entry* entry = find(uri);
  if (entry == nullptr) return false;
  // Held here: the handler may end the table and its entries.
  EntryHold<Entry> hold(entry);
  std::unique_ptr<packet> fresh;
  packet* message = nullptr;
  const bool reused = entry->reuse && !entry->inUse;
  if (reused) {
    if (!entry->instance) entry->instance = entry->factory();
    message = entry->instance.get();
  } else {
    fresh = entry->factory();
    message = fresh.get();
  }
  if (message == nullptr) return false;
  message->unmarshall(up);
  if (!up.ok()) return false;
  if (reused) entry->inUse = true;
  entry->handler(*message, context, flag);
  if (reused) entry->inUse = false;
  return true;
}

bool UriHandlerTable::dispatch(void* context, unpacker& up, uint16_t /*service*/, uint16_t uri,
                               bool flag) {
  return dispatch(context, up, uri, flag);
}

}  // namespace commons
