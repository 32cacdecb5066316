// The crash-dump handler's uploader seam served by the result uploader.
//
// Threading: main queue, like the dump handler that calls it.
#ifndef ZP_TRANSPORT_UPLOAD_DUMP_UPLOADER_H
#define ZP_TRANSPORT_UPLOAD_DUMP_UPLOADER_H

#include <memory>
#include <set>
#include <string>

#include "commons/dump/xdump_handler.h"
#include "transport/upload/http_request.h"

namespace diag {

class ResultUploader;

// The record the result uploader sends for a dump upload.
transport::HttpRequest toHttpRequest(const zorva::commons::DumpUploadRequest& request);

class DumpResultUploader final : public zorva::commons::IDumpUploader {
 public:
  explicit DumpResultUploader(std::shared_ptr<ResultUploader> uploader);
  ~DumpResultUploader() override;

  // IDumpUploader
  void UploadFiles(const std::string& uuid, const zorva::commons::DumpUploadRequest& request,
                   const std::set<std::string>& files) override;

 private:
  std::shared_ptr<ResultUploader> uploader_;
};

// Makes a result uploader over the handler's store with `environment` (which
// must outlive every uploader made).
zorva::commons::DumpUploaderFactory makeDumpUploaderFactory(
    transport::HttpRequestEnvironment environment);

}  // namespace diag

#endif  // ZP_TRANSPORT_UPLOAD_DUMP_UPLOADER_H
