#include "commons/protobuf_message.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace zorva::commons {

namespace {

constexpr size_t kPbArenaAlign = alignof(std::max_align_t);
// What a fresh arena holds: a small message with a kilobyte of fields.
constexpr size_t kPbArenaInitialBytes = 2048;
// An arena that grew past this for one unusually large message gives the
// memory back at the next rewind, so one large packet does not pin it.
constexpr size_t kPbArenaKeepBytes = 256 * 1024;

size_t pbArenaAlignUp(size_t n) { return (n + kPbArenaAlign - 1) & ~(kPbArenaAlign - 1); }

// ASCII upper-casing only: names match the same way in every locale.
char pbFoldChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool pbIsText(const ProtobufCFieldDescriptor& f) {
  return f.type == PROTOBUF_C_TYPE_STRING || f.type == PROTOBUF_C_TYPE_BYTES;
}

char* pbMemberAt(ProtobufCMessage* message, unsigned offset) {
  return reinterpret_cast<char*>(message) + offset;
}

}  // namespace

// The fields of one message type by folded name, so that a lookup is a
// binary search instead of a walk comparing every name. Entries sharing a
// folded name keep declaration order, so the first field of the wanted kind
// still decides.
struct ProtobufMessage::FieldIndex {
  struct Entry {
    std::string folded;
    unsigned field;
  };
  std::vector<Entry> entries;
  size_t longest = 0;

  explicit FieldIndex(const ProtobufCMessageDescriptor& d) {
    entries.reserve(d.n_fields);
    for (unsigned i = 0; i < d.n_fields; ++i) {
      Entry e{d.fields[i].name, i};
      for (char& c : e.folded) c = pbFoldChar(c);
      longest = std::max(longest, e.folded.size());
      entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return before(a.folded, b.folded); });
  }

  // Shorter names first, then by bytes: most steps of a search then compare
  // two lengths instead of calling into a byte compare.
  static bool before(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }

  // The index of `d`, built on first use. Built indexes live as long as the
  // process, as the generated descriptors do. Thread: any.
  static const FieldIndex& of(const ProtobufCMessageDescriptor& d) {
    static std::mutex mu;
    // Leaked on purpose: wrappers in static objects may outlive any
    // destruction order.
    static auto* built =
        new std::unordered_map<const ProtobufCMessageDescriptor*, std::unique_ptr<FieldIndex>>();
    std::lock_guard<std::mutex> lock(mu);
    std::unique_ptr<FieldIndex>& slot = (*built)[&d];
    if (!slot) slot = std::make_unique<FieldIndex>(d);
    return *slot;
  }
};

// What the wrapper keeps for one repeated field reached by name: the
// caller's list of elements (string and bytes fields) or its child messages
// (message fields), and the array the record points to, rebuilt at packing.
struct ProtobufMessage::Binding {
  unsigned field = 0;
  // Reached since the last parse or clear: written back when packed.
  bool active = false;
  std::vector<std::string> values;
  std::vector<char*> texts;
  std::vector<ProtobufCBinaryData> bytes;
  // Elements the field held before the first child was added.
  std::vector<ProtobufCMessage*> kept;
  std::vector<std::unique_ptr<ProtobufMessage>> children;
  size_t childCount = 0;
  std::vector<ProtobufCMessage*> messages;
};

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

  Arena() { grow(kPbArenaInitialBytes); }

  void grow(size_t bytes) {
    block = std::make_unique<std::byte[]>(bytes);
    capacity = bytes;
    used = 0;
  }

  void* take(size_t n) {
    n = pbArenaAlignUp(std::max<size_t>(n, 1));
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
      const size_t wanted = pbArenaAlignUp(capacity + spilled);
      spills.clear();
      spilled = 0;
      grow(wanted > kPbArenaKeepBytes ? kPbArenaInitialBytes : wanted);
    } else if (capacity > kPbArenaKeepBytes) {
      grow(kPbArenaInitialBytes);
    }
    used = 0;
  }

  static void* allocate(void* data, size_t n) { return static_cast<Arena*>(data)->take(n); }
  static void release(void*, void*) {}
};

