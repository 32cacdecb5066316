// Small rules shared by every public operation of the messaging client:
// allowed names, custom message types, request ids, the one key space of
// message and stream channels, request keys, and the JSON texts of value
// maps that metadata and presence requests carry.
//
// Thread: every function may be called from any thread.
#ifndef ZP_PYX_CORE_NAMES_H
#define ZP_PYX_CORE_NAMES_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zorva::pyx {

// Length limits callers pass to isValidName.
inline constexpr uint32_t kMaxNameLength = 64;  // channel names and user ids
inline constexpr uint32_t kMaxTopicNameLength = 16;
inline constexpr size_t kMaxCustomTypeLength = 32;

// Prefix of a stream channel's key; "*" is no name character, so a stream
// channel's key never equals a message channel's.
inline constexpr std::string_view kStreamChannelKeyPrefix = "*s*";

// True for a non-null text of 1 to `maxLength` bytes, not starting with "_",
// whose every byte is a letter, a digit, the space or one of
// !#$%&()+,-:;<=>?@[]^_`{|}~ (no quote, apostrophe, asterisk, full stop,
// slash, backslash, control or non-ASCII byte).
bool isValidName(const char* text, uint32_t maxLength);
// At most kMaxCustomTypeLength bytes (the empty type included).
bool isValidCustomTypeLength(std::string_view customType);
// Every content is accepted.
bool isValidCustomTypeContent(std::string_view customType);
// Every byte is "0".."9"; true for "".
bool isAllDigits(std::string_view text);

// A new id from one process-wide counter that holds 1 at load: the first id
// of a process is 2; ids only grow and are never 0 or 1. Lock-free.
uint64_t nextRequestId();

// Channel type 1 (message channel) keeps the name; any other type gives
// kStreamChannelKeyPrefix followed by the name.
std::string makeChannelKey(std::string_view name, int32_t channelType);
// A key longer than the prefix and starting with it loses the prefix and
// gives 2; any other key stays and gives 1.
int32_t channelTypeFromKey(std::string& key);

// "<a>_<b>" in plain decimal, e.g. "-5_7": the request key of a request id
// and an instance id.
std::string joinNumbers(int64_t first, uint64_t second);

// Compact JSON objects, members in key order (keys compared exactly, case
// included). A key present in both maps ends as the second map's member, in
// the first map's position. Numbers are written exactly, whole 64 bits.
// {numbers..., strings...}
std::string jsonObjectFromMaps(const std::map<std::string, int64_t>& numbers,
                               const std::map<std::string, std::string>& strings);
// {numbers..., key: null for each key of `nullKeys` (values unused)}
std::string jsonObjectWithNullMembers(const std::map<std::string, int64_t>& numbers,
                                      const std::map<std::string, std::string>& nullKeys);
// {strings...}
std::string jsonObjectFromStrings(const std::map<std::string, std::string>& strings);

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_NAMES_H
