/*
 * Turns a request id found in the configuration into one hand-over of the log files. The same key
 * is watched in two layers: the local callback is given the value and refreshes the upload server
 * first, while the global callback reads the value itself and leaves the server alone. Both paths
 * end in uploadLogs, which gathers the file paths, builds the request from the stored server and
 * the host's ids, and passes both to the result uploader. The stored server is the state the two
 * paths share, so it has to be set before a request is built.
 */
#include "pyx/core/log_uploader.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_upload.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/system_info.h"
#include "pyx/core/config_keys.h"

namespace zorva::pyx {

// Identifies this library to the log service; a setting (kLogUploadTokenKey)
// replaces it.
const char kDefaultLogUploadToken[] = "5d1e8f3a-7c42-4b96-a0e1-93f6c2b8d475";

namespace {

constexpr char kLogUploaderTag[] = "[pyx-log]";
constexpr char kLibraryVersion[] = "2.2.2";
constexpr char kFileFieldName[] = "file";
constexpr char kArchiveName[] = "zorva_pyx_log.zip";
constexpr char kBusiness[] = "pyxsdk";

// A JSON string's contents: the few characters JSON requires escaped, so a
// value can never end its string early. Ordinary ids come out unchanged.
std::string jsonEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the
    // control-character test below; as unsigned it is copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

PyxLogUploader::PyxLogUploader(IPyxLogUploadHost& host,
                               std::shared_ptr<IResultUploader> resultUploader)
    : context_(host),
      resultUploader_(std::move(resultUploader)),
      watcher_(std::make_unique<commons::ConfigKeyWatcher>(host.configHandle())),
      ownerRef_(new base::XpalRefObject()) {
  // Registered before the read below, so that an id set between the two steps is still reported by
  // the watch.
  registerWatches();
  onGlobalUploadRequest();
}

// Both callbacks capture this, so the watches go while the members they use still exist; the
// reference and the result uploader follow.
PyxLogUploader::~PyxLogUploader() {
  watcher_->unwatchAll();
  commons::ConfigObserver::removeAll(globalWatches_, nullptr);
  ownerRef_.reset();
  resultUploader_.reset();
}

void PyxLogUploader::registerWatches() {
  const std::string& key = config::kUploadLogRequest.key();
  commons::watchParamString(
      key, context_.configHandle(), watcher_.get(),
      [this](const std::string& value) { onLocalUploadRequest(value); }, true, 0);
  // This callback receives no value, which is why onGlobalUploadRequest reads the key again.
  commons::ConfigObserver::add(
      globalWatches_, std::unordered_set<std::string>{key}, ownerRef_->refId(),
      [this] { onGlobalUploadRequest(); }, nullptr, 0);
}

void PyxLogUploader::onLocalUploadRequest(const std::string& value) {
  const commons::ServerPath server = config::kOfflineUploadServerPath.read(context_.configHandle());
  // Must come before the upload, since buildUploadRequest copies the stored server. An incomplete
  // setting leaves the earlier server in place.
  setServer(server.host, server.path, static_cast<uint16_t>(server.port));
  uploadIfRequested(value);
}

void PyxLogUploader::onGlobalUploadRequest() {
  const std::string requestId = commons::readConfigValueAny(config::kUploadLogRequest.key());
  // An empty value means that no upload is asked for, for example at construction when the key is
  // not set.
  if (requestId.empty()) return;
  base::log(base::kLogInfo, "%s offline upload request,requestId:%s", kLogUploaderTag, requestId.c_str());
  uploadLogs(requestId);
}

void PyxLogUploader::setServer(const std::string& host, const std::string& path, uint16_t port) {
  // The three values change together or not at all: a host with an empty path also leaves the old
  // port, so parts of two servers are never mixed.
  if (host.empty() || path.empty()) return;
  serverHost_ = host;
  serverPath_ = path;
  serverPort_ = port;
}

void PyxLogUploader::uploadIfRequested(const std::string& requestId) {
  if (requestId.empty()) return;
  base::log(base::kLogInfo, "%s enable upload log, requestId:%s", kLogUploaderTag, requestId.c_str());
  uploadLogs(requestId);
}

void PyxLogUploader::uploadLogs(const std::string& requestId) {
  if (!resultUploader_) {
    base::log(base::kLogInfo, "%s uploader is null", kLogUploaderTag);
    return;
  }
  // A set, so a name listed twice is handed over once.
  std::set<std::string> paths;
  const std::string directory = base::getLogDirectory();
  // Without a log directory the log service is not running: nothing to send.
  if (!directory.empty()) {
    // Names come back relative to the log directory. With decoding requested, some may be .tmp
    // copies, which the result uploader removes after archiving.
    for (const std::string& name :
         base::collectLogFilesForUpload(base::getLogFileName(), /*decode=*/true)) {
      paths.insert(directory + "/" + name);
    }
  }
  const PyxLogUploadRequest request = buildUploadRequest(requestId);
  resultUploader_->UploadFiles(requestId, request, paths);
}

std::string PyxLogUploader::buildMeta(const std::string& requestId) {
  // Values that come from outside are escaped; the version constant and the decimal system type
  // hold no character that needs it.
  std::string meta = "{\"uuid\":\"" + jsonEscaped(requestId) + "\",\"appid\":\"" +
                     jsonEscaped(context_.appId()) + "\", \"username\":\"" +
                     jsonEscaped(context_.userId()) + "\",\"instanceid\":\"" +
                     jsonEscaped(context_.installId()) + "\",\"version\":\"" + kLibraryVersion +
                     "\",\"os\":\"" + std::to_string(commons::getOsType()) + "\"}";
  return meta;
}

PyxLogUploadRequest PyxLogUploader::buildUploadRequest(const std::string& requestId) {
  std::string token = commons::readParamString(kLogUploadTokenKey, context_.configHandle());
  if (token.empty()) token = kDefaultLogUploadToken;

  PyxLogUploadRequest request;
  // Host, port, TLS and method are all set here because the record's defaults describe a plain PUT
  // on port 80.
  request.host = serverHost_;
  request.path = serverPath_;
  request.port = serverPort_;
  request.secure = true;
  request.headers["token"] = std::move(token);
  request.headers["biz"] = kBusiness;
  request.headers["namespace"] = kBusiness;
  request.headers["vid"] = std::to_string(context_.vendorId());
  request.formFields["ts"] = std::to_string(commons::currentTimeMs());
  request.formFields["meta"] = buildMeta(requestId);
  request.fileFieldName = kFileFieldName;
  request.fileName = kArchiveName;
  request.method = "POST";
  base::log(base::kLogInfo, "%s appid:%s, installId:%s, requestid:%s", kLogUploaderTag,
            base::maskString(context_.appId()).c_str(), context_.installId().c_str(),
            requestId.c_str());
  return request;
}

}  // namespace zorva::pyx
