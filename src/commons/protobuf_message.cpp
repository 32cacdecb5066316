#include "commons/protobuf_message.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zorva::commons {

namespace {

constexpr size_t kArenaAlign = alignof(std::max_align_t);
// What a fresh arena holds: a small message with a kilobyte of fields.
constexpr size_t kArenaInitialBytes = 2048;
// An arena that grew past this for one unusually large message gives the
// memory back at the next rewind, so one large packet does not pin it.
constexpr size_t kArenaKeepBytes = 256 * 1024;

size_t alignUp(size_t n) { return (n + kArenaAlign - 1) & ~(kArenaAlign - 1); }

bool namesMatch(const char* fieldName, std::string_view name) {
  const size_t n = std::strlen(fieldName);
  if (n != name.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = static_cast<unsigned char>(fieldName[i]);
    const unsigned char b = static_cast<unsigned char>(name[i]);
    if (a != b && std::toupper(a) != std::toupper(b)) return false;
  }
  return true;
}

char* memberAt(ProtobufCMessage* message, unsigned offset) {
  return reinterpret_cast<char*>(message) + offset;
}

}  // namespace

// A bump allocator: one main block that every rewind keeps, plus spill
// blocks for what did not fit, folded into a larger main block at the next
// rewind. Freeing single allocations does nothing; everything goes at once.
struct ProtobufMessage::Arena {
  std::unique_ptr<std::byte[]> block;
  size_t capacity = 0;
  size_t used = 0;
  std::vector<std::unique_ptr<std::byte[]>> spills;
  size_t spilled = 0;
  ProtobufCAllocator allocator{&Arena::allocate, &Arena::release, this};

  Arena() { grow(kArenaInitialBytes); }

  void grow(size_t bytes) {
    block = std::make_unique<std::byte[]>(bytes);
    capacity = bytes;
    used = 0;
  }

  void* take(size_t n) {
    n = alignUp(std::max<size_t>(n, 1));
    if (n <= capacity - used) {
      void* p = block.get() + used;
      used += n;
      return p;
    }
    spills.push_back(std::make_unique<std::byte[]>(n));
    spilled += n;
    return spills.back().get();
  }

  // Forgets every allocation: nothing may point into the arena afterwards.
  void rewind() {
    if (!spills.empty()) {
      const size_t wanted = alignUp(capacity + spilled);
      spills.clear();
      spilled = 0;
      grow(wanted > kArenaKeepBytes ? kArenaInitialBytes : wanted);
    } else if (capacity > kArenaKeepBytes) {
      grow(kArenaInitialBytes);
    }
    used = 0;
  }

  static void* allocate(void* data, size_t n) { return static_cast<Arena*>(data)->take(n); }
  static void release(void*, void*) {}
};

ProtobufMessage::ProtobufMessage(const ProtobufCMessageDescriptor& descriptor)
    : descriptor_(descriptor), arena_(std::make_unique<Arena>()), values_(descriptor.n_fields) {
  resetToDefault();
}

ProtobufMessage::~ProtobufMessage() = default;

void ProtobufMessage::resetToDefault() {
  arena_->rewind();
  message_ = static_cast<ProtobufCMessage*>(arena_->take(descriptor_.sizeof_message));
  descriptor_.message_init(message_);
}

void ProtobufMessage::clear() { resetToDefault(); }

const ProtobufCFieldDescriptor* ProtobufMessage::findTextField(std::string_view name) const {
  for (unsigned i = 0; i < descriptor_.n_fields; ++i) {
    const ProtobufCFieldDescriptor& f = descriptor_.fields[i];
    if (!namesMatch(f.name, name)) continue;
    // The first match decides, even when it is of another kind.
    if (f.label == PROTOBUF_C_LABEL_REPEATED) return nullptr;
    if (f.type != PROTOBUF_C_TYPE_STRING && f.type != PROTOBUF_C_TYPE_BYTES) return nullptr;
    return &f;
  }
  return nullptr;
}

bool ProtobufMessage::setField(std::string_view name, std::string_view value) {
  const ProtobufCFieldDescriptor* f = findTextField(name);
  if (f == nullptr) return false;
  if (f->type == PROTOBUF_C_TYPE_STRING && value.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string& store = values_[static_cast<size_t>(f - descriptor_.fields)];
  store.assign(value.data(), value.size());
  char* member = memberAt(message_, f->offset);
  if (f->type == PROTOBUF_C_TYPE_STRING) {
    char* text = store.data();
    std::memcpy(member, &text, sizeof text);
  } else {
    ProtobufCBinaryData bytes{store.size(), reinterpret_cast<uint8_t*>(store.data())};
    std::memcpy(member, &bytes, sizeof bytes);
  }
  if ((f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0) {
    const uint32_t which = f->id;
    std::memcpy(memberAt(message_, f->quantifier_offset), &which, sizeof which);
  } else if (f->label == PROTOBUF_C_LABEL_OPTIONAL && f->type == PROTOBUF_C_TYPE_BYTES) {
    const protobuf_c_boolean has = 1;
    std::memcpy(memberAt(message_, f->quantifier_offset), &has, sizeof has);
  }
  return true;
}

std::string_view ProtobufMessage::field(std::string_view name) const {
  const ProtobufCFieldDescriptor* f = findTextField(name);
  if (f == nullptr) return {};
  if ((f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0) {
    uint32_t which = 0;
    std::memcpy(&which, memberAt(message_, f->quantifier_offset), sizeof which);
    if (which != f->id) return {};
  }
  const char* member = memberAt(message_, f->offset);
  if (f->type == PROTOBUF_C_TYPE_STRING) {
    const char* text = nullptr;
    std::memcpy(&text, member, sizeof text);
    return text != nullptr ? std::string_view(text) : std::string_view();
  }
  ProtobufCBinaryData bytes{};
  std::memcpy(&bytes, member, sizeof bytes);
  if (bytes.len == 0 || bytes.data == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes.data), bytes.len};
}

void ProtobufMessage::serializeToString(std::string& out) const {
  out.resize(protobuf_c_message_get_packed_size(message_));
  if (!out.empty()) protobuf_c_message_pack(message_, reinterpret_cast<uint8_t*>(out.data()));
}

std::string ProtobufMessage::serializeToString() const {
  std::string out;
  serializeToString(out);
  return out;
}

bool ProtobufMessage::parseFromString(std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    resetToDefault();
    return true;
  }
  arena_->rewind();
  ProtobufCMessage* parsed =
      protobuf_c_message_unpack(&descriptor_, &arena_->allocator, bytes.size(), bytes.data());
  if (parsed == nullptr) {
    resetToDefault();
    return false;
  }
  message_ = parsed;
  return true;
}

bool ProtobufMessage::parseFromString(std::string_view bytes) {
  return parseFromString(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

size_t ProtobufMessage::arenaCapacityForTest() const { return arena_->capacity; }

}  // namespace zorva::commons
