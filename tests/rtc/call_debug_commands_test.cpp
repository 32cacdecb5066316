#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "call_harness.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_debug_commands.h"

namespace zorva::rtc {
namespace {

using Params = std::map<std::string, std::string>;
using testing::CallHarness;

// Records every command the bank carries.
struct DebugFixture {
  DebugFixture() {
    h.context->callSignals().debugCommand.connect(
        &receiver, [this](const DebugCommand& c) { commands.push_back(c); });
  }
  CallContext& ctx() { return *h.context; }
  CallHarness h;
  base::SignalReceiver receiver;
  std::vector<DebugCommand> commands;
};

TEST(CallDebugCommands, CollectLogCarriesOnlyCommandAndUuid) {
  DebugFixture f;
  testing::ServiceLogCapture logs;
  f.ctx().onDebugCommand(commons::JsonValue(
      R"({"command":"collect.log","uuid":"u-1","parameters":{"a":"b","c":"d"}})"));
  ASSERT_EQ(1u, f.commands.size());
  EXPECT_EQ("collect.log", f.commands[0].command);
  EXPECT_EQ("u-1", f.commands[0].uuid);
  EXPECT_TRUE(f.commands[0].parameters.empty());
  EXPECT_EQ("", f.commands[0].text);
  EXPECT_EQ(1, f.commands[0].number);
  EXPECT_EQ(1, logs.count("[CALLCTX]: collect log"));
}

TEST(CallDebugCommands, OtherCommandsCarryTheirNamedParameters) {
  struct Case {
    const char* label;
    const char* document;
    const char* command;
    const char* uuid;
    Params parameters;
  };
  const Case cases[] = {
      {"emptyNameSkipped", R"({"command":"dump.x","parameters":{"":"skip","k":"w"}})", "dump.x", "",
       {{"k", "w"}}},
      {"laterWins", R"({"command":"c","uuid":"u","parameters":{"k":"1","k":"2"}})", "c", "u",
       {{"k", "2"}}},
      {"nonTextValue", R"({"command":"c","parameters":{"n":5}})", "c", "", {{"n", ""}}},
      {"noCommand", R"({"parameters":{"k":"w"}})", "", "", {{"k", "w"}}},
      {"parametersArray", R"({"command":"c","parameters":["k","w"]})", "c", "", {}},
      {"parametersText", R"({"command":"c","parameters":"k=w"})", "c", "", {}},
      {"commandNotText", R"({"command":7,"uuid":["u"]})", "", "", {}},
      {"arrayDocument", R"([{"command":"c"}])", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DebugFixture f;
    f.ctx().onDebugCommand(commons::JsonValue(c.document));
    ASSERT_EQ(1u, f.commands.size());
    EXPECT_EQ(c.command, f.commands[0].command);
    EXPECT_EQ(c.uuid, f.commands[0].uuid);
    EXPECT_EQ(c.parameters, f.commands[0].parameters);
  }
}

TEST(CallDebugCommands, AudioDumpCommands) {
  DebugFixture f;
  f.ctx().onAudioFrameDump(commons::JsonValue("{}"));
  f.ctx().onAudioFrameDump(commons::JsonValue(R"({"uuid":"x","location":"","action":"stop"})"));
  f.ctx().setApmDump(true);
  f.ctx().setApmDump(false);
  f.ctx().enableAudioPredump(commons::JsonValue(R"({"enable":"true"})"));
  f.ctx().startAudioPredump(true);
  f.ctx().startNetEqPredump(false);
  ASSERT_EQ(7u, f.commands.size());
  const Params frameDefaults = {{"location", "all"},
                                {"max_size_bytes", "120000000"},
                                {"action", "start"},
                                {"duration", "1200000"}};
  EXPECT_EQ("dump.audio.pcm", f.commands[0].command);
  EXPECT_EQ("123456789", f.commands[0].uuid);
  EXPECT_EQ(frameDefaults, f.commands[0].parameters);
  EXPECT_EQ("x", f.commands[1].uuid);
  EXPECT_EQ("all", f.commands[1].parameters.at("location"));
  EXPECT_EQ("stop", f.commands[1].parameters.at("action"));
  EXPECT_EQ((Params{{"location", "apm"}, {"max_size_bytes", "120000000"}, {"action", "start"}}),
            f.commands[2].parameters);
  EXPECT_EQ("apm", f.commands[2].uuid);
  EXPECT_EQ((Params{{"location", "apm"},
                    {"max_size_bytes", "120000000"},
                    {"action", "stop"},
                    {"duration", "500"}}),
            f.commands[3].parameters);
  EXPECT_EQ("enable.audio.predump", f.commands[4].command);
  EXPECT_EQ((Params{{"enable", "true"}, {"duration", ""}}), f.commands[4].parameters);
  EXPECT_EQ("start.audio.predump", f.commands[5].command);
  EXPECT_EQ("apm", f.commands[5].uuid);
  EXPECT_EQ("true", f.commands[5].parameters.at("enable"));
  EXPECT_EQ("start.neteq.predump", f.commands[6].command);
  EXPECT_EQ("predump", f.commands[6].uuid);
  EXPECT_EQ("false", f.commands[6].parameters.at("enable"));
}

TEST(CallDebugCommands, LogUploadCommands) {
  DebugFixture f;
  testing::ServiceLogCapture logs;
  f.ctx().uploadLog("req-1");
  f.ctx().userUploadLog("req-2");
  f.ctx().enableAutoLogUpload(true);
  f.ctx().setAutoLogUploadRate(30);
  ASSERT_EQ(4u, f.commands.size());
  EXPECT_EQ("log.uploader", f.commands[0].command);
  EXPECT_EQ("req-1", f.commands[0].uuid);
  EXPECT_EQ("log.api.uploader", f.commands[1].command);
  EXPECT_EQ("req-2", f.commands[1].uuid);
  EXPECT_EQ("log.auto.uploader", f.commands[2].command);
  EXPECT_EQ("log.auto.uploader", f.commands[3].command);
  EXPECT_FALSE(f.commands[2].uuid.empty());
  EXPECT_NE(f.commands[2].uuid, f.commands[3].uuid);
  EXPECT_TRUE(f.commands[3].parameters.empty());
  EXPECT_EQ(1, logs.count("enable auto upload log: 1"));
  EXPECT_EQ(1, logs.count("reset auto upload log rate: 30"));
}

// A temporary configuration directory.
class DebugConfigDir {
 public:
  DebugConfigDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zpcfgXXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~DebugConfigDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write(const std::string& text) {
    std::ofstream(dir_ + "/zorvasdk.json", std::ios::binary) << text;
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

TEST(CallDebugCommands, ConfigFileIsReadWithOrWithoutTrailingSlash) {
  for (bool slash : {false, true}) {
    SCOPED_TRACE(slash);
    CallHarness h;
    DebugConfigDir dir;
    // Local data may set what remote data may not.
    dir.write(R"({"rtc.channel.encryption.mode":"sm4-128-ecb","rtc.enable_proxy":true,)"
              R"("rtc.normal_proxy_auth":["user","s3cret-file"]})");
    testing::ServiceLogCapture logs;
    EXPECT_TRUE(h.context->applyConfigFile(dir.path() + (slash ? "/" : "")));
    const int64_t store = h.store().handle();
    EXPECT_EQ("sm4-128-ecb", commons::readParamString("rtc.channel.encryption.mode", store));
    EXPECT_TRUE(commons::readParamBool("rtc.enable_proxy", store));
    EXPECT_EQ(true, commons::getConfigBool("rtc.enable_proxy"));
    EXPECT_EQ(1, logs.count("set config to glocal success by zorvasdk.json"));
    EXPECT_EQ(0, logs.count("s3cret-file"));
    EXPECT_EQ((commons::TextPair{"user", "s3cret-file"}),
              commons::readParamStringPair("rtc.normal_proxy_auth", store));
    ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.enable_proxy":false})", 50));
  }
}

TEST(CallDebugCommands, MissingBrokenOrLargeConfigFilesAreSilent) {
  struct Case {
    const char* label;
    std::string text;
    bool create;
  };
  std::string large = R"({"rtc.enable_proxy":true,"pad":")";
  large.append(kCallConfigFileMaxBytes, 'x');
  large += "\"}";
  const Case cases[] = {
      {"missing", "", false},
      {"empty", "", true},
      {"broken", R"({"rtc.enable_proxy":tru)", true},
      {"trailing", R"({"rtc.enable_proxy":true} {"x":1})", true},
      {"array", R"([{"rtc.enable_proxy":true}])", true},
      {"tooLarge", large, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CallHarness h;
    DebugConfigDir dir;
    if (c.create) dir.write(c.text);
    testing::ServiceLogCapture logs;
    EXPECT_FALSE(h.context->applyConfigFile(dir.path()));
    EXPECT_FALSE(commons::readParamBool("rtc.enable_proxy", h.store().handle()));
    EXPECT_EQ(0, logs.count("zorvasdk.json"));
  }
}

TEST(CallDebugCommands, ConfigTextAcceptsOnlyOneObject) {
  commons::JsonValue out;
  EXPECT_TRUE(parseCallConfigText("  {\"a\":1}\n\t ", out));
  EXPECT_EQ(1, out.getInt("a", 0));
  EXPECT_FALSE(parseCallConfigText("{\"a\":1}x", out));
  EXPECT_FALSE(out.isValid());
  EXPECT_FALSE(parseCallConfigText("1", out));
  EXPECT_FALSE(parseCallConfigText("", out));
}

TEST(CallDebugCommands, ConfigTextPrintsBackToTheSameDocument) {
  const std::string text =
      "{\"rt.en\":[21,700000,65531,700666666666.666666666600,\"82\",0,65,2,{\"b)\":null}]}";
  commons::JsonValue out;
  ASSERT_TRUE(parseCallConfigText(text, out));
  const std::string printed = out.toString();
  commons::JsonValue again;
  ASSERT_TRUE(parseCallConfigText(printed, again));
  EXPECT_EQ(printed, again.toString());
  EXPECT_EQ(700666666666.666666666600, again.getArray("rt.en").arrayItem(3).asDouble(0));
}

}  // namespace
}  // namespace zorva::rtc
