// The presence answers the service and the sync client hand over: member
// snapshots, where-now channel lists and who-now page tokens. The first
// byte picks the reader, the rest is its text. Contracts: a snapshot read
// twice gives the same result; what it reads back, written out again, reads
// the same with nobody expired; states never carry a key that is empty or
// begins with "_"; channel keys are never empty or "_global_"; a page start
// is empty or a decoded id followed by 0x01, and an id's own token starts
// right after that id. The snapshot reader agrees with a reference built on
// the general JSON parser: the same texts refused, the same members read.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base64.h"
#include "fuzz/fuzz_support.h"
#include "pyx/presence/presence_manager.h"

namespace {

using zorva::fuzz::check;
using zorva::pyx::PresenceUserStates;

std::string presenceFuzzWrite(const PresenceUserStates& users) {
  cJSON* root = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(root, "c");
  for (const auto& [user, states] : users) {
    cJSON* element = cJSON_CreateObject();
    cJSON* value = cJSON_AddObjectToObject(element, user.c_str());
    for (const auto& [k, v] : states) cJSON_AddStringToObject(value, k.c_str(), v.c_str());
    cJSON_AddItemToArray(list, element);
  }
  char* printed = cJSON_PrintUnformatted(root);
  std::string text = printed != nullptr ? printed : "";
  cJSON_free(printed);
  cJSON_Delete(root);
  return text;
}

// The reader's contract on the general parser's tree.
bool presenceReferenceSnapshot(std::string_view text, PresenceUserStates& result,
                               std::vector<std::string>& expired) {
  cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
  if (root == nullptr || !cJSON_IsObject(root) || root->child == nullptr ||
      !cJSON_IsArray(root->child)) {
    cJSON_Delete(root);
    return false;
  }
  for (const cJSON* element = root->child->child; element != nullptr; element = element->next) {
    if (!cJSON_IsObject(element)) {
      cJSON_Delete(root);
      return false;
    }
  }
  for (const cJSON* element = root->child->child; element != nullptr; element = element->next) {
    const cJSON* user = element->child;
    if (user == nullptr || user->string == nullptr || user->string[0] == '\0') continue;
    if (!cJSON_IsObject(user)) continue;
    zorva::pyx::PresenceStates states;
    bool isExpired = false;
    for (const cJSON* item = user->child; item != nullptr; item = item->next) {
      if (item->string == nullptr) continue;
      if (std::string_view(item->string) == "_expired") {
        isExpired = true;
        break;
      }
      if (item->string[0] == '\0' || item->string[0] == '_' || !cJSON_IsString(item)) continue;
      states.emplace(item->string, item->valuestring);
    }
    if (isExpired) {
      expired.emplace_back(user->string);
      continue;
    }
    result.insert_or_assign(user->string, std::move(states));
  }
  cJSON_Delete(root);
  return true;
}

void presenceFuzzSnapshot(std::string_view text) {
  PresenceUserStates first;
  std::vector<std::string> expired;
  const bool ok = zorva::pyx::parsePresenceSnapshot(text, first, expired);
  PresenceUserStates reference;
  std::vector<std::string> referenceExpired;
  const bool referenceOk = presenceReferenceSnapshot(text, reference, referenceExpired);
  check(ok == referenceOk, "the reader and the reference refuse the same texts");
  check(reference == first && referenceExpired == expired,
        "the reader and the reference read the same members");
  if (!ok) {
    check(first.empty() && expired.empty(), "a refused snapshot yields nothing");
    return;
  }
  PresenceUserStates again;
  std::vector<std::string> expiredAgain;
  zorva::pyx::parsePresenceSnapshot(text, again, expiredAgain);
  check(first == again && expired == expiredAgain, "the same snapshot reads the same");
  for (const auto& [user, states] : first) {
    check(!user.empty(), "users have ids");
    for (const auto& entry : states) {
      check(!entry.first.empty() && entry.first[0] != '_', "states have plain keys");
    }
  }
  // Ids with a NUL do not survive a C string; such results are not written.
  for (const auto& [user, states] : first) {
    if (user.find('\0') != std::string::npos) return;
    for (const auto& [k, v] : states) {
      if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) return;
    }
  }
  PresenceUserStates back;
  std::vector<std::string> none;
  check(zorva::pyx::parsePresenceSnapshot(presenceFuzzWrite(first), back, none),
        "a written snapshot reads");
  check(back == first && none.empty(), "a written snapshot reads back the same");
}

void presenceFuzzChannels(std::string_view text) {
  std::vector<std::string> keys;
  if (!zorva::pyx::parsePresenceChannelKeys(text, keys)) {
    check(keys.empty(), "a refused answer yields no keys");
    return;
  }
  for (const std::string& key : keys) {
    check(!key.empty() && key != "_global_", "channel keys are plain");
  }
}

void presenceFuzzToken(std::string_view text) {
  const std::string token(text);
  const std::string start = zorva::pyx::presencePageStart(token);
  check(start.empty() || start.back() == '\x01', "a page starts after an id");
  if (token.empty()) return;
  const std::string own = zorva::commons::base64EncodeToString(
      reinterpret_cast<const uint8_t*>(token.data()), token.size());
  check(zorva::pyx::presencePageStart(own) == token + '\x01', "an id's token starts after it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: presenceFuzzSnapshot(text); break;
    case 1: presenceFuzzChannels(text); break;
    default: presenceFuzzToken(text); break;
  }
  return 0;
}
