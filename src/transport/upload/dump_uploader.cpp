#include "transport/upload/dump_uploader.h"

#include <utility>

#include "transport/upload/result_uploader.h"

namespace diag {

transport::HttpRequest toHttpRequest(const zorva::commons::DumpUploadRequest& request) {
  transport::HttpRequest r;
  r.host = request.host;
  r.path = request.path;
  r.port = request.port;
  r.tls = request.tls ? 1 : 0;
  r.headers = request.headers;
  r.formFields = request.form_fields;
  r.fileFieldName = request.file_field_name;
  r.fileName = request.file_name;
  if (!request.method.empty()) r.method = request.method;
  r.deleteSources = request.delete_sources ? 1 : 0;
  r.resultCallback = request.on_result;
  return r;
}

DumpResultUploader::DumpResultUploader(std::shared_ptr<ResultUploader> uploader)
    : uploader_(std::move(uploader)) {}

DumpResultUploader::~DumpResultUploader() = default;

void DumpResultUploader::UploadFiles(const std::string& uuid,
                                     const zorva::commons::DumpUploadRequest& request,
                                     const std::set<std::string>& files) {
  if (uploader_) uploader_->UploadFiles(uuid, toHttpRequest(request), files);
}

zorva::commons::DumpUploaderFactory makeDumpUploaderFactory(
    transport::HttpRequestEnvironment environment) {
  return [environment](std::shared_ptr<zorva::commons::IKeyValueStore> store) {
    return std::make_unique<DumpResultUploader>(
        std::make_shared<ResultUploader>(std::move(store), environment));
  };
}

}  // namespace diag
