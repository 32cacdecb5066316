/*
 * Gathers the log files to upload, keeps a small key/value context file, and turns call and crash
 * records into JSON text and back. The upload list can hold decoded copies that the caller later
 * hands to the removal function. JSON is parsed with cJSON but written by hand, so the member
 * names in each reader and its writer have to match. Strings pass through one quoting function
 * that also escapes '|', the separator of the context file, so a record's JSON can be stored there
 * as a value. Input that can't be parsed yields default records or an empty list instead of an
 * error.
 */
#include "base/log/log_upload.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>

#include "base/log/file_log_sink.h"
#include "base/log/log.h"
#include "base/log/log_encryption.h"

namespace zorva::base {

namespace {

constexpr char kUploadLogName[] = "zorvasdk.log";
constexpr char kDecodedSuffix[] = ".tmp";

// Frees the whole tree from its root. Pointers to members obtained from it are borrowed, so the
// readers copy strings into the record before the root goes out of scope.
struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A JSON number in [lo, hi], else 0 (also for a missing member or another
// type).
template <typename T>
T jsonNumber(const cJSON* object, const char* name, T fallback = 0) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsNumber(item)) return fallback;
  const double v = item->valuedouble;
  if (!std::isfinite(v)) return fallback;
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  // For int64_t the maximum is not representable as a double and rounds up to 2^63. Adding 1.0
  // changes nothing at that size, so the >= below still refuses 2^63, whose cast would be
  // undefined. For int the bound is 2147483648, so 2147483647.5 passes and truncates to
  // 2147483647.
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (v < lo || v >= hi + 1.0) return fallback;
  return static_cast<T>(v);
}

std::string jsonText(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return std::string();
  return item->valuestring;
}

// A decimal unsigned 64-bit number written as text; 0 when missing or not a
// whole decimal number.
uint64_t jsonDecimalText(const cJSON* object, const char* name) {
  // Text carries all 64 bits, while a JSON number read as a double is exact only up to 2^53. A
  // member holding a bare JSON number is not a string and so reads as 0.
  const std::string text = jsonText(object, name);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "12a" parses 12 but stops early, giving 0. Signs,
  // leading spaces and values beyond 64 bits give 0 too.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Assigns every field it names, so a member missing from the object resets its field to 0 or empty
// rather than keeping an earlier value.
void readCallContext(const cJSON* o, CallContextRecord& r) {
  r.service_id = jsonText(o, "serviceId");
  r.sdk_version = jsonText(o, "sdkVersion");
  r.device_id = jsonText(o, "deviceId");
  r.app_id = jsonText(o, "appId");
  r.channel_mode = jsonNumber<int>(o, "channelMode");
  r.client_type = jsonNumber<int>(o, "clientType");
  r.build_number = jsonNumber<int>(o, "buildNo");
  r.app_type = jsonNumber<int>(o, "appType");
  r.module_build_number = jsonDecimalText(o, "moduleBuildNo");
  r.module_name = jsonText(o, "moduleName");
  r.session_id = jsonText(o, "sessionId");
  r.channel_name = jsonText(o, "channelName");
  r.network_type = jsonNumber<int>(o, "networkType");
  r.client_role = jsonNumber<int>(o, "clientRole");
  r.vid = jsonNumber<int64_t>(o, "vid");
  r.cid = jsonNumber<int64_t>(o, "cid");
  r.uid = jsonNumber<uint32_t>(o, "uid");
}

std::string slashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Accepts the call context either as a nested object, the form crashRecordToJson writes, or as a
// string that itself contains JSON. Any other type leaves the call part at its defaults, and the
// crash part is still read.
CrashContextRecord readCrashRecord(const cJSON* object) {
  CrashContextRecord record;
  if (!cJSON_IsObject(object)) return record;
  const cJSON* call = cJSON_GetObjectItemCaseSensitive(object, "call_ctx");
  if (cJSON_IsObject(call)) {
    readCallContext(call, record.call);
  } else if (cJSON_IsString(call) && call->valuestring != nullptr) {
    record.call = parseCallContext(call->valuestring);
  }
  parseCrashContext(cJSON_GetObjectItemCaseSensitive(object, "crash_ctx"), record);
  return record;
}

}  // namespace

std::string jsonQuote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes of UTF-8 sequences are negative and would fall below 0x20. The
    // unsigned copy lets them pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == '|') {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(c));
          out += esc;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// ---- upload list --------------------------------------------------------------

std::vector<std::string> collectLogFilesForUpload(const std::string& file_name, bool decode) {
  std::vector<std::string> names;
  if (file_name.empty()) return names;
  std::vector<std::string> candidates;
  candidates.push_back(file_name);
  for (int i = 1; i <= 4; ++i) candidates.push_back(LogFileSink::calc_filename(file_name, i));
  // For a name that is neither the fixed one nor the current log file, all five candidates go back
  // as they are, without decoding or an existence check, even when decode is set.
  if (file_name != kUploadLogName && file_name != getLogFileName()) return candidates;
  const std::string directory = decode ? getLogDirectory() : std::string();
  for (const std::string& candidate : candidates) {
    if (!decode) {
      names.push_back(candidate);
      continue;
    }
    // Only the decoding path looks at the disk, so missing rotated files drop out here. A file
    // that decodes is listed as its copy, "zorvasdk.log" as "zorvasdk.log.tmp"; one that fails is
    // listed under its own name. The names carry no directory.
    const std::string full = directory + "/" + candidate;
    if (!isRegularFile(full)) continue;
    if (decodeLogFile(full, full + kDecodedSuffix) == 0) {
      names.push_back(candidate + kDecodedSuffix);
    } else {
      names.push_back(candidate);
    }
  }
  return names;
}

// Takes names as collectLogFilesForUpload returns them and deletes just those ending in the
// decoded suffix, so originals listed after a failed decode stay. A name that consists of the
// suffix alone is skipped.
void removeDecodedLogCopies(const std::string& directory, const std::vector<std::string>& names) {
  const std::string suffix = kDecodedSuffix;
  for (const std::string& name : names) {
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      removeFile(directory + "/" + name);
    }
  }
}

