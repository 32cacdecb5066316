// Reports leave the shipped library: the demo's client processes (public
// headers and the shared library only) send their reports to the fake
// service's report server, which writes every packet it acknowledged to a
// file; the packets are opened here (frame, report header, envelope,
// compressed bodies) and their messages decoded.
#include <gtest/gtest.h>

#include <signal.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/packer.h"
#include "commons/proto/pyxsdk.pb-c.h"
#include "commons/proto/vosdk.pb-c.h"
#include "fakes/fake_report_server.h"
#include "fakes/proto_peer.h"
#include "fakes/scratch_dir.h"
#include "report/report_envelope.h"

namespace zorva::report {
namespace {
namespace leave_tests {

using zorva::testing::FakeReportServer;

// The demo's two phases start four client processes: alice and bob in the
// clear, then alice and bob with message encryption.
constexpr size_t kDemoClientProcesses = 4;
constexpr char kDemoAppId[] = "0123456789abcdef0123456789abcdef";

struct Opened {
  int32_t id = 0;
  std::string msg;
};

// A zstd frame starts with its magic number, little-endian.
bool isZstdFrame(const std::string& body) {
  return body.size() >= 4 && static_cast<uint8_t>(body[0]) == 0x28 &&
         static_cast<uint8_t>(body[1]) == 0xB5 && static_cast<uint8_t>(body[2]) == 0x2F &&
         static_cast<uint8_t>(body[3]) == 0xFD;
}

std::optional<std::string> unzstd(const std::string& body) {
  const unsigned long long size = ZSTD_getFrameContentSize(body.data(), body.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1u << 20)) {
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(size), '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), body.data(), body.size());
  if (ZSTD_isError(n) != 0) return std::nullopt;
  out.resize(n);
  return out;
}

// Every frame of `bytes` (length prefix first, as the server received
// them), opened down to its envelope; `bad` counts frames that do not open.
std::vector<Opened> openFrames(const std::string& bytes, size_t& bad) {
  std::vector<Opened> out;
  bad = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    const auto* start = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    ::commons::unpacker up(start, bytes.size() - at);
    const uint32_t length = up.popLength();
    if (!up.ok() || length == 0 || length > bytes.size() - at) {
      ++bad;
      break;
    }
    FakeReportServer::Header header;
    std::string payload;
    at += length;
    if (!FakeReportServer::decodePacket({start, length}, header, payload)) {
      ++bad;
      continue;
    }
    if (isZstdFrame(payload)) {
      std::optional<std::string> plain = unzstd(payload);
      if (!plain) {
        ++bad;
        continue;
      }
      payload = std::move(*plain);
    }
    const std::optional<ReportEnvelope> envelope = unpackEnvelope(payload);
    if (!envelope) {
      ++bad;
      continue;
    }
    out.push_back({envelope->id, envelope->msg});
  }
  return out;
}

// pyx-demo is built beside the test programs.
std::string demoPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "pyx-demo").string();
}

