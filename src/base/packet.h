// The base of every signalling message and the per-protocol table that turns
// a received uri into a typed message and a handler call. The byte layout is
// described in base/packer.h.
#ifndef ZP_BASE_PACKET_H
#define ZP_BASE_PACKET_H

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/packer.h"

namespace commons {

struct FixedPrefixCodec;

// A message: u16 service id and u16 uri, then the fields of the derived
// class. Each message class sets its service id and uri in its constructor
// and overrides marshall and unmarshall, calling the base first and then
// writing or reading its own fields in declaration order.
class packet {
 public:
  packet() = default;
  packet(uint16_t service, uint16_t uri) : service_(service), uri_(uri) {}
  packet(const packet&) = default;
  packet& operator=(const packet&) = default;
  // Inline, so that a message decoded on the stack is destroyed without a call.
  virtual ~packet() = default;

  // Reads service id and uri. A short read clears the unpacker's ok flag;
  // callers test it after the derived class has read its fields.
  // Inline, so that a derived class's call of the base costs nothing.
  virtual void unmarshall(unpacker& up) {
    service_ = up.popUint16();
    uri_ = up.popUint16();
  }
  // Writes service id and uri.
  virtual void marshall(packer& pk) const {
    pk.pushUint16(service_);
    pk.pushUint16(uri_);
  }
  // marshall, then packer::pack; returns `pk`. Does not reset the packer.
  virtual packer& pack(packer& pk) const;
  // The uri; message classes may return their constant.
  virtual uint16_t uri() const { return uri_; }

  uint16_t service() const { return service_; }

 protected:
  uint16_t service_ = 0;
  uint16_t uri_ = 0;

 private:
  friend struct FixedPrefixCodec;
};

// The checked-once path a message class may opt into, for the messages a hot
// sender or receiver handles by the thousand. Such a class T declares
//
//   using FixedPrefixClass = T;                  // T itself, see below
//   static constexpr uint32_t kFixedBytes = N;   // its leading fixed-size fields
//   void marshallFixed(wire::FixedWriter& w) const;  // writes exactly N bytes
//   void unmarshallFixed(wire::FixedReader& r);      // reads them
//
// and, when more fields follow them (strings, byte strings, containers, fixed
// fields after those), writes and reads those with the checked pushes and
// pops in
//
//   void marshallRest(packer& pk) const;
//   void unmarshallRest(unpacker& up);
//
// Service id, uri and the N bytes then take one room check when packed and
// one bounds check when read (packTyped, unmarshallTyped, registerTyped);
// every variable field is still checked on its own. The class keeps its
// virtual marshall and unmarshall, which must write and read the same bytes
// field by field: the two are the same message on the wire. A class derived
// from T inherits T's members but not the opt-in (FixedPrefixClass names T,
// not the derived class), so fields it adds in its own marshall are never
// left out: it takes its marshall and unmarshall until it opts in itself.
template <class T>
concept FixedPrefixMessage =
    std::is_base_of_v<packet, T> && std::is_same_v<typename T::FixedPrefixClass, T> &&
    requires(const T& out, T& in, wire::FixedWriter& w, wire::FixedReader& r) {
      { T::kFixedBytes } -> std::convertible_to<uint32_t>;
      out.marshallFixed(w);
      in.unmarshallFixed(r);
    };

struct FixedPrefixCodec {
  // Bytes claimed at once: service id, uri and the fixed fields.
  template <FixedPrefixMessage T>
  static constexpr uint32_t kClaim = 4 + static_cast<uint32_t>(T::kFixedBytes);

