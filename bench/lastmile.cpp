// The probe's uplink at its top ramp phase: 110592 bytes in one 10 ms tick,
// split into datagrams within the MTU and sent through the UDP transport to a
// loopback sink. Reports the CPU time of the sending thread (the main queue)
// per datagram, and that of the whole process as an upper bound.
//
// Beside it, the anchor: iperf3 sending UDP at the same rate (88 Mbit/s,
// 1472-byte datagrams) on loopback, its host CPU per datagram read from its
// JSON report. Skipped when iperf3 is not installed (scripts/setup-bench).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ap/ap_protocol.h"
#include "ap/platform_shim_impl.h"
#include "ap/service_environment.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "rtc/network_quality/lastmile_test_client.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

// Ends the whole process, so no later benchmark runs either. LastmileRig and LastmileSink call it
// from constructors, which have no benchmark state to skip.
[[noreturn]] void lastmileBenchDie(const char* what) {
  std::fprintf(stderr, "bench_lastmile: %s\n", what);
  std::exit(1);
}

// Flattens the clock to nanoseconds: 2 s and 5 ns become 2000000005. Only differences between two
// readings of the same clock are used.
uint64_t lastmileThreadCpuNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A bound loopback UDP socket nobody reads: the kernel drops what overflows.
class LastmileSink {
 public:
  // The port stays zero in the address, so the kernel picks a free one at bind, and getsockname
  // reads it back into the same struct.
  LastmileSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      lastmileBenchDie("sink socket");
    }
    port_ = ntohs(a.sin_port);
  }
  ~LastmileSink() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Owns the whole sending chain and drives it on the main queue under the virtual clock. Once
// constructed, the probe is already sending, and each 10 ms advance of the clock gives one more
// tick.
class LastmileRig {
 public:
  LastmileRig() {
    xpal_vclock_enable(1000, 1700000000000);
    if (xpal_main_get() <= 0) lastmileBenchDie("main queue");
    // Each object is built from the one before it: engine, shim, facility, then the client, whose
    // transports come from the facility.
    onMain([&] {
      engine_ = std::make_unique<zorva::commons::IoEngine>();
      zorva::ap::PlatformShimImpl::Host host;
      host.engine = engine_.get();
      shim_ = std::make_shared<zorva::ap::PlatformShimImpl>(environment_, host);
      facility_ = std::make_unique<transport::TransportFacility>(shim_);
      zorva::rtc::LastmileClientEnvironment env;
      env.createUdpTransport = [this](transport::INetworkTransportObserver* observer) {
        return facility_->CreateUdpTransport(observer, false, nullptr, 0);
      };
      client_ = std::make_unique<zorva::rtc::LastmileTestClient>(std::move(env));
      // This runs inside onMain so that pthread_self names the main queue's thread; mainCpuNs can
      // then read that thread's clock from the benchmark thread.
      pthread_getcpuclockid(pthread_self(), &mainClock_);
      // The access points name the sink.
      zorva::ap::UniLbsResponse lbs;
      // The address is four raw bytes, 127.0.0.1. The explicit length is needed because the zero
      // bytes would otherwise end the string after the first one.
      lbs.servers = {{std::string("\x7f\x00\x00\x01", 4), sink_.port()}};
      ::commons::packer pk;
      lbs.pack(pk);
      zorva::ap::AccessPointGenericResponse answer;
      answer.serviceId = zorva::rtc::LastmileTestClient::kApServiceType;
      answer.uri = zorva::ap::kUniLbsResponseUri;
      answer.body.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
      bool done = true;
      // The made-up answer goes straight into the client's visitor callback, so no access point
      // has to be reached.
      static_cast<zorva::ap::IAccessPointVisitor&>(*client_).OnPacket(nullptr, answer, &done);
    });
    bool ready = false;
    // The start is retried until it returns 0, with 1 ms of real time between tries, and given up
    // after 5000 tries. The budget of 110592 bytes per 10 ms is about 88.5 Mbit/s, close to the
    // anchor's 88M.
    for (int i = 0; i < 5000 && !ready; ++i) {
      onMain([&] { ready = client_->startUplinkBwe(50, 10, 110592) == 0; });
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ready) lastmileBenchDie("probe client not ready");
    // The first tick sends the whole budget and arms the 10 ms send timer.
    onMain([&] { client_->sendUplinkDetectionData(); });
  }
  ~LastmileRig() {
    // Teardown runs on the main queue in the reverse of the build order, so the client goes before
    // the facility that made its transport.
    onMain([&] {
      client_.reset();
      facility_.reset();
      shim_.reset();
      engine_.reset();
    });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Callers pass lambdas that capture locals by reference and read them right afterwards, so this
  // relies on callOnQueue returning only once fn has run.
  void onMain(const std::function<void()>& fn) {
    zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { fn(); });
  }
  uint64_t mainCpuNs() const { return lastmileThreadCpuNs(mainClock_); }
  // The count is read on the main queue, which also does the sending, so it is not read in the
  // middle of a send.
  uint64_t sent() {
    uint64_t n = 0;
    onMain([&] { n = client_->sentForTest(); });
    return n;
  }

