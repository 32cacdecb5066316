/*
 * Turns typed set and get calls into JSON exchanged with the owner. A setter checks its arguments,
 * wraps the value in a JsonValue and passes it to applyMember; a getter uses readMember to ask for
 * one key and then checks the type of the member it gets back. These paths and setParameters enter
 * the owner through withOwner, so they hold ownerMu_ shared and stop reaching the owner once
 * detachOwner has cleared the pointer. Output arguments are written on success only. convertPath
 * works on its text alone and needs no owner.
 */
#include "commons/config/parameter_accessor.h"

#include <string>

#include "base/string_impl.h"
#include "commons/config/config_store.h"
#include "commons/json_value.h"

namespace zorva::commons {

namespace {

bool isEmpty(const char* text) { return text == nullptr || *text == '\0'; }

void handOut(util::AString& out, std::string text) {
  out.reset(new base::StringImpl(std::move(text)));
}

}  // namespace

ParameterAccessor::ParameterAccessor(IParameterOwner* owner) : owner_(owner) {}

ParameterAccessor::~ParameterAccessor() = default;

// Relaxed order is enough: taking a reference publishes nothing to other threads.
void ParameterAccessor::addRef() { refs_.fetch_add(1, std::memory_order_relaxed); }

int ParameterAccessor::releaseRef() {
  // fetch_sub returns the count before the call, hence the - 1: from 2 it leaves 1, from 1 it
  // leaves 0 and deletes. The acq_rel order lets the deleting thread see what other holders wrote
  // before they let go. The local copy matters too, since no member may be read after the delete.
  const int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

bool ParameterAccessor::hasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

void ParameterAccessor::release() { delete this; }

// ---- setters ------------------------------------------------------------------------

void ParameterAccessor::detachOwner() {
  // The exclusive lock waits for the shared locks of withOwner, so calling this from inside an
  // owner call on the same thread would block on itself.
  std::unique_lock<std::shared_mutex> lock(ownerMu_);
  owner_ = nullptr;
}

// Setting "a" to 5 sends {"a":5}. The owner is tested before the value, so a detached accessor
// answers -7 without building a document.
int ParameterAccessor::applyMember(const char* key, JsonValue&& value) {
  return withOwner([&](IParameterOwner& owner) {
    JsonValue doc;
    doc.setObject();
    if (!value.isValid() || !doc.addItem(key, value.release())) return -2;
    const std::string text = doc.toString();
    return owner.applyParameters(text.c_str(), kLocalParameterPriority);
  });
}

int ParameterAccessor::setBool(const char* key, bool value) {
  if (isEmpty(key)) return -2;
  JsonValue v;
  v.setBool(value);
  return applyMember(key, std::move(v));
}

int ParameterAccessor::setInt(const char* key, int value) {
  if (isEmpty(key)) return -2;
  JsonValue v;
  v.setInt(value);
  return applyMember(key, std::move(v));
}

int ParameterAccessor::setUInt(const char* key, unsigned int value) {
  if (isEmpty(key)) return -2;
  JsonValue v;
  v.setUint(value);
  return applyMember(key, std::move(v));
}

int ParameterAccessor::setNumber(const char* key, double value) {
  if (isEmpty(key)) return -2;
  JsonValue v;
  v.setDouble(value);
  return applyMember(key, std::move(v));
}

int ParameterAccessor::setString(const char* key, const char* value) {
  if (isEmpty(key) || value == nullptr) return -2;
  JsonValue v;
  v.setString(value);
  return applyMember(key, std::move(v));
}

int ParameterAccessor::setObject(const char* key, const char* json) {
  if (isEmpty(key) || json == nullptr) return -2;
  // The value is parsed on its own and placed under the key by the JSON
  // library, so neither the key nor the text can add members of their own.
  JsonValue v(json);
  // Only text that does not parse is refused: 3 passes and is sent as {key: 3}, while setArray
  // also insists on the type.
  if (!v.isValid()) return -2;
  return applyMember(key, std::move(v));
}

int ParameterAccessor::setArray(const char* key, const char* json) {
  if (isEmpty(key) || json == nullptr) return -2;
  JsonValue v(json);
  if (!v.isArray()) return -2;
  return applyMember(key, std::move(v));
}

int ParameterAccessor::setParameters(const char* json) {
  if (isEmpty(json)) return -2;
  // The text is not parsed here, so for malformed JSON the result is whatever the owner answers.
  return withOwner(
      [&](IParameterOwner& owner) { return owner.applyParameters(json, kLocalParameterPriority); });
}

// ---- getters ------------------------------------------------------------------------

int ParameterAccessor::readMember(const char* key, const char* request, JsonValue& holder,
                                  JsonValue& out) {
  // Building the list with the JSON library escapes quotes in the request, which therefore stays
  // one array item.
  JsonValue list;
  list.setArray();
  list.appendString(request);
  const std::string text = list.toString();
  const int rc =
      withOwner([&](IParameterOwner& owner) { return owner.readParameters(text.c_str(), holder); });
  if (rc != 0) return rc;
  // The lookup uses the bare key, not the request: getArray may send "k:x" but expects the reply
  // under "k".
  cJSON* member = holder.findItem(key);
  if (member == nullptr) return -7;
  // A view that does not own its node: holder must outlive it, which is why the getters declare
  // both in their own frame, holder first.
  out = JsonValue::wrap(member, false);
  return 0;
}

int ParameterAccessor::getBool(const char* key, bool& value) {
  // Getters refuse only a null key; unlike in the setters, an empty one still goes to the owner.
  if (key == nullptr) return -2;
  JsonValue holder, member;
  if (int rc = readMember(key, key, holder, member); rc != 0) return rc;
  if (!member.isBool()) return -2;
  value = member.asBool(false);
  return 0;
}

int ParameterAccessor::getInt(const char* key, int& value) {
  if (key == nullptr) return -2;
  JsonValue holder, member;
  if (int rc = readMember(key, key, holder, member); rc != 0) return rc;
  if (!member.isNumber()) return -2;
  value = member.asInt(0);
  return 0;
}

int ParameterAccessor::getUInt(const char* key, unsigned int& value) {
  if (key == nullptr) return -2;
  JsonValue holder, member;
  if (int rc = readMember(key, key, holder, member); rc != 0) return rc;
  if (!member.isNumber()) return -2;
  value = member.asUint(0);
  return 0;
}

int ParameterAccessor::getNumber(const char* key, double& value) {
  if (key == nullptr) return -2;
  JsonValue holder, member;
  if (int rc = readMember(key, key, holder, member); rc != 0) return rc;
  if (!member.isNumber()) return -2;
  value = member.asDouble(0);
  return 0;
}

int ParameterAccessor::getString(const char* key, util::AString& value) {
  if (key == nullptr) return -2;
  JsonValue holder, member;
  if (int rc = readMember(key, key, holder, member); rc != 0) return rc;
  if (!member.isString()) return -2;
  handOut(value, member.toString());
  return 0;
}

int ParameterAccessor::getObject(const char* key, util::AString& value) {
  if (key == nullptr) return -2;
  JsonValue holder, member;
  if (int rc = readMember(key, key, holder, member); rc != 0) return rc;
  if (!member.isObject()) return -2;
  handOut(value, member.toString());
  return 0;
}

int ParameterAccessor::getArray(const char* key, const char* args, util::AString& value) {
  if (key == nullptr) return -2;
  std::string request = key;
  if (!isEmpty(args)) request.append(":").append(args);
  JsonValue holder, member;
  if (int rc = readMember(key, request.c_str(), holder, member); rc != 0) return rc;
  if (!member.isArray()) return -2;
  handOut(value, member.toString());
  return 0;
}

int ParameterAccessor::convertPath(const char* path, util::AString& value) {
  if (isEmpty(path)) return -2;
  std::string copy(path);
  for (char& c : copy) {
    // Replacing byte by byte suits UTF-8, where a backslash byte never occurs inside a longer
    // character. C:\a\b becomes C:/a/b.
    if (c == '\\') c = '/';
  }
  handOut(value, std::move(copy));
  return 0;
}

}  // namespace zorva::commons
