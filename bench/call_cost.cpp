// bench_call_cost: what one call costs the two client processes, beside a
// GStreamer pipeline pair doing the same media job on loopback.
//
//   bench_call_cost [--seconds N] [--warmup N] [--runs N] [--rows pcmu,opus]
//                   [--fake-service PATH]
//
// BM_CallCost/pcmu and BM_CallCost/opus: fake-service (beside this program)
// and two client processes of this program on the shared library, as
// call-demo runs them: "alice" publishes a PCM track fed with a 1 kHz tone at
// 48 kHz, 10 ms on her own clock; "bob" joins as audience and pulls his
// playout at 48 kHz every 10 ms. pcmu sends payload type 0
// ("che.audio.custom_payload_type"), opus the default profile (Opus 48 kHz),
// both over the multipath media edge.
//
// BM_GstCallCost/pcmu and BM_GstCallCost/opus: two processes of this program
// running GStreamer. The sender: audiotestsrc (live, 48 kHz) ! audioresample
// ! mulawenc ! rtppcmupay (opus: opusenc ! rtpopuspay, as our default profile
// encodes: voice at 32 kbps in 20 ms packets) into rtpbin, RTP and
// RTCP to udpsink, the receiver's RTCP from udpsrc. The receiver: udpsrc into
// rtpbin (its jitter buffer) ! rtppcmudepay ! mulawdec ! audioresample
// (opus: rtpopusdepay ! opusdec) ! audiomixer ! appsink, pulled by an
// application thread, with RTCP both ways.
//
// Each run lets the call settle for the warm-up, then takes each process's
// own figures at the start and the end of N seconds of audio: CPU time
// (user and system, every thread, dead ones included: the process's task
// times as getrusage reports them), context switches (voluntary and not),
// threads, and the UDP datagrams it sent and received (counted by the
// socket calls below, which this program puts in front of the C library's
// for the library and GStreamer alike). The rows run interleaved, run after
// run, so that a loaded machine weighs on all of them alike; each row prints
// its runs and its medians, then the ratios of ours to GStreamer's.
//
// Pin the whole program to two cores (taskset -c A,B bench_call_cost) for
// figures that compare. Where the process may, it runs in a network
// namespace of its own with only loopback.
#include <dlfcn.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_processes.h"
#include "example_settings.h"
#include "zorva/local_user.h"
#include "zorva/media_node_factory.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"

// ---- datagram counters ---------------------------------------------------------
//
// Every send and receive call of the process on a datagram socket, counted
// in messages. The socket's type is asked once per descriptor and kept
// until the descriptor is closed.

namespace {

std::atomic<uint64_t> g_datagramsSent{0};
std::atomic<uint64_t> g_datagramsReceived{0};
constexpr int kMaxTrackedFd = 65536;
// 0 unknown, 1 datagram, 2 anything else.
std::atomic<uint8_t> g_fdKind[kMaxTrackedFd];

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool isDatagram(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd) return false;
  uint8_t kind = g_fdKind[fd].load(std::memory_order_relaxed);
  if (kind == 0) {
    int type = 0;
    socklen_t len = sizeof type;
    kind = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM ? 1 : 2;
    g_fdKind[fd].store(kind, std::memory_order_relaxed);
  }
  return kind == 1;
}

void count(std::atomic<uint64_t>& counter, int fd, long n) {
  if (n > 0 && isDatagram(fd)) counter.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  if (fd >= 0 && fd < kMaxTrackedFd) g_fdKind[fd].store(0, std::memory_order_relaxed);
  return real(fd);
}

__attribute__((visibility("default"))) ssize_t sendto(int fd, const void* buf, size_t len, int flags,
                                                      const struct sockaddr* to, socklen_t tolen) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>("sendto");
  const ssize_t r = real(fd, buf, len, flags, to, tolen);
  count(g_datagramsSent, fd, r >= 0 ? 1 : 0);
  return r;
}

__attribute__((visibility("default"))) ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
  const ssize_t r = real(fd, buf, len, flags);
  count(g_datagramsSent, fd, r >= 0 ? 1 : 0);
  return r;
}

