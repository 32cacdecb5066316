#include "commons/json_value.h"

#include <cjson/cJSON.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zorva::commons {
namespace {

// cJSON keeps its type in the low byte; the bits above are its reference and
// constant-name flags.
constexpr int kCjsonTypeMask = 0xFF;

// The integer a number node carries beside its double: truncation toward
// zero, clamped to the int range (NaN gives 0) so that no value converts out
// of range.
int truncToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}

// The double truncated to a 64-bit integer and cut to its low 32 bits. A
// double outside the 64-bit range (or NaN) gives 0, as the processor's own
// conversion does for those values.
uint32_t truncToLow32(double d) {
  if (!(d >= -0x1p63 && d < 0x1p63)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(d)));
}

cJSON* newNumber(double d) {
  cJSON* n = cJSON_CreateNumber(0);
  if (n == nullptr) return nullptr;
  n->valuedouble = d;
  n->valueint = truncToInt(d);
  return n;
}

void storeNumber(cJSON* n, double d) {
  n->valuedouble = d;
  n->valueint = truncToInt(d);
}

bool isType(const cJSON* n, int type) { return jsonTypeOf(n) == type; }

bool isBoolNode(const cJSON* n) {
  const int t = jsonTypeOf(n);
  return t == kJsonFalse || t == kJsonTrue;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lowerAscii(*a) != lowerAscii(*b)) return false;
  }
  return *a == *b;
}

cJSON* findMember(const cJSON* object, const char* name) {
  if (object == nullptr || name == nullptr || *name == '\0') return nullptr;
  for (cJSON* c = object->child; c != nullptr; c = c->next) {
    if (c->string != nullptr && sameName(c->string, name)) return c;
  }
  return nullptr;
}

cJSON* childAt(const cJSON* node, int index) {
  if (node == nullptr) return nullptr;
  if (index < 0) index = 0;
  cJSON* c = node->child;
  for (; c != nullptr && index > 0; --index) c = c->next;
  return c;
}

// Gives `item` its own copy of `name` as member name, allocated the way cJSON
// frees it.
bool renameNode(cJSON* item, const char* name) {
  const size_t size = std::strlen(name) + 1;
  auto* copy = static_cast<char*>(cJSON_malloc(size));
  if (copy == nullptr) return false;
  std::memcpy(copy, name, size);
  if ((item->type & cJSON_StringIsConst) == 0 && item->string != nullptr) cJSON_free(item->string);
  item->string = copy;
  item->type &= ~cJSON_StringIsConst;
  return true;
}

// The node whose child list holds `target`, searched below `root`.
cJSON* findParent(cJSON* root, const cJSON* target) {
  for (cJSON* c = root->child; c != nullptr; c = c->next) {
    if (c == target) return root;
    if (c->child != nullptr) {
      if (cJSON* p = findParent(c, target)) return p;
    }
  }
  return nullptr;
}

// Writes a tree as JSON text. Numbers and strings follow the system's own
// rules rather than cJSON's printer:
// - a number whose integer and double agree and whose double lies in the
//   int range prints as that integer; else an integral
//   double below 1e60 in magnitude prints as "%.0f"; else "%e" below 1e-6 or
//   above 1e9 in magnitude, "%f" otherwise, each with six digits after the
//   point unless those do not read back as the same double, when it takes
//   the fewest digits that do (so that a printed text parses and prints
//   again unchanged); a non-finite double, which JSON cannot carry, prints
//   as null;
// - strings escape the quote, the backslash, \b \f \n \r \t, other bytes below
//   32 as \u00xx (lower-case hex), and copy every other byte as it is.
// Numbers go through std::to_chars, which formats as printf does in the C
// locale whatever the process locale is.
class Printer {
 public:
  Printer(std::string& out, bool formatted) : out_(out), formatted_(formatted) {}

