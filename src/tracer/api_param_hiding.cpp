#include "tracer/api_param_hiding.h"

#include <cjson/cJSON.h>

#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include "base/xpal_wrappers.h"

namespace zorva::tracer {

namespace {

constexpr std::string_view kSeparator = ", ";
constexpr std::string_view kIgnorePrefix = "[ignore]";
constexpr std::string_view kEmptyValue = "\":empty";
constexpr std::string_view kEmptyValueThenMore = "\":empty, ";
// How the C library prints a null string argument.
constexpr std::string_view kNullText = "(null)";

// The position just past the "}" that closes an object whose body starts at
// `from` (the character after its "{"), or the end of the text when the
// object is not closed.
size_t objectEnd(const std::string& text, size_t from) {
  int depth = 1;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// After a member was cut out at `pos`, removes the separator that joined it
// to its neighbours: the one right before the cut, else (the member was the
// first of its object) the one right after it. A separator further away
// belongs to other members and stays.
void dropSeparatorAt(std::string& text, size_t pos) {
  if (pos >= kSeparator.size() &&
      text.compare(pos - kSeparator.size(), kSeparator.size(), kSeparator) == 0) {
    text.erase(pos - kSeparator.size(), kSeparator.size());
  } else if (text.compare(pos, kSeparator.size(), kSeparator) == 0) {
    text.erase(pos, kSeparator.size());
  }
}

// The end of a scalar value starting at `from`: the start of the ", " or the
// "}" that follows it, whichever comes first (a quoted value is skipped
// whole, so a separator inside it does not count), else the end of the text.
// `separator` tells which one ended it.
size_t scalarEnd(const std::string& text, size_t from, bool& separator) {
  size_t scan = from;
  if (scan < text.size() && text[scan] == '"') {
    const size_t close = text.find('"', scan + 1);
    scan = close == std::string::npos ? text.size() : close + 1;
  }
  const size_t comma = text.find(kSeparator, scan);
  const size_t brace = text.find('}', scan);
  separator = comma != std::string::npos && (brace == std::string::npos || comma < brace);
  if (separator) return comma;
  return brace == std::string::npos ? text.size() : brace;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  }
  return true;
}

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// The end of a bracketed value starting at `from` ("{" or "["): just past
// the bracket that closes it, or the end of the text.
size_t bracketEnd(const std::string& text, size_t from) {
  int depth = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

std::vector<std::string> splitHideList(const std::string& list) {
  std::vector<std::string> entries;
  const std::string cut = list + ":";
  size_t start = 0;
  for (size_t colon = cut.find(':'); colon != std::string::npos; colon = cut.find(':', start)) {
    entries.push_back(cut.substr(start, colon - start));
    start = colon + 1;
  }
  return entries;
}

std::string applyLogHideList(const std::string& params, const std::string& hideList) {
  std::string text = params;
  for (const std::string& entry : splitHideList(hideList)) {
    if (entry == "ALL") return "void";
    const bool remove = entry.find(kIgnorePrefix) != std::string::npos;
    const std::string name = remove ? entry.substr(kIgnorePrefix.size()) : entry;
    const std::string key = "\"" + name + "\":{";
    const size_t pos = text.find(key);
    if (pos == std::string::npos) continue;
    const size_t end = objectEnd(text, pos + key.size());
    if (remove) {
      text.erase(pos, end - pos);
      dropSeparatorAt(text, pos);
    } else {
      text.replace(pos, end - pos, "\"" + name + "\":{...}");
    }
  }
  return text;
}

std::string removeEmptyValues(const std::string& text) {
  std::string out = text;
  for (;;) {
    const size_t then_more = out.find(kEmptyValueThenMore);
    const size_t at = then_more != std::string::npos ? then_more : out.find(kEmptyValue);
    if (at == std::string::npos) break;
    if (at == 0) break;  // no quote can open its key
    const size_t open = out.rfind('"', at - 1);
    if (open == std::string::npos) break;
    if (then_more != std::string::npos) {
      out.erase(open, at + kEmptyValueThenMore.size() - open);
    } else {
      out.erase(open, at + kEmptyValue.size() - open);
      dropSeparatorAt(out, open);
    }
  }
  return out;
}

std::string applyReportHideList(const std::string& params, const std::string& hideList) {
  std::string text = params;
  for (const std::string& entry : splitHideList(hideList)) {
    if (entry == "ALL") return "{}";
    if (entry.empty()) continue;
    const std::string key = "\"" + entry + "\":";
    const size_t pos = text.find(key);
    if (pos == std::string::npos) continue;
    const size_t value = pos + key.size();
    if (value < text.size() && text[value] == '{') {
      text.erase(pos, objectEnd(text, value + 1) - pos);
      dropSeparatorAt(text, pos);
      continue;
    }
    bool separator = false;
    const size_t end = scalarEnd(text, value, separator);
    if (separator) {
      text.erase(pos, end + kSeparator.size() - pos);
    } else {
      text.erase(pos, end - pos);
      dropSeparatorAt(text, pos);
    }
  }
  return removeEmptyValues(text);
}

bool isSecretParamName(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kSuffixes = {
      "token", "password", "passwd", "pwd", "secret", "salt", "auth", "credential", "credentials",
      "ticket"};
  for (std::string_view suffix : kSuffixes) {
    if (endsWithNoCase(name, suffix)) return true;
  }
  return name.size() > 3 && endsWithNoCase(name, "key");
}

namespace {

// Just past the closing quote of the string token that opens at `from`
// (backslash escapes skipped), or npos when it is not closed.
size_t hidingStringEnd(std::string_view text, size_t from) {
  for (size_t i = from + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Just past the value that starts at `from` in a text known to be JSON.
size_t hidingValueEnd(std::string_view text, size_t from) {
  if (text[from] == '"') {
    const size_t end = hidingStringEnd(text, from);
    return end == std::string_view::npos ? text.size() : end;
  }
  if (text[from] == '{' || text[from] == '[') {
    int depth = 0;
    for (size_t i = from; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        const size_t end = hidingStringEnd(text, i);
        if (end == std::string_view::npos) return text.size();
        i = end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  const size_t end = text.find_first_of(",}] \t\r\n", from);
  return end == std::string_view::npos ? text.size() : end;
}

// The text a JSON string token stands for; nullopt when it is no token.
std::optional<std::string> hidingDecodeString(std::string_view token) {
  // Whole-text parsing wants the terminating NUL inside the given length.
  const std::string text(token);
  cJSON* item = cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, nullptr, 1);
  std::optional<std::string> out;
  if (cJSON_IsString(item) && item->valuestring != nullptr) out = item->valuestring;
  cJSON_Delete(item);
  return out;
}

// The JSON string token for `text`, escapes included.
std::string hidingEncodeString(const std::string& text) {
  cJSON* item = cJSON_CreateString(text.c_str());
  char* printed = item ? cJSON_PrintUnformatted(item) : nullptr;
  std::string out = printed ? printed : "\"\"";
  cJSON_free(printed);
  cJSON_Delete(item);
  return out;
}

bool hidingIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Undoes the JSON escapes of a name written inside quotes in free text; a
// broken escape is kept as written.
std::string hidingUnescapeName(std::string_view name) {
  if (name.find('\\') == std::string_view::npos) return std::string(name);
  // Built by appending: an optimised build takes a prefix inserted before
  // a moved string for an overflowing copy.
  std::string token(1, '"');
  token.append(name);
  token += '"';
  std::optional<std::string> decoded = hidingDecodeString(token);
  return decoded ? *decoded : std::string(name);
}

bool hidingKeepsValue(std::string_view value) {
  return value.empty() || value == "empty" || value == kNullText;
}

// Free text: "name:value" and "name=value" pairs, the name possibly quoted
// and escaped. A quoted value runs to its closing quote, escapes skipped.
std::string maskFreeText(std::string out) {
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != ':' && out[i] != '=') continue;
    // The name before the colon: optional spaces, an optional closing quote.
    size_t name_end = i;
    while (name_end > 0 && out[name_end - 1] == ' ') --name_end;
    const bool quoted = name_end > 0 && out[name_end - 1] == '"';
    if (quoted) --name_end;
    size_t name_start = name_end;
    while (name_start > 0 &&
           (isNameChar(out[name_start - 1]) || (quoted && out[name_start - 1] == '\\'))) {
      --name_start;
    }
    const std::string_view raw_name =
        std::string_view(out).substr(name_start, name_end - name_start);
    if (!isSecretParamName(quoted ? hidingUnescapeName(raw_name) : std::string(raw_name))) {
      continue;
    }
    size_t start = i + 1;
    while (start < out.size() && out[start] == ' ') ++start;
    if (start >= out.size()) break;
    if (out.compare(start, kNullText.size(), kNullText) == 0) {
      i = start + kNullText.size() - 1;
      continue;
    }
    size_t end;
    if (out[start] == '"') {
      const size_t close = hidingStringEnd(out, start);
      ++start;
      end = close == std::string::npos ? out.size() : close - 1;
    } else if (out[start] == '{' || out[start] == '[') {
      end = bracketEnd(out, start);
    } else {
      end = out.find_first_of(",;)}]&\" \t\r\n", start);
      if (end == std::string::npos) end = out.size();
    }
    const std::string value = out.substr(start, end - start);
    if (hidingKeepsValue(value)) {
      i = end > 0 ? end - 1 : 0;
      continue;
    }
    const std::string masked = base::maskString(value);
    out.replace(start, end - start, masked);
    i = start + masked.size() - 1;
  }
  return out;
}

// A text that is one JSON document: every member is judged by its name as
// the document means it (escapes undone), and every value is cut where the
// document ends it; string values still get the free-text masking (a url
// may carry "token=..."). The layout of the text is kept.
std::string maskJsonText(std::string out) {
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '"') {
      ++i;
      continue;
    }
    const size_t end = hidingStringEnd(out, i);
    if (end == std::string::npos) break;
    size_t after = end;
    while (after < out.size() && hidingIsSpace(out[after])) ++after;
    const std::optional<std::string> decoded =
        hidingDecodeString(std::string_view(out).substr(i, end - i));
    if (!decoded) break;
    if (after < out.size() && out[after] == ':') {
      if (!isSecretParamName(*decoded)) {
        i = end;
        continue;
      }
      size_t value = after + 1;
      while (value < out.size() && hidingIsSpace(out[value])) ++value;
      if (value >= out.size()) break;
      const size_t value_end = hidingValueEnd(out, value);
      std::string masked;
      if (out[value] == '"') {
        const std::optional<std::string> text =
            hidingDecodeString(std::string_view(out).substr(value, value_end - value));
        if (!text || hidingKeepsValue(*text)) {
          i = value_end;
          continue;
        }
        masked = hidingEncodeString(base::maskString(*text));
      } else {
        masked = base::maskString(out.substr(value, value_end - value));
      }
      out.replace(value, value_end - value, masked);
      i = value + masked.size();
      continue;
    }
    // A string value: a secret may still sit in it as free text.
    const std::string inner = maskFreeText(*decoded);
    if (inner != *decoded) {
      const std::string token = hidingEncodeString(inner);
      out.replace(i, end - i, token);
      i += token.size();
    } else {
      i = end;
    }
  }
  return out;
}

// False when cJSON cannot take `text` as a document: after the byte-order
// mark and the control and space characters it skips, no value starts.
// Spares every plain parameter text (one per public call) the parser's
// allocation and failed pass.
bool mayBeJsonDocument(std::string_view text) {
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

}  // namespace

namespace {

// std::tolower for the bytes where a locale may differ from ASCII (and the
// masking, which uses std::tolower, might see a letter); plain ASCII folding,
// without the locale lookup, for the rest. Folding 'I' to 'i' where a locale
// would not only makes the look below say yes more often.
char foldForLook(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return static_cast<char>(std::tolower(u));
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool mayHoldSecret(std::string_view text) {
  // Every suffix isSecretParamName knows, by a part that each of its forms
  // holds ("passw" stands for "password" and "passwd", "credential" for both
  // of its forms). A name ending in one of them holds it.
  static constexpr std::array<std::string_view, 9> kParts = {
      "token", "passw", "pwd", "secret", "salt", "auth", "credential", "ticket", "key"};
  if (text.find('\\') != std::string_view::npos) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = foldForLook(text[i]);
    // Only these letters start a part.
    if (c != 't' && c != 'p' && c != 's' && c != 'a' && c != 'c' && c != 'k') continue;
    for (std::string_view part : kParts) {
      if (part[0] != c || text.size() - i < part.size()) continue;
      size_t k = 1;
      while (k < part.size() && foldForLook(text[i + k]) == part[k]) ++k;
      if (k == part.size()) return true;
    }
  }
  return false;
}

std::string maskSecretParams(std::string text) {
  if (!mayBeJsonDocument(text)) return maskFreeText(std::move(text));
  // Whole-text parsing wants the terminating NUL inside the given length.
  cJSON* doc = cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, nullptr, 1);
  const bool json = doc != nullptr;
  cJSON_Delete(doc);
  return json ? maskJsonText(std::move(text)) : maskFreeText(std::move(text));
}

}  // namespace zorva::tracer
