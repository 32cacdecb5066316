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

UriHandlerTable::Entries::~Entries() {
  for (const Slot& s : slots) s.drop(s.target);
}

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
      bool& held;
      ~InUse() { held = false; }
    } hold{self.inUse};
    self.inUse = true;
    self.handler(*message, context, flag);
    return true;
  }
  static void drop(void* target) noexcept { delete static_cast<VirtualTarget*>(target); }
};

}  // namespace

UriHandlerTable::UriHandlerTable() : entries_(std::make_unique<Entries>()) {}

UriHandlerTable::~UriHandlerTable() {
  if (entries_->depth > 0) {
    entries_->dead = true;
    entries_.release();  // the outermost running dispatch frees them
  }
}

size_t UriHandlerTable::size() const { return entries_->slots.size(); }

bool UriHandlerTable::add(uint16_t uri, Thunk thunk, void* target, Drop drop) {
  auto& slots = entries_->slots;
  const auto it = std::lower_bound(slots.begin(), slots.end(), uri,
                                   [](const Slot& s, uint16_t u) { return s.uri < u; });
  if (it != slots.end() && it->uri == uri) return false;
  slots.insert(it, Slot{uri, thunk, target, drop});
  slots_ = slots.data();
  count_ = static_cast<uint32_t>(slots.size());
  return true;
}

bool UriHandlerTable::addVirtual(uint16_t uri, Factory factory, Handler handler, bool reuse) {
  if (factory == nullptr || !handler) return false;
  if (find(slots_, count_, uri) != nullptr) return false;
  auto* target = new VirtualTarget{factory, std::move(handler), reuse, false, nullptr};
  if (add(uri, &VirtualTarget::run, target, &VirtualTarget::drop)) return true;
  delete target;
  return false;
}

bool UriHandlerTable::registerHandler(uint16_t uri, Factory factory, Handler handler) {
  return addVirtual(uri, factory, std::move(handler), false);
}

}  // namespace commons
