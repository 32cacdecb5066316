#include "base/log/log_upload.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "log_test_support.h"

namespace zorva::base {
namespace {

using testing::LogFixture;
using testing::readAll;

CallContextRecord sampleCall() {
  CallContextRecord c;
  c.session_id = "sess-1";
  c.channel_name = "room \"A\" | B\\C";
  c.network_type = 2;
  c.client_role = 1;
  c.vid = 7;
  c.cid = -9;
  c.uid = 4000000000u;
  c.service_id = "svc";
  c.sdk_version = "1.2.3";
  c.device_id = "dev\nline";
  c.app_id = "app";
  c.module_name = "mod";
  c.client_type = 3;
  c.build_number = 456;
  c.channel_mode = 1;
  c.app_type = 5;
  c.module_build_number = 18446744073709551615ull;
  return c;
}

void expectSameCall(const CallContextRecord& a, const CallContextRecord& b) {
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_EQ(a.channel_name, b.channel_name);
  EXPECT_EQ(a.network_type, b.network_type);
  EXPECT_EQ(a.client_role, b.client_role);
  EXPECT_EQ(a.vid, b.vid);
  EXPECT_EQ(a.cid, b.cid);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.service_id, b.service_id);
  EXPECT_EQ(a.sdk_version, b.sdk_version);
  EXPECT_EQ(a.device_id, b.device_id);
  EXPECT_EQ(a.app_id, b.app_id);
  EXPECT_EQ(a.module_name, b.module_name);
  EXPECT_EQ(a.client_type, b.client_type);
  EXPECT_EQ(a.build_number, b.build_number);
  EXPECT_EQ(a.channel_mode, b.channel_mode);
  EXPECT_EQ(a.app_type, b.app_type);
  EXPECT_EQ(a.module_build_number, b.module_build_number);
}

class LogUploadFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::makeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LogUploadFiles, FileHelpers) {
  const std::string f = dir_ + "/f.bin";
  uint64_t size = 99;
  EXPECT_FALSE(fileExists(f));
  EXPECT_FALSE(getFileSize(f, &size));
  std::ofstream(f) << "12345";
  EXPECT_TRUE(fileExists(f));
  EXPECT_FALSE(getFileSize(f, nullptr));
  EXPECT_TRUE(getFileSize(f, &size));
  EXPECT_EQ(5u, size);
  EXPECT_TRUE(removeFile(f));
  EXPECT_FALSE(fileExists(f));
  EXPECT_TRUE(removeFile(f));
}

TEST_F(LogUploadFiles, ContextFileKeepsOneSortedPairPerKey) {
  const std::string f = dir_ + "/ctx";
  std::string v;
  EXPECT_FALSE(getContextValue(f, "dmp_ctx", &v));
  EXPECT_TRUE(setContextValue(f, "zeta", "1"));
  EXPECT_EQ("zeta|1|", readAll(f));
  // A hand-made file with a repeated key: the first value counts.
  std::ofstream(f, std::ios::trunc) << "b|first|a|x|b|second|";
  ASSERT_TRUE(getContextValue(f, "b", &v));
  EXPECT_EQ("first", v);
  EXPECT_TRUE(setContextValue(f, "dmp_ctx", "[1]"));
  EXPECT_EQ("a|x|b|first|dmp_ctx|[1]|", readAll(f));
  EXPECT_TRUE(setContextValue(f, "dmp_ctx", ""));
  EXPECT_EQ("a|x|b|first|", readAll(f));
  EXPECT_FALSE(getContextValue(f, "dmp_ctx", &v));
  // Bad keys and values leave the file alone.
  EXPECT_FALSE(setContextValue(f, "", "v"));
  EXPECT_FALSE(setContextValue(f, "k|x", "v"));
  EXPECT_FALSE(setContextValue(f, "k", "a|b"));
  EXPECT_EQ("a|x|b|first|", readAll(f));
  EXPECT_FALSE(setContextValue(dir_ + "/no/such/ctx", "k", "v"));
}

TEST(LogUploadRecords, CallContextRoundTripsWithQuotesAndSeparators) {
  const CallContextRecord call = sampleCall();
  const std::string json = callContextToJson(call);
  EXPECT_EQ(0u, json.find("{\"serviceId\":\"svc\",\"sessionId\":\"sess-1\",\"channelName\":"));
  EXPECT_NE(std::string::npos, json.find("\"moduleBuildNo\":\"18446744073709551615\""));
  EXPECT_EQ(std::string::npos, json.find('|'));
  expectSameCall(call, parseCallContext(json));
}

TEST(LogUploadRecords, MissingOrBadInputGivesEmptyRecords) {
  for (const char* text : {"", "not json", "[1,2]", "\"str\"", "{\"vid\":\"7\"}"}) {
    const CallContextRecord r = parseCallContext(text);
    EXPECT_EQ("", r.session_id) << text;
    EXPECT_EQ(0, r.vid) << text;
    EXPECT_EQ(0u, r.module_build_number) << text;
  }
  const CallContextRecord huge = parseCallContext("{\"vid\":1e300,\"uid\":-5,\"cid\":12.7}");
  EXPECT_EQ(0, huge.vid);
  EXPECT_EQ(0u, huge.uid);
  EXPECT_EQ(12, huge.cid);
  EXPECT_EQ(0u, parseCallContext("{\"moduleBuildNo\":\"12x\"}").module_build_number);
  CrashContextRecord crash;
  parseCrashContext(nullptr, crash);
  EXPECT_EQ(-1, crash.processor_architecture);
  EXPECT_TRUE(parseCrashContextList("{broken").empty());
  EXPECT_TRUE(parseCrashContextList("{}").empty());
}

