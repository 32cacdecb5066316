// exit-without-release-child: a program that ends without releasing what it
// made of the library, as careless applications do.
//
//   exit-without-release-child --cases NAME[,NAME...] --runs N --ap PORT --edge PORT --dir DIR
//
// For each case in turn, forks N times; each child makes the library's
// objects for the case, then ends at once with them alive: even runs return
// from main, odd runs call exit() from inside the case. Cases, against
// fake-service (PORT: its access point's UDP port, and its messaging edge's
// port):
//
//   connected  a service and a connection joined to the media edge, with a
//              published PCM track
//   failed     a service and a connection whose connect fails (the access
//              point named is a closed port)
//   teardown   as connected, then the connection disconnects and is dropped
//              just before main returns
//   messaging  a messaging client logged in to the edge, subscribed to a
//              channel
//
// The parent prints one line per child, "NAME run I: status S", then
// "NAME: all clean" when every child of the case exited with status 0; it
// exits 0 only when every case was clean. Sanitizer reports go to standard
// error as usual. One parent for all cases: the library is loaded once.
//
// Only the public headers and the shared library are used.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zorva/local_user.h"
#include "zorva/media_node_factory.h"
#include "zorva/pyx_client.h"
#include "zorva/pyx_event_handler.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";

struct Options {
  std::vector<std::string> cases;
  // The case a child runs.
  std::string name;
  int runs = 0;
  int apPort = 0;
  int edgePort = 0;
  std::string dir;
};