  bool value(const cJSON* n, int depth) {
    switch (n->type & kCjsonTypeMask) {
      case cJSON_False:
        out_ += "false";
        return true;
      case cJSON_True:
        out_ += "true";
        return true;
      case cJSON_NULL:
        out_ += "null";
        return true;
      case cJSON_Number:
        number(n);
        return true;
      case cJSON_String:
        string(n->valuestring);
        return true;
      case cJSON_Raw:
        if (n->valuestring == nullptr) return false;
        out_ += n->valuestring;
        return true;
      case cJSON_Array:
        return array(n, depth);
      case cJSON_Object:
        return object(n, depth);
      default:
        return false;
    }
  }

 private:
  void number(const cJSON* n) {
    const double d = n->valuedouble;
    if (!std::isfinite(d)) {
      out_ += "null";
      return;
    }
    char buf[128];
    std::to_chars_result r{};
    const double mag = std::fabs(d);
    // Exact comparisons: a tolerance would print a number within it of an
    // integer (any magnitude below 2.2e-16) as that integer, which reads
    // back as another number.
    if (static_cast<double>(n->valueint) == d && d <= INT_MAX && d >= INT_MIN) {
      r = std::to_chars(buf, buf + sizeof buf, n->valueint);
    } else if (std::floor(d) == d && mag < 1e60) {
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    } else {
      const std::chars_format format =
          mag < 1e-6 || mag > 1e9 ? std::chars_format::scientific : std::chars_format::fixed;
      r = std::to_chars(buf, buf + sizeof buf, d, format, 6);
      // Six digits that read back as another number would print differently
      // once read again; such a number takes the fewest digits that read
      // back exactly.
      double back = 0;
      const std::from_chars_result parsed = std::from_chars(buf, r.ptr, back);
      if (parsed.ec != std::errc() || back != d) r = std::to_chars(buf, buf + sizeof buf, d, format);
    }
    out_.append(buf, r.ptr);
  }

  void string(const char* s) {
    out_ += '"';
    if (s != nullptr) {
      const char* run = s;
      for (const char* p = s; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 32 && c != '"' && c != '\\') continue;
        out_.append(run, p);
        run = p + 1;
        switch (c) {
          case '"':
            out_ += "\\\"";
            break;
          case '\\':
            out_ += "\\\\";
            break;
          case '\b':
            out_ += "\\b";
            break;
          case '\f':
            out_ += "\\f";
            break;
          case '\n':
            out_ += "\\n";
            break;
          case '\r':
            out_ += "\\r";
            break;
          case '\t':
            out_ += "\\t";
            break;
          default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out_.append(esc, sizeof esc);
          }
        }
      }
      out_.append(run);
    }
    out_ += '"';
  }

  bool array(const cJSON* n, int depth) {
    out_ += '[';
    for (const cJSON* c = n->child; c != nullptr; c = c->next) {
      if (!value(c, depth + 1)) return false;
      if (c->next != nullptr) out_ += formatted_ ? ", " : ",";
    }
    out_ += ']';
    return true;
  }

  bool object(const cJSON* n, int depth) {
    out_ += '{';
    if (formatted_ && n->child != nullptr) out_ += '\n';
    for (const cJSON* c = n->child; c != nullptr; c = c->next) {
      if (formatted_) out_.append(static_cast<size_t>(depth) + 1, '\t');
      string(c->string);
      out_ += ':';
      if (formatted_) out_ += '\t';
      if (!value(c, depth + 1)) return false;
      if (c->next != nullptr) out_ += ',';
      if (formatted_) out_ += '\n';
    }
    if (formatted_ && n->child != nullptr) out_.append(static_cast<size_t>(depth), '\t');
    out_ += '}';
    return true;
  }

  std::string& out_;
  const bool formatted_;
};

}  // namespace

int jsonTypeOf(const cJSON* node) {
  if (node == nullptr) return kJsonNone;
  switch (node->type & kCjsonTypeMask) {
    case cJSON_False:
      return kJsonFalse;
    case cJSON_True:
      return kJsonTrue;
    case cJSON_NULL:
      return kJsonNull;
    case cJSON_Number:
      return kJsonNumber;
    case cJSON_String:
      return kJsonString;
    case cJSON_Array:
      return kJsonArray;
    case cJSON_Object:
      return kJsonObject;
    default:
      return kJsonNone;
  }
}

cJSON* duplicateJsonNode(const cJSON* node) {
  return node == nullptr ? nullptr : cJSON_Duplicate(node, 1);
}

