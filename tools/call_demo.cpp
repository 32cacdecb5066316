// call-demo: a call between two client processes through the library,
// against the standalone fake service on loopback.
//
//   call-demo [--fake-service PATH] [--timeout SECONDS] [--log-dir DIR] [--wav FILE]
//             [--payload-type 0|8] [--alice-netns NAME] [--speech SECONDS]
//
// starts fake-service (by default the one beside this program), then two
// client processes, "alice" and "bob". Each makes the engine's service
// (sound device off), points the engine's media lookup at the fake access
// point, asks for the multipath media client, creates a connection and
// joins the channel "call-demo". Audio goes with the engine's default
// profile (Opus at 48 kHz), or with --payload-type with that G.711 payload
// type ("che.audio.custom_payload_type": 0 PCMU, 8 PCMA). Alice publishes a
// PCM track fed through a PCM data sender of the media node factory and
// pushes, in 10 ms frames on her own clock, a 1 kHz tone at -10 dBFS, a
// 6 kHz tone (which only wideband audio carries; not with G.711) and then a
// spoken phrase:
// by default one that espeak-ng and sox make at run time, else the WAV file
// FILE (converted by sox to 48 kHz mono). Bob pulls playback with the service's playout pull at 48 kHz mono
// every 10 ms and writes what he heard to heard.wav in the log directory
// (alice writes what she sent to sent.wav beside it). Each side prints the
// other joining; alice leaves first and bob prints her leaving. The demo then prints
// the tones' frequencies and signal-to-noise ratios and the phrase's
// correlation as bob heard them (the mean over 250 ms windows, each aligned
// on its own), and "every step succeeded" when each tone sent lies within
// 1 % of its frequency at 25 dB or
// more and the phrase correlates at 0.9 or more; it exits 0 only then. SECONDS is a whole number from 1 to
// 86400 (default 150). The clients' logs go to DIR (default a new directory
// under /tmp, removed after a run where every step succeeded).
//
// Where the process may, it first moves into a network namespace of its own
// with only a loopback interface, so that nothing it or the library sends can
// leave the machine; elsewhere it runs on the host's loopback. With
// --alice-netns it stays where it was started and starts alice in the named
// namespace (scripts/netbench-call makes one whose link it shapes). With
// --speech the phrase repeats to fill SECONDS and alice prints, once a
// second, "#rate WALL_MS BYTES": the wall clock and her send stream's bytes
// so far.
//
// The same program is the client process:
//
//   call-demo --client alice|bob --ap PORT --log-dir DIR [--wav FILE] [--payload-type N]
//
// which prints "#connected" once joined; alice then "#published" once her
// track is published and, after the command "go", "#sent" once everything
// was pushed; bob, after "record", "#recording", and after "stop",
// "#stopped" once heard.wav is written. Failures are lines starting
// "#fail". The end of standard input ends a client.
//
// Only the public headers and the shared library are used for the call;
// the tone, the phrase maker and the measurements are the tests' own.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo_processes.h"
#include "example_settings.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/spoken_phrases.h"
#include "zorva/local_user.h"
#include "zorva/media_node_factory.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"

namespace {

using demo::Child;
using demo::Clock;

// Any 32 characters: the fake service accepts every app id.
constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";
constexpr char kChannel[] = "call-demo";
constexpr char kAliceUid[] = "1001";
constexpr char kBobUid[] = "1002";
constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;
constexpr long kMaxTimeoutSeconds = 86400;
// What alice sends: the tone, a gap, the phrase, then silence for the
// network's delay. Bob joins as an audience member, whose jitter buffer
// grows to the audience's larger minimum playout delay by stretching what
// it plays; the tone lasts until that has settled.
constexpr double kToneSeconds = 8.0;
// The second tone, high in the band, after the first.
constexpr double kHighToneHz = 6000.0;
constexpr double kHighToneSeconds = 2.0;
constexpr double kGapSeconds = 0.5;
constexpr double kTrailSeconds = 1.0;
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);
// The phrases are compared below 3 kHz: G.711 carries nothing above 4 kHz,
// so both sides are low-passed first. Delays are searched on every
// kDecimation-th sample (8 kHz), then refined at 48 kHz.
constexpr size_t kDecimation = 6;
constexpr double kPhraseCutoffHz = 3000.0;
// Bounds the figures must meet.
constexpr double kMaxToneError = 0.01;  // of the tone's frequency
constexpr double kMinToneSnrDb = 25.0;
constexpr double kMinPhraseCorrelation = 0.9;