// A flag one callback sets and the case's thread waits for.
class Flag {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class CallEvents final : public zorva::rtc::IRtcConnectionObserver {
 public:
  void onConnected(const zorva::rtc::ConnectionInfo&, int) override { connected.set(); }
  void onConnectionFailure(const zorva::rtc::ConnectionInfo&, int) override { failed.set(); }
  Flag connected;
  Flag failed;
};

class PyxEvents final : public zorva::pyx::IPyxEventHandler {
 public:
  void onLoginResult(uint64_t, int32_t errorCode) override {
    if (errorCode == 0) loggedIn.set();
  }
  void onSubscribeResult(uint64_t, const char*, int32_t) override { subscribed.set(); }
  Flag loggedIn;
  Flag subscribed;
};

// Ends the child from inside the case on odd runs.
[[noreturn]] void exitNow() { std::exit(0); }

// The objects of a call case; they stay alive when the child ends.
struct Call {
  zorva::IZorvaService* service = nullptr;
  zorva::zorva_refptr<zorva::rtc::IRtcConnection> connection;
  zorva::zorva_refptr<zorva::rtc::IMediaNodeFactory> factory;
  zorva::zorva_refptr<zorva::rtc::IAudioPcmDataSender> sender;
  zorva::zorva_refptr<zorva::rtc::ILocalAudioTrack> track;
  CallEvents events;
};

// 0 when the call got as far as the case needs.
int startCall(const Options& options, Call& call, int apPort, bool expectConnected) {
  using namespace zorva;
  call.service = createZorvaService();
  if (call.service == nullptr) return 10;
  // Each case in a directory of its own, which the caller made.
  const std::string caseDir = options.dir + "/" + options.name;
  const std::string logFile = caseDir + "/sdk.log";
  ap::ZorvaServiceConfigEx config;
  config.appId = kAppId;
  config.enableAudioDevice = false;
  config.enableRemoteConfig = false;
  config.dataDirectory = caseDir.c_str();
  config.logConfig.filePath = logFile.c_str();
  if (call.service->initializeEx(config) != 0) return 11;
  IParameterAccessor* parameters = call.service->getZorvaParameter();
  if (parameters == nullptr) return 12;
  const std::string settings =
      "{\"rtc.enable_dns\":false,\"rtc.vocs_list\":[\"127.0.0.1\"],\"rtc.vocs_port\":" +
      std::to_string(apPort) +
      ",\"rtc.ap_link_type\":0,\"rtc.net.multipath_edge_client\":true,"
      "\"che.audio.custom_payload_type\":0}";
  parameters->setParameters(settings.c_str());
  rtc::RtcConnectionConfiguration connectionConfig;
  connectionConfig.clientRoleType = 1;
  call.connection = call.service->createRtcConnection(connectionConfig);
  parameters->setParameters(settings.c_str());
  parameters->releaseRef();
  if (!call.connection || call.connection->getLocalUser() == nullptr) return 13;
  call.connection->registerObserver(&call.events, nullptr, 0);
  if (call.connection->connect(nullptr, "exit-without-release", "1001", 0) != 0) return 14;
  if (!expectConnected) {
    // Leaves while the connection is still failing, or just after.
    call.events.failed.wait(std::chrono::milliseconds(300));
    return 0;
  }
  if (!call.events.connected.wait(std::chrono::seconds(60))) return 15;
  call.factory = call.service->createMediaNodeFactory();
  call.sender = call.factory ? call.factory->createAudioPcmDataSender() : nullptr;
  call.track = call.sender ? call.service->createCustomAudioTrack(call.sender) : nullptr;
  if (!call.track || call.track->setEnabled(true, 0) != 0) return 16;
  if (call.connection->getLocalUser()->publishAudio(call.track, 0) != 0) return 17;
  return 0;
}

int runCall(const Options& options, bool viaExit, bool teardown, bool connected) {
  Call call;
  // A closed port for the failing connect: the edge's TCP port answers no
  // UDP access-point request.
  const int rc = startCall(options, call, connected ? options.apPort : options.edgePort, connected);
  if (rc != 0) return rc;
  if (teardown) {
    call.connection->unregisterObserver(&call.events);
    call.connection->disconnect(0);
    call.track = nullptr;
    call.sender = nullptr;
    call.factory = nullptr;
    call.connection = nullptr;
  }
  if (viaExit) exitNow();
  return 0;
}

int runMessaging(const Options& options, bool viaExit) {
  using namespace zorva::pyx;
  static PyxEvents events;
  const std::string logFile = options.dir + "/" + options.name + "/sdk.log";
  PyxConfig config;
  config.appId = kAppId;
  config.userId = "exit-child";
  config.useStringUserId = true;
  config.protocolType = kPyxProtocolTcp;
  config.eventHandler = &events;
  config.logConfig.filePath = logFile.c_str();
  int code = 0;
  IPyxClient* client = createZorvaPyxClient(&config, &code);
  if (client == nullptr) return 20;
  const std::string ap = "[\"127.0.0.1\"," + std::to_string(options.apPort) + "]";
  const std::string edge = "[\"127.0.0.1\"," + std::to_string(options.edgePort) + "]";
  const std::string parameters = "{\"pyx.reg_ap_address\":" + ap + ",\"pyx.link_address0\":" + edge +
                                 ",\"pyx.link_address1\":" + edge + ",\"pyx.link_encryption\":false}";
  if (client->setParameters(parameters.c_str()) != 0) return 21;
  uint64_t id = 0;
  client->login(nullptr, &id);
  if (!events.loggedIn.wait(std::chrono::seconds(60))) return 22;
  PyxSubscribeOptions subscribe;
  client->subscribe("exit-without-release", &subscribe, &id);
  events.subscribed.wait(std::chrono::seconds(5));
  if (viaExit) exitNow();
  return 0;
}

int runCase(const Options& options, bool viaExit) {
  if (options.name == "connected") return runCall(options, viaExit, false, true);
  if (options.name == "failed") return runCall(options, viaExit, false, false);
  if (options.name == "teardown") return runCall(options, viaExit, true, true);
  if (options.name == "messaging") return runMessaging(options, viaExit);
  return 2;
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--cases") {
      std::string list = value;
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) options.cases.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (key == "--runs") {
      options.runs = std::atoi(value);
    } else if (key == "--ap") {
      options.apPort = std::atoi(value);
    } else if (key == "--edge") {
      options.edgePort = std::atoi(value);
    } else if (key == "--dir") {
      options.dir = value;
    } else {
      return false;
    }
  }
  return !options.cases.empty() && options.runs > 0 && options.apPort > 0 && options.edgePort > 0 &&
         !options.dir.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: exit-without-release-child --cases NAME[,NAME...] --runs N --ap PORT --edge PORT "
                 "--dir DIR\n");
    return 2;
  }
  int failures = 0;
  for (const std::string& name : options.cases) {
    options.name = name;
    int caseFailures = 0;
    for (int run = 0; run < options.runs; ++run) {
      std::fflush(stdout);
      std::fflush(stderr);
      const pid_t pid = fork();
      if (pid < 0) return 3;
      if (pid == 0) {
        // The child: the library is loaded already (in the parent, which
        // never touches it), so each run costs only what the case and the
        // exit do.
        return runCase(options, run % 2 == 1);
      }
      int status = 0;
      if (waitpid(pid, &status, 0) != pid) return 4;
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::printf("%s run %d: status %d\n", name.c_str(), run, code);
      if (code != 0) ++caseFailures;
    }
    if (caseFailures == 0) std::printf("%s: all clean\n", name.c_str());
    failures += caseFailures;
  }
  return failures == 0 ? 0 : 1;
}