  template <FixedPrefixMessage T>
  static void marshall(const T& message, packer& pk) {
    uint8_t* const p = pk.claim(kClaim<T>);
    // Refused: every later push is ignored as well, and pack fails.
    if (p == nullptr) return;
    const packet& base = message;
    wire::FixedWriter w(p);
    w.u16(base.service_);
    w.u16(base.uri_);
    message.marshallFixed(w);
    if constexpr (requires(packer& q) { message.marshallRest(q); }) message.marshallRest(pk);
  }
  // From the position just after the length prefix, as T::unmarshall reads.
  // A message too short for its fixed part is not read at all: the flag is
  // cleared, and the caller drops the message as for any short read.
  template <FixedPrefixMessage T>
  static void unmarshall(T& message, unpacker& up) {
    const uint8_t* const p = up.take(kClaim<T>);
    if (p == nullptr) return;
    packet& base = message;
    wire::FixedReader r(p);
    base.service_ = r.u16();
    base.uri_ = r.u16();
    message.unmarshallFixed(r);
    if constexpr (requires(unpacker& q) { message.unmarshallRest(q); }) message.unmarshallRest(up);
  }
};

// Packs `message` as `message.pack(pk)` does, calling T's marshall directly
// (no virtual call), so that a hot sender that knows the message's class
// lets the compiler inline the whole body. T's marshall must call the base's
// first, as every message class does. Does not reset the packer.
// A class on the checked-once path (FixedPrefixMessage) is packed through it.
template <class T>
packer& packTyped(const T& message, packer& pk) {
  static_assert(std::is_base_of_v<packet, T>, "packTyped packs messages");
  if constexpr (FixedPrefixMessage<T>) {
    FixedPrefixCodec::marshall(message, pk);
  } else {
    message.T::marshall(pk);
  }
  pk.pack();
  return pk;
}

// Reads `message` from `up` (positioned just after the length prefix) as
// `message.unmarshall(up)` does, without a virtual call, and through the
// checked-once path for a class on it. Test `up.ok()` afterwards.
template <class T>
void unmarshallTyped(T& message, unpacker& up) {
  static_assert(std::is_base_of_v<packet, T>, "unmarshallTyped reads messages");
  if constexpr (FixedPrefixMessage<T>) {
    FixedPrefixCodec::unmarshall(message, up);
  } else {
    message.T::unmarshall(up);
  }
}

// Maps the uris of one protocol to a message factory and a handler.
//
// Belongs to one queue; not thread-safe. A handler may end the table (and
// with it its own entry and every other) or register more uris while it runs:
// the entries stay until the outermost dispatch returns, and dispatch
// touches no table state after the handler returns.
class UriHandlerTable {
 public:
  // Makes an empty message of the class registered for a uri.
  using Factory = std::unique_ptr<packet> (*)();
  // Called with the unmarshalled message (valid during the call only), and
  // the context and flag given to `dispatch`, unchanged.
  using Handler = std::function<void(packet& message, void* context, bool flag)>;

  UriHandlerTable();
  ~UriHandlerTable();
  UriHandlerTable(const UriHandlerTable&) = delete;
  UriHandlerTable& operator=(const UriHandlerTable&) = delete;

  // Adds an entry for `uri`. When the uri already has one, the new entry is
  // discarded: the first registration wins. Returns whether it was added
  // (false also for a null factory or an empty handler).
  bool registerHandler(uint16_t uri, Factory factory, Handler handler);
  // As registerHandler for message class T, with one instance of T reused
  // for every message of the uri (a fresh one only while that instance is
  // held by a nested dispatch of the same uri), so the steady path makes no
  // message. T's unmarshall must therefore assign every field it reads.
  template <class T>
  bool registerMessage(uint16_t uri, Handler handler);
  // The fast path for message class T: each message is decoded into a T on
  // the dispatching stack by T's own unmarshall (a direct call; the
  // checked-once path for a FixedPrefixMessage, see unmarshallTyped), and
  // `handler(T& message, void* context, bool flag)` is called directly, with
  // one indirect call per dispatch in all. Byte fields read as views
  // (unpacker::popBytesView) stay valid for the handler's call; fields that
  // own memory (strings, containers) are built per message. The same rules
  // otherwise: first registration wins, a message that does not parse whole
  // is dropped, and false for an empty handler.
  template <class T, class F>
  bool registerTyped(uint16_t uri, F&& handler);

  // For a known uri: makes the message, unmarshalls it from `up` (positioned
  // just after the length prefix) and, when the whole message was read (the
  // unpacker is still ok), calls the handler. Returns true only when the
  // handler was called; false for an unknown uri or a message that failed
  // to parse, which is dropped.
  // Inline: on a hot receiver the lookup and the one indirect call are the
  // whole cost of the table.
  bool dispatch(void* context, unpacker& up, uint16_t uri, bool flag) {
    const Slot* slot = find(slots_, count_, uri);
    if (slot == nullptr) return false;
    Entries* const entries = entries_.get();
    // Copied out: the handler may register more uris, which moves the slots.
    const Thunk thunk = slot->thunk;
    void* const target = slot->target;
    // Counted: the handler may end the table, whose entries (this handler
    // among them) then stay until the outermost dispatch leaves.
    const DispatchDepth depth(entries);
    return thunk(target, up, context, flag);
  }
  // The same; the service id the frame arrived with is not part of the key
  // (a table serves one protocol, and the message carries the service id it
  // was sent with).
  bool dispatch(void* context, unpacker& up, uint16_t /*service*/, uint16_t uri, bool flag) {
    return dispatch(context, up, uri, flag);
  }