ProtobufMessage::ProtobufMessage(const ProtobufCMessageDescriptor& descriptor)
    : descriptor_(descriptor),
      index_(FieldIndex::of(descriptor)),
      arena_(std::make_unique<Arena>()),
      values_(descriptor.n_fields) {
  resetToDefault();
}

ProtobufMessage::~ProtobufMessage() = default;

void ProtobufMessage::resetToDefault() {
  arena_->rewind();
  for (Slot& slot : values_) slot.set = false;
  for (auto& b : bindings_) {
    b->active = false;
    b->childCount = 0;
  }
  message_ = static_cast<ProtobufCMessage*>(arena_->take(descriptor_.sizeof_message));
  descriptor_.message_init(message_);
}

void ProtobufMessage::clear() { resetToDefault(); }

const ProtobufCFieldDescriptor* ProtobufMessage::findField(std::string_view name, Kind kind) const {
  if (name.empty() || name.size() > index_.longest) return nullptr;
  char folded[256];
  std::string heap;
  char* out = folded;
  if (name.size() > sizeof folded) {
    heap.resize(name.size());
    out = heap.data();
  }
  for (size_t i = 0; i < name.size(); ++i) out[i] = pbFoldChar(name[i]);
  const std::string_view key(out, name.size());
  auto it =
      std::lower_bound(index_.entries.begin(), index_.entries.end(), key,
                       [](const FieldIndex::Entry& e, std::string_view k) {
                         return FieldIndex::before(e.folded, k);
                       });
  // Entries of one folded name are in declaration order: the first of the
  // wanted kind decides, others are passed over.
  for (; it != index_.entries.end() && it->folded == key; ++it) {
    const ProtobufCFieldDescriptor& f = descriptor_.fields[it->field];
    const bool repeated = f.label == PROTOBUF_C_LABEL_REPEATED;
    switch (kind) {
      case Kind::kText:
        if (!repeated && pbIsText(f)) return &f;
        break;
      case Kind::kNumber:
        if (!repeated && f.type != PROTOBUF_C_TYPE_MESSAGE && !pbIsText(f)) return &f;
        break;
      case Kind::kRepeatedText:
        if (repeated && pbIsText(f)) return &f;
        break;
      case Kind::kRepeatedMessage:
        if (repeated && f.type == PROTOBUF_C_TYPE_MESSAGE) return &f;
        break;
    }
  }
  return nullptr;
}

const ProtobufCFieldDescriptor* ProtobufMessage::textField(std::string_view name) const {
  return findField(name, Kind::kText);
}

bool ProtobufMessage::owns(const ProtobufCFieldDescriptor* field) const {
  return field != nullptr && field >= descriptor_.fields &&
         field < descriptor_.fields + descriptor_.n_fields;
}

bool ProtobufMessage::setField(std::string_view name, std::string_view value) {
  return setField(textField(name), value);
}

std::string_view ProtobufMessage::field(std::string_view name) const {
  return field(textField(name));
}

bool ProtobufMessage::setField(const ProtobufCFieldDescriptor* f, std::string_view value) {
  if (!owns(f) || f->label == PROTOBUF_C_LABEL_REPEATED || !pbIsText(*f)) return false;
  if (f->type == PROTOBUF_C_TYPE_STRING && value.find('\0') != std::string_view::npos) {
    return false;
  }
  Slot& slot = values_[static_cast<size_t>(f - descriptor_.fields)];
  slot.value.assign(value.data(), value.size());
  slot.set = true;
  forgetOneofSiblings(*f);
  writeSingle(*f, slot.value);
  return true;
}

