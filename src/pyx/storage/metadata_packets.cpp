/*
 * Writes and reads the metadata messages field by field, and converts the metadata document
 * between application items and JSON. A document holds each item under its own name, with further
 * members that put a prefix before that name for its revision, update time and author.
 * buildMetadataJson produces the text for a write, and parseMetadataJson collects the members that
 * belong to one name back into one entry.
 */
#include "pyx/storage/metadata_packets.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "commons/json_value.h"
#include "pyx/core/names.h"
#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {

using ::commons::packer;
using ::commons::unpacker;

// ---- packets -------------------------------------------------------------------

void PyxMetadataSubscribeBody::marshallBody(packer& pk) const {
  // The push order is the wire format: the fields carry no names, so unmarshallBody has to pop
  // them in the same order and width. The reserved field still has to be written, or those after
  // it would shift. The same holds for the other pairs below.
  pk.pushString(target);
  pk.pushString(reserved);
  pk.pushUint64(requestId);
  pk.pushUint64(flags);
}

void PyxMetadataSubscribeBody::unmarshallBody(unpacker& up) {
  target = up.popString();
  reserved = up.popString();
  requestId = up.popUint64();
  flags = up.popUint64();
}

void PyxMetadataEventPacket::marshallBody(packer& pk) const {
  pk.pushString(target);
  pk.pushString(text);
  pk.pushString(json);
  pk.pushUint64(flags);
}

void PyxMetadataEventPacket::unmarshallBody(unpacker& up) {
  target = up.popString();
  text = up.popString();
  json = up.popString();
  flags = up.popUint64();
}

void PyxMetadataSubscribeResponsePacket::marshallBody(packer& pk) const {
  pk.pushString(target);
  pk.pushString(text);
  pk.pushUint64(requestId);
  pk.pushUint64(flags);
  pk.pushUint32(code);
}

void PyxMetadataSubscribeResponsePacket::unmarshallBody(unpacker& up) {
  target = up.popString();
  text = up.popString();
  requestId = up.popUint64();
  flags = up.popUint64();
  code = up.popUint32();
}

void PyxMetadataWriteBody::marshallBody(packer& pk) const {
  pk.pushString(target);
  pk.pushString(author);
  pk.pushString(json);
  pk.pushString(lockName);
  pk.pushString(requestKey);
  pk.pushUint64(requestId);
  pk.pushUint64(flags);
  // Travels as its bit pattern: -1 is sent as 2^64 - 1, and the cast in unmarshallBody gives -1
  // back.
  pk.pushUint64(static_cast<uint64_t>(majorRevision));
  pk.pushUint64(lockRevision);
}

void PyxMetadataWriteBody::unmarshallBody(unpacker& up) {
  target = up.popString();
  author = up.popString();
  json = up.popString();
  lockName = up.popString();
  requestKey = up.popString();
  requestId = up.popUint64();
  flags = up.popUint64();
  majorRevision = static_cast<int64_t>(up.popUint64());
  lockRevision = up.popUint64();
}

void PyxMetadataModifyResponsePacket::marshallBody(packer& pk) const {
  pk.pushString(text);
  pk.pushUint64(requestId);
  pk.pushUint32(code);
}

void PyxMetadataModifyResponsePacket::unmarshallBody(unpacker& up) {
  text = up.popString();
  requestId = up.popUint64();
  code = up.popUint32();
}

void PyxMetadataGetRequestPacket::marshallBody(packer& pk) const {
  pk.pushString(target);
  pk.pushString(reserved1);
  pk.pushString(reserved2);
  pk.pushUint64(requestId);
  pk.pushUint64(flags);
  pk.pushUint64(reserved3);
}

void PyxMetadataGetRequestPacket::unmarshallBody(unpacker& up) {
  target = up.popString();
  reserved1 = up.popString();
  reserved2 = up.popString();
  requestId = up.popUint64();
  flags = up.popUint64();
  reserved3 = up.popUint64();
}