  size_t size() const;

 private:
  // Decodes one message for an entry and calls its handler; false when the
  // message did not parse (the handler was not called).
  using Thunk = bool (*)(void* target, unpacker& up, void* context, bool flag);
  using Drop = void (*)(void* target) noexcept;
  struct Slot {
    uint16_t uri;
    Thunk thunk;
    void* target;
    Drop drop;
  };
  // The entries, sorted by uri, behind one pointer so that they can outlive
  // the table: a handler may end the table while it runs, and its own
  // callable (and the message it was handed) must stay until it returns.
  // The running dispatches are counted; the table's end with dispatches
  // running only marks the entries dead, and the outermost dispatch frees
  // them on its way out.
  struct Entries {
    std::vector<Slot> slots;
    int depth = 0;
    bool dead = false;

    ~Entries();
  };
  static const Slot* find(const Slot* slots, uint32_t count, uint16_t uri) {
    // Tables hold a handful to a few dozen uris: a plain binary search.
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (slots[mid].uri < uri) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return (lo < count && slots[lo].uri == uri) ? &slots[lo] : nullptr;
  }
  class DispatchDepth {
   public:
    explicit DispatchDepth(Entries* entries) : entries_(entries) { ++entries_->depth; }
    ~DispatchDepth() {
      if (--entries_->depth == 0 && entries_->dead) [[unlikely]] delete entries_;
    }
    DispatchDepth(const DispatchDepth&) = delete;
    DispatchDepth& operator=(const DispatchDepth&) = delete;

   private:
    Entries* entries_;
  };

  bool add(uint16_t uri, Thunk thunk, void* target, Drop drop);
  bool addVirtual(uint16_t uri, Factory factory, Handler handler, bool reuse);

  template <class T, class H>
  static bool typedThunk(void* target, unpacker& up, void* context, bool flag) {
    T message;
    unmarshallTyped(message, up);
    if (!up.ok()) return false;
    (*static_cast<H*>(target))(message, context, flag);
    return true;
  }
  template <class H>
  struct IsStdFunction : std::false_type {};
  template <class Signature>
  struct IsStdFunction<std::function<Signature>> : std::true_type {};
  template <class H>
  static void dropTarget(void* target) noexcept {
    delete static_cast<H*>(target);
  }

  // Handed to the outermost running dispatch when the table ends during a
  // dispatch (see Entries).
  std::unique_ptr<Entries> entries_;
  // The entries' slots and their count, kept here as well (after every
  // change) so that a lookup starts from the table itself: one dependent
  // load less before the handler's call.
  const Slot* slots_ = nullptr;
  uint32_t count_ = 0;
};

// The factory of message class T, for registerHandler.
template <class T>
std::unique_ptr<packet> makePacket() {
  return std::make_unique<T>();
}

template <class T>
bool UriHandlerTable::registerMessage(uint16_t uri, Handler handler) {
  return addVirtual(uri, &makePacket<T>, std::move(handler), true);
}

template <class T, class F>
bool UriHandlerTable::registerTyped(uint16_t uri, F&& handler) {
  static_assert(std::is_base_of_v<packet, T>, "registerTyped registers messages");
  using H = std::decay_t<F>;
  static_assert(std::is_invocable_v<H&, T&, void*, bool>,
                "the handler takes (T& message, void* context, bool flag)");
  // An empty std::function or a null function pointer is no handler.
  if constexpr (std::is_pointer_v<H> || IsStdFunction<H>::value) {
    if (!handler) return false;
  }
  auto* target = new H(std::forward<F>(handler));
  if (add(uri, &typedThunk<T, H>, target, &dropTarget<H>)) return true;
  delete target;
  return false;
}

}  // namespace commons

#endif  // ZP_BASE_PACKET_H