__attribute__((visibility("default"))) ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  static auto real = next<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
  const ssize_t r = real(fd, msg, flags);
  count(g_datagramsSent, fd, r >= 0 ? 1 : 0);
  return r;
}

__attribute__((visibility("default"))) int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags) {
  static auto real = next<int (*)(int, struct mmsghdr*, unsigned int, int)>("sendmmsg");
  const int r = real(fd, msgs, n, flags);
  count(g_datagramsSent, fd, r);
  return r;
}

__attribute__((visibility("default"))) ssize_t recvfrom(int fd, void* buf, size_t len, int flags,
                                                        struct sockaddr* from, socklen_t* fromlen) {
  static auto real = next<ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*)>("recvfrom");
  const ssize_t r = real(fd, buf, len, flags, from, fromlen);
  if ((flags & MSG_PEEK) == 0) count(g_datagramsReceived, fd, r >= 0 ? 1 : 0);
  return r;
}

__attribute__((visibility("default"))) ssize_t recv(int fd, void* buf, size_t len, int flags) {
  static auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
  const ssize_t r = real(fd, buf, len, flags);
  if ((flags & MSG_PEEK) == 0) count(g_datagramsReceived, fd, r >= 0 ? 1 : 0);
  return r;
}

__attribute__((visibility("default"))) ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  static auto real = next<ssize_t (*)(int, struct msghdr*, int)>("recvmsg");
  const ssize_t r = real(fd, msg, flags);
  // Error-queue reads (send timestamps, ICMP reports) carry no datagram.
  if ((flags & (MSG_PEEK | MSG_ERRQUEUE)) == 0) count(g_datagramsReceived, fd, r >= 0 ? 1 : 0);
  return r;
}

__attribute__((visibility("default"))) int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags,
                                                    struct timespec* timeout) {
  static auto real = next<int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*)>("recvmmsg");
  const int r = real(fd, msgs, n, flags, timeout);
  if ((flags & (MSG_PEEK | MSG_ERRQUEUE)) == 0) count(g_datagramsReceived, fd, r);
  return r;
}

}  // extern "C"

namespace {

using demo::Child;
using demo::Clock;

constexpr char kChannel[] = "call-cost";
constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::mutex g_outMu;
void say(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_outMu);
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The figures a child reports of itself on "stat".
struct Sample {
  double cpuMs = 0;
  double switches = 0;
  double threads = 0;
  double sent = 0;
  double received = 0;
  double heard = 0;  // 10 ms blocks that carried sound (receivers)
};

int threadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  int threads = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  std::fclose(f);
  return threads;
}

std::atomic<uint64_t> g_blocksHeard{0};

void reportStat() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpuMs = (static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_stime.tv_sec)) * 1e3 +
                       (static_cast<double>(usage.ru_utime.tv_usec) + static_cast<double>(usage.ru_stime.tv_usec)) / 1e3;
  say("#stat %.3f %ld %d %llu %llu %llu", cpuMs, usage.ru_nvcsw + usage.ru_nivcsw, threadCount(),
      static_cast<unsigned long long>(g_datagramsSent.load()),
      static_cast<unsigned long long>(g_datagramsReceived.load()),
      static_cast<unsigned long long>(g_blocksHeard.load()));
}

bool loud(const int16_t* samples, size_t n) {
  double energy = 0;
  for (size_t i = 0; i < n; ++i) energy += static_cast<double>(samples[i]) * samples[i];
  return n > 0 && std::sqrt(energy / static_cast<double>(n)) > 0.1 * kToneAmplitude;
}

// Answers "stat" until standard input ends.
void serveCommands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stat") reportStat();
  }
}

// ---- our client -----------------------------------------------------------------

class CallEvents final : public zorva::rtc::ILocalUserObserver, public zorva::rtc::IRtcConnectionObserver {
 public:
  void onAudioTrackPublishSuccess(zorva::zorva_refptr<zorva::rtc::ILocalAudioTrack>) override { set(published_); }
  void onConnected(const zorva::rtc::ConnectionInfo&, int) override { set(connected_); }
  bool waitConnected(Clock::time_point until) { return wait(connected_, until); }
  bool waitPublished(Clock::time_point until) { return wait(published_, until); }