void PyxMetadataGetResponsePacket::marshallBody(packer& pk) const {
  pk.pushString(target);
  pk.pushString(text);
  pk.pushString(json);
  pk.pushUint64(requestId);
  pk.pushUint64(unused);
  pk.pushUint32(code);
}

void PyxMetadataGetResponsePacket::unmarshallBody(unpacker& up) {
  target = up.popString();
  text = up.popString();
  json = up.popString();
  requestId = up.popUint64();
  unused = up.popUint64();
  code = up.popUint32();
}

// ---- the metadata document --------------------------------------------------------

namespace {

// An item named topic has the members topic, _rev_topic, _t_topic and _m_topic, while _rev belongs
// to the whole document.
constexpr std::string_view kMajorRevisionName = "_rev";
constexpr std::string_view kRevisionPrefix = "_rev_";
constexpr std::string_view kUpdateTimePrefix = "_t_";
constexpr std::string_view kAuthorPrefix = "_m_";

std::string metadataPacketsTextOrEmpty(const char* text) {
  return text != nullptr ? std::string(text) : "";
}

// A double truncated toward zero into the signed 64-bit range (NaN gives 0).
int64_t truncateToInt64(double v) {
  // Casting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
  // settled before the cast. For example -2.9 gives -2 and 1e19 gives INT64_MAX.
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// As atoll reads: leading white space, an optional sign, decimal digits; 0
// without digits. Saturates instead of overflowing.
int64_t leadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number, whose range is the larger.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Stops before value * 10 - digit would pass INT64_MIN. At -922337203685477580 a digit 8 still
    // fits and gives INT64_MIN exactly, while 9 saturates, because (kMin + 9) / 10 is
    // -922337203685477579.
    if (value < (kMin + digit) / 10) {
      return negative ? kMin : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  // INT64_MIN has no positive counterpart, so negating it would overflow; the text
  // 9223372036854775808 gives INT64_MAX.
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

// The text a member value stands for in an entry.
std::string memberValueText(const cJSON* item) {
  // A number loses its fraction, so 3.7 gives 3, and an object becomes compact JSON. Arrays,
  // booleans and null give an empty text.
  switch (commons::jsonTypeOf(item)) {
    case commons::kJsonString:
      return metadataPacketsTextOrEmpty(item->valuestring);
    case commons::kJsonNumber:
      return std::to_string(truncateToInt64(item->valuedouble));
    case commons::kJsonObject: {
      // cJSON allocates this buffer and returns null on failure; the text is copied before the
      // buffer is released with cJSON's own function.
      char* printed = cJSON_PrintUnformatted(item);
      std::string out = metadataPacketsTextOrEmpty(printed);
      cJSON_free(printed);
      return out;
    }
    default:
      return {};
  }
}

// Entries by name, kept in the order their names first appear.
class EntryTable {
 public:
  // The index holds positions instead of pointers, because the vector moves its entries when it
  // grows. For the same reason the returned reference lasts only until a later call adds a name.
  PyxMetadataEntry& named(const std::string& name) {
    const auto [it, inserted] = index_.try_emplace(name, entries_.size());
    if (inserted) entries_.emplace_back();
    return entries_[it->second];
  }
  std::vector<PyxMetadataEntry>& entries() { return entries_; }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<PyxMetadataEntry> entries_;
};

}  // namespace

// The maps sort members by name, and emplace keeps the first value given for a name. Example: a
// set with majorRevision 5 and one item a, value x, revision 2, gives _rev 5, _rev_a 2 and a with
// x. A remove gives each key a null instead of its value. A null items pointer counts as no items.
std::string buildMetadataJson(const PyxMetadata& metadata, int32_t operation) {
  std::map<std::string, int64_t> numbers;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> nullKeys;
  if (metadata.majorRevision >= 0) {
    numbers.emplace(std::string(kMajorRevisionName), metadata.majorRevision);
  }
  const size_t count = metadata.items != nullptr ? metadata.itemCount : 0;
  for (size_t i = 0; i < count; ++i) {
    const PyxMetadataItem& item = metadata.items[i];
    const std::string key = metadataPacketsTextOrEmpty(item.key);
    const std::string name = std::string(kRevisionPrefix) + key;
    if (operation == kMetadataOpUpdate) {
      // The service reads -1 in an update as "no condition"; -2 says so.
      numbers.emplace(name, item.revision == -1 ? -2 : item.revision);
    } else if (item.revision >= 0) {
      numbers.emplace(name, item.revision);
    }
    if (operation == kMetadataOpRemove) {
      nullKeys.emplace(key, std::string());
    } else {
      texts.emplace(key, metadataPacketsTextOrEmpty(item.value));
    }
  }
  if (operation == kMetadataOpRemove) return jsonObjectWithNullMembers(numbers, nullKeys);
  return jsonObjectFromMaps(numbers, texts);
}

// Lists names and leaves out values, so metadata contents stay out of the log. For
// {"_rev":5,"_rev_a":2,"a":"x"} the result is: 29 bytes, keys: a.
std::string metadataJsonForLog(const std::string& json) {
  std::string out = std::to_string(json.size()) + " bytes, keys: ";
  commons::JsonValue root;
  if (!root.parseText(json) || !root.isObject()) return out + "(unreadable)";
  bool first = true;
  for (const cJSON* item = root.node()->child; item != nullptr; item = item->next) {
    const std::string name = metadataPacketsTextOrEmpty(item->string);
    if (name == kMajorRevisionName || name.starts_with(kRevisionPrefix)) continue;
    if (!first) out += ',';
    out += name;
    first = false;
  }
  return out;
}

// Appends entries to the record in the order their names first appear. INT64_MIN stands for a
// missing _rev and for text that is not a JSON object, which adds no entries. Example: _rev 9,
// _rev_a 4, _t_a 1000 and a with x give major 9 and one entry a with revision 4, time 1000 and
// value x.
int64_t parseMetadataJson(const std::string& text, PyxMetadataRecord& record) {
  int64_t major = std::numeric_limits<int64_t>::min();
  commons::JsonValue root;
  if (!root.parseText(text) || !root.isObject()) {
    record.majorRevision = major;
    return major;
  }
  EntryTable table;
  for (const cJSON* item = root.node()->child; item != nullptr; item = item->next) {
    const std::string name = metadataPacketsTextOrEmpty(item->string);
    const bool isNumber = commons::jsonTypeOf(item) == commons::kJsonNumber;
    if (major == std::numeric_limits<int64_t>::min() && name == kMajorRevisionName && isNumber) {
      major = truncateToInt64(item->valuedouble);
      continue;
    }
    const std::string valueText = memberValueText(item);
    // A known prefix fills in the entry of the name behind it, whether the item itself comes
    // earlier or later; other names with a leading underscore are skipped. The size tests demand
    // at least one character after the prefix.
    if (name.starts_with('_')) {
      if (name.size() >= 4 && name.starts_with(kUpdateTimePrefix)) {
        table.named(name.substr(kUpdateTimePrefix.size())).updateTime = leadingInteger(valueText);
      } else if (name.size() >= 6 && name.starts_with(kRevisionPrefix)) {
        table.named(name.substr(kRevisionPrefix.size())).revision = leadingInteger(valueText);
      } else if (name.size() >= 4 && name.starts_with(kAuthorPrefix)) {
        table.named(name.substr(kAuthorPrefix.size())).author = valueText;
      }
      continue;
    }
    PyxMetadataEntry& entry = table.named(name);
    entry.key = name;
    entry.value = valueText;
  }
  for (PyxMetadataEntry& e : table.entries()) record.entries.push_back(std::move(e));
  record.majorRevision = major;
  return major;
}

}  // namespace zorva::pyx
