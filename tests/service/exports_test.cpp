// The exported engine functions, and what the shared library exports.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "zorva/zorva_service.h"

namespace zorva::service {
namespace {

TEST(EngineExports, VersionAndBuild) {
  int build = 0;
  EXPECT_STREQ(getZorvaSdkVersion(&build), "2.2.2");
  EXPECT_EQ(build, 409756);
  // A null build pointer is accepted: the caller gets the version text and no build number.
  EXPECT_STREQ(getZorvaSdkVersion(nullptr), "2.2.2");
}

// A code and its negation give the same text, so 103 and -103 both read "no available channel",
// and a code with no text gives an empty string, not null. INT_MIN is here because its negation
// does not fit in an int.
TEST(EngineExports, ErrorDescriptionFirstRowWins) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{103, "no available channel"},
               {111, "internet connection is interrupted"},
               {0, "no error"},
               {112, "connection lost"},
               {1013, "failed to stop audio recording device"},
               {15, ""},
               // A result as the engine's calls return it, negated.
               {-1, "general failure"},
               {-3, "not ready"},
               {-103, "no available channel"},
               {-15, ""},
               {INT_MIN, ""},
               {INT_MAX, ""}};
  for (const auto& c : cases) EXPECT_STREQ(getZorvaSdkErrorDescription(c.code), c.text) << c.code;
}

TEST(EngineExports, SymbolLoaderNotSupported) {
  EXPECT_EQ(setZorvaSdkExternalSymbolLoader(nullptr), -4);
}

TEST(EngineExports, MonotonicTimeReadsTheEngineClock) {
  // Holds only while no service is alive in the process, so a test run earlier must have released
  // its own.
  EXPECT_EQ(getZorvaCurrentMonotonicTimeInMs(), -1) << "no main loop";
  IZorvaService* s = createZorvaService();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(getZorvaCurrentMonotonicTimeInMs(), -1) << "no engine clock";
  setEngineRealTimeClock([] { return int64_t{123456}; });
  EXPECT_EQ(getZorvaCurrentMonotonicTimeInMs(), 123456);
  // The clock is set through a free function, not on the service, so it is emptied here to keep
  // 123456 from later tests.
  setEngineRealTimeClock({});
  EXPECT_EQ(s->release(), 0);
}

TEST(EngineExports, UserAccountCheck) {
  // The length limit is inclusive: 64 characters pass and 65 fail.
  EXPECT_TRUE(isValidUserAccount(std::string(64, 'a').c_str()));
  EXPECT_FALSE(isValidUserAccount(std::string(65, 'a').c_str()));
  EXPECT_FALSE(isValidUserAccount(""));
  EXPECT_FALSE(isValidUserAccount(nullptr));
  // Only this exact lower-case word is refused, as the next check shows.
  EXPECT_FALSE(isValidUserAccount("null"));
  EXPECT_TRUE(isValidUserAccount("Null"));
  EXPECT_TRUE(isValidUserAccount("a b`{|}~"));
  EXPECT_FALSE(isValidUserAccount("a\"b"));
  EXPECT_FALSE(isValidUserAccount("a\\b"));
  EXPECT_FALSE(isValidUserAccount("a*b"));
}

#ifdef ZP_SHARED_LIBRARY
TEST(EngineExports, SharedLibraryExportsOnlyEntryPoints) {
  const std::string cmd = std::string("nm -D --defined-only ") + ZP_SHARED_LIBRARY;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  // A failed nm must stop the test here, since empty output would satisfy the two absence checks
  // at the end.
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* name :
       {"createZorvaService", "getZorvaSdkVersion", "getZorvaSdkErrorDescription",
        "getZorvaCurrentMonotonicTimeInMs", "setZorvaSdkExternalSymbolLoader",
        "createZorvaPyxClient", "getVersion", "getErrorReason"}) {
    // The type letter before the name and the newline after it make this a whole-name match, so a
    // longer name that merely contains "getVersion" does not count.
    EXPECT_NE(out.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
  }
  // Mangled C++ names in a namespace start with _ZN, then the length and the name: 5 and "zorva".
  EXPECT_EQ(out.find("_ZN5zorva"), std::string::npos) << "no zorva:: symbol";
  EXPECT_EQ(out.find("xpal_"), std::string::npos);
}

// The media engine is linked in: its manager's and engine's texts are in the
// library's image.
TEST(EngineExports, SharedLibraryCarriesTheMediaEngine) {
  for (const char* needle : {"GetMediaPeripheralConfig: not inited", "PrepareUnInit enter...",
                             "onActivateMeteringModule: invalid audio processing",
                             // the call's audio path and the connection's stream
                             // manager, reached from the service start hook
                             "Call::CreateAudioSendStream", "AudioStreamManager::ctor"}) {
    // -a reads the binary as text and -F takes the dots in "enter..." literally. The needle sits
    // in single quotes, so it must contain none.
    const std::string cmd = std::string("grep -c -a -F '") + needle + "' " + ZP_SHARED_LIBRARY;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[64] = {};
    const size_t n = fread(buf, 1, sizeof(buf) - 1, pipe);
    // The status is not checked because grep exits with 1 when nothing matches; the count below
    // reports that, and empty output also reads as 0.
    pclose(pipe);
    EXPECT_GT(std::atoi(std::string(buf, n).c_str()), 0) << needle;
  }
}
#endif

}  // namespace
}  // namespace zorva::service
