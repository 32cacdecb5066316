// The log uploader's hand-off seam served by the diagnostics result
// uploader: the messaging log upload request becomes the uploader's HTTP
// record. No result reaches the application.
//
// Threading: main queue, like the log uploader.
#ifndef ZP_PYX_CORE_PYX_RESULT_UPLOADER_H
#define ZP_PYX_CORE_PYX_RESULT_UPLOADER_H

#include <memory>
#include <set>
#include <string>

#include "pyx/core/log_uploader.h"
#include "transport/upload/http_request.h"

namespace diag {
class ResultUploader;
}

namespace zorva::pyx {

// The record the result uploader sends for a log upload. The archived logs
// are kept (only decoded ".tmp" copies are removed by the uploader).
transport::HttpRequest toHttpRequest(const PyxLogUploadRequest& request);

class PyxResultUploader final : public IResultUploader {
 public:
  explicit PyxResultUploader(std::shared_ptr<diag::ResultUploader> uploader);
  ~PyxResultUploader() override;

  // IResultUploader
  void UploadFiles(const std::string& requestId, const PyxLogUploadRequest& request,
                   const std::set<std::string>& paths) override;

 private:
  std::shared_ptr<diag::ResultUploader> uploader_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_PYX_RESULT_UPLOADER_H