// Runs the demo to its end (bounded); its exit status, -1 when it did not
// start or end in time. Its output goes to `outPath`.
int runDemo(const std::vector<std::string>& args, const std::string& outPath,
            std::chrono::seconds limit) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    FILE* out = std::freopen(outPath.c_str(), "w", stdout);
    if (out != nullptr) dup2(fileno(stdout), STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The child's end is an event on its process descriptor: wait for that,
  // or for the limit.
  int status = 0;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    const int64_t limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    int rc = 0;
    while ((rc = poll(&ready, 1, static_cast<int>(limit_ms))) < 0 && errno == EINTR) {
    }
    close(pidfd);
    if (rc == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
  }
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReportsLeaveTheProcess, TheDemoClientsReportsReachTheReportServer) {
  const std::string demo = demoPath();
  ASSERT_TRUE(std::filesystem::exists(demo)) << demo;
  zorva::testing::ScratchDir dir;
  const std::string reports = dir.path() + "/reports.bin";
  const std::string output = dir.path() + "/demo.out";
  const std::string logs = dir.path() + "/logs";
  // The demo's own deadline ends a hung step; the test's is a backstop.
  const int status = runDemo({demo, "--timeout", "240", "--log-dir", logs, "--report-out", reports},
                             output, std::chrono::seconds(300));
  ASSERT_EQ(0, status) << readAll(output);

  size_t bad = 0;
  const std::vector<Opened> opened = openFrames(readAll(reports), bad);
  EXPECT_EQ(0u, bad) << "every frame the server acknowledged opens";
  std::map<int32_t, std::vector<std::string>> byId;
  for (const Opened& o : opened) byId[o.id].push_back(o.msg);

  // One start event per client process, each with its own session.
  const std::vector<std::string>& starts = byId[502];
  EXPECT_EQ(kDemoClientProcesses, starts.size());
  std::set<std::string> serviceSessions;
  for (const std::string& msg : starts) {
    auto* m = zorva__pb__vosdk__service__unpack(nullptr, msg.size(),
                                                reinterpret_cast<const uint8_t*>(msg.data()));
    ASSERT_NE(nullptr, m);
    serviceSessions.insert(m->sid);
    EXPECT_STREQ(kDemoAppId, m->appid);
    EXPECT_NE(std::string(), m->sdkver);
    EXPECT_GT(m->lts, 0);
    zorva__pb__vosdk__service__free_unpacked(m, nullptr);
  }
  EXPECT_EQ(starts.size(), serviceSessions.size());

  // Each client's messaging session: its start, its login result and its
  // logout, under one session id.
  std::map<std::string, std::string> sessionUser;  // session id -> user
  for (const std::string& msg : byId[164]) {
    auto* m = zorva__pb__pyxsdk__session__unpack(nullptr, msg.size(),
                                                 reinterpret_cast<const uint8_t*>(msg.data()));
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ(kDemoAppId, m->appid);
    sessionUser[m->sid] = m->userid;
    zorva__pb__pyxsdk__session__free_unpacked(m, nullptr);
  }
  std::map<std::string, int> perUser;
  for (const auto& [sid, user] : sessionUser) ++perUser[user];
  EXPECT_EQ((std::map<std::string, int>{{"alice", 2}, {"bob", 2}}), perUser);
  std::set<std::string> loggedIn, loggedOut;
  for (const std::string& msg : byId[10071]) {
    auto* m = zorva__pb__pyxsdk__login_result__unpack(nullptr, msg.size(),
                                                      reinterpret_cast<const uint8_t*>(msg.data()));
    ASSERT_NE(nullptr, m);
    if (m->code == 0) loggedIn.insert(m->sid);
    zorva__pb__pyxsdk__login_result__free_unpacked(m, nullptr);
  }
  for (const std::string& msg : byId[167]) {
    auto* m = zorva__pb__pyxsdk__logout__unpack(nullptr, msg.size(),
                                                reinterpret_cast<const uint8_t*>(msg.data()));
    ASSERT_NE(nullptr, m);
    loggedOut.insert(m->sid);
    zorva__pb__pyxsdk__logout__free_unpacked(m, nullptr);
  }
  for (const auto& [sid, user] : sessionUser) {
    EXPECT_EQ(1u, loggedIn.count(sid)) << user << " " << sid << ": its login result";
    EXPECT_EQ(1u, loggedOut.count(sid)) << user << " " << sid << ": its logout";
  }

  // Each session asked the fake access point for its edge and took the
  // answer naming the edge's two loopback addresses; the answer's record
  // pairs with its request's.
  std::map<std::string, std::set<int64_t>> requests;  // session id -> request ids
  for (const std::string& msg : byId[188]) {
    auto* m = zorva__pb__pyxsdk__ap_request__unpack(nullptr, msg.size(),
                                                    reinterpret_cast<const uint8_t*>(msg.data()));
    ASSERT_NE(nullptr, m);
    requests[m->sid].insert(m->opid);
    zorva__pb__pyxsdk__ap_request__free_unpacked(m, nullptr);
  }
  std::set<std::string> answered;
  for (const std::string& msg : byId[165]) {
    auto* m = zorva__pb__pyxsdk__ap_event__unpack(nullptr, msg.size(),
                                                  reinterpret_cast<const uint8_t*>(msg.data()));
    ASSERT_NE(nullptr, m);
    if (m->errcode == 0) {
      answered.insert(m->sid);
      EXPECT_STREQ("127.0.0.1", m->apaddr);
      EXPECT_STREQ("127.0.0.1,127.0.0.2,", m->linkserverlist);
      EXPECT_EQ(1u, requests[m->sid].count(m->opid)) << "the answer names its request";
      EXPECT_GE(m->responsetime, 0);
      EXPECT_TRUE(std::string(m->aplinktype) == "udp" || std::string(m->aplinktype) == "tcp")
          << m->aplinktype;
    }
    zorva__pb__pyxsdk__ap_event__free_unpacked(m, nullptr);
  }
  for (const auto& [sid, user] : sessionUser) {
    EXPECT_EQ(1u, answered.count(sid)) << user << " " << sid << ": its access point's answer";
  }

  // The messages as an independent decoder reads them.
  if (zorva::fakes::ProtoPeer::available()) {
    zorva::fakes::ProtoPeer peer;
    const std::vector<std::tuple<int32_t, const char*, const char*>> kinds = {
        {502, "zorva.pb.vosdk.Service", "vosdk.proto"},
        {164, "zorva.pb.pyxsdk.Session", "pyxsdk.proto"},
        {10071, "zorva.pb.pyxsdk.LoginResult", "pyxsdk.proto"},
        {167, "zorva.pb.pyxsdk.Logout", "pyxsdk.proto"},
        {188, "zorva.pb.pyxsdk.ApRequest", "pyxsdk.proto"},
        {165, "zorva.pb.pyxsdk.ApEvent", "pyxsdk.proto"}};
    for (const auto& [id, type, file] : kinds) {
      for (const std::string& msg : byId[id]) {
        const std::optional<std::string> text = peer.decode(type, file, msg);
        ASSERT_TRUE(text) << type << ": " << peer.lastError();
        EXPECT_NE(std::string::npos, text->find("sid: \"")) << *text;
      }
    }
  }
}

}  // namespace leave_tests
}  // namespace
}  // namespace zorva::report
