// Presence queries: who-now, where-now and get-state, answered from the
// local replica for subscribed channels and from the service otherwise.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "commons/base64.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_context.h"
#include "pyx/presence/presence_manager.h"
#include "sync/sync_client.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

constexpr char kQueriesTag[] = "[pyx-sync]";
// Covers two cases: the sync service is not logged in, and the client turned the query down with a
// nonzero return. Both are returned directly from the call, with no notifier event for that
// request.
constexpr int kQueriesNotConnected = -13001;
// Reaches the caller in two ways: as the return value when the local replica does not hold the
// user, and as the event code when a remote get-state answer comes back empty.
constexpr int kQueriesNoUser = -13011;
constexpr int kQueriesFailed = -13013;
constexpr char kQueriesKeepAliveCollection[] = "_keepalive_";
constexpr char kQueriesGlobalKey[] = "_global_";

// Turns a null holder or null text into an empty string, so callers need only test for empty.
std::string queriesText(const util::AString& held) {
  if (!held || held->c_str() == nullptr) return {};
  return held->c_str();
}

// Encloses a query answer (an array text) in an object with one member.
std::string queriesEnclose(const std::string& name, const char* json) {
  // Printing the name through cJSON adds the quotes and escapes any quote or backslash in it, so
  // no name can break the object built around it. Name c1 with a null or empty answer gives
  // {"c1":[]}, which still parses as an empty list.
  cJSON* named = cJSON_CreateString(name.c_str());
  char* quoted = cJSON_PrintUnformatted(named);
  std::string out = "{";
  out += quoted != nullptr ? quoted : "\"\"";
  out += ":";
  out += json != nullptr && json[0] != '\0' ? json : "[]";
  out += "}";
  // The printed text is a separate allocation from the cJSON node, so each is released on its own.
  cJSON_free(quoted);
  cJSON_Delete(named);
  return out;
}

}  // namespace

