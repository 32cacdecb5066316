// Small pieces that turn log output into something that can be uploaded or
// kept across a crash: the list of log files to upload (encrypted files
// decoded into temporary copies), file helpers, the crash-dump context file,
// and the records of a crash and of the call that was running, with their
// JSON forms.
#ifndef ZP_BASE_LOG_LOG_UPLOAD_H
#define ZP_BASE_LOG_LOG_UPLOAD_H

#include <cstdint>
#include <string>
#include <vector>

struct cJSON;

namespace zorva::base {

// The log file and its rotated copies, by name (no directory). For the
// service's own file (or "zorvasdk.log") with `decode` set, only the files
// that exist are listed, each decoded into "<name>.tmp" beside it and listed
// under that name (under its own name when decoding failed). For any other
// name the five candidate names are listed without looking at the disk.
std::vector<std::string> collectLogFilesForUpload(const std::string& file_name, bool decode);
// Removes the decoded copies (the names ending in ".tmp") that
// collectLogFilesForUpload listed, from `directory`. Call it when the upload
// ends, whatever its result: the copies hold the log in clear.
void removeDecodedLogCopies(const std::string& directory, const std::vector<std::string>& names);

bool fileExists(const std::string& path);
// False when `size` is null or the file cannot be examined.
bool getFileSize(const std::string& path, uint64_t* size);
// Removes the file; always true.
bool removeFile(const std::string& path);

// The context file: pairs written as key "|" value "|". setContextValue sets
// (or, for an empty value, removes) a key and rewrites the file in key
// order; false for an empty key, a key or value containing "|", or a file
// that cannot be written. getContextValue gives the first value of the key.
bool setContextValue(const std::string& file, const std::string& key, const std::string& value);
bool getContextValue(const std::string& file, const std::string& key, std::string* value);

struct CallContextRecord {
  std::string session_id;
  std::string channel_name;
  int network_type = 0;
  int client_role = 0;
  int64_t vid = 0;
  int64_t cid = 0;
  uint32_t uid = 0;
  std::string service_id;
  std::string sdk_version;
  std::string device_id;
  std::string app_id;
  std::string module_name;
  int client_type = 0;
  int build_number = 0;
  int channel_mode = 0;
  int app_type = 0;
  uint64_t module_build_number = 0;
};

struct CrashContextRecord {
  int crash_version = 0;
  uint64_t crash_timestamp = 0;
  uint64_t crash_address = 0;
  uint64_t load_address_begin = 0;
  uint64_t load_address_end = 0;
  std::string crash_id;
  std::string log_file_path;
  std::string dump_file_path;
  int callback_thread_exception = 0;
  bool is_dump_file = false;
  int dump_type = 0;
  int channel_count = 0;
  int processor_architecture = -1;
  CallContextRecord call;
};

// Text that is not a JSON object gives a record of empty texts and zeros.
CallContextRecord parseCallContext(const std::string& json);
// Every text is escaped, so no value can break the record.
std::string callContextToJson(const CallContextRecord& record);
// The crash fields (not the call) from a JSON object; null leaves them.
void parseCrashContext(const cJSON* object, CrashContextRecord& record);
// isDumpFile is written as "true" when the dump file can be opened now.
std::string crashContextToJson(const CrashContextRecord& record);
// {"call_ctx": ..., "crash_ctx": ...}
CrashContextRecord parseCrashRecord(const std::string& json);
std::string crashRecordToJson(const CrashContextRecord& record);
// A JSON array of crash records; invalid JSON gives an empty list.
std::vector<CrashContextRecord> parseCrashContextList(const std::string& json);
// Empty text for an empty list.
std::string crashContextListToJson(const std::vector<CrashContextRecord>& records);

// A JSON string literal (with quotes). Besides quotes, backslashes and
// control characters, "|" is escaped too, so the text can be stored in the
// context file.
std::string jsonQuote(const std::string& text);

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_LOG_UPLOAD_H