void ProtobufMessage::forgetOneofSiblings(const ProtobufCFieldDescriptor& f) {
  if ((f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) == 0) return;
  // Only the member written last may be written back.
  for (unsigned i = 0; i < descriptor_.n_fields; ++i) {
    const ProtobufCFieldDescriptor& other = descriptor_.fields[i];
    if (&other != &f && (other.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0 &&
        other.quantifier_offset == f.quantifier_offset) {
      values_[i].set = false;
    }
  }
}

void ProtobufMessage::writeSingle(const ProtobufCFieldDescriptor& f,
                                  const std::string& value) const {
  char* member = pbMemberAt(message_, f.offset);
  if (f.type == PROTOBUF_C_TYPE_STRING) {
    // Never null: an empty value is sent as an empty string.
    const char* text = value.c_str();
    std::memcpy(member, &text, sizeof text);
  } else {
    ProtobufCBinaryData bytes{0, nullptr};
    if (!value.empty()) {
      bytes.len = value.size();
      bytes.data = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    }
    std::memcpy(member, &bytes, sizeof bytes);
  }
  if ((f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0) {
    const uint32_t which = f.id;
    std::memcpy(pbMemberAt(message_, f.quantifier_offset), &which, sizeof which);
  } else if (f.label == PROTOBUF_C_LABEL_OPTIONAL && f.type == PROTOBUF_C_TYPE_BYTES) {
    const protobuf_c_boolean has = 1;
    std::memcpy(pbMemberAt(message_, f.quantifier_offset), &has, sizeof has);
  }
}

const ProtobufCFieldDescriptor* ProtobufMessage::numberField(std::string_view name) const {
  return findField(name, Kind::kNumber);
}

template <class V>
bool ProtobufMessage::setNumber(const ProtobufCFieldDescriptor* f, V value) {
  if (!owns(f) || f->label == PROTOBUF_C_LABEL_REPEATED || f->type == PROTOBUF_C_TYPE_MESSAGE ||
      pbIsText(*f)) {
    return false;
  }
  char* member = pbMemberAt(message_, f->offset);
  const auto put = [member](auto v) { std::memcpy(member, &v, sizeof v); };
  switch (f->type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_ENUM:
      put(static_cast<int32_t>(value));
      break;
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
      put(static_cast<uint32_t>(value));
      break;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
      put(static_cast<int64_t>(value));
      break;
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
      put(static_cast<uint64_t>(value));
      break;
    case PROTOBUF_C_TYPE_BOOL:
      put(static_cast<protobuf_c_boolean>(value != 0));
      break;
    case PROTOBUF_C_TYPE_FLOAT:
      put(static_cast<float>(value));
      break;
    case PROTOBUF_C_TYPE_DOUBLE:
      put(static_cast<double>(value));
      break;
    default:
      return false;
  }
  forgetOneofSiblings(*f);
  if ((f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0) {
    const uint32_t which = f->id;
    std::memcpy(pbMemberAt(message_, f->quantifier_offset), &which, sizeof which);
  } else if (f->label == PROTOBUF_C_LABEL_OPTIONAL) {
    const protobuf_c_boolean has = 1;
    std::memcpy(pbMemberAt(message_, f->quantifier_offset), &has, sizeof has);
  }
  return true;
}

bool ProtobufMessage::setInt(std::string_view name, int64_t value) {
  return setNumber(numberField(name), value);
}

bool ProtobufMessage::setUint(std::string_view name, uint64_t value) {
  return setNumber(numberField(name), value);
}

bool ProtobufMessage::setInt(const ProtobufCFieldDescriptor* field, int64_t value) {
  return setNumber(field, value);
}

ProtobufMessage::Binding& ProtobufMessage::bindingFor(const ProtobufCFieldDescriptor& f) {
  const auto index = static_cast<unsigned>(&f - descriptor_.fields);
  for (auto& b : bindings_) {
    if (b->field == index) return *b;
  }
  bindings_.push_back(std::make_unique<Binding>());
  bindings_.back()->field = index;
  return *bindings_.back();
}

std::vector<std::string>* ProtobufMessage::repeatedField(std::string_view name) {
  return repeatedField(repeatedTextField(name));
}

const ProtobufCFieldDescriptor* ProtobufMessage::repeatedTextField(std::string_view name) const {
  return findField(name, Kind::kRepeatedText);
}

std::vector<std::string>* ProtobufMessage::repeatedField(const ProtobufCFieldDescriptor* f) {
  if (!owns(f) || f->label != PROTOBUF_C_LABEL_REPEATED ||
      (f->type != PROTOBUF_C_TYPE_STRING && f->type != PROTOBUF_C_TYPE_BYTES)) {
    return nullptr;
  }
  Binding& b = bindingFor(*f);
  if (!b.active) {
    b.active = true;
    b.values.clear();
    size_t count = 0;
    std::memcpy(&count, pbMemberAt(message_, f->quantifier_offset), sizeof count);
    if (count > 0) {
      if (f->type == PROTOBUF_C_TYPE_STRING) {
        char** array = nullptr;
        std::memcpy(&array, pbMemberAt(message_, f->offset), sizeof array);
        for (size_t i = 0; array != nullptr && i < count; ++i) {
          b.values.emplace_back(array[i] != nullptr ? array[i] : "");
        }
      } else {
        ProtobufCBinaryData* array = nullptr;
        std::memcpy(&array, pbMemberAt(message_, f->offset), sizeof array);
        for (size_t i = 0; array != nullptr && i < count; ++i) {
          if (array[i].len > 0 && array[i].data != nullptr) {
            b.values.emplace_back(reinterpret_cast<const char*>(array[i].data), array[i].len);
          } else {
            b.values.emplace_back();
          }
        }
      }
    }
  }
  return &b.values;
}

ProtobufMessage* ProtobufMessage::addMessage(std::string_view name) {
  const ProtobufCFieldDescriptor* f = findField(name, Kind::kRepeatedMessage);
  if (f == nullptr || f->descriptor == nullptr) return nullptr;
  Binding& b = bindingFor(*f);
  if (!b.active) {
    b.active = true;
    b.kept.clear();
    size_t count = 0;
    std::memcpy(&count, pbMemberAt(message_, f->quantifier_offset), sizeof count);
    ProtobufCMessage** array = nullptr;
    std::memcpy(&array, pbMemberAt(message_, f->offset), sizeof array);
    if (array != nullptr) b.kept.assign(array, array + count);
  }
  if (b.childCount == b.children.size()) {
    b.children.push_back(std::make_unique<ProtobufMessage>(
        *static_cast<const ProtobufCMessageDescriptor*>(f->descriptor)));
  } else {
    b.children[b.childCount]->clear();
  }
  return b.children[b.childCount++].get();
}

void ProtobufMessage::commit() const {
  for (unsigned i = 0; i < descriptor_.n_fields; ++i) {
    if (values_[i].set) writeSingle(descriptor_.fields[i], values_[i].value);
  }
  for (const auto& bp : bindings_) {
    Binding& b = *bp;
    if (!b.active) continue;
    const ProtobufCFieldDescriptor& f = descriptor_.fields[b.field];
    size_t count = 0;
    void* array = nullptr;
    if (f.type == PROTOBUF_C_TYPE_MESSAGE) {
      b.messages.assign(b.kept.begin(), b.kept.end());
      for (size_t i = 0; i < b.childCount; ++i) {
        b.children[i]->commit();
        b.messages.push_back(b.children[i]->message_);
      }
      count = b.messages.size();
      if (count > 0) array = b.messages.data();
    } else if (f.type == PROTOBUF_C_TYPE_STRING) {
      b.texts.clear();
      for (std::string& v : b.values) b.texts.push_back(v.data());
      count = b.texts.size();
      if (count > 0) array = b.texts.data();
    } else {
      b.bytes.clear();
      for (std::string& v : b.values) {
        b.bytes.push_back(
            v.empty() ? ProtobufCBinaryData{0, nullptr}
                      : ProtobufCBinaryData{v.size(), reinterpret_cast<uint8_t*>(v.data())});
      }
      count = b.bytes.size();
      if (count > 0) array = b.bytes.data();
    }
    std::memcpy(pbMemberAt(message_, f.quantifier_offset), &count, sizeof count);
    std::memcpy(pbMemberAt(message_, f.offset), &array, sizeof array);
  }
}

std::string_view ProtobufMessage::field(const ProtobufCFieldDescriptor* f) const {
  if (!owns(f) || f->label == PROTOBUF_C_LABEL_REPEATED || !pbIsText(*f)) return {};
  if ((f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0) {
    uint32_t which = 0;
    std::memcpy(&which, pbMemberAt(message_, f->quantifier_offset), sizeof which);
    if (which != f->id) return {};
  }
  const char* member = pbMemberAt(message_, f->offset);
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

const ProtobufCMessage& ProtobufMessage::committed() const {
  commit();
  return *message_;
}

void ProtobufMessage::serializeToString(std::string& out) const {
  commit();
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