 private:
  void set(bool& flag) {
    std::lock_guard<std::mutex> lock(mu_);
    flag = true;
    cv_.notify_all();
  }
  bool wait(bool& flag, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, until, [&] { return flag; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool published_ = false;
};

int runClient(const std::string& name, int apPort, const std::string& logDir, bool pcmu) {
  using namespace zorva;
  const bool isAlice = name == "alice";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  IZorvaService* service = createZorvaService();
  if (service == nullptr) {
    say("#fail no service");
    return 1;
  }
  const std::string logFile = logDir + "/" + name + ".log";
  ap::ZorvaServiceConfigEx config;
  config.appId = zorva_example::kAppId;
  config.enableAudioDevice = false;
  config.enableRemoteConfig = false;
  config.dataDirectory = logDir.c_str();
  config.logConfig.filePath = logFile.c_str();
  if (int code = service->initializeEx(config); code != 0) {
    say("#fail initialize: %d", code);
    service->release();
    return 1;
  }
  IParameterAccessor* parameters = service->getZorvaParameter();
  std::string settings = zorva_example::callParameters("127.0.0.1", apPort, true);
  if (pcmu) {
    settings.pop_back();
    settings += ",\"che.audio.custom_payload_type\":0}";
  }
  if (parameters == nullptr || parameters->setParameters(settings.c_str()) != 0 ||
      (!isAlice && service->setExternalAudioSink(true, kRate, 1) != 0)) {
    if (parameters) parameters->releaseRef();
    say("#fail settings");
    service->release();
    return 1;
  }
  CallEvents events;
  rtc::RtcConnectionConfiguration connectionConfig;
  connectionConfig.clientRoleType = isAlice ? 1 : 2;
  connectionConfig.autoSubscribeAudio = true;
  zorva_refptr<rtc::IRtcConnection> connection = service->createRtcConnection(connectionConfig);
  parameters->releaseRef();
  rtc::ILocalUser* user = connection ? connection->getLocalUser() : nullptr;
  if (user == nullptr) {
    say("#fail no connection");
    connection = nullptr;
    service->release();
    return 1;
  }
  connection->registerObserver(&events, nullptr, 0);
  user->registerLocalUserObserver(&events, nullptr, 0);

  int status = 0;
  zorva_refptr<rtc::IMediaNodeFactory> factory;
  zorva_refptr<rtc::IAudioPcmDataSender> sender;
  zorva_refptr<rtc::ILocalAudioTrack> track;
  std::atomic<bool> running{true};
  std::thread worker;
  if (connection->connect(nullptr, kChannel, isAlice ? "1001" : "1002", 0) != 0 || !events.waitConnected(deadline)) {
    say("#fail not connected");
    status = 1;
  }
  if (status == 0 && isAlice) {
    factory = service->createMediaNodeFactory();
    sender = factory ? factory->createAudioPcmDataSender() : nullptr;
    track = sender ? service->createCustomAudioTrack(sender) : nullptr;
    if (!track || track->setEnabled(true, 0) != 0 || user->publishAudio(track, 0) != 0 ||
        !events.waitPublished(deadline)) {
      say("#fail not published");
      status = 1;
    }
  }
  if (status == 0) {
    worker = std::thread([&] {
      std::vector<int16_t> block(kBlock);
      if (isAlice) {
        // The tone, 10 ms every 10 ms on alice's own clock, from the start.
        uint64_t n = 0;
        auto next = Clock::now();
        while (running.load(std::memory_order_relaxed)) {
          for (size_t i = 0; i < kBlock; ++i, ++n) {
            block[i] = static_cast<int16_t>(kToneAmplitude * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(n) / kRate));
          }
          if (sender->sendAudioPcmData(block.data(), 0, 0, kBlock, rtc::TWO_BYTES_PER_SAMPLE, 1, kRate) != 0) {
            say("#fail sendAudioPcmData");
            break;
          }
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
      } else {
        // The application's playout: 10 ms every 10 ms on bob's own clock.
        rtc::AudioPcmDataInfo info;
        info.samplesPerChannel = kBlock;
        info.channelNum = 1;
        info.sampleCount = kBlock;
        auto next = Clock::now();
        while (running.load(std::memory_order_relaxed)) {
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
          if (service->pullPlaybackAudioPcmData(block.data(), info) == 0 && loud(block.data(), kBlock)) {
            g_blocksHeard.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
    });
    say("#ready");
    serveCommands();
  }
  running.store(false);
  if (worker.joinable()) worker.join();
  if (track) user->unpublishAudio(track, 0);
  user->unregisterLocalUserObserver(&events);
  connection->unregisterObserver(&events);
  connection->disconnect(0);
  track = nullptr;
  sender = nullptr;
  factory = nullptr;
  connection = nullptr;
  service->release();
  return status;
}

// ---- GStreamer's pair -----------------------------------------------------------

// The loopback ports of the GStreamer pair: RTP and RTCP to the receiver,
// RTCP back to the sender.
struct GstPorts {
  int rtp = 0;
  int rtcp = 0;
  int back = 0;
};

std::string gstSenderPipeline(bool pcmu, const GstPorts& p) {
  const std::string encode = pcmu ? "audioresample ! audio/x-raw,rate=8000 ! mulawenc ! rtppcmupay min-ptime=20000000 max-ptime=20000000"
                                  : "opusenc audio-type=voice bitrate=32000 frame-size=20 ! rtpopuspay";
  return "rtpbin name=rb audiotestsrc is-live=true wave=sine freq=1000 volume=0.3 samplesperbuffer=480 ! "
         "audio/x-raw,format=S16LE,rate=48000,channels=1 ! " +
         encode +
         " ! rb.send_rtp_sink_0 "
         "rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" +
         std::to_string(p.rtp) +
         " rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 sync=false async=false port=" + std::to_string(p.rtcp) +
         " udpsrc address=127.0.0.1 port=" + std::to_string(p.back) + " ! rb.recv_rtcp_sink_0";
}

std::string gstReceiverPipeline(bool pcmu, const GstPorts& p) {
  const std::string caps = pcmu ? "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0"
                                : "application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96";
  const std::string decode = pcmu ? "rtppcmudepay ! mulawdec ! audioresample" : "rtpopusdepay ! opusdec";
  return "rtpbin name=rb latency=60 udpsrc address=127.0.0.1 port=" + std::to_string(p.rtp) + " caps=\"" + caps +
         "\" ! rb.recv_rtp_sink_0 rb. ! " + decode +
         " ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! audiomixer ! "
         "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=sink "
         "udpsrc address=127.0.0.1 port=" +
         std::to_string(p.rtcp) +
         " ! rb.recv_rtcp_sink_0 rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 sync=false async=false port=" +
         std::to_string(p.back);
}

int runGst(bool sender, bool pcmu, const GstPorts& ports) {
  gst_init(nullptr, nullptr);
  const std::string description = sender ? gstSenderPipeline(pcmu, ports) : gstReceiverPipeline(pcmu, ports);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    say("#fail %s", error ? error->message : "no pipeline");
    if (error) g_error_free(error);
    return 1;
  }
  if (error) g_error_free(error);
  std::atomic<bool> running{true};
  std::thread puller;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  if (!sender) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    puller = std::thread([&running, sink] {
      while (running.load(std::memory_order_relaxed)) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND / 10);
        if (!sample) continue;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
          // Counted in 10 ms blocks, as bob's are.
          const size_t samples = map.size / 2;
          const size_t blocks = samples / kBlock;
          for (size_t b = 0; b < blocks; ++b) {
            if (loud(reinterpret_cast<const int16_t*>(map.data) + b * kBlock, kBlock)) g_blocksHeard.fetch_add(1);
          }
          gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
      }
      gst_object_unref(sink);
    });
  }
  say("#ready");
  serveCommands();
  running.store(false);
  if (puller.joinable()) puller.join();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return 0;
}

// ---- the orchestrating process --------------------------------------------------

struct Options {
  std::string self;
  std::string fakeService;
  int seconds = 10;
  int warmup = 3;
  int runs = 3;
  std::vector<std::string> codecs = {"pcmu", "opus"};
  std::string logDir;
};

// One side's figures per second of audio over the measured span.
struct Side {
  double cpuMsPerS = 0;
  double switchesPerS = 0;
  double threads = 0;
  double sentPerS = 0;
  double receivedPerS = 0;
  double heardShare = 0;  // of the span's 10 ms blocks
};

struct Run {
  Side send;
  Side receive;
};

bool parseStat(const std::string& line, Sample& s) {
  return std::sscanf(line.c_str(), "#stat %lf %lf %lf %lf %lf %lf", &s.cpuMs, &s.switches, &s.threads, &s.sent,
                     &s.received, &s.heard) == 6;
}

class Bench {
 public:
  explicit Bench(Options options) : o_(std::move(options)) {}

