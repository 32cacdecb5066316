/*
 * Checks the plain records of the access-point code: which JSON keys a request detail writes, that
 * copying a local configuration duplicates its containers and JSON, and which values fresh records
 * start with. Each test builds its records directly and needs no shared state.
 */
#include "ap/ap_records.h"

#include <gtest/gtest.h>

#include <string>

#include "commons/json_value.h"

namespace zorva::ap {
namespace {

TEST(ApRecordsTest, RequestDetailWritesItsJsonKeys) {
  commons::JsonValue json;
  ApRequestDetail detail;
  // A default record is written first, to show that the flag appears without being set.
  detail.writeJson(json);
  ASSERT_TRUE(json.isObject());
  std::string supported;
  ASSERT_TRUE(json.tryGetString("arguments_supported", supported));
  // The flag is stored as the text \"true\" or \"false\", not as a JSON boolean, so a reader must
  // fetch it as a string.
  EXPECT_EQ("true", supported);

  detail.device = "x86_64";
  detail.system = "Linux/6.1.0";
  detail.version = "4.0.0";
  detail.appId = "app-secret-id";
  detail.detail = "#1 SMP";
  detail.installId = "install-1";
  detail.sessionId = "session-1";
  detail.argumentsSupported = false;
  // A fresh object, so keys left by the first write cannot hide a missing one.
  commons::JsonValue filled;
  detail.writeJson(filled);
  const std::pair<const char*, std::string> expected[] = {{"device", "x86_64"},
                                                          {"system", "Linux/6.1.0"},
                                                          {"version", "4.0.0"},
                                                          {"detail", "#1 SMP"},
                                                          {"install_id", "install-1"},
                                                          {"session_id", "session-1"},
                                                          {"arguments_supported", "false"}};
  for (const auto& [key, value] : expected) {
    std::string got;
    EXPECT_TRUE(filled.tryGetString(key, got)) << key;
    EXPECT_EQ(value, got) << key;
  }
  // The application id has no key of its own.
  EXPECT_EQ(std::string::npos, filled.toString().find("app-secret-id"));
}

TEST(ApRecordsTest, LocalApConfigCopiesEverything) {
  LocalApConfig original;
  original.ipList = {"127.0.0.1", "::1"};
  original.serverConfig.localOnly = 1;
  original.serverConfig.domains = {"ap.test", "ap2.test"};
  // Equality of unordered containers ignores the load factor, so a non-default value is set here
  // and compared separately after the copy.
  original.serverConfig.domains.max_load_factor(0.75f);
  original.serverConfig.secondSet = {"second.test"};
  original.serverConfig.entryList = {"one", "two"};
  original.serverConfig.verifyDomain = "verify.test";
  original.serverConfig.lastFlag = 3;
  original.advancedConfig.parse(R"({"log_upload_server":[{"host":"logs.test"}]})");

  LocalApConfig copy = original;
  EXPECT_EQ(original.ipList, copy.ipList);
  EXPECT_EQ(original.serverConfig, copy.serverConfig);
  EXPECT_FLOAT_EQ(0.75f, copy.serverConfig.domains.max_load_factor());
  // secondSet was left alone and must keep its own default, not take the factor of domains.
  EXPECT_FLOAT_EQ(1.0f, copy.serverConfig.secondSet.max_load_factor());
  EXPECT_EQ(original.advancedConfig.toString(), copy.advancedConfig.toString());

  // The JSON is a deep copy: changing the original leaves the copy alone.
  original.advancedConfig.setString("extra", "1");
  EXPECT_FALSE(copy.advancedConfig.has("extra"));

  LocalApConfig assigned;
  // Assignment to an existing object is a separate path from copy construction and has to carry
  // the load factor too.
  assigned = copy;
  EXPECT_EQ(copy.serverConfig, assigned.serverConfig);
  EXPECT_FLOAT_EQ(0.75f, assigned.serverConfig.domains.max_load_factor());
}

TEST(ApRecordsTest, DefaultsOfTheRecords) {
  const ApServerConfig server;
  EXPECT_EQ(0, server.localOnly);
  EXPECT_FLOAT_EQ(1.0f, server.domains.max_load_factor());
  EXPECT_FLOAT_EQ(1.0f, server.secondSet.max_load_factor());
  EXPECT_TRUE(server.verifyDomain.empty());

  const ApResponse event;
  EXPECT_EQ(0u, event.lbsValue);
  EXPECT_EQ(0u, event.uid);
  EXPECT_TRUE(event.servers.empty());
  EXPECT_EQ(0, event.eventCode);
  // Not all defaults are zero: extraSigned starts at -1 and extraFlag2 at 1, so clearing the
  // record to zeros would not give a default event.
  EXPECT_EQ(-1, event.extraSigned);
  EXPECT_EQ(1, event.extraFlag2);
  EXPECT_EQ(0u, event.domainKind);
  EXPECT_FALSE(event.server.has_value());

  const LocalApConfig local;
  // The JSON stays invalid until something is parsed or set, which tells no configuration from an
  // empty one.
  EXPECT_FALSE(local.advancedConfig.isValid());
}

}  // namespace
}  // namespace zorva::ap
