#include "base/packet.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/packer.h"

namespace commons {

packer& packet::pack(packer& pk) const {
  marshall(pk);
  pk.pack();
  return pk;
}

// The entries, sorted by uri, behind one pointer so that they can outlive
// the table: a handler may end the table while it runs, and its own callable
// (and the message it was handed) must stay until it returns. The running
// dispatches are counted; the table's end with dispatches running only marks
// the entries dead, and the outermost dispatch frees them on its way out.
struct UriHandlerTable::Entries {
  struct Slot {
    uint16_t uri;
    Thunk thunk;
    void* target;
    Drop drop;
  };
  std::vector<Slot> slots;
  int depth = 0;
  bool dead = false;

  ~Entries() {
    for (const Slot& s : slots) s.drop(s.target);
  }

  const Slot* find(uint16_t uri) const {
    // Tables hold a handful to a few dozen uris: a plain binary search.
    size_t lo = 0;
    size_t hi = slots.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (slots[mid].uri < uri) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return (lo < slots.size() && slots[lo].uri == uri) ? &slots[lo] : nullptr;
  }
};

namespace {

// A registration through the virtual message interface: a factory, a
// std::function handler and, when reused, the one instance of its class.
struct VirtualTarget {
  UriHandlerTable::Factory factory;
  UriHandlerTable::Handler handler;
  bool reuse = false;
  bool inUse = false;                // the reused instance is being dispatched
  std::unique_ptr<packet> instance;  // made on first use when `reuse`

  static bool run(void* target, unpacker& up, void* context, bool flag) {
    auto& self = *static_cast<VirtualTarget*>(target);
    std::unique_ptr<packet> fresh;
    packet* message = nullptr;
    const bool reused = self.reuse && !self.inUse;
    if (reused) {
      if (!self.instance) self.instance = self.factory();
      message = self.instance.get();
    } else {
      fresh = self.factory();
      message = fresh.get();
    }
    if (message == nullptr) return false;
    message->unmarshall(up);
    if (!up.ok()) return false;
    if (!reused) {
      self.handler(*message, context, flag);
      return true;
    }
    // Cleared also when the handler throws, so that the instance is not
    // taken for held for good.
    struct InUse {
      bool& flag;
      ~InUse() { flag = false; }
    } hold{self.inUse};
    self.inUse = true;
    self.handler(*message, context, flag);
    return true;
  }
  static void drop(void* target) noexcept { delete static_cast<VirtualTarget*>(target); }
};

}  // namespace

UriHandlerTable::UriHandlerTable() : entries_(new Entries) {}

UriHandlerTable::~UriHandlerTable() {
  if (entries_->depth > 0) {
    entries_->dead = true;  // freed by the outermost running dispatch
  } else {
    delete entries_;
  }
}

size_t UriHandlerTable::size() const { return entries_->slots.size(); }

bool UriHandlerTable::add(uint16_t uri, Thunk thunk, void* target, Drop drop) {
  auto& slots = entries_->slots;
  const auto it = std::lower_bound(slots.begin(), slots.end(), uri,
                                   [](const Entries::Slot& s, uint16_t u) { return s.uri < u; });
  if (it != slots.end() && it->uri == uri) return false;
  slots.insert(it, Entries::Slot{uri, thunk, target, drop});
  return true;
}

bool UriHandlerTable::addVirtual(uint16_t uri, Factory factory, Handler handler, bool reuse) {
  if (factory == nullptr || !handler) return false;
  if (entries_->find(uri) != nullptr) return false;
  auto* target = new VirtualTarget{factory, std::move(handler), reuse, false, nullptr};
  if (add(uri, &VirtualTarget::run, target, &VirtualTarget::drop)) return true;
  delete target;
  return false;
}

bool UriHandlerTable::registerHandler(uint16_t uri, Factory factory, Handler handler) {
  return addVirtual(uri, factory, std::move(handler), false);
}

bool UriHandlerTable::dispatch(void* context, unpacker& up, uint16_t uri, bool flag) {
  Entries* entries = entries_;
  const Entries::Slot* slot = entries->find(uri);
  if (slot == nullptr) return false;
  // Copied out: the handler may register more uris, which moves the slots.
  const Thunk thunk = slot->thunk;
  void* const target = slot->target;
  // Counted here: the handler may end the table, whose entries (this
  // handler among them) then stay until the outermost dispatch leaves.
  struct Depth {
    Entries* entries;
    explicit Depth(Entries* e) : entries(e) { ++entries->depth; }
    ~Depth() {
      if (--entries->depth == 0 && entries->dead) delete entries;
    }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
  } depth(entries);
  return thunk(target, up, context, flag);
}

}  // namespace commons