  bool ours(bool pcmu, Run& run) {
    Child service, alice, bob;
    service.name = "fake-service";
    const auto deadline = Clock::now() + std::chrono::seconds(90 + o_.seconds + o_.warmup);
    bool ok = demo::spawn(service, {o_.fakeService});
    int apPort = 0, mediaPort = 0;
    std::string line;
    while (ok && (apPort == 0 || mediaPort == 0) && demo::readLine(service, line, deadline)) {
      std::sscanf(line.c_str(), "access point on 127.0.0.1 port %d", &apPort);
      std::sscanf(line.c_str(), "media edge on 127.0.0.1 udp port %d", &mediaPort);
    }
    ok = ok && apPort != 0 && mediaPort != 0;
    const std::string codec = pcmu ? "pcmu" : "opus";
    auto client = [&](Child& c, const char* name) {
      c.name = name;
      return demo::spawn(c, {o_.self, "--client", name, "--codec", codec, "--ap", std::to_string(apPort), "--log-dir",
                             o_.logDir}) &&
             expect(c, "#ready", deadline);
    };
    ok = ok && client(bob, "bob") && client(alice, "alice");
    ok = ok && measure(alice, bob, run, deadline);
    for (Child* c : {&alice, &bob}) demo::finish(*c, std::chrono::seconds(20));
    demo::finish(service, std::chrono::seconds(5), SIGTERM);
    return ok;
  }