 private:
  // Declared first so that it is destroyed last: the port stays bound until the client is gone.
  LastmileSink sink_;
  zorva::ap::ServiceEnvironment environment_;
  std::unique_ptr<zorva::commons::IoEngine> engine_;
  std::shared_ptr<zorva::ap::PlatformShimImpl> shim_;
  std::unique_ptr<transport::TransportFacility> facility_;
  std::unique_ptr<zorva::rtc::LastmileTestClient> client_;
  clockid_t mainClock_{};
};

void BM_ProbeUplinkTick(benchmark::State& state) {
  LastmileRig rig;
  // The baselines follow the rig's setup, so its first tick is not counted. The count is read
  // before the CPU clocks here and after them at the end, which keeps its own trips to the main
  // queue out of the CPU figures.
  const uint64_t sentBefore = rig.sent();
  const uint64_t cpuBefore = rig.mainCpuNs();
  const uint64_t processBefore = lastmileThreadCpuNs(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) xpal_vclock_advance(10);
  const uint64_t cpu = rig.mainCpuNs() - cpuBefore;
  const uint64_t process = lastmileThreadCpuNs(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
  const uint64_t datagrams = rig.sent() - sentBefore;
  state.counters["datagrams_per_tick"] =
      static_cast<double>(datagrams) / static_cast<double>(state.iterations());
  state.counters["cpu_ns_per_datagram"] =
      datagrams == 0 ? 0 : static_cast<double>(cpu) / static_cast<double>(datagrams);
  // Every thread, the clock-driving one included: an upper bound.
  state.counters["process_cpu_ns_per_datagram"] =
      datagrams == 0 ? 0 : static_cast<double>(process) / static_cast<double>(datagrams);
}
BENCHMARK(BM_ProbeUplinkTick)->Unit(benchmark::kMicrosecond);

// Runs `argv` with stdout into `out`; the exit status.
int lastmileRun(const std::vector<std::string>& argv, std::string* out, pid_t* background) {
  // With background set, the call returns 0 at once and the caller must wait for the child.
  // Otherwise it waits and returns the exit status, or -1 if the pipe failed or a signal ended the
  // child.
  int pipeFds[2] = {-1, -1};
  if (out != nullptr && pipe(pipeFds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (out != nullptr) {
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
    } else {
      freopen("/dev/null", "w", stdout);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails, as when the program is not installed. _exit skips the exit
    // handlers and stdio buffers copied from the parent, which would otherwise run or be flushed
    // twice.
    _exit(127);
  }
  if (background != nullptr) {
    *background = pid;
    return 0;
  }
  if (out != nullptr) {
    // The parent must drop its own write end, or read would never report end of file. The output
    // is drained before waitpid, since a child blocked on a full pipe would never exit.
    close(pipeFds[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Iperf3UdpAnchor(benchmark::State& state) {
  const std::string port = "5299";
  for (auto _ : state) {
    pid_t server = 0;
    // With -1 the server exits after one client, which lets the waitpid below finish.
    lastmileRun({"iperf3", "-s", "-1", "-p", port}, nullptr, &server);
    // Gives the server time to start listening; a client that came too early would be refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string json;
    const int rc = lastmileRun({"iperf3", "-c", "127.0.0.1", "-p", port, "-u", "-b", "88M", "-l",
                                "1472", "-t", "2", "-J"},
                               &json, nullptr);
    int status = 0;
    waitpid(server, &status, 0);
    // A failed run leaves root null. cJSON lookups on null return null, and cJSON_IsNumber is
    // false for null, so the one check below covers a failed run, bad JSON and missing fields.
    cJSON* root = rc == 0 ? cJSON_Parse(json.c_str()) : nullptr;
    const cJSON* end = cJSON_GetObjectItem(root, "end");
    const cJSON* cpu = cJSON_GetObjectItem(end, "cpu_utilization_percent");
    const cJSON* sum = cJSON_GetObjectItem(end, "sum");
    // For example, 30 percent over 2 seconds and 15000 packets gives 0.3 * 2e9 / 15000, or 40000
    // ns per datagram.
    const cJSON* hostTotal = cJSON_GetObjectItem(cpu, "host_total");
    const cJSON* packets = cJSON_GetObjectItem(sum, "packets");
    const cJSON* seconds = cJSON_GetObjectItem(sum, "seconds");
    if (!cJSON_IsNumber(hostTotal) || !cJSON_IsNumber(packets) || !cJSON_IsNumber(seconds) ||
        packets->valuedouble <= 0) {
      cJSON_Delete(root);
      state.SkipWithError("iperf3 did not run (scripts/setup-bench installs it)");
      return;
    }
    // host_total is the client's CPU in percent of one core over the run.
    state.counters["cpu_ns_per_datagram"] = hostTotal->valuedouble / 100.0 *
                                            seconds->valuedouble * 1e9 / packets->valuedouble;
    state.counters["datagrams"] = packets->valuedouble;
    cJSON_Delete(root);
  }
}
// One iteration already averages over a two-second transfer, and a further one would only
// overwrite the counters.
BENCHMARK(BM_Iperf3UdpAnchor)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
