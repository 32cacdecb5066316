#include "transport/upload/result_uploader.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_upload.h"
#include "base/xpal_wrappers.h"
#include "commons/compression.h"
#include "commons/diag/trace_event.h"
#include "commons/kv_store.h"

namespace diag {

namespace {

using zorva::base::kLogError;
using zorva::base::kLogInfo;
using zorva::base::log;

constexpr int kUploadTraceCategory = 8;
constexpr char kTmpSuffix[] = ".tmp";

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A regular file (not through a link) of 1 to kMaxArchiveBytes bytes.
bool isPackableFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= kMaxArchiveBytes;
}

bool canOpenForReading(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// The archive's bytes; empty when it cannot be read or its size is outside
// 1..kMaxArchiveBytes.
std::string readArchive(const std::string& path, bool* opened) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  *opened = f != nullptr;
  if (f == nullptr) return bytes;
  struct stat st {};
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= kMaxArchiveBytes) {
    bytes.resize(static_cast<size_t>(st.st_size));
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
  }
  std::fclose(f);
  return bytes;
}

bool isCompleteRequest(const transport::HttpRequest& r) {
  return !r.host.empty() && !r.path.empty() && !r.fileFieldName.empty() && !r.fileName.empty() &&
         r.port != 0;
}

}  // namespace

std::string archivePathFor(const std::string& uuid) {
  const std::string name = "zorvalog_" + uuid + ".zip";
  const std::string dir = zorva::base::getLogDirectory();
  return dir.empty() ? name : dir + "/" + name;
}

bool isValidUploadId(const std::string& uuid) {
  if (uuid.empty() || uuid.size() > kMaxUploadIdLength || uuid[0] == '.') return false;
  for (char c : uuid) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

ResultUploader::ResultUploader(std::shared_ptr<zorva::commons::IKeyValueStore> store,
                               transport::HttpRequestEnvironment environment)
    : environment_(std::move(environment)), store_(std::move(store)) {
  zipTask_.reset(new zorva::base::XpalTask(3, 1, xpal_mpq_main(), 1, 0));
  idCache_ = std::make_unique<zorva::commons::KvCache>(kUploadIdSection, store_);
  timer_ = std::make_unique<zorva::base::XpalTimer>([this](uint64_t) { OnUploadTimer(); },
                                                    kUploadTimerMs, xpal_mpq_main(), true);
}

ResultUploader::~ResultUploader() {
  zipTask_.reset();
  if (timer_) timer_->cancel();
  timer_.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.clear();
  }
  request_.reset();
  factory_.reset();
  std::lock_guard<std::mutex> lock(mu_);
  idCache_.reset();
  store_.reset();
}

void ResultUploader::UploadFiles(const std::string& uuid, const transport::HttpRequest& request,
                                 const std::set<std::string>& files) {
  if (files.empty()) {
    log(kLogError, "[diag] UploadFiles no files");
    return;
  }
  if (!isValidUploadId(uuid)) {
    log(kLogError, "[diag] UploadFiles invalid id");
    return;
  }
  const std::string archive = archivePathFor(uuid);
  zipTask_->postTask("zipAndAppendFile", [this, archive, files, request, uuid] {
    buildArchive(archive, files, request.deleteSources != 0);
    queueArchive(uuid, archive, request);
  });
}

void ResultUploader::buildArchive(const std::string& archive, const std::set<std::string>& files,
                                  bool deleteSources) {
  zorva::base::removeFile(archive);
  for (const std::string& path : files) {
    if (!canOpenForReading(path)) continue;
    const size_t slash = path.find_last_of("/\\");
    std::string entry = slash == std::string::npos ? path : path.substr(slash + 1);
    const bool tmpCopy = endsWith(entry, kTmpSuffix);
    if (tmpCopy) entry.resize(entry.size() - (sizeof kTmpSuffix - 1));
    if (isPackableFile(path) && !entry.empty()) {
      zorva::commons::addFileToZip(archive, entry, path);
    }
    if (deleteSources) {
      zorva::base::removeFile(path);
      if (tmpCopy) {
        const std::string source = path.substr(0, path.size() - (sizeof kTmpSuffix - 1));
        if (zorva::base::fileExists(source)) zorva::base::removeFile(source);
      }
    } else if (tmpCopy) {
      zorva::base::removeFile(path);
    }
  }
}

void ResultUploader::queueArchive(const std::string& uuid, const std::string& archive,
                                  const transport::HttpRequest& request) {
  bool opened = false;
  std::string bytes = readArchive(archive, &opened);
  if (opened && !bytes.empty()) addUploadTask(uuid, request, std::move(bytes));
  if (canOpenForReading(archive)) {
    zorva::base::removeFile(archive);
  } else {
    log(kLogError, "[diag] UploadFiles no zip generated");
  }
}

void ResultUploader::addUploadTask(const std::string& uuid, const transport::HttpRequest& request,
                                   std::string content) {
  if (!isCompleteRequest(request) || content.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(UploadTask{uuid, request, std::move(content)});
}

size_t ResultUploader::queuedTasksForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

void ResultUploader::OnUploadTimer() {
  zorva::commons::ScopedTraceEvent trace(kUploadTraceCategory, "OnUploadTimer");
  if (uploading_.load()) return;
  UploadTask task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
    std::string ignored;
    if (idCache_->get(task.uuid, ignored)) return;
    idCache_->set(task.uuid, kUploadIdDummyValue, kUploadIdTtlMs);
  }
  if (uploading_.exchange(true)) return;

  const std::function<void(int)> callback = task.request.resultCallback;
  {
    // The id stays handled for one more millisecond only: the same id queued
    // again later is sent again.
    std::lock_guard<std::mutex> lock(mu_);
    idCache_->set(task.uuid, kUploadIdDummyValue, 1);
  }

  if (store_) {
    int32_t count = 0;
    int64_t expired = 0;
    if (zorva::commons::readInt32(*store_, kFailedUploadTable, task.uuid, count, &expired)) {
      zorva::commons::writeInt32(*store_, kFailedUploadTable, task.uuid, count + 1, expired);
    } else {
      zorva::commons::writeInt32(*store_, kFailedUploadTable, task.uuid, 1,
                                 static_cast<int64_t>(xpal_tick_now() + kUploadIdTtlMs));
    }
  }

  const transport::HttpRequest& r = task.request;
  factory_ =
      std::make_unique<transport::HttpRequestFactory>(r.host, r.port, r.tls, r.extra, environment_);
  const std::string uuid = task.uuid;
  request_ = factory_->createRequest(
      [this, uuid, callback](std::shared_ptr<transport::HttpResult> result) {
        if (result) onResult(uuid, callback, *result);
      },
      xpal_mpq_main());
  for (const auto& [name, value] : r.headers) request_->setHeader(name, value);
  for (const auto& [name, value] : r.formFields) request_->setFormField(name, value);
  request_->addFile(r.fileFieldName, r.fileName, task.content);
  request_->send(r.path, r.method, "", kUploadTimeoutMs);
}

void ResultUploader::onResult(const std::string& uuid, const std::function<void(int)>& callback,
                              const transport::HttpResult& result) {
  // Intermediate body chunks are not the answer: the upload is in flight
  // until the final result.
  if (result.final == 0) return;
  log(kLogInfo, "[diag] http response %d", result.status);
  uploading_.store(false);
  if (callback) callback(result.status);
  if (result.status == 200) {
    if (store_) store_->remove(kFailedUploadTable, uuid);
  } else {
    log(kLogError, "[diag] upload failed");
  }
}

}  // namespace diag