// ---- file helpers -------------------------------------------------------------

bool fileExists(const std::string& path) {
  // Any kind of entry counts, directories included, unlike isRegularFile.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool getFileSize(const std::string& path, uint64_t* size) {
  if (size == nullptr) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool removeFile(const std::string& path) {
  std::remove(path.c_str());
  return true;
}

// ---- context file ---------------------------------------------------------------

bool setContextValue(const std::string& file, const std::string& key, const std::string& value) {
  // The file is a flat run of key|value| pairs with no escaping, so a '|' in either part would
  // shift every pair after it. The refusal comes before the file is touched.
  if (key.empty() || key.find('|') != std::string::npos || value.find('|') != std::string::npos) {
    return false;
  }
  std::map<std::string, std::string> pairs;
  {
    // The inner block closes the input before the same path is reopened and truncated. A file that
    // can't be opened counts as having no pairs and is created below.
    std::ifstream in(file, std::ios::binary);
    std::string k;
    std::string v;
    while (in.is_open() && std::getline(in, k, '|') && std::getline(in, v, '|')) {
      pairs.emplace(k, v);  // the first value of a repeated key wins
    }
  }
  // An empty value removes the key: with "a|1|b|2|" on disk, setting a to empty leaves "b|2|".
  if (value.empty()) {
    pairs.erase(key);
  } else {
    pairs[key] = value;
  }
  // The whole file is rewritten from the map, so pairs come out sorted by key and repeated keys
  // collapse into one.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  for (const auto& [k, v] : pairs) out << k << '|' << v << '|';
  return true;
}

// Stops at the first match, in line with setContextValue, which also keeps the first of repeated
// keys. A null value pointer makes this a pure presence test; when the key is absent, *value is
// left untouched.
bool getContextValue(const std::string& file, const std::string& key, std::string* value) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return false;
  std::string k;
  std::string v;
  while (std::getline(in, k, '|') && std::getline(in, v, '|')) {
    if (k == key) {
      if (value != nullptr) *value = v;
      return true;
    }
  }
  return false;
}

// ---- records ----------------------------------------------------------------------

CallContextRecord parseCallContext(const std::string& json) {
  CallContextRecord record;
  JsonPtr root(cJSON_ParseWithLength(json.data(), json.size()));
  // A failed parse gives a null root, which cJSON_IsObject rejects, so the default record is
  // returned.
  if (cJSON_IsObject(root.get())) readCallContext(root.get(), record);
  return record;
}

std::string callContextToJson(const CallContextRecord& r) {
  std::string s = "{";
  s += "\"serviceId\":" + jsonQuote(r.service_id) + ",";
  s += "\"sessionId\":" + jsonQuote(r.session_id) + ",";
  s += "\"channelName\":" + jsonQuote(r.channel_name) + ",";
  s += "\"sdkVersion\":" + jsonQuote(r.sdk_version) + ",";
  s += "\"deviceId\":" + jsonQuote(r.device_id) + ",";
  s += "\"appId\":" + jsonQuote(r.app_id) + ",";
  s += "\"networkType\":" + std::to_string(r.network_type) + ",";
  s += "\"channelMode\":" + std::to_string(r.channel_mode) + ",";
  s += "\"appType\":" + std::to_string(r.app_type) + ",";
  s += "\"moduleName\":" + jsonQuote(r.module_name) + ",";
  s += "\"clientType\":" + std::to_string(r.client_type) + ",";
  s += "\"clientRole\":" + std::to_string(r.client_role) + ",";
  s += "\"buildNo\":" + std::to_string(r.build_number) + ",";
  // Quoted as text because readCallContext reads this member with jsonDecimalText.
  s += "\"moduleBuildNo\":\"" + std::to_string(r.module_build_number) + "\",";
  s += "\"vid\":" + std::to_string(r.vid) + ",";
  s += "\"cid\":" + std::to_string(r.cid) + ",";
  s += "\"uid\":" + std::to_string(r.uid) + "}";
  return s;
}