  bool gst(bool pcmu, Run& run) {
    Child sender, receiver;
    const auto deadline = Clock::now() + std::chrono::seconds(60 + o_.seconds + o_.warmup);
    const GstPorts ports = nextPorts();
    const std::string codec = pcmu ? "pcmu" : "opus";
    auto start = [&](Child& c, const char* role) {
      c.name = role;
      return demo::spawn(c, {o_.self, role, "--codec", codec, "--ports", std::to_string(ports.rtp),
                             std::to_string(ports.rtcp), std::to_string(ports.back)}) &&
             expect(c, "#ready", deadline);
    };
    bool ok = start(receiver, "--gst-receive") && start(sender, "--gst-send");
    ok = ok && measure(sender, receiver, run, deadline);
    for (Child* c : {&sender, &receiver}) demo::finish(*c, std::chrono::seconds(10));
    return ok;
  }

 private:
  bool expect(Child& c, const std::string& wanted, Clock::time_point deadline) {
    std::string line;
    while (demo::readLine(c, line, deadline)) {
      if (line.rfind("#fail", 0) == 0) {
        std::fprintf(stderr, "%s: %s\n", c.name.c_str(), line.c_str());
        return false;
      }
      if (line.rfind(wanted, 0) == 0) {
        last_ = line;
        return true;
      }
    }
    std::fprintf(stderr, "%s: no %s\n", c.name.c_str(), wanted.c_str());
    return false;
  }
  bool stat(Child& a, Child& b, Sample& sa, Sample& sb, Clock::time_point deadline) {
    demo::send(a, "stat");
    demo::send(b, "stat");
    return expect(a, "#stat", deadline) && parseStat(last_, sa) && expect(b, "#stat", deadline) &&
           parseStat(last_, sb);
  }
  bool measure(Child& send, Child& receive, Run& run, Clock::time_point deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(o_.warmup));
    Sample s0, r0, s1, r1;
    if (!stat(send, receive, s0, r0, deadline)) return false;
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o_.seconds));
    if (!stat(send, receive, s1, r1, deadline)) return false;
    const double span = std::chrono::duration<double>(Clock::now() - from).count();
    auto side = [span](const Sample& a, const Sample& b) {
      Side s;
      s.cpuMsPerS = (b.cpuMs - a.cpuMs) / span;
      s.switchesPerS = (b.switches - a.switches) / span;
      s.threads = b.threads;
      s.sentPerS = (b.sent - a.sent) / span;
      s.receivedPerS = (b.received - a.received) / span;
      s.heardShare = (b.heard - a.heard) / (span * 100.0);
      return s;
    };
    run.send = side(s0, s1);
    run.receive = side(r0, r1);
    return true;
  }
  GstPorts nextPorts() {
    // Ports the system hands out for the asking, released at once: on the
    // private loopback nothing else takes them meanwhile.
    GstPorts p;
    int* out[] = {&p.rtp, &p.rtcp, &p.back};
    std::vector<int> fds;
    for (int* port : out) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        *port = ntohs(a.sin_port);
      }
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    return p;
  }

  Options o_;
  std::string last_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A row's medians over its runs.
