#include "pyx/core/pyx_result_uploader.h"

#include <gtest/gtest.h>

namespace zorva::pyx {
namespace {

TEST(PyxResultUploaderTest, LogRequestBecomesTheUploadRecord) {
  PyxLogUploadRequest in;
  in.host = "logs.test";
  in.path = "/upload/api/upload_offline";
  in.port = 8443;
  in.secure = true;
  in.headers["token"] = "t";
  in.formFields["requestId"] = "r-1";
  in.fileFieldName = "log";
  in.fileName = "pyx_log.zip";
  in.method = "POST";

  const transport::HttpRequest r = toHttpRequest(in);
  EXPECT_EQ("logs.test", r.host);
  EXPECT_EQ("/upload/api/upload_offline", r.path);
  EXPECT_EQ(8443, r.port);
  EXPECT_EQ(1, r.tls);
  EXPECT_EQ(in.headers, r.headers);
  EXPECT_EQ(in.formFields, r.formFields);
  EXPECT_EQ("log", r.fileFieldName);
  EXPECT_EQ("pyx_log.zip", r.fileName);
  EXPECT_EQ("POST", r.method);
  // The logs stay after the upload; nothing is reported back.
  EXPECT_EQ(0, r.deleteSources);
  EXPECT_FALSE(r.resultCallback);

  PyxLogUploadRequest plain;
  const transport::HttpRequest d = toHttpRequest(plain);
  EXPECT_EQ(80, d.port);
  EXPECT_EQ(0, d.tls);
  EXPECT_EQ("PUT", d.method);
}

}  // namespace
}  // namespace zorva::pyx