TEST_F(LogUploadFiles, CrashRecordsAndListRoundTrip) {
  const std::string dump = dir_ + "/crash.dmp";
  std::ofstream(dump) << "MDMP";
  CrashContextRecord a;
  a.crash_version = 2;
  a.crash_timestamp = 1700000000123ull;
  a.crash_address = 0xFFFFFFFFFFFFFFF0ull;
  a.load_address_begin = 4096;
  a.load_address_end = 8192;
  a.crash_id = "id \"quoted\"";
  a.log_file_path = "C:\\logs\\zorvasdk.log";
  a.dump_file_path = dump;
  a.callback_thread_exception = 1;
  a.dump_type = 3;
  a.channel_count = 4;
  a.processor_architecture = 9;
  a.call = sampleCall();
  CrashContextRecord b;
  b.crash_id = "second";
  b.dump_file_path = dir_ + "/missing.dmp";

  const std::string json = crashRecordToJson(a);
  EXPECT_EQ(0u, json.find("{\"call_ctx\":{\"serviceId\""));
  EXPECT_NE(std::string::npos,
            json.find(",\"crash_ctx\":{\"crashVer\":2,\"crashTs\":\"1700000000123\""));
  EXPECT_NE(std::string::npos, json.find("\"logFile\":\"C:/logs/zorvasdk.log\""));
  EXPECT_NE(std::string::npos, json.find("\"isDumpFile\":\"true\""));

  const std::string list = crashContextListToJson({a, b});
  EXPECT_EQ("[" + json + "," + crashRecordToJson(b) + "]", list);
  EXPECT_NE(std::string::npos, crashRecordToJson(b).find("\"isDumpFile\":\"false\""));
  EXPECT_EQ("", crashContextListToJson({}));

  const auto back = parseCrashContextList(list);
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ(a.crash_version, back[0].crash_version);
  EXPECT_EQ(a.crash_timestamp, back[0].crash_timestamp);
  EXPECT_EQ(a.crash_address, back[0].crash_address);
  EXPECT_EQ(a.load_address_begin, back[0].load_address_begin);
  EXPECT_EQ(a.load_address_end, back[0].load_address_end);
  EXPECT_EQ(a.crash_id, back[0].crash_id);
  EXPECT_EQ("C:/logs/zorvasdk.log", back[0].log_file_path);
  EXPECT_EQ(dump, back[0].dump_file_path);
  EXPECT_EQ(1, back[0].callback_thread_exception);
  EXPECT_TRUE(back[0].is_dump_file);
  EXPECT_EQ(3, back[0].dump_type);
  EXPECT_EQ(4, back[0].channel_count);
  EXPECT_EQ(9, back[0].processor_architecture);
  expectSameCall(a.call, back[0].call);
  EXPECT_EQ("second", back[1].crash_id);
  EXPECT_FALSE(back[1].is_dump_file);
  EXPECT_EQ(-1, back[1].processor_architecture);

  // The list survives a trip through the context file.
  const std::string ctx = dir_ + "/ctx";
  ASSERT_TRUE(setContextValue(ctx, "dmp_ctx", list));
  std::string stored;
  ASSERT_TRUE(getContextValue(ctx, "dmp_ctx", &stored));
  EXPECT_EQ(list, stored);
}

class LogUploadCollect : public LogFixture {};

TEST_F(LogUploadCollect, OtherNamesAreListedWithoutLookingAtTheDisk) {
  const auto names = collectLogFilesForUpload("other.txt", true);
  EXPECT_EQ((std::vector<std::string>{"other.txt", "other.1.txt", "other.2.txt", "other.3.txt",
                                      "other.4.txt"}),
            names);
  EXPECT_TRUE(collectLogFilesForUpload("", true).empty());
}

TEST_F(LogUploadCollect, ExistingFilesAreDecodedIntoPrivateCopies) {
  configureLogService(dir_ + "/zorvasdk.log", 0x200000, 0x0F, true, "", 0);
  drain();
  log(kLogInfo, "[t] upload me");
  fileBytes("zorvasdk.log");
  std::ofstream(dir_ + "/zorvasdk.2.log") << "plain rotated\n";
  ::testing::internal::CaptureStdout();
  const auto names = collectLogFilesForUpload("zorvasdk.log", true);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"zorvasdk.log.tmp", "zorvasdk.2.log.tmp"}), names);
  EXPECT_NE(std::string::npos, readAll(dir_ + "/zorvasdk.log.tmp").find("[I]:[t] upload me"));
  EXPECT_EQ("plain rotated\n", readAll(dir_ + "/zorvasdk.2.log.tmp"));
  EXPECT_EQ((std::vector<std::string>{"zorvasdk.log", "zorvasdk.1.log", "zorvasdk.2.log",
                                      "zorvasdk.3.log", "zorvasdk.4.log"}),
            collectLogFilesForUpload("zorvasdk.log", false));
  removeDecodedLogCopies(dir_, names);
  EXPECT_FALSE(fileExists(dir_ + "/zorvasdk.log.tmp"));
  EXPECT_FALSE(fileExists(dir_ + "/zorvasdk.2.log.tmp"));
  EXPECT_TRUE(fileExists(dir_ + "/zorvasdk.log"));
}

}  // namespace
}  // namespace zorva::base
