// Sends the library's log files to the log-collection service when a request
// id appears in "pyx.upload_log_request", either in the context's
// configuration directory (IPyxClient::setParameters) or in the global
// configuration layer (service-wide parameters, remote configuration).
//
// The uploader collects the messaging log file and its rotated files, builds
// one upload request that names the application, the user, the installation
// and the request id, and hands both to the diagnostics uploader, which packs
// the files into an archive and delivers the request on its own schedule. No
// result reaches the application.
//
// Thread: made and destroyed on the main queue; both watches call back on
// the main queue under references the uploader owns, so none runs after the
// destructor.
#ifndef ZP_PYX_CORE_LOG_UPLOADER_H
#define ZP_PYX_CORE_LOG_UPLOADER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "base/xpal_wrappers.h"

namespace zorva::commons {
class ConfigKeyWatcher;
}

namespace zorva::pyx {

// The fields of the HTTP upload record the uploader sets; the record's own
// defaults are port 80, no TLS and method "PUT".
struct PyxLogUploadRequest {
  std::string host;
  std::string path;
  uint16_t port = 80;
  bool secure = false;
  std::map<std::string, std::string> headers;
  // Sent as multipart form data.
  std::map<std::string, std::string> formFields;
  std::string fileFieldName;
  std::string fileName;
  std::string method = "PUT";
};

// The diagnostics uploader the request is handed to.
class IResultUploader {
 public:
  virtual ~IResultUploader() = default;
  // Packs `paths` into a zip archive attached as the request's file part and
  // queues a copy of the request; returns at once and reports nothing. An
  // empty set only logs "[diag] UploadFiles no files". Paths ending in ".tmp"
  // are decoded copies of encrypted log files: the uploader removes them once
  // archived, whatever the outcome.
  virtual void UploadFiles(const std::string& requestId, const PyxLogUploadRequest& request,
                           const std::set<std::string>& paths) = 0;
};

// What the uploader reads of its context and of the installation. Main
// queue.
class IPyxLogUploadHost {
 public:
  virtual ~IPyxLogUploadHost() = default;
  // The context's configuration directory.
  virtual int64_t configHandle() const = 0;
  virtual std::string appId() const = 0;
  virtual std::string userId() const = 0;
  // The installation id of the identifier cache; "" when unknown.
  virtual std::string installId() const = 0;
  // The vendor id of the identifier cache; 0 when unknown.
  virtual uint32_t vendorId() const = 0;
};

// The setting that holds the "token" header identifying the library to the
// log service, read from the context's directory; empty or absent gives
// kDefaultLogUploadToken.
inline constexpr char kLogUploadTokenKey[] = "pyx.offline_upload_token";
extern const char kDefaultLogUploadToken[];

class PyxLogUploader {
 public:
  // Starts both watches and uploads at once when the global layer already
  // holds a request id. `host` must outlive the uploader; `resultUploader`
  // may be null (uploads are then only logged). Call on the main queue.
  PyxLogUploader(IPyxLogUploadHost& host, std::shared_ptr<IResultUploader> resultUploader);
  // Removes every watch before anything else goes.
  ~PyxLogUploader();
  PyxLogUploader(const PyxLogUploader&) = delete;
  PyxLogUploader& operator=(const PyxLogUploader&) = delete;

  // Keeps the three values only when host and path are both non-empty.
  void setServer(const std::string& host, const std::string& path, uint16_t port);
  // An empty id does nothing.
  void uploadIfRequested(const std::string& requestId);
  // Collects the log files and hands them over with the request.
  void uploadLogs(const std::string& requestId);
  PyxLogUploadRequest buildUploadRequest(const std::string& requestId);

  const std::string& serverHostForTest() const { return serverHost_; }
  const std::string& serverPathForTest() const { return serverPath_; }
  uint16_t serverPortForTest() const { return serverPort_; }

 private:
  void registerWatches();
  void onLocalUploadRequest(const std::string& value);
  void onGlobalUploadRequest();
  // The meta form field: who and what the upload is for.
  std::string buildMeta(const std::string& requestId);

  // Fixed after construction.
  IPyxLogUploadHost& context_;
  std::shared_ptr<IResultUploader> resultUploader_;
  std::unique_ptr<commons::ConfigKeyWatcher> watcher_;
  // The upload server. Main queue only.
  std::string serverHost_;
  std::string serverPath_;
  uint16_t serverPort_ = 443;
  // The reference the global-layer watch runs under.
  base::XpalRefPtr<base::XpalRefObject> ownerRef_;
  std::unordered_map<std::string, uint64_t> globalWatches_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_LOG_UPLOADER_H