Run medians(const std::vector<Run>& runs) {
  Run m;
  auto pick = [&](auto field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(field(r));
    return median(v);
  };
  for (int which = 0; which < 2; ++which) {
    Side& s = which == 0 ? m.send : m.receive;
    auto side = [which](const Run& r) -> const Side& { return which == 0 ? r.send : r.receive; };
    s.cpuMsPerS = pick([&](const Run& r) { return side(r).cpuMsPerS; });
    s.switchesPerS = pick([&](const Run& r) { return side(r).switchesPerS; });
    s.threads = pick([&](const Run& r) { return side(r).threads; });
    s.sentPerS = pick([&](const Run& r) { return side(r).sentPerS; });
    s.receivedPerS = pick([&](const Run& r) { return side(r).receivedPerS; });
    s.heardShare = pick([&](const Run& r) { return side(r).heardShare; });
  }
  return m;
}

void printRun(const std::string& row, const char* label, const Run& r) {
  std::printf("%-20s %-7s cpu_ms/s send %6.2f recv %6.2f both %6.2f | ctxsw/s send %6.0f recv %6.0f | "
              "dgrams/s send tx %5.1f rx %5.1f, recv tx %5.1f rx %5.1f | threads %2.0f/%2.0f | heard %3.0f%%\n",
              row.c_str(), label, r.send.cpuMsPerS, r.receive.cpuMsPerS, r.send.cpuMsPerS + r.receive.cpuMsPerS,
              r.send.switchesPerS, r.receive.switchesPerS, r.send.sentPerS, r.send.receivedPerS, r.receive.sentPerS,
              r.receive.receivedPerS, r.send.threads, r.receive.threads, 100.0 * r.receive.heardShare);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_call_cost [--seconds N] [--warmup N] [--runs N] [--rows pcmu,opus] "
               "[--fake-service PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  demo::program = "bench_call_cost";
  signal(SIGPIPE, SIG_IGN);
  Options o;
  o.self = argv[0];
  if (char* real = realpath("/proc/self/exe", nullptr)) {
    o.self = real;
    std::free(real);
  }
  o.fakeService = demo::directoryOf(o.self) + "/fake-service";
  std::string role, name, codec = "opus", logDir;
  int apPort = 0;
  GstPorts ports;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--client" && hasValue) {
      role = "client";
      name = argv[++i];
    } else if (a == "--gst-send" || a == "--gst-receive") {
      role = a;
    } else if (a == "--codec" && hasValue) {
      codec = argv[++i];
    } else if (a == "--ap" && hasValue) {
      apPort = static_cast<int>(demo::positiveArgument(argv[++i], 65535));
    } else if (a == "--ports" && i + 3 < argc) {
      ports.rtp = static_cast<int>(demo::positiveArgument(argv[++i], 65535));
      ports.rtcp = static_cast<int>(demo::positiveArgument(argv[++i], 65535));
      ports.back = static_cast<int>(demo::positiveArgument(argv[++i], 65535));
    } else if (a == "--log-dir" && hasValue) {
      logDir = argv[++i];
    } else if (a == "--seconds" && hasValue) {
      o.seconds = static_cast<int>(demo::positiveArgument(argv[++i], 3600));
    } else if (a == "--warmup" && hasValue) {
      o.warmup = static_cast<int>(demo::positiveArgument(argv[++i], 3600));
    } else if (a == "--runs" && hasValue) {
      o.runs = static_cast<int>(demo::positiveArgument(argv[++i], 100));
    } else if (a == "--rows" && hasValue) {
      o.codecs.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        o.codecs.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a == "--fake-service" && hasValue) {
      o.fakeService = argv[++i];
    } else {
      return usage();
    }
  }
  for (const std::string& c : o.codecs) {
    if (c != "pcmu" && c != "opus") return usage();
  }
  if (codec != "pcmu" && codec != "opus") return usage();
  if (role == "client") {
    if ((name != "alice" && name != "bob") || apPort == 0 || logDir.empty()) return usage();
    if (chdir(logDir.c_str()) != 0) return 1;
    return runClient(name, apPort, logDir, codec == "pcmu");
  }
  if (!role.empty()) {
    if (ports.rtp == 0 || ports.rtcp == 0 || ports.back == 0) return usage();
    return runGst(role == "--gst-send", codec == "pcmu", ports);
  }
  if (o.seconds == 0 || o.runs == 0) return usage();
  if (!demo::makeLogDir(o.logDir)) return 1;
  std::printf("%s\n", demo::isolateNetwork() ? "network: a namespace of its own (loopback only)"
                                             : "network: the host's loopback");
  std::printf("%d s of audio per run after %d s of warm-up, %d runs, rows interleaved\n", o.seconds, o.warmup, o.runs);
  std::fflush(stdout);
  Bench bench(o);
  std::map<std::string, std::vector<Run>> rows;
  std::vector<std::string> order;
  for (const std::string& c : o.codecs) {
    order.push_back("BM_CallCost/" + c);
    order.push_back("BM_GstCallCost/" + c);
  }
  bool ok = true;
  for (int r = 0; r < o.runs; ++r) {
    for (const std::string& c : o.codecs) {
      const bool pcmu = c == "pcmu";
      for (bool gst : {false, true}) {
        const std::string row = std::string(gst ? "BM_GstCallCost/" : "BM_CallCost/") + c;
        Run run;
        const bool done = gst ? bench.gst(pcmu, run) : bench.ours(pcmu, run);
        if (!done) {
          std::printf("%-20s run %d failed\n", row.c_str(), r + 1);
          ok = false;
          continue;
        }
        char label[16];
        std::snprintf(label, sizeof label, "run %d", r + 1);
        printRun(row, label, run);
        rows[row].push_back(run);
      }
    }
  }
  std::printf("\nmedians\n");
  for (const std::string& row : order) {
    if (!rows[row].empty()) printRun(row, "median", medians(rows[row]));
  }
  std::printf("\nratios (ours / GStreamer's, medians)\n");
  for (const std::string& c : o.codecs) {
    const auto& a = rows["BM_CallCost/" + c];
    const auto& g = rows["BM_GstCallCost/" + c];
    if (a.empty() || g.empty()) continue;
    const Run ma = medians(a), mg = medians(g);
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("%-6s cpu both %.2fx (goal 1.2x), send %.2fx, recv %.2fx (goal 1.5x each); "
                "ctxsw both %.2fx (goal 2x), send %.2fx, recv %.2fx\n",
                c.c_str(), ratio(ma.send.cpuMsPerS + ma.receive.cpuMsPerS, mg.send.cpuMsPerS + mg.receive.cpuMsPerS),
                ratio(ma.send.cpuMsPerS, mg.send.cpuMsPerS), ratio(ma.receive.cpuMsPerS, mg.receive.cpuMsPerS),
                ratio(ma.send.switchesPerS + ma.receive.switchesPerS, mg.send.switchesPerS + mg.receive.switchesPerS),
                ratio(ma.send.switchesPerS, mg.send.switchesPerS), ratio(ma.receive.switchesPerS, mg.receive.switchesPerS));
  }
  std::error_code ec;
  if (ok) std::filesystem::remove_all(o.logDir, ec);
  else std::printf("logs: %s\n", o.logDir.c_str());
  return ok ? 0 : 1;
}