// ---- lifetime -------------------------------------------------------------------

JsonValue::JsonValue() = default;

JsonValue::JsonValue(const char* text) { parse(text); }

JsonValue::JsonValue(const std::string& text) { parse(text.c_str()); }

JsonValue::JsonValue(const JsonValue& other) : node_(duplicateJsonNode(other.node_)) {}

JsonValue::JsonValue(JsonValue&& other) noexcept : node_(other.node_), owns_(other.owns_) {
  other.node_ = nullptr;
  other.owns_ = false;
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this == &other || (owns_ && node_ != nullptr && node_ == other.node_)) return *this;
  // Copy before freeing: the other may view a node of the tree freed here.
  cJSON* copy = duplicateJsonNode(other.node_);
  freeOwned();
  node_ = copy;
  owns_ = true;
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other || (owns_ && node_ != nullptr && node_ == other.node_)) return *this;
  cJSON* taken = other.node_;
  bool takenOwned = other.owns_;
  if (owns_ && node_ != nullptr && taken != nullptr && !takenOwned) {
    // A view into the tree about to be freed: keep that subtree alive by
    // unlinking it, and own it from now on.
    if (cJSON* parent = findParent(node_, taken)) {
      cJSON_DetachItemViaPointer(parent, taken);
      takenOwned = true;
    }
  }
  freeOwned();
  node_ = taken;
  owns_ = takenOwned;
  other.node_ = nullptr;
  other.owns_ = false;
  return *this;
}

JsonValue::~JsonValue() { freeOwned(); }

JsonValue JsonValue::wrap(cJSON* node, bool owns) { return JsonValue(node, owns); }

void JsonValue::freeOwned() {
  if (owns_ && node_ != nullptr) cJSON_Delete(node_);
  node_ = nullptr;
}

void JsonValue::parse(const char* text) {
  freeOwned();
  owns_ = true;
  if (text == nullptr || *text == '\0') return;
  node_ = cJSON_ParseWithOpts(text, nullptr, 0);
}

bool JsonValue::parseText(const std::string& text) {
  parse(text.c_str());
  return isValid();
}

bool JsonValue::loadFromFile(const std::string& path) {
  constexpr size_t kMaxFileBytes = 65535;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::unique_ptr<char[]> buf(new char[kMaxFileBytes + 1]);
  const size_t n = std::fread(buf.get(), 1, kMaxFileBytes, f);
  std::fclose(f);
  if (n == 0) return false;
  buf[n] = '\0';
  parse(buf.get());
  return isValid();
}

void JsonValue::reset(cJSON* node) {
  if (node != node_) freeOwned();
  node_ = node;
  owns_ = true;
}

cJSON* JsonValue::release() {
  if (!owns_) return nullptr;
  cJSON* n = node_;
  node_ = nullptr;
  owns_ = false;
  return n;
}

void JsonValue::setNull() { reset(cJSON_CreateNull()); }
void JsonValue::setObject() { reset(cJSON_CreateObject()); }
void JsonValue::setArray() { reset(cJSON_CreateArray()); }

// ---- members ------------------------------------------------------------------

cJSON* JsonValue::findItem(const char* name) const { return findMember(node_, name); }

cJSON* JsonValue::findItem(const char* name, int type) const {
  cJSON* m = findMember(node_, name);
  return isType(m, type) ? m : nullptr;
}

JsonValue JsonValue::getObject(const char* name) const {
  return JsonValue(findItem(name, kJsonObject), false);
}

JsonValue JsonValue::getArray(const char* name) const {
  return JsonValue(findItem(name, kJsonArray), false);
}

bool JsonValue::has(const char* name) const { return findItem(name) != nullptr; }

bool JsonValue::hasNumber(const char* name) const { return findItem(name, kJsonNumber) != nullptr; }

int JsonValue::getInt(const char* name, int def) const {
  const cJSON* m = findItem(name, kJsonNumber);
  return m != nullptr ? m->valueint : def;
}

uint32_t JsonValue::getUint(const char* name, uint32_t def) const {
  const cJSON* m = findItem(name, kJsonNumber);
  return m != nullptr ? truncToLow32(m->valuedouble) : def;
}

