/*
 * Copies a messaging log upload request into the transport's HTTP record and passes it, with the
 * request id and paths, to the diagnostics uploader shared at construction.
 */
#include "pyx/core/pyx_result_uploader.h"

#include <utility>

#include "base/log/log.h"
#include "transport/upload/result_uploader.h"

namespace zorva::pyx {

transport::HttpRequest toHttpRequest(const PyxLogUploadRequest& request) {
  transport::HttpRequest r;
  r.host = request.host;
  r.path = request.path;
  r.port = request.port;
  // The record carries TLS as a number, so the bool is mapped to 1 or 0.
  r.tls = request.secure ? 1 : 0;
  r.headers = request.headers;
  r.formFields = request.formFields;
  r.fileFieldName = request.fileFieldName;
  r.fileName = request.fileName;
  r.method = request.method;
  r.deleteSources = 0;
  return r;
}

PyxResultUploader::PyxResultUploader(std::shared_ptr<diag::ResultUploader> uploader)
    : uploader_(std::move(uploader)) {}

PyxResultUploader::~PyxResultUploader() = default;

void PyxResultUploader::UploadFiles(const std::string& requestId,
                                    const PyxLogUploadRequest& request,
                                    const std::set<std::string>& paths) {
  // With a null uploader the request ends here silently, as there is no result to return.
  if (!uploader_) return;
  uploader_->UploadFiles(requestId, toHttpRequest(request), paths);
}

}  // namespace zorva::pyx