// ---- WAV files (16-bit PCM) -------------------------------------------------

void putLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool writeWav(const std::string& path, const std::vector<int16_t>& samples) {
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::string header = "RIFF";
  putLe(header, 36 + dataBytes, 4);
  header += "WAVEfmt ";
  putLe(header, 16, 4);
  putLe(header, 1, 2);  // PCM
  putLe(header, 1, 2);  // mono
  putLe(header, kRate, 4);
  putLe(header, kRate * 2, 4);
  putLe(header, 2, 2);
  putLe(header, 16, 2);
  header += "data";
  putLe(header, dataBytes, 4);
  std::ofstream f(path, std::ios::binary);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  for (int16_t s : samples) {
    const char bytes[2] = {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF)};
    f.write(bytes, 2);
  }
  return static_cast<bool>(f);
}

uint32_t getLe(const std::string& in, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return value;
}

// The samples of a 48 kHz mono 16-bit PCM WAV file; empty when it is not one.
std::vector<int16_t> readWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (in.size() < 12 || in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WAVE") != 0) return {};
  bool formatOk = false;
  for (size_t at = 12; at + 8 <= in.size();) {
    const std::string id = in.substr(at, 4);
    const size_t size = getLe(in, at + 4, 4);
    const size_t body = at + 8;
    if (size > in.size() - body) return {};
    if (id == "fmt " && size >= 16) {
      formatOk = getLe(in, body, 2) == 1 && getLe(in, body + 2, 2) == 1 && getLe(in, body + 4, 4) == kRate &&
                 getLe(in, body + 14, 2) == 16;
    } else if (id == "data" && formatOk) {
      std::vector<int16_t> samples(size / 2);
      for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(getLe(in, body + 2 * i, 2));
      }
      return samples;
    }
    at = body + size + (size & 1);
  }
  return {};
}

// ---- the client process -------------------------------------------------------