double JsonValue::getDouble(const char* name, double def) const {
  const cJSON* m = findItem(name, kJsonNumber);
  return m != nullptr ? m->valuedouble : def;
}

const char* JsonValue::getString(const char* name, const char* def) const {
  const cJSON* m = findItem(name, kJsonString);
  return m != nullptr ? m->valuestring : def;
}

bool JsonValue::getBool(const char* name, bool def) const {
  const cJSON* m = findItem(name);
  return isBoolNode(m) ? isType(m, kJsonTrue) : def;
}

bool JsonValue::tryGetInt(const char* name, int& out) const {
  const cJSON* m = findItem(name, kJsonNumber);
  if (m == nullptr) return false;
  out = m->valueint;
  return true;
}

bool JsonValue::tryGetUint(const char* name, uint32_t& out) const {
  const cJSON* m = findItem(name, kJsonNumber);
  if (m == nullptr) return false;
  out = truncToLow32(m->valuedouble);
  return true;
}

bool JsonValue::tryGetString(const char* name, std::string& out) const {
  const cJSON* m = findItem(name, kJsonString);
  if (m == nullptr || m->valuestring == nullptr) return false;
  out = m->valuestring;
  return true;
}

bool JsonValue::tryGetBool(const char* name, bool& out) const {
  const cJSON* m = findItem(name);
  if (!isBoolNode(m)) return false;
  out = isType(m, kJsonTrue);
  return true;
}

// ---- the node itself --------------------------------------------------------------

int JsonValue::asInt(int def) const { return isNumber() ? node_->valueint : def; }

uint32_t JsonValue::asUint(uint32_t def) const {
  return isNumber() ? truncToLow32(node_->valuedouble) : def;
}

double JsonValue::asDouble(double def) const { return isNumber() ? node_->valuedouble : def; }

bool JsonValue::asBool(bool def) const { return isBool() ? isType(node_, kJsonTrue) : def; }

const char* JsonValue::asString(const char* def) const {
  return isString() ? node_->valuestring : def;
}

bool JsonValue::isNumber() const { return isType(node_, kJsonNumber); }
bool JsonValue::isString() const { return isType(node_, kJsonString); }
bool JsonValue::isBool() const { return isBoolNode(node_); }
bool JsonValue::isObject() const { return isType(node_, kJsonObject); }
bool JsonValue::isArray() const { return isType(node_, kJsonArray); }

const char* JsonValue::rawString() const { return node_ != nullptr ? node_->string : nullptr; }

std::string JsonValue::toString(bool formatted) const {
  std::string out;
  if (node_ == nullptr) return out;
  if (isString()) {
    if (node_->valuestring != nullptr) out = node_->valuestring;
    return out;
  }
  Printer printer(out, formatted);
  if (!printer.value(node_, 0)) out.clear();
  return out;
}

// ---- children -------------------------------------------------------------------

int JsonValue::arraySize() const {
  if (node_ == nullptr) return 0;
  int n = 0;
  for (const cJSON* c = node_->child; c != nullptr; c = c->next) ++n;
  return n;
}

JsonValue JsonValue::arrayItem(int index) const { return JsonValue(childAt(node_, index), false); }

int JsonValue::getIntAt(int index, int def) const {
  const cJSON* c = childAt(node_, index);
  return isType(c, kJsonNumber) ? c->valueint : def;
}

const char* JsonValue::getStringAt(int index, const char* def) const {
  const cJSON* c = childAt(node_, index);
  return isType(c, kJsonString) ? c->valuestring : def;
}

bool JsonValue::isStringAt(int index) const { return isType(childAt(node_, index), kJsonString); }

bool JsonValue::isObjectAt(int index) const { return isType(childAt(node_, index), kJsonObject); }

JsonValue JsonValue::children() const {
  return JsonValue(node_ != nullptr ? node_->child : nullptr, false);
}

JsonValue JsonValue::next() const {
  return JsonValue(node_ != nullptr ? node_->next : nullptr, false);
}

// ---- building and changing ----------------------------------------------------------

void JsonValue::setInt(int value) { setDouble(static_cast<double>(value)); }

