// Packs a set of local files into one zip archive and uploads it with one
// HTTP request, one archive at a time, remembering which upload ids it has
// already handled. The messaging client's log upload and the crash-dump
// upload use it. Log prefix "[diag]".
//
// Threading: made, used and destroyed on the main queue. Archives are built
// on a serial task of the main queue, one after another in posting order;
// queued archives are sent from a one-second timer on the main queue. The
// task queue and the id cache are guarded by mu_.
#ifndef ZP_TRANSPORT_UPLOAD_RESULT_UPLOADER_H
#define ZP_TRANSPORT_UPLOAD_RESULT_UPLOADER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "transport/upload/http_request.h"

namespace zorva::base {
class XpalTask;
class XpalTimer;
}  // namespace zorva::base

namespace zorva::commons {
class IKeyValueStore;
class KvCache;
}  // namespace zorva::commons

namespace diag {

// Archives must hold 1 to kMaxArchiveBytes bytes; a source file larger than
// that is never packed.
inline constexpr uint64_t kMaxArchiveBytes = 10 * 1024 * 1024 - 1;
inline constexpr uint32_t kUploadTimerMs = 1000;
inline constexpr uint32_t kUploadTimeoutMs = 60000;
// How long an upload id counts as handled, and how long its failure count is
// kept.
inline constexpr uint64_t kUploadIdTtlMs = 604800000;
inline constexpr char kUploadIdSection[] = "global/diag/uuids";
inline constexpr char kFailedUploadTable[] = "global/diag/failed_uuid";
inline constexpr char kUploadIdDummyValue[] = "uuid_dummy_value";
// Upload ids name the archive file: at most this long, letters, digits, "-",
// "_" and "." only, not starting with ".".
inline constexpr size_t kMaxUploadIdLength = 128;

struct UploadTask {
  std::string uuid;
  transport::HttpRequest request;
  std::string content;  // the archive's bytes
};

// "zorvalog_" + uuid + ".zip" in the log directory (the current directory
// when the log directory is unknown).
std::string archivePathFor(const std::string& uuid);
// See kMaxUploadIdLength.
bool isValidUploadId(const std::string& uuid);

class ResultUploader {
 public:
  // Call on the main queue. `store` may be null (nothing is remembered).
  ResultUploader(std::shared_ptr<zorva::commons::IKeyValueStore> store,
                 transport::HttpRequestEnvironment environment);
  // Drops pending archive jobs, the timer, the queue and the request in
  // progress (its result is then never reported).
  ~ResultUploader();
  ResultUploader(const ResultUploader&) = delete;
  ResultUploader& operator=(const ResultUploader&) = delete;

  // Packs `files` (paths; missing, unreadable, non-regular or oversized
  // files are skipped) into the upload's archive on the zip task and queues
  // it. An empty set only logs "[diag] UploadFiles no files"; an invalid
  // uuid is refused and logged.
  void UploadFiles(const std::string& uuid, const transport::HttpRequest& request,
                   const std::set<std::string>& files);
  // Queues the archive when the request is complete (host, path, file field
  // name, file name, port) and the content is not empty; else drops it.
  void addUploadTask(const std::string& uuid, const transport::HttpRequest& request,
                     std::string content);
  // Sends the front task unless an upload is in flight.
  void OnUploadTimer();

  size_t queuedTasksForTest();
  bool uploadingForTest() const { return uploading_.load(); }

 private:
  void buildArchive(const std::string& archive, const std::set<std::string>& files,
                    bool deleteSources);
  void queueArchive(const std::string& uuid, const std::string& archive,
                    const transport::HttpRequest& request);
  void onResult(const std::string& uuid, const std::function<void(int)>& callback,
                const transport::HttpResult& result);

  // Fixed after construction.
  const transport::HttpRequestEnvironment environment_;
  std::shared_ptr<zorva::commons::IKeyValueStore> store_;

  // Main queue only.
  std::unique_ptr<zorva::base::XpalTimer> timer_;
  std::unique_ptr<transport::HttpRequestFactory> factory_;
  std::shared_ptr<transport::HttpRequestImpl> request_;
  zorva::base::XpalRefPtr<zorva::base::XpalTask> zipTask_;

  std::mutex mu_;
  // Guarded by mu_.
  std::deque<UploadTask> tasks_;
  std::unique_ptr<zorva::commons::KvCache> idCache_;

  // Set from the start of a send until its final result.
  std::atomic<bool> uploading_{false};
};

}  // namespace diag

#endif  // ZP_TRANSPORT_UPLOAD_RESULT_UPLOADER_H