struct ClientOptions {
  std::string name;
  int apPort = 0;
  std::string logDir;
  std::string wav;  // alice's phrase; empty: spoken at run time
  int payloadType = -1;  // the G.711 payload type to send; -1 the default profile
  // > 0: the phrase is repeated to fill this many seconds, and alice reports
  // her send stream once a second.
  long speechSeconds = 0;
};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::mutex g_outMu;
void say(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_outMu);
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Tells the client's thread what the local user and the connection say.
class CallEvents final : public zorva::rtc::ILocalUserObserver, public zorva::rtc::IRtcConnectionObserver {
 public:
  void onAudioTrackPublishSuccess(zorva::zorva_refptr<zorva::rtc::ILocalAudioTrack>) override {
    set(published_);
    say("published");
  }
  void onLocalAudioTrackStateChanged(zorva::zorva_refptr<zorva::rtc::ILocalAudioTrack>, int error) override {
    if (error != 0) say("publishing failed: %d", error);
  }
  void onUserAudioTrackSubscribed(const char* userId,
                                  zorva::zorva_refptr<zorva::rtc::IRemoteAudioTrack>) override {
    say("hears user %s", userId);
  }
  void onConnected(const zorva::rtc::ConnectionInfo& info, int) override {
    say("connected as uid %d", info.localUid);
    set(connected_);
  }
  void onConnectionFailure(const zorva::rtc::ConnectionInfo&, int reason) override {
    say("connection failed: %d", reason);
  }
  void onUserJoined(zorva::rtc::user_id_t userId) override { say("user %s joined", userId); }
  void onUserLeft(zorva::rtc::user_id_t userId, int reason) override {
    say("user %s left (reason %d)", userId, reason);
  }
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

// What alice sends: the tone, a gap, the phrase and trailing silence.
std::optional<std::vector<double>> aliceSignal(const ClientOptions& options, size_t* phraseLength) {
  std::vector<double> phrase;
  if (options.wav.empty()) {
    std::string error;
    const auto spoken = fakes::makeSpokenPhrases(kRate, fakes::defaultSentences(), 200, 12000.0, &error);
    if (!spoken) {
      say("#fail no phrase: %s", error.c_str());
      return std::nullopt;
    }
    phrase = spoken->samples;
  } else {
    const std::string converted = options.logDir + "/phrase.wav";
    const std::string command = "sox '" + options.wav + "' -r 48000 -c 1 -b 16 -e signed-integer '" + converted + "'";
    if (options.wav.find('\'') != std::string::npos || std::system(command.c_str()) != 0) {
      say("#fail sox cannot convert %s", options.wav.c_str());
      return std::nullopt;
    }
    const std::vector<int16_t> s16 = readWav(converted);
    if (s16.empty()) {
      say("#fail %s holds no audio", options.wav.c_str());
      return std::nullopt;
    }
    phrase = fakes::toDoubles(s16.data(), s16.size());
  }
  if (options.speechSeconds > 0) {
    const std::vector<double> once = phrase;
    const size_t wanted = static_cast<size_t>(options.speechSeconds) * kRate;
    while (phrase.size() < wanted) {
      phrase.resize(phrase.size() + static_cast<size_t>(kGapSeconds * kRate), 0.0);
      phrase.insert(phrase.end(), once.begin(), once.end());
    }
  }
  std::vector<double> signal =
      fakes::makeTone(1000.0, kRate, static_cast<size_t>(kToneSeconds * kRate), kToneAmplitude, 0.0);
  // G.711 carries nothing at 6 kHz: its calls go without the high tone.
  if (options.payloadType < 0) {
    const std::vector<double> high =
        fakes::makeTone(kHighToneHz, kRate, static_cast<size_t>(kHighToneSeconds * kRate), kToneAmplitude, 0.0);
    signal.insert(signal.end(), high.begin(), high.end());
  }
  signal.resize(signal.size() + static_cast<size_t>(kGapSeconds * kRate), 0.0);
  signal.insert(signal.end(), phrase.begin(), phrase.end());
  signal.resize(signal.size() + static_cast<size_t>(kTrailSeconds * kRate), 0.0);
  *phraseLength = phrase.size();
  return signal;
}

int runClient(const ClientOptions& options) {
  using namespace zorva;
  const bool isAlice = options.name == "alice";
  const auto joinDeadline = Clock::now() + std::chrono::seconds(60);
  IZorvaService* service = createZorvaService();
  if (service == nullptr) {
    say("#fail no service");
    return 1;
  }
  const std::string logFile = options.logDir + "/" + options.name + ".log";
  ap::ZorvaServiceConfigEx config;
  config.appId = kAppId;
  config.enableAudioDevice = false;
  config.enableRemoteConfig = false;
  config.dataDirectory = options.logDir.c_str();
  config.logConfig.filePath = logFile.c_str();
  int code = service->initializeEx(config);
  if (code != 0) {
    say("#fail initialize: %d", code);
    service->release();
    return 1;
  }
  IParameterAccessor* parameters = service->getZorvaParameter();
  if (parameters == nullptr) {
    say("#fail no parameters");
    service->release();
    return 1;
  }
  // The engine's media lookup asks the fake access point, which names the
  // fake media edge; the multipath client speaks to that edge. The same
  // settings as the call example's.
  std::string settings = zorva_example::callParameters("127.0.0.1", options.apPort, true);
  if (options.payloadType >= 0) {
    settings.pop_back();
    settings += ",\"che.audio.custom_payload_type\":" + std::to_string(options.payloadType) + "}";
  }
  code = parameters->setParameters(settings.c_str());
  if (code != 0) {
    parameters->releaseRef();
    say("#fail setParameters: %d", code);
    service->release();
    return 1;
  }
  if (!isAlice && (code = service->setExternalAudioSink(true, kRate, 1)) != 0) {
    say("#fail setExternalAudioSink: %d", code);
    parameters->releaseRef();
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
  std::atomic<bool> pulling{true};
  std::atomic<bool> recording{false};
  std::mutex heardMu;
  std::vector<int16_t> heard;
  std::thread puller;
  std::string line;

  if (connection->connect(nullptr, kChannel, isAlice ? kAliceUid : kBobUid, 0) != 0 ||
      !events.waitConnected(joinDeadline)) {
    say("#fail not connected");
    status = 1;
  } else {
    say("#connected");
  }
  if (status == 0 && isAlice) {
    factory = service->createMediaNodeFactory();
    sender = factory ? factory->createAudioPcmDataSender() : nullptr;
    track = sender ? service->createCustomAudioTrack(sender) : nullptr;
    if (!track || track->setEnabled(true, 0) != 0 || user->publishAudio(track, 0) != 0 ||
        !events.waitPublished(joinDeadline)) {
      say("#fail not published");
      status = 1;
    } else {
      say("#published");
    }
  }
  if (status == 0 && !isAlice) {
    // The application's playout: 10 ms every 10 ms on bob's own clock.
    puller = std::thread([&] {
      std::vector<int16_t> block(kBlock);
      rtc::AudioPcmDataInfo info;
      info.samplesPerChannel = kBlock;
      info.channelNum = 1;
      info.sampleCount = kBlock;
      auto next = Clock::now();
      while (pulling.load()) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        if (service->pullPlaybackAudioPcmData(block.data(), info) != 0) std::fill(block.begin(), block.end(), 0);
        if (recording.load()) {
          std::lock_guard<std::mutex> lock(heardMu);
          heard.insert(heard.end(), block.begin(), block.end());
        }
      }
    });
  }
  while (status == 0 && std::getline(std::cin, line)) {
    if (isAlice && line == "go") {
      size_t phraseLength = 0;
      const std::optional<std::vector<double>> signal = aliceSignal(options, &phraseLength);
      if (!signal) {
        status = 1;
        break;
      }
      const std::vector<int16_t> s16 = fakes::toS16(*signal);
      writeWav(options.logDir + "/sent.wav", s16);
      auto next = Clock::now();
      size_t blocks = 0;
      for (size_t at = 0; at + kBlock <= s16.size(); at += kBlock) {
        // Once a second: the wall clock (ms) and the send stream's bytes so
        // far (RTP, headers included), for a shaped link's per-second rows.
        if (options.speechSeconds > 0 && blocks++ % 100 == 0) {
          rtc::LocalAudioDetailedStats stats;
          const long long bytes = user->getLocalAudioStatistics(stats) ? static_cast<long long>(stats.bytes_sent) : -1;
          const long long wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
          say("#rate %lld %lld", wallMs, bytes);
        }
        const int sent = sender->sendAudioPcmData(s16.data() + at, 0, 0, kBlock, rtc::TWO_BYTES_PER_SAMPLE, 1, kRate);
        if (sent != 0) {
          say("#fail sendAudioPcmData: %d", sent);
          status = 1;
          break;
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      if (status == 0) say("#sent %zu", phraseLength);
    } else if (!isAlice && line == "record") {
      recording.store(true);
      say("#recording");
    } else if (!isAlice && line == "stop") {
      recording.store(false);
      std::lock_guard<std::mutex> lock(heardMu);
      if (!writeWav(options.logDir + "/heard.wav", heard)) {
        say("#fail cannot write heard.wav");
        status = 1;
      } else {
        say("#stopped");
      }
    }
  }
  pulling.store(false);
  if (puller.joinable()) puller.join();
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

// ---- the orchestrating process -------------------------------------------------

class Orchestrator {
 public:
  Orchestrator(std::string self, std::string fakeService, std::chrono::seconds timeout, std::string logDir,
               std::string wav, int payloadType, std::string aliceNetns, long speechSeconds)
      : self_(std::move(self)),
        fakeService_(std::move(fakeService)),
        deadline_(Clock::now() + timeout),
        logDir_(std::move(logDir)),
        wav_(std::move(wav)),
        payloadType_(payloadType),
        aliceNetns_(std::move(aliceNetns)),
        speechSeconds_(speechSeconds) {}

  int run() {
    service_.name = "fake-service";
    if (!demo::spawn(service_, {fakeService_})) {
      std::fprintf(stderr, "call-demo: cannot start %s\n", fakeService_.c_str());
      return 1;
    }
    int apPort = 0;
    int mediaPort = 0;
    std::string line;
    while ((apPort == 0 || mediaPort == 0) && demo::readLine(service_, line, deadline_)) {
      std::printf("fake-service | %s\n", line.c_str());
      std::sscanf(line.c_str(), "access point on 127.0.0.1 port %d", &apPort);
      std::sscanf(line.c_str(), "media edge on 127.0.0.1 udp port %d", &mediaPort);
    }
    bool ok = apPort != 0 && mediaPort != 0;
    if (!ok) std::fprintf(stderr, "call-demo: the fake service did not report its ports\n");
    ok = ok && start(bob_, "bob", apPort) && expect(bob_, "#connected");
    ok = ok && start(alice_, "alice", apPort) && expect(alice_, "#connected") && expect(alice_, "#published");
    ok = ok && command(bob_, "record", "#recording") && command(alice_, "go", "#sent");
    // Over a shaped link alice's last words may still be on their way.
    if (ok && speechSeconds_ > 0) std::this_thread::sleep_for(std::chrono::seconds(5));
    ok = ok && command(bob_, "stop", "#stopped");
    // Alice leaves first: bob, still in the call, hears her go.
    for (Child* c : {&alice_, &bob_}) {
      const int status = demo::finish(*c, std::chrono::seconds(20));
      if (status != 0) {
        std::printf("%s ended with status %d\n", c->name.c_str(), status);
        ok = false;
      }
      if (c == &alice_) ok = ok && expect(bob_, std::string("user ") + kAliceUid + " left");
    }
    demo::finish(service_, std::chrono::seconds(5), SIGTERM);
    ok = ok && compare();
    std::printf("%s\n", ok ? "call demo finished: every step succeeded"
                           : "call demo failed (the logs and WAV files are in the log directory)");
    std::fflush(stdout);
    return ok ? 0 : 1;
  }

 private:
  bool start(Child& child, const char* name, int apPort) {
    child.name = name;
    std::vector<std::string> argv = {self_, "--client", name, "--ap", std::to_string(apPort), "--log-dir", logDir_};
    if (!wav_.empty()) argv.insert(argv.end(), {"--wav", wav_});
    if (payloadType_ >= 0) argv.insert(argv.end(), {"--payload-type", std::to_string(payloadType_)});
    if (speechSeconds_ > 0) argv.insert(argv.end(), {"--speech", std::to_string(speechSeconds_)});
    // Alice in a network namespace of her own, whose link to this one the
    // caller shapes.
    if (&child == &alice_ && !aliceNetns_.empty()) {
      argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", aliceNetns_});
    }
    if (!demo::spawn(child, argv)) {
      std::fprintf(stderr, "call-demo: cannot start %s\n", name);
      return false;
    }
    return true;
  }
  // Prints the child's lines until one starts with `wanted`; false on a
  // "#fail" line, at its end or past the deadline.
  bool expect(Child& child, const std::string& wanted) {
    std::string line;
    while (demo::readLine(child, line, deadline_)) {
      std::printf("%-5s | %s\n", child.name.c_str(), line.c_str());
      std::fflush(stdout);
      if (line.rfind("#fail", 0) == 0) return false;
      if (line.rfind(wanted, 0) == 0) {
        lastLine_ = line;
        return true;
      }
    }
    std::printf("%-5s | (no %s)\n", child.name.c_str(), wanted.c_str());
    return false;
  }
  bool command(Child& child, const std::string& text, const std::string& wanted) {
    demo::send(child, text);
    if (!expect(child, wanted)) return false;
    if (&child == &alice_) std::sscanf(lastLine_.c_str(), "#sent %zu", &phraseLength_);
    return true;
  }

  // What bob heard against what alice sent.
  bool compare() {
    const std::vector<int16_t> sent16 = readWav(logDir_ + "/sent.wav");
    const std::vector<int16_t> heard16 = readWav(logDir_ + "/heard.wav");
    const size_t toneLength = static_cast<size_t>(kToneSeconds * kRate);
    const size_t highStart = toneLength;
    const bool withHighTone = payloadType_ < 0;
    const size_t phraseStart = toneLength + (withHighTone ? static_cast<size_t>(kHighToneSeconds * kRate) : 0) +
                               static_cast<size_t>(kGapSeconds * kRate);
    if (sent16.size() < phraseStart + phraseLength_ || phraseLength_ == 0 || heard16.empty()) {
      std::printf("no recording to compare\n");
      return false;
    }
    const std::vector<double> sent = fakes::toDoubles(sent16.data(), sent16.size());
    const std::vector<double> heard = fakes::toDoubles(heard16.data(), heard16.size());
    // The tone's onset in what bob heard gives the delay to a few samples;
    // the phrase is then aligned finely around it.
    size_t onset = 0;
    while (onset < heard.size() && std::abs(heard[onset]) < 0.25 * kToneAmplitude) ++onset;
    // A shaped link's run (--speech) may end before bob heard the phrase's
    // end: what he did hear is compared.
    const bool partial = speechSeconds_ > 0;
    if (onset + phraseStart + (partial ? 0 : phraseLength_) >= heard.size()) {
      std::printf("bob heard no tone, or too late to compare (%zu of %zu samples)\n", onset, heard.size());
      return false;
    }
    std::printf("bob heard the tone after %.1f ms of recording\n", 1000.0 * static_cast<double>(onset) / kRate);
    // The tone after half a second of settling, one second of it.
    const std::vector<double> toneHeard(heard.begin() + static_cast<std::ptrdiff_t>(onset + kRate / 2),
                                        heard.begin() + static_cast<std::ptrdiff_t>(onset + kRate / 2 + kRate));
    const std::vector<double> toneSent(sent.begin() + kRate / 2, sent.begin() + kRate / 2 + kRate);
    const double frequency = fakes::dominantFrequencyHz(toneHeard, kRate);
    const double snr = fakes::snrAfterAlignmentDb(toneSent, toneHeard, kRate / 1000);
    // The phrase, both sides low-passed, in 250 ms windows, each aligned on
    // its own from 100 ms before the tone's delay to a second after it:
    // the two processes keep time each by its own clock, so bob's jitter
    // buffer may move its delay while it plays. Quiet windows (more than
    // 20 dB below the loudest) are left out, as their alignment rests on
    // little. The figure is the windows' mean correlation.
    const size_t margin = kRate / 10;
    const size_t later = kRate;
    const std::vector<double> phraseSent = phraseBand(sent, phraseStart, phraseLength_);
    const size_t heardFrom = onset + phraseStart - margin;
    const std::vector<double> phraseHeard =
        phraseBand(heard, heardFrom, std::min(heard.size() - heardFrom, phraseLength_ + margin + later));
    const size_t window = kRate / 4;
    const size_t maxLag = margin + later;
    auto slice = [](const std::vector<double>& v, size_t begin, size_t end) {
      return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(std::min(begin, v.size())),
                                 v.begin() + static_cast<std::ptrdiff_t>(std::min(end, v.size())));
    };
    double loudest = -300.0;
    for (size_t at = 0; at + window <= phraseSent.size(); at += window) {
      loudest = std::max(loudest, fakes::rmsDbfs(slice(phraseSent, at, at + window)));
    }
    double correlationSum = 0;
    size_t windows = 0;
    size_t minLag = maxLag;
    size_t maxSeen = 0;
    std::string perWindow;
    for (size_t at = 0; at + window <= phraseSent.size(); at += window) {
      if (partial && at + window + maxLag > phraseHeard.size()) break;
      const std::vector<double> part = slice(phraseSent, at, at + window);
      if (fakes::rmsDbfs(part) < loudest - 20.0) continue;
      size_t lag = 0;
      const double c = fakes::correlationAfterFineAlignment(part, slice(phraseHeard, at, at + window + maxLag),
                                                            maxLag, kDecimation, &lag);
      correlationSum += c;
      char item[48];
      std::snprintf(item, sizeof item, " %zu:%.1f/%.2f", at * 1000 / kRate,
                    1000.0 * static_cast<double>(lag) / kRate, c);
      perWindow += item;
      ++windows;
      minLag = std::min(minLag, lag);
      maxSeen = std::max(maxSeen, lag);
    }
    const double correlation = windows > 0 ? correlationSum / static_cast<double>(windows) : 0.0;
    auto fromToneMs = [&](size_t lag) {
      return 1000.0 * (static_cast<double>(lag) - static_cast<double>(margin)) / kRate;
    };
    std::printf("phrase windows (ms into the phrase: delay ms/correlation):%s\n", perWindow.c_str());
    bool toneOk = std::abs(frequency - 1000.0) <= kMaxToneError * 1000.0 && snr >= kMinToneSnrDb;
    const bool phraseOk = correlation >= kMinPhraseCorrelation;
    std::printf("tone: %.2f Hz, SNR %.1f dB (wanted 1000 +- 1 %%, at least %.0f dB): %s\n", frequency, snr,
                kMinToneSnrDb, toneOk ? "ok" : "FAILED");
    if (withHighTone) {
      // The middle half second of the high tone: bob's buffer may have moved
      // its delay by a few hundred ms since the onset, and a steady tone needs
      // no alignment beyond one period.
      const size_t highAt = onset + highStart + 3 * kRate / 4;
      const std::vector<double> highHeard(heard.begin() + static_cast<std::ptrdiff_t>(highAt),
                                          heard.begin() + static_cast<std::ptrdiff_t>(highAt + kRate / 2));
      const std::vector<double> highSent(sent.begin() + static_cast<std::ptrdiff_t>(highStart + 3 * kRate / 4),
                                         sent.begin() + static_cast<std::ptrdiff_t>(highStart + 5 * kRate / 4));
      const double highFrequency = fakes::dominantFrequencyHz(highHeard, kRate);
      const double highSnr = fakes::snrAfterAlignmentDb(highSent, highHeard, kRate / 100);
      const bool highOk =
          std::abs(highFrequency - kHighToneHz) <= kMaxToneError * kHighToneHz && highSnr >= kMinToneSnrDb;
      std::printf("6 kHz tone: %.2f Hz, SNR %.1f dB (wanted 6000 +- 1 %%, at least %.0f dB): %s\n", highFrequency,
                  highSnr, kMinToneSnrDb, highOk ? "ok" : "FAILED");
      toneOk = toneOk && highOk;
    }
    std::printf("phrase: correlation %.3f over %zu windows at %+.1f to %+.1f ms from the tone's delay (wanted at "
                "least %.2f): %s\n",
                correlation, windows, fromToneMs(std::min(minLag, maxSeen)), fromToneMs(maxSeen),
                kMinPhraseCorrelation, phraseOk ? "ok" : "FAILED");
    return toneOk && phraseOk;
  }
  // `count` samples from `from`, low-passed.
  static std::vector<double> phraseBand(const std::vector<double>& in, size_t from, size_t count) {
    const size_t begin = std::min(from, in.size());
    const size_t end = std::min(in.size(), begin + count);
    const std::vector<double> part(in.begin() + static_cast<std::ptrdiff_t>(begin),
                                   in.begin() + static_cast<std::ptrdiff_t>(end));
    return fakes::lowPassDecimated(part, kRate, kPhraseCutoffHz, 1);
  }

  std::string self_;
  std::string fakeService_;
  Clock::time_point deadline_;
  std::string logDir_;
  std::string wav_;
  int payloadType_;
  std::string aliceNetns_;
  long speechSeconds_;
  Child service_;
  Child alice_;
  Child bob_;
  std::string lastLine_;
  size_t phraseLength_ = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: call-demo [--fake-service PATH] [--timeout SECONDS] [--log-dir DIR] [--wav FILE]\n"
               "                 [--payload-type 0|8] [--alice-netns NAME] [--speech SECONDS]\n"
               "       call-demo --client alice|bob --ap PORT --log-dir DIR [--wav FILE] [--payload-type 0|8]\n"
               "                 [--speech SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  demo::program = "call-demo";
  signal(SIGPIPE, SIG_IGN);
  ClientOptions client;
  std::string self = argv[0];
  if (char* real = realpath("/proc/self/exe", nullptr)) {
    self = real;
    std::free(real);
  }
  std::string fakeService = demo::directoryOf(self) + "/fake-service";
  long timeout = 150;
  std::string logDir;
  std::string wav;
  int payloadType = -1;
  std::string aliceNetns;
  long speechSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--client" && hasValue) {
      client.name = argv[++i];
    } else if (a == "--ap" && hasValue) {
      client.apPort = static_cast<int>(demo::positiveArgument(argv[++i], 65535));
    } else if (a == "--payload-type" && hasValue) {
      const std::string value = argv[++i];
      if (value != "0" && value != "8") {
        std::fprintf(stderr, "call-demo: --payload-type takes 0 (PCMU) or 8 (PCMA)\n");
        return usage();
      }
      payloadType = std::stoi(value);
    } else if (a == "--wav" && hasValue) {
      char* real = realpath(argv[++i], nullptr);
      if (real == nullptr) {
        std::fprintf(stderr, "call-demo: no file %s\n", argv[i]);
        return 1;
      }
      wav = real;
      std::free(real);
    } else if (a == "--fake-service" && hasValue) {
      char* real = realpath(argv[++i], nullptr);
      fakeService = real ? real : argv[i];
      std::free(real);
    } else if (a == "--timeout" && hasValue) {
      timeout = demo::positiveArgument(argv[++i], kMaxTimeoutSeconds);
      if (timeout == 0) {
        std::fprintf(stderr, "call-demo: --timeout takes whole seconds from 1 to %ld\n", kMaxTimeoutSeconds);
        return usage();
      }
    } else if (a == "--log-dir" && hasValue) {
      logDir = argv[++i];
    } else if (a == "--alice-netns" && hasValue) {
      aliceNetns = argv[++i];
      // Passed to ip(8) as one argument; a name of its own kind only.
      if (aliceNetns.empty() || aliceNetns.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos) {
        std::fprintf(stderr, "call-demo: --alice-netns takes a namespace name (a-z, 0-9, - and _)\n");
        return usage();
      }
    } else if (a == "--speech" && hasValue) {
      speechSeconds = demo::positiveArgument(argv[++i], 3600);
      if (speechSeconds == 0) {
        std::fprintf(stderr, "call-demo: --speech takes whole seconds from 1 to 3600\n");
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (!client.name.empty()) {
    if ((client.name != "alice" && client.name != "bob") || client.apPort <= 0 || logDir.empty()) return usage();
    client.logDir = logDir;
    client.wav = wav;
    client.payloadType = payloadType;
    client.speechSeconds = speechSeconds;
    // The library keeps its cache files in the working directory: they go
    // beside the logs.
    if (chdir(logDir.c_str()) != 0) {
      std::fprintf(stderr, "call-demo: cannot enter %s: %s\n", logDir.c_str(), std::strerror(errno));
      return 1;
    }
    return runClient(client);
  }
  const bool madeLogDir = logDir.empty();
  if (!demo::makeLogDir(logDir)) return 1;
  if (!aliceNetns.empty()) {
    std::printf("alice runs in the network namespace %s\n", aliceNetns.c_str());
  } else if (demo::isolateNetwork()) {
    std::printf("running in a network namespace of its own (loopback only)\n");
  } else {
    std::printf("no network namespace available: running on the host's loopback\n");
  }
  std::fflush(stdout);
  const int status = Orchestrator(self, fakeService, std::chrono::seconds(timeout), logDir, wav, payloadType, aliceNetns,
                                 speechSeconds)
                        .run();
  std::error_code removeError;
  if (status == 0 && madeLogDir && std::filesystem::remove_all(logDir, removeError) > 0 && !removeError) {
    return status;
  }
  std::printf("logs: %s\n", logDir.c_str());
  std::fflush(stdout);
  return status;
}