// Turns a page token back into the key where the next page starts. The token is the base64 of the
// last user id of the page before: dTE= decodes to u1, and the result is u1 followed by \x01. An
// empty return means the token is not usable, and whoNowRemote then queries from the beginning.
std::string presencePageStart(const std::string& token) {
  if (token.empty() || token.size() % 4 != 0) return {};
  // Finds the last character that is not padding. For dTE= it is index 2, leaving 4 - 2 - 1 = 1
  // padding character. More than two, as in A===, or nothing but padding is refused.
  const size_t body = token.find_last_not_of('=');
  if (body == std::string::npos || token.size() - body - 1 > 2) return {};
  // Checks only up to body, so an equals sign in the middle of the token fails the alphabet test
  // here instead of reaching the decoder.
  for (size_t i = 0; i <= body; ++i) {
    const char c = token[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return {};
  }
  std::string last = commons::base64DecodeToString(token);
  if (last.empty()) return {};
  // The added byte makes a key that sorts just after the last id, yet before longer ids that
  // continue it with a printable character. After u1 the next page therefore skips u1 but can
  // still begin at u10.
  last.push_back('\x01');
  return last;
}

// Collects the channel keys from a where-now answer. Only the first member of the first list
// element is looked into; its member names are the keys and their values are ignored. For
// [{"p":{"c1":{},"_global_":{}}}] it appends c1. An empty answer or empty list gives true with
// nothing appended; false means the text did not parse or was not an array.
bool parsePresenceChannelKeys(std::string_view answer, std::vector<std::string>& keys) {
  // The bare array is wrapped under a fixed member name, so the list can be fetched by that name
  // and an empty answer becomes a valid empty list.
  std::string enclosed = "{\"QueryResult\":";
  enclosed.append(answer.empty() ? std::string_view("[]") : answer);
  enclosed += "}";
  cJSON* root = cJSON_ParseWithLength(enclosed.data(), enclosed.size());
  const cJSON* list =
      root != nullptr ? cJSON_GetObjectItemCaseSensitive(root, "QueryResult") : nullptr;
  if (list == nullptr || !cJSON_IsArray(list)) {
    // root may be null here after a failed parse; cJSON_Delete accepts null.
    cJSON_Delete(root);
    return false;
  }
  if (const cJSON* first = list->child; first != nullptr && cJSON_IsObject(first) &&
                                        first->child != nullptr && cJSON_IsObject(first->child)) {
    for (const cJSON* item = first->child->child; item != nullptr; item = item->next) {
      if (item->string == nullptr || item->string[0] == '\0') continue;
      // The _global_ entry sits among the channel members but is not reported as a channel.
      if (std::string_view(item->string) == kQueriesGlobalKey) continue;
      // The name is copied into a std::string, because the tree that owns it is deleted before the
      // function returns.
      keys.emplace_back(item->string);
    }
  }
  cJSON_Delete(root);
  return true;
}

namespace {

// Reads a document list in one pass, building only the user/state maps:
// the general JSON tree a parser library builds costs more allocations than
// the maps themselves, on the path every snapshot and member list takes.
//
// The whole first JSON value of the text is checked (what follows it is not
// read); strings are decoded (escapes, \u with surrogate pairs, to UTF-8)
// and end at an escaped NUL as C strings do; nesting deeper than 1000 fails.
class SnapshotReader {
 public:
  // Keeps only pointers into the text, so the buffer behind the view must outlive the reader. The
  // text needs no terminating NUL, as reads are checked against end_.
  explicit SnapshotReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Expects an object whose first member is an array of objects, as in
  // {"c1":[{"u1":{"mood":"ok"}}]}, and passes each element to readElement. On false the outputs
  // may already hold the elements read so far, which is why parsePresenceSnapshot hands in its own
  // temporaries.
  bool read(PresenceUserStates& result, std::vector<std::string>& expired) {
    // A UTF-8 byte order mark may lead the text.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    skipSpace();
    if (!take('{')) return false;
    skipSpace();
    // An empty object has no list.
    if (peek('}')) return false;
    // The name of the list is checked and dropped: the reader does not compare it with any
    // channel.
    if (!readString(nullptr) || !colon()) return false;
    if (!peek('[')) return false;
    ++p_;
    skipSpace();
    if (!peek(']')) {
      for (;;) {
        skipSpace();
        // Elements that are not objects make the whole answer suspect.
        if (!peek('{')) return false;
        if (!readElement(result, expired)) return false;
        skipSpace();
        // After a comma the loop demands another object, so a trailing comma before the closing
        // bracket fails.
        if (take(',')) continue;
        if (take(']')) break;
        return false;
      }
    } else {
      ++p_;
    }
    // The root's other members are checked, not kept.
    return readMembersAfterFirst(1);
  }

 private:
  static constexpr int kMaxDepth = 1000;

  // Every byte up to 32 counts as space, which takes in all control characters as well as the JSON
  // blanks. Bytes are compared unsigned, since UTF-8 bytes above 127 could otherwise be negative
  // and be skipped too.
  void skipSpace() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= 32) ++p_;
  }
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  // Moves p_ only on a match, so callers can try one character after another at the same position.
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  bool colon() {
    skipSpace();
    if (!take(':')) return false;
    skipSpace();
    return true;
  }
  // After a member (and the space behind it): more members or the end of
  // the object. `depth` counts the containers open around the members,
  // this object included; no more than 1000 may be open at once.
  bool readMembersAfterFirst(int depth) {
    for (;;) {
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      skipSpace();
      if (!readString(nullptr) || !colon() || !skipValue(depth)) return false;
    }
  }

  // Writes one code point as one to four UTF-8 bytes. The lead byte carries the length and the top
  // bits, and each following byte carries six bits: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82
  // AC.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Four hex digits; anything else reads as 0, as the general parsers
  // this replaces read it.
  static uint32_t hex4(const char* at) {
    // Shifts in four bits per digit, so 00e9 gives 0xE9. One bad digit discards the whole value:
    // 00zz gives 0, which readString stores as a NUL and which then ends the string there.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = at[i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return 0;
      }
    }
    return v;
  }
  // A string at p_; decoded into `out` unless null. Its end is found first
  // (a backslash hides the byte after it), then the escapes within it are
  // read; an escape never reaches past the closing quote.
  bool readString(std::string* out) {
    // With a null out the same checks run, but nothing is copied; names and values that are only
    // skipped take this path.
    if (!take('"')) return false;
    const char* close = p_;
    while (close < end_ && *close != '"') {
      if (*close == '\\') {
        // A backslash as the last byte of the text has nothing to hide, so the string cannot be
        // closed.
        if (close + 1 >= end_) return false;
        ++close;
      }
      ++close;
    }
    if (close >= end_) return false;
    const char* at = p_;
    // run marks the start of plain bytes not yet copied. They are appended in one piece when an
    // escape or the end is met, instead of byte by byte.
    const char* run = at;
    while (at < close) {
      if (*at != '\\') {
        ++at;
        continue;
      }
      if (out != nullptr) out->append(run, static_cast<size_t>(at - run));
      char plain = 0;
      switch (at[1]) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          if (close - at < 6) return false;
          uint32_t cp = hex4(at + 2);
          // A low surrogate is valid only as the second half of a pair, so one that comes first
          // fails the string.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          size_t length = 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const char* second = at + 6;
            if (close - second < 6 || second[0] != '\\' || second[1] != 'u') return false;
            const uint32_t low = hex4(second + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + (((cp & 0x3FF) << 10) | (low & 0x3FF));
            length = 12;
          }
          if (out != nullptr) appendUtf8(*out, cp);
          at += length;
          run = at;
          // Continues the while loop, bypassing the two-byte advance below that is meant for the
          // one-letter escapes.
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) out->push_back(plain);
      at += 2;
      run = at;
    }
    if (out != nullptr) {
      // An escape may have taken the closing quote itself as its byte.
      if (run < close) out->append(run, static_cast<size_t>(close - run));
      // Texts end at a NUL, as C strings do.
      const size_t nul = out->find('\0');
      if (nul != std::string::npos) out->resize(nul);
    }
    p_ = close + 1;
    return true;
  }
  // Matches the word itself and not what follows it; for truex the caller then finds an x where it
  // needs a comma or a closing bracket, and fails.
  bool skipLiteral(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool skipNumber() {
    // A number starts with a minus or a digit.
    if (!peek('-') && !(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
    const char* start = p_;
    // Gathers every byte that can occur in a number without checking the order; strtod judges the
    // order afterwards.
    while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '+' || *p_ == '-' || *p_ == '.' ||
                         *p_ == 'e' || *p_ == 'E')) {
      ++p_;
    }
    // The run must be a number as a whole.
    const std::string number(start, p_);
    char* parsedEnd = nullptr;
    std::strtod(number.c_str(), &parsedEnd);
    // strtod has to consume the whole run. For 1-2 it stops after the 1, and for a lone minus it
    // consumes nothing, so both are refused.
    return parsedEnd == number.c_str() + number.size();
  }
  // Any value at p_, checked and not kept.
  bool skipValue(int depth) {
    // depth is the number of containers already open around the value. Opening another one is
    // refused once 1000 are open, which also bounds the recursion.
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        return readString(nullptr);
      case '{': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        skipSpace();
        if (take('}')) return true;
        if (!readString(nullptr) || !colon() || !skipValue(depth + 1)) return false;
        return readMembersAfterFirst(depth + 1);
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        skipSpace();
        if (take(']')) return true;
        for (;;) {
          skipSpace();
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (take(',')) continue;
          return take(']');
        }
      }
      case 't':
        return skipLiteral("true");
      case 'f':
        return skipLiteral("false");
      case 'n':
        return skipLiteral("null");
      default:
        // Any other first byte is tried as a number. A closing bracket after a trailing comma ends
        // up here and fails, as in [1,].
        return skipNumber();
    }
  }
  // One list element: its first member is a user and its document.
  bool readElement(PresenceUserStates& result, std::vector<std::string>& expired) {
    // Adds at most one entry per element: the user goes either to result with its states or to
    // expired, never to both. The caller has already checked for the opening brace.
    ++p_;  // '{'
    skipSpace();
    if (take('}')) return true;
    std::string user;
    if (!readString(&user) || !colon()) return false;
    if (!peek('{')) {
      // A member document that is not an object carries no states.
      if (!skipValue(3)) return false;
      return readMembersAfterFirst(3);
    }
    ++p_;
    PresenceStates states;
    bool isExpired = false;
    skipSpace();
    if (!take('}')) {
      for (;;) {
        skipSpace();
        std::string key;
        if (!readString(&key) || !colon()) return false;
        // The presence of the _expired key is enough; its value is skipped without being looked
        // at, so even false marks the user as expired.
        if (!isExpired && key == "_expired") isExpired = true;
        // Only string values under names without a leading underscore become states. Once _expired
        // has been seen, later members are merely checked, since the states of an expired user are
        // not handed out.
        const bool wanted = !isExpired && !key.empty() && key[0] != '_';
        if (wanted && peek('"')) {
          std::string value;
          if (!readString(&value)) return false;
          states.emplace(std::move(key), std::move(value));
        } else if (!skipValue(4)) {
          return false;
        }
        skipSpace();
        if (take(',')) continue;
        if (take('}')) break;
        return false;
      }
    }
    // The rest of the element is checked before anything is stored, so a malformed tail adds no
    // user.
    if (!readMembersAfterFirst(3)) return false;
    // An empty name, which includes one that begins with an escaped NUL, adds no user but does not
    // fail the list.
    if (user.empty()) return true;
    if (isExpired) {
      expired.push_back(std::move(user));
      return true;
    }
    // Documents come in name order: the hint makes each insert constant.
    result.insert_or_assign(result.end(), std::move(user), std::move(states));
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

// Merges by user: a user already in result gets the new states in place of the old ones, not
// combined with them, while users the text does not name stay as they were. Expired ids are
// appended to what the vector already holds, and on false neither output has changed.
bool parsePresenceSnapshot(std::string_view text, PresenceUserStates& result,
                           std::vector<std::string>& expired) {
  PresenceUserStates read;
  std::vector<std::string> readExpired;
  // Nothing is handed out of a text that fails anywhere.
  if (!SnapshotReader(text).read(read, readExpired)) return false;
  if (result.empty()) {
    result = std::move(read);
  } else {
    for (auto& [user, states] : read) result.insert_or_assign(user, std::move(states));
  }
  expired.insert(expired.end(), std::make_move_iterator(readExpired.begin()),
                 std::make_move_iterator(readExpired.end()));
  return true;
}

// Adds the live users of a snapshot to result and remembers the expired ones in expiredUsers_
// under the channel, where whoNowLocal later subtracts them from its count. A null channelKey
// means the expired users are only logged. A text that does not parse leaves result and
// expiredUsers_ untouched.
void PyxPresenceManager::parseSnapshot(std::string_view text, const std::string* channelKey,
                                       PresenceUserStates& result) {
  std::vector<std::string> expired;
  PresenceUserStates parsed;
  if (!parsePresenceSnapshot(text, parsed, expired)) {
    base::log(base::kLogError, "%s parse snapshot json failed!!!", kQueriesTag);
    return;
  }
  const std::string own = ownUserId();
  for (const std::string& user : expired) {
    base::log(base::kLogInfo, "%s user %s in channel %s is timeout", kQueriesTag, user.c_str(),
              channelKey != nullptr ? channelKey->c_str() : "");
    // The own user is never put among the expired users, so a stale own document does not lower
    // the local count.
    if (user == own) continue;
    base::log(base::kLogInfo, "%s append to exprired user list.", kQueriesTag);
    if (channelKey != nullptr) expiredUsers_[*channelKey].insert(user);
  }
  // A fresh result takes the parsed map whole: re-inserting member by member
  // would allocate every node and copy every user id a second time.
  if (result.empty()) {
    result = std::move(parsed);
    return;
  }
  for (auto& [user, states] : parsed) result.insert_or_assign(user, std::move(states));
}

// Closes the record opened when a remote query was sent and reports it to the observer. The answer
// handlers call it before the notifier, so the observer sees the end of the operation before the
// result goes out.
void PyxPresenceManager::finishOperation(uint64_t requestId, int32_t code) {
  auto it = pendingOperations_.find(requestId);
  if (it == pendingOperations_.end()) {
    base::log(base::kLogError, "%s can not find operate data with request id %lu.", kQueriesTag,
              static_cast<unsigned long>(requestId));
    return;
  }
  // The record is moved out and erased before the observer runs, so an observer that starts or
  // finishes other operations cannot invalidate what is used here.
  PresenceOpRecord record = std::move(it->second);
  pendingOperations_.erase(it);
  record.endMs = xpal_time_ms();
  record.requestId = requestId;
  record.errorCode = code;
  if (operationObserver_) operationObserver_(record);
}

// ---- who-now ----

int PyxPresenceManager::whoNow(const std::string& channelName, int32_t channelType,
                               const PresenceQueryOptions& options, uint64_t requestId,
                               bool onlineUsers) {
  // A refusal here is only returned; no record has been opened and no event is sent.
  if (syncState_ != 1 || syncClient_ == nullptr) {
    base::log(base::kLogError, "%s try to query presence data without login sync service",
              kQueriesTag);
    return kQueriesNotConnected;
  }
  base::log(base::kLogInfo,
            "%s try to query presence data, include user id = %d, include state = %d, paging = %d",
            kQueriesTag, options.includeUserId ? 1 : 0, options.includeState ? 1 : 0,
            options.page ? 1 : 0);
  const std::string key = makeChannelKey(channelName, channelType);
  const std::string collection = channelCollectionPath(key);
  if (subscribedChannels_.count(key) != 0) {
    return whoNowLocal(key, collection, options, requestId, onlineUsers);
  }
  base::log(base::kLogInfo, "%s query presence data by rpc call from remote", kQueriesTag);
  return whoNowRemote(key, collection, options, requestId, onlineUsers);
}

int PyxPresenceManager::whoNowLocal(const std::string& key, const std::string& collection,
                                    const PresenceQueryOptions& options, uint64_t requestId,
                                    bool onlineUsers) {
  base::log(base::kLogInfo, "%s try to get presence data by channel from local crdt data",
            kQueriesTag);
  uint32_t size = 0;
  // A null array asks just for the number of documents; the second call below fetches the names
  // into an array of that size.
  const int count = syncClient_->getDocsInternal(kPresenceDatabase, collection.c_str(), nullptr,
                                                 &size);
  if (count < 0) {
    base::log(base::kLogError, "%s get user count failed with error number %d", kQueriesTag,
              count);
    // The failure goes out as an event while the call returns 0, so the caller hears of it once
    // and not twice.
    context_.notifier().onWhoNowFailed(requestId, {}, "", kQueriesFailed, onlineUsers);
    return 0;
  }
  if (!options.includeUserId && !options.includeState) {
    auto expired = expiredUsers_.find(key);
    const size_t known = expired != expiredUsers_.end() ? expired->second.size() : 0;
    base::log(base::kLogInfo, "%s query from local crdt data with user count %d, expired user count %zu",
              kQueriesTag, count, known);
    // Expired users may still have documents in the replica, so 5 documents with 2 known expired
    // users give 3. The clamp keeps the result at 0 when more users are marked expired than there
    // are documents, before the value is cast to unsigned.
    const int64_t present = std::max<int64_t>(0, int64_t{count} - static_cast<int64_t>(known));
    context_.notifier().onWhoNowResult(requestId, static_cast<uint64_t>(present), 0, onlineUsers);
    return 0;
  }
  std::vector<util::AString> names(static_cast<size_t>(count));
  size = static_cast<uint32_t>(count);
  syncClient_->getDocsInternal(kPresenceDatabase, collection.c_str(), names.data(), &size);
  PresenceUserStates result;
  std::vector<std::string> users;
  // Bounded by both the array length and size, which the second call may have changed, so a
  // smaller or larger size does not lead outside the array.
  for (uint32_t i = 0; i < size && i < names.size(); ++i) {
    std::string name = queriesText(names[i]);
    if (name.empty()) continue;
    // Creates an entry with empty states, so a user without any state is still in the answer.
    result[name];
    users.push_back(std::move(name));
  }
  readUserStates(users, collection, key, result);
  if (options.includeUserId && !options.includeState) {
    // Only the states are emptied; the keys remain and are the list of user ids.
    for (auto& entry : result) entry.second.clear();
  }
  // Lists travel through this notifier call on success as well, with code 0. The local answer
  // holds all users at once, so its page token is empty.
  context_.notifier().onWhoNowFailed(requestId, std::move(result), "", 0, onlineUsers);
  return 0;
}

int PyxPresenceManager::whoNowRemote(const std::string& key, const std::string& collection,
                                     const PresenceQueryOptions& options, uint64_t requestId,
                                     bool onlineUsers) {
  base::log(base::kLogInfo, "%s try to query presence data by channel from remote", kQueriesTag);
  std::string start;
  if (options.page) {
    start = presencePageStart(*options.page);
    if (start.empty()) {
      base::log(base::kLogWarning, "%s page token is not valid, query from the beginning",
                kQueriesTag);
    }
  }
  // Recorded before the query is sent, so that finishOperation finds the entry however early the
  // answer arrives.
  pendingOperations_[requestId] = PresenceOpRecord{key, "", xpal_time_ms(), 0, "whoNow", 0, requestId};
  const bool countOnly = !options.includeUserId && !options.includeState;
  const bool keysOnly = options.includeUserId && !options.includeState;
  // The callbacks hold this guard instead of the bare manager pointer. When get() gives null the
  // manager can no longer be used, and the answer is dropped.
  const Guard g = guard();
  base::SyncClient::QueryFn done;
  if (countOnly) {
    // A count needs no JSON, so the number delivered with the answer is passed straight on.
    done = [g, requestId, onlineUsers](int32_t error, const char*, size_t count, bool more) {
      base::log(base::kLogInfo, "%s query presence data result error %d, with count %zu, more = %d",
                kQueriesTag, error, count, more ? 1 : 0);
      PyxPresenceManager* self = g.get();
      if (self == nullptr) return;
      const int32_t code = error != 0 ? kQueriesFailed : 0;
      self->finishOperation(requestId, code);
      self->context_.notifier().onWhoNowResult(requestId, count, code, onlineUsers);
    };
  } else {
    done = [g, requestId, onlineUsers, collection](int32_t error, const char* json, size_t count,
                                                   bool more) {
      if (PyxPresenceManager* self = g.get()) {
        self->onWhoNowList(requestId, onlineUsers, collection, error, json, count, more);
      }
    };
  }
  // A count ignores the page start and passes -1 where a list passes intervalOccupancy_ as its
  // page size.
  const int rc = syncClient_->queryDocInternal(
      kPresenceDatabase, collection.c_str(), countOnly ? "" : start.c_str(), "",
      countOnly ? -1 : int64_t{intervalOccupancy_}, keysOnly, countOnly, std::move(done));
  if (rc != 0) {
    // Erased directly rather than through finishOperation: the query never started, so the
    // observer is not told and the caller gets the return code instead.
    pendingOperations_.erase(requestId);
    base::log(base::kLogError, "%s query failed with error number %d ", kQueriesTag, rc);
    return kQueriesNotConnected;
  }
  return 0;
}

// Turns one page of a remote list into a result and a token for the next page. It uses
// parsePresenceSnapshot and not parseSnapshot, because it needs the expired ids for the token, and
// expiredUsers_ stays unchanged for a channel answered this way.
void PyxPresenceManager::onWhoNowList(uint64_t requestId, bool onlineUsers,
                                      const std::string& collection, int32_t error,
                                      const char* json, size_t count, bool more) {
  base::log(base::kLogInfo, "%s query presence data result error %d, with count %zu, more = %d",
            kQueriesTag, error, count, more ? 1 : 0);
  if (error != 0) {
    finishOperation(requestId, kQueriesFailed);
    context_.notifier().onWhoNowFailed(requestId, {}, "", kQueriesFailed, onlineUsers);
    return;
  }
  finishOperation(requestId, 0);
  base::log(base::kLogInfo, "%s query response with result json = %s", kQueriesTag,
            json != nullptr ? json : "");
  // The answer is a bare array, while the reader wants an object whose first member is the list.
  const std::string enclosed = queriesEnclose(collection, json);
  PresenceUserStates result;
  std::vector<std::string> expired;
  if (!parsePresenceSnapshot(enclosed, result, expired)) {
    base::log(base::kLogError, "%s parse snapshot json failed!!!", kQueriesTag);
    result.clear();
    expired.clear();
  }
  std::string token;
  // Without more pages the token stays empty. Otherwise it encodes the greatest id, for example u1
  // as dTE=, which presencePageStart turns into the start of the next page.
  if (more) {
    // The greatest id among every returned document, expired ones
    // included, so that a page of expired members does not end the paging.
    std::string last;
    for (const auto& entry : result) last = std::max(last, entry.first);
    for (const std::string& user : expired) last = std::max(last, user);
    base::log(base::kLogInfo, "%s query with paging result, last uid = %s", kQueriesTag,
              last.c_str());
    if (!last.empty()) {
      token = commons::base64EncodeToString(reinterpret_cast<const uint8_t*>(last.data()),
                                            last.size());
    }
  }
  context_.notifier().onWhoNowFailed(requestId, std::move(result), token, 0, onlineUsers);
}

// ---- where-now ----

int PyxPresenceManager::whereNow(const std::string& userId, uint64_t requestId,
                                 bool userChannels) {
  if (syncState_ != 1 || syncClient_ == nullptr) {
    base::log(base::kLogError, "%s try to query channel data without login sync service",
              kQueriesTag);
    return kQueriesNotConnected;
  }
  base::log(base::kLogInfo, "%s try to query channel data by user", kQueriesTag);
  // Only the user is filled in, as the query is not tied to one channel.
  pendingOperations_[requestId] =
      PresenceOpRecord{"", userId, xpal_time_ms(), 0, "whereNow", 0, requestId};
  const std::string start = userPresencePath() + "/" + userId;
  // The range from start to start plus \x01 keeps to the one user: for u1 the key of u12 sorts
  // beyond the end, because 2 is greater than \x01. One document is therefore enough, hence the
  // limit of 1.
  const std::string end = start + '\x01';
  const Guard g = guard();
  const int rc = syncClient_->queryDocInternal(
      kPresenceDatabase, kQueriesKeepAliveCollection, start.c_str(), end.c_str(), 1, false, false,
      [g, requestId, userChannels](int32_t error, const char* json, size_t count, bool more) {
        if (PyxPresenceManager* self = g.get()) {
          self->onWhereNowAnswer(requestId, userChannels, error, json, count, more);
        }
      });
  if (rc != 0) {
    pendingOperations_.erase(requestId);
    base::log(base::kLogError, "%s query failed with error number %d ", kQueriesTag, rc);
    return kQueriesNotConnected;
  }
  return 0;
}

// Closes the operation and then reports the channel keys. An answer without keys still goes out
// with code 0 and an empty list.
void PyxPresenceManager::onWhereNowAnswer(uint64_t requestId, bool userChannels, int32_t error,
                                          const char* json, size_t count, bool more) {
  base::log(base::kLogInfo,
            "%s query user's channel info result error %d, with count %zu, more = %d",
            kQueriesTag, error, count, more ? 1 : 0);
  if (error != 0) {
    finishOperation(requestId, kQueriesFailed);
    context_.notifier().onWhereNowResult(requestId, {}, kQueriesFailed, userChannels);
    return;
  }
  finishOperation(requestId, 0);
  base::log(base::kLogInfo, "%s query response with result json = %s", kQueriesTag,
            json != nullptr ? json : "");
  std::vector<std::string> keys;
  if (!parsePresenceChannelKeys(json != nullptr ? json : "", keys)) {
    base::log(base::kLogError, "%s parse channel json failed with json string: %s!!!", kQueriesTag,
              json != nullptr ? json : "");
    keys.clear();
  }
  context_.notifier().onWhereNowResult(requestId, keys, 0, userChannels);
}

// ---- get-state ----

int PyxPresenceManager::presenceGetStates(const std::string& channelName, int32_t channelType,
                                          const std::string& userId, uint64_t requestId) {
  base::log(base::kLogInfo, "%s try to query presence data by user %s", kQueriesTag,
            userId.c_str());
  const std::string key = makeChannelKey(channelName, channelType);
  const std::string collection = channelCollectionPath(key);
  // The own states come from the cache before the connection is checked, so this works without a
  // login. A channel with no cached states gives an empty set and code 0.
  if (userId == ownUserId()) {
    auto cached = stateCache_.find(key);
    context_.notifier().onPresenceGetStateResult(
        requestId, userId, cached != stateCache_.end() ? cached->second : PresenceStates{}, 0);
    return 0;
  }
  if (syncState_ != 1 || syncClient_ == nullptr) {
    base::log(base::kLogError, "%s try to query presence data without login sync service",
              kQueriesTag);
    return kQueriesNotConnected;
  }
  if (subscribedChannels_.count(key) == 0) {
    base::log(base::kLogInfo, "%s query presence data by rpc call from remote", kQueriesTag);
    pendingOperations_[requestId] =
        PresenceOpRecord{key, userId, xpal_time_ms(), 0, "presenceGetStates", 0, requestId};
    // The same kind of range as in whereNow: it takes in the id itself and leaves out longer ids
    // that begin with it.
    const std::string end = userId + '\x01';
    const Guard g = guard();
    const int rc = syncClient_->queryDocInternal(
        kPresenceDatabase, collection.c_str(), userId.c_str(), end.c_str(), -1, false, false,
        [g, requestId, userId](int32_t error, const char* json, size_t count, bool more) {
          if (PyxPresenceManager* self = g.get()) {
            self->onGetStatesAnswer(requestId, userId, error, json, count, more);
          }
        });
    if (rc != 0) {
      pendingOperations_.erase(requestId);
      base::log(base::kLogError, "%s query failed with error number %d ", kQueriesTag, rc);
      return kQueriesNotConnected;
    }
    return 0;
  }
  base::log(base::kLogInfo,
            "%s query presence data by local crdt data since we have subscribed this channel",
            kQueriesTag);
  uint32_t size = 0;
  const int count = syncClient_->getDocsInternal(kPresenceDatabase, collection.c_str(), nullptr,
                                                 &size);
  // The document names are searched first, so that a missing user can be told apart from one who
  // is there but has no states.
  bool present = false;
  if (count > 0) {
    std::vector<util::AString> names(static_cast<size_t>(count));
    size = static_cast<uint32_t>(count);
    syncClient_->getDocsInternal(kPresenceDatabase, collection.c_str(), names.data(), &size);
    for (uint32_t i = 0; i < size && i < names.size() && !present; ++i) {
      present = queriesText(names[i]) == userId;
    }
  }
  if (!present) {
    base::log(base::kLogInfo, "%s query from local crdt data failed since user does not exist",
              kQueriesTag);
    // Returned directly without an event, unlike the remote path, where the same code arrives
    // through the notifier.
    return kQueriesNoUser;
  }
  PresenceUserStates result;
  // Reads the single user through the same helper as the local who-now list. If it adds no entry,
  // the event carries empty states with code 0.
  readUserStates({userId}, collection, key, result);
  auto found = result.find(userId);
  context_.notifier().onPresenceGetStateResult(
      requestId, userId, found != result.end() ? found->second : PresenceStates{}, 0);
  return 0;
}

void PyxPresenceManager::onGetStatesAnswer(uint64_t requestId, const std::string& userId,
                                           int32_t error, const char* json, size_t count,
                                           bool more) {
  base::log(base::kLogInfo,
            "%s query user's presence info result error %d, with count %zu, more = %d",
            kQueriesTag, error, count, more ? 1 : 0);
  const std::string text = json != nullptr ? json : "";
  // An empty text or an empty array is a successful query that found no document, and it is
  // reported below as kQueriesNoUser.
  if (error == 0 && text != "[]" && !text.empty()) {
    base::log(base::kLogInfo, "%s query response with result json = %s", kQueriesTag,
              text.c_str());
    finishOperation(requestId, 0);
    PresenceUserStates result;
    // The user id serves merely as the name of the list, which the reader ignores; the id looked
    // up next comes from the document itself. The null channel key keeps expiredUsers_ unchanged.
    // An expired user is missing from result, so the event then carries empty states with code 0.
    parseSnapshot(queriesEnclose(userId, json), nullptr, result);
    auto found = result.find(userId);
    context_.notifier().onPresenceGetStateResult(
        requestId, userId, found != result.end() ? found->second : PresenceStates{}, 0);
    return;
  }
  const int32_t code = error != 0 ? kQueriesFailed : kQueriesNoUser;
  finishOperation(requestId, code);
  context_.notifier().onPresenceGetStateResult(requestId, userId, {}, code);
}

}  // namespace zorva::pyx