// Fills only the crash part; r.call stays as the caller set it. Anything but an object, null
// included, leaves r unchanged.
void parseCrashContext(const cJSON* o, CrashContextRecord& r) {
  if (!cJSON_IsObject(o)) return;
  r.crash_version = jsonNumber<int>(o, "crashVer");
  r.crash_timestamp = jsonDecimalText(o, "crashTs");
  r.crash_address = jsonDecimalText(o, "crashAddr");
  r.load_address_begin = jsonDecimalText(o, "loadAddrBegin");
  r.load_address_end = jsonDecimalText(o, "loadAddrEnd");
  r.crash_id = jsonText(o, "crashId");
  r.log_file_path = jsonText(o, "logFile");
  r.dump_file_path = jsonText(o, "dumpFile");
  r.callback_thread_exception = jsonNumber<int>(o, "callbackThreadException");
  r.dump_type = jsonNumber<int>(o, "dmpType");
  // Only the string "true" counts; a JSON boolean reads as false.
  r.is_dump_file = jsonText(o, "isDumpFile") == "true";
  r.channel_count = jsonNumber<int>(o, "channelCount");
  // The fallback of -1 keeps a missing architecture distinct from a stored 0.
  r.processor_architecture = jsonNumber<int>(o, "cpuArch", -1);
}

std::string crashContextToJson(const CrashContextRecord& r) {
  // isDumpFile reflects whether the dump can be opened at the time of writing; r.is_dump_file is
  // not consulted. The path is opened as stored, before its backslashes are turned into slashes
  // for the output.
  bool dump_readable = false;
  if (!r.dump_file_path.empty()) {
    if (std::FILE* f = std::fopen(r.dump_file_path.c_str(), "rb")) {
      dump_readable = true;
      std::fclose(f);
    }
  }
  std::string s = "{";
  s += "\"crashVer\":" + std::to_string(r.crash_version) + ",";
  s += "\"crashTs\":\"" + std::to_string(r.crash_timestamp) + "\",";
  // Addresses are written as decimal text, not hexadecimal: 0x10 becomes "16", the form
  // jsonDecimalText accepts.
  s += "\"crashAddr\":\"" + std::to_string(r.crash_address) + "\",";
  s += "\"loadAddrBegin\":\"" + std::to_string(r.load_address_begin) + "\",";
  s += "\"loadAddrEnd\":\"" + std::to_string(r.load_address_end) + "\",";
  s += "\"crashId\":" + jsonQuote(r.crash_id) + ",";
  s += "\"logFile\":" + jsonQuote(slashes(r.log_file_path)) + ",";
  s += "\"dumpFile\":" + jsonQuote(slashes(r.dump_file_path)) + ",";
  s += "\"callbackThreadException\":" + std::to_string(r.callback_thread_exception) + ",";
  s += "\"dmpType\":" + std::to_string(r.dump_type) + ",";
  s += std::string("\"isDumpFile\":\"") + (dump_readable ? "true" : "false") + "\",";
  s += "\"channelCount\":" + std::to_string(r.channel_count) + ",";
  s += "\"cpuArch\":" + std::to_string(r.processor_architecture) + "}";
  return s;
}

CrashContextRecord parseCrashRecord(const std::string& json) {
  JsonPtr root(cJSON_ParseWithLength(json.data(), json.size()));
  return readCrashRecord(root.get());
}

std::string crashRecordToJson(const CrashContextRecord& record) {
  return "{\"call_ctx\":" + callContextToJson(record.call) +
         ",\"crash_ctx\":" + crashContextToJson(record) + "}";
}

std::vector<CrashContextRecord> parseCrashContextList(const std::string& json) {
  std::vector<CrashContextRecord> records;
  JsonPtr root(cJSON_ParseWithLength(json.data(), json.size()));
  if (!cJSON_IsArray(root.get())) return records;
  const cJSON* item = nullptr;
  // Each element yields a record, a default one if it is not an object, so positions in the result
  // match those in the array.
  cJSON_ArrayForEach(item, root.get()) { records.push_back(readCrashRecord(item)); }
  return records;
}

std::string crashContextListToJson(const std::vector<CrashContextRecord>& records) {
  // An empty list becomes empty text, not "[]". parseCrashContextList reads that back as an empty
  // list, and setContextValue takes it as a request to remove the key.
  if (records.empty()) return std::string();
  std::string s = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) s += ",";
    s += crashRecordToJson(records[i]);
  }
  s += "]";
  return s;
}

}  // namespace zorva::base
