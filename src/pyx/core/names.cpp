/*
 * Holds the name checks, the id counter, the key formats and the JSON builders that the client's
 * operations share. The name check looks bytes up in a table fixed at compile time, and the JSON
 * builders fill a cJSON object member by member before printing it. The request id counter is the
 * one piece of state that changes; the rest works on its arguments alone.
 */
#include "pyx/core/names.h"

#include <cjson/cJSON.h>

#include <array>
#include <atomic>
#include <charconv>
#include <string_view>
#include <system_error>

#include "commons/json_value.h"

namespace zorva::pyx {

namespace {

constexpr std::string_view kNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !#$%&()+,-:;<=>?@[]^_`{|}~";

// One bit per byte value. Built at compile time, so no thread ever sees it
// half made.
using NameBitmap = std::array<uint64_t, 4>;

constexpr NameBitmap makeNameBitmap() {
  NameBitmap bits{};
  for (char c : kNameCharacters) {
    const auto b = static_cast<unsigned char>(c);
    // The upper two bits of the byte pick the word and the lower six the bit: 'a' is 97, so word
    // 1, bit 33.
    bits[b >> 6] |= uint64_t{1} << (b & 63);
  }
  return bits;
}

constexpr NameBitmap kNameBitmap = makeNameBitmap();
// 52 letters, 10 digits, the space and 26 signs. Adding or dropping a character without changing
// this number stops the build.
static_assert(kNameCharacters.size() == 89);

bool isNameByte(unsigned char b) { return (kNameBitmap[b >> 6] >> (b & 63)) & 1; }

std::atomic<uint64_t> g_requestIdCounter{1};

// The exact decimal text of `value` as a raw JSON number: the printer copies
// it, so values beyond the 53 bits of a double keep every digit.
cJSON* exactNumber(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters; to_chars writes no terminator,
  // so one byte is held back for it.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, value);
  *r.ptr = '\0';
  return cJSON_CreateRaw(buf);
}

// Adds `item` under `key`, or puts it in place of the member already there.
// Takes `item`.
void putMember(cJSON* object, const std::string& key, cJSON* item) {
  // Creating an item fails when memory runs out; the member is then left out.
  if (item == nullptr) return;
  if (cJSON_GetObjectItemCaseSensitive(object, key.c_str()) != nullptr) {
    // cJSON takes the item only on success, so after a failure it is still ours to delete.
    if (!cJSON_ReplaceItemInObjectCaseSensitive(object, key.c_str(), item)) cJSON_Delete(item);
    return;
  }
  if (!cJSON_AddItemToObject(object, key.c_str(), item)) cJSON_Delete(item);
}

std::string printObject(cJSON* object) { return commons::JsonValue::wrap(object, true).toString(); }

}  // namespace

bool isValidName(const char* text, uint32_t maxLength) {
  // Has to precede the string_view, which measures the text and cannot take null.
  if (text == nullptr) return false;
  const std::string_view name(text);
  if (name.empty() || name.size() > maxLength) return false;
  // The underscore is in the table, so only this line refuses it in front: "a_b" passes and "_ab"
  // does not.
  if (name.front() == '_') return false;
  for (char c : name) {
    if (!isNameByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isValidCustomTypeLength(std::string_view customType) {
  return customType.size() <= kMaxCustomTypeLength;
}

bool isValidCustomTypeContent(std::string_view /*customType*/) { return true; }

bool isAllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// fetch_add gives the value before the addition, hence the + 1. Relaxed order is enough, as the
// ids only need to differ and guard no other data.
uint64_t nextRequestId() { return g_requestIdCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string makeChannelKey(std::string_view name, int32_t channelType) {
  std::string key;
  if (channelType != 1) key.assign(kStreamChannelKeyPrefix);
  key.append(name);
  return key;
}

int32_t channelTypeFromKey(std::string& key) {
  // "*s*room" becomes "room" and gives 2; a bare "*s*" is not longer than the prefix, so it stays
  // and gives 1.
  if (key.size() > kStreamChannelKeyPrefix.size() && key.starts_with(kStreamChannelKeyPrefix)) {
    key.erase(0, kStreamChannelKeyPrefix.size());
    return 2;
  }
  return 1;
}

std::string joinNumbers(int64_t first, uint64_t second) {
  // 20 characters for each number, one for the separator: both always fit.
  char buf[48];
  // The end is one byte short so that the separator has room after the first number.
  const auto head = std::to_chars(buf, buf + sizeof buf - 1, first);
  if (head.ec != std::errc()) return {};
  char* const tail = head.ptr + 1;
  *head.ptr = '_';
  const auto end = std::to_chars(tail, buf + sizeof buf, second);
  if (end.ec != std::errc()) return {};
  return std::string(buf, end.ptr);
}

std::string jsonObjectFromMaps(const std::map<std::string, int64_t>& numbers,
                               const std::map<std::string, std::string>& strings) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr) return "{}";
  // Numbers go in first so that a string under the same key replaces them: {a:1, b:2} with {a:"x"}
  // prints {"a":"x","b":2}.
  for (const auto& [key, value] : numbers) putMember(object, key, exactNumber(value));
  for (const auto& [key, value] : strings)
    putMember(object, key, cJSON_CreateString(value.c_str()));
  return printObject(object);
}

std::string jsonObjectWithNullMembers(const std::map<std::string, int64_t>& numbers,
                                      const std::map<std::string, std::string>& nullKeys) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr) return "{}";
  for (const auto& [key, value] : numbers) putMember(object, key, exactNumber(value));
  for (const auto& entry : nullKeys) putMember(object, entry.first, cJSON_CreateNull());
  return printObject(object);
}

std::string jsonObjectFromStrings(const std::map<std::string, std::string>& strings) {
  return jsonObjectFromMaps({}, strings);
}

}  // namespace zorva::pyx