void JsonValue::setUint(uint32_t value) { setDouble(static_cast<double>(value)); }

void JsonValue::setDouble(double value) {
  if (isNumber()) {
    storeNumber(node_, value);
  } else {
    reset(newNumber(value));
  }
}

void JsonValue::setBool(bool flag) {
  if (isBool()) {
    node_->type = (node_->type & ~kCjsonTypeMask) | (flag ? cJSON_True : cJSON_False);
  } else {
    reset(cJSON_CreateBool(flag ? 1 : 0));
  }
}

void JsonValue::setString(const char* text) {
  reset(text != nullptr ? cJSON_CreateString(text) : nullptr);
}

void JsonValue::putMember(const char* name, cJSON* item) {
  if (item == nullptr) return;
  cJSON* existing = findMember(node_, name);
  if (existing == nullptr) {
    if (!cJSON_AddItemToObject(node_, name, item)) cJSON_Delete(item);
    return;
  }
  if (!renameNode(item, name)) {
    cJSON_Delete(item);
    return;
  }
  cJSON_ReplaceItemViaPointer(node_, existing, item);
}

void JsonValue::setNumberMember(const char* name, double value) {
  if (name == nullptr || node_ == nullptr) return;
  cJSON* existing = findMember(node_, name);
  if (isType(existing, kJsonNumber)) {
    storeNumber(existing, value);
    return;
  }
  putMember(name, newNumber(value));
}

void JsonValue::setInt(const char* name, int value) {
  setNumberMember(name, static_cast<double>(value));
}

void JsonValue::setInt(const std::string& name, int value) { setInt(name.c_str(), value); }

void JsonValue::setUint(const char* name, uint32_t value) {
  setNumberMember(name, static_cast<double>(value));
}

void JsonValue::setDouble(const char* name, double value) { setNumberMember(name, value); }

void JsonValue::setBool(const char* name, bool flag) {
  if (name == nullptr || node_ == nullptr) return;
  const cJSON* existing = findMember(node_, name);
  if (isType(existing, flag ? kJsonTrue : kJsonFalse)) return;
  putMember(name, cJSON_CreateBool(flag ? 1 : 0));
}

void JsonValue::setString(const char* name, const char* text) {
  if (name == nullptr || node_ == nullptr) return;
  if (text == nullptr) {
    removeItem(name);
    return;
  }
  putMember(name, cJSON_CreateString(text));
}

void JsonValue::setValue(const char* name, const JsonValue& other) {
  if (other.node_ == nullptr || name == nullptr || node_ == nullptr) return;
  putMember(name, duplicateJsonNode(other.node_));
}

bool JsonValue::addItem(const char* name, cJSON* node) {
  if (node_ == nullptr || name == nullptr || node == nullptr || node == node_) return false;
  return cJSON_AddItemToObject(node_, name, node) != 0;
}

bool JsonValue::append(cJSON* node) {
  if (node_ == nullptr || node == nullptr || node == node_) return false;
  return cJSON_AddItemToArray(node_, node) != 0;
}

bool JsonValue::appendNode(cJSON* item) {
  if (item == nullptr) return false;
  if (!cJSON_AddItemToArray(node_, item)) {
    cJSON_Delete(item);
    return false;
  }
  return true;
}

bool JsonValue::appendString(const char* text) {
  if (node_ == nullptr || text == nullptr) return false;
  return appendNode(cJSON_CreateString(text));
}

bool JsonValue::appendInt(int value) {
  if (node_ == nullptr) return false;
  return appendNode(newNumber(static_cast<double>(value)));
}

bool JsonValue::appendUint(uint32_t value) {
  if (node_ == nullptr) return false;
  return appendNode(newNumber(static_cast<double>(value)));
}

cJSON* JsonValue::detachItem(const char* name) {
  cJSON* m = findMember(node_, name);
  return m != nullptr ? cJSON_DetachItemViaPointer(node_, m) : nullptr;
}

bool JsonValue::removeItem(const char* name) {
  cJSON* m = detachItem(name);
  if (m == nullptr) return false;
  cJSON_Delete(m);
  return true;
}

}  // namespace zorva::commons
