// Programs that end without releasing the library's objects: a child program
// linking the shared library makes a service, a connection, a track or a
// messaging client, then returns from main (or calls exit) with them alive,
// against fake-service. Every such exit must be clean: status 0 and no
// sanitizer report, run after run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "fakes/child_process.h"
#include "fakes/scratch_dir.h"

namespace zorva::service {
namespace {

using zorva::testing::ChildProcess;
using zorva::testing::ScratchDir;

constexpr int kRunsPerCase = 20;

class ExitWithoutRelease : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    service_ = new ChildProcess({ZP_FAKE_SERVICE}, dir_->file("fake-service.out"));
    ASSERT_TRUE(service_->started());
    const bool ready = service_->waitForOutput(
        [](const std::string& out) {
          return out.find("access point on 127.0.0.1 port ") != std::string::npos &&
                 out.find("\nedge on 127.0.0.1 port ") != std::string::npos;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(ready) << service_->output();
    const std::string out = service_->output();
    std::sscanf(out.c_str() + out.find("access point on 127.0.0.1 port "),
                "access point on 127.0.0.1 port %d", &apPort_);
    std::sscanf(out.c_str() + out.find("\nedge on 127.0.0.1 port ") + 1, "edge on 127.0.0.1 port %d",
                &edgePort_);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static ScratchDir* dir_;
  static ChildProcess* service_;
  static int apPort_;
  static int edgePort_;
};

ScratchDir* ExitWithoutRelease::dir_ = nullptr;
ChildProcess* ExitWithoutRelease::service_ = nullptr;
int ExitWithoutRelease::apPort_ = 0;
int ExitWithoutRelease::edgePort_ = 0;

// The cases, each run kRunsPerCase times by one child program (which loads
// the library once and forks a process per run): after a connected call
// with a published track; after a connect that fails; right after an
// orderly teardown of the connection; with a logged-in messaging client.
TEST_F(ExitWithoutRelease, EveryCaseExitsCleanlyRunAfterRun) {
  ASSERT_GT(apPort_, 0);
  ASSERT_GT(edgePort_, 0);
  const char* const cases[] = {"connected", "failed", "teardown", "messaging"};
  std::string list;
  for (const char* name : cases) {
    ASSERT_EQ(0, ::mkdir(dir_->file(name).c_str(), 0755));
    list += (list.empty() ? "" : ",") + std::string(name);
  }
  ChildProcess child({ZP_EXIT_CHILD, "--cases", list, "--runs", std::to_string(kRunsPerCase), "--ap",
                      std::to_string(apPort_), "--edge", std::to_string(edgePort_), "--dir",
                      dir_->path()},
                     dir_->file("child.out"));
  ASSERT_TRUE(child.started());
  const std::optional<int> status = child.wait(std::chrono::seconds(280));
  const std::string out = child.output();
  ASSERT_TRUE(status.has_value()) << "did not end in time:\n" << out;
  EXPECT_EQ(0, *status) << out;
  for (const char* name : cases) {
    EXPECT_NE(std::string::npos, out.find(std::string(name) + ": all clean")) << name << "\n" << out;
  }
  EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
  EXPECT_EQ(std::string::npos, out.find("runtime error")) << out;
}

}  // namespace
}  // namespace zorva::service
