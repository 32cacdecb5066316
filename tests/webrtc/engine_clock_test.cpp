// The engine's clock with its NTP forms and second NTP source, the CPU
// queries, the trial-absent field trials and histograms, the null event log
// and the device start-up sequence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cpuid.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/media/engine/adm_helpers.h"
#include "webrtc/rtc_base/event_log.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"
#include "webrtc/system_wrappers/cpu_info.h"
#include "webrtc/voice_engine/field_trial.h"
#include "webrtc/voice_engine/metrics.h"
#include "xpal/xpal_clock.h"

namespace {

// Captures engine log lines of at least `threshold`, from construction to
// destruction.
class EngineClockLogCapture : public rtc::RtcLogSink {
 public:
  // Silences stderr for as long as the capture lives, so expected error lines do not clutter the
  // test output.
  explicit EngineClockLogCapture(rtc::RtcLogSeverity threshold) {
    rtc::setRtcLogToStderr(false);
    rtc::addRtcLogSink(this, threshold);
  }
  ~EngineClockLogCapture() override {
    // The sink must be unregistered while lines still exists, otherwise a late message would
    // append to a destroyed vector.
    rtc::removeRtcLogSink(this);
    // Stderr is switched on outright, not put back to an earlier state, so an inner capture that
    // ends would bring it back while an outer one is still running.
    rtc::setRtcLogToStderr(true);
  }
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    // The message arrives as a view, so its text is copied; the storage behind it need not outlast
    // the call.
    lines.emplace_back(message);
  }
  // Lines that contain `text`.
  int count(std::string_view text) const {
    int n = 0;
    // Counts lines, not occurrences: a line that contains the text twice adds 1.
    for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines;
};

// ---- RealTimeClock ----------------------------------------------------------

struct EngineClockNtpCase {
  const char* name;
  int64_t wall_us;  // microseconds since 1970
  // The upper 32 bits of the NTP time, in seconds since 1900. The Unix epoch lies at 2208988800.
  uint32_t ntp_seconds;
  // The lower 32 bits, in units of 1/2^32 second, so half a second is 2147483648.
  uint32_t ntp_fraction;
  // The same instant as a single count of milliseconds since 1900, rounded from the 32-bit
  // fraction.
  int64_t ntp_ms;
};

// The fraction is the microseconds times 2^32 / 10^6, rounded to nearest: 1 us is 4294.97 and
// becomes 4295. For the recent case the seconds are 1700000000 + 2208988800 = 3908988800. The wrap
// case starts at 2085978496 because adding 2208988800 gives exactly 2^32, which leaves 0 in the
// field and 250 in the milliseconds.
const EngineClockNtpCase kEngineClockNtpCases[] = {
    {"HalfSecondAfterEpoch", 500000, 2208988800u, 2147483648u, 2208988800500},
    {"Epoch", 0, 2208988800u, 0, 2208988800000},
    {"Recent", 1700000000123000, 3908988800u, 528280977u, 3908988800123},
    {"OneMicrosecond", 1000001, 2208988801u, 4295u, 2208988801000},
    // The millisecond form rounds the fraction up into the next second.
    {"LastMicrosecondOfASecond", 999999, 2208988800u, 4294963001u, 2208988801000},
    // Before 1970 the reading still splits into a whole second and a
    // positive fraction.
    {"HalfSecondBeforeEpoch", -500000, 2208988799u, 2147483648u, 2208988799500},
    // The 32-bit seconds field wraps at the end of NTP era 0 (2036).
    {"EraWrap", int64_t{2085978496} * 1000000 + 250000, 0u, 1073741824u, 250},
};

TEST(RealTimeClock, SimulatedClockGivesTheNtpForms) {
  for (const EngineClockNtpCase& c : kEngineClockNtpCases) {
    SCOPED_TRACE(c.name);
    webrtc::SimulatedClock clock(c.wall_us);
    const webrtc::ClockTimeVal tv = clock.CurrentTimeVal();
    // The microseconds stay in 0 to 999999 even before 1970: -500000 us has to split into -1 s and
    // +500000 us. Plain integer division would give 0 s and -500000 us, which has no valid
    // unsigned fraction.
    EXPECT_GE(tv.microseconds, 0);
    EXPECT_LT(tv.microseconds, 1000000);
    const uint64_t ntp = clock.CurrentNtpTime();
    EXPECT_EQ(static_cast<uint32_t>(ntp >> 32), c.ntp_seconds);
    EXPECT_EQ(static_cast<uint32_t>(ntp), c.ntp_fraction);
    EXPECT_EQ(clock.CurrentNtpInMilliseconds(), c.ntp_ms);
  }
}

TEST(RealTimeClock, RealTimeClockReadsTheVirtualWallClock) {
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  // The two cases with odd microseconds, 1000001 and 999999, are skipped; the others, including
  // the one before 1970, are set on the virtual clock.
  for (const EngineClockNtpCase& c : kEngineClockNtpCases) {
    // The virtual wall clock counts whole milliseconds.
    if (c.wall_us % 1000 != 0) continue;
    SCOPED_TRACE(c.name);
    // The first argument sets the monotonic tick and the second the wall clock, both in
    // milliseconds.
    xpal_vclock_enable(5000, c.wall_us / 1000);
    const uint64_t ntp = clock->CurrentNtpTime();
    EXPECT_EQ(static_cast<uint32_t>(ntp >> 32), c.ntp_seconds);
    EXPECT_EQ(static_cast<uint32_t>(ntp), c.ntp_fraction);
    EXPECT_EQ(clock->CurrentNtpInMilliseconds(), c.ntp_ms);
    // The checks above are EXPECT and not ASSERT, so this line is reached even when one fails and
    // the virtual clock does not leak into later tests.
    xpal_vclock_disable();
  }
}

TEST(RealTimeClock, WallJumpMovesNtpTimeButNotTheMonotonicTime) {
  xpal_vclock_enable(5000, 1700000000000);
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  const int64_t mono = clock->TimeInMilliseconds();
  const int64_t ntp_ms = clock->CurrentNtpInMilliseconds();
  // Only the wall clock goes back by three seconds, as when the system time is corrected. Code
  // that measures durations relies on the monotonic time not following.
  xpal_vclock_jump_wall(-3000);
  EXPECT_EQ(clock->CurrentNtpInMilliseconds(), ntp_ms - 3000);
  EXPECT_EQ(clock->TimeInMilliseconds(), mono);
  // Normal progress moves both clocks by the same amount, so the NTP time keeps its new distance
  // of -3000 ms.
  xpal_vclock_advance(7);
  EXPECT_EQ(clock->CurrentNtpInMilliseconds(), ntp_ms - 3000 + 7);
  EXPECT_EQ(clock->TimeInMilliseconds(), mono + 7);
  EXPECT_EQ(clock->TimeInMicroseconds(), (mono + 7) * 1000);
  xpal_vclock_disable();
}

TEST(RealTimeClock, RealWallClockMatchesTheSystemToTheMicrosecond) {
  timespec before{};
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &before);
  // Read with the virtual clock off and bracketed by two direct system readings, so the test needs
  // no tolerance.
  const webrtc::ClockTimeVal tv = webrtc::Clock::GetRealTimeClock()->CurrentTimeVal();
  clock_gettime(CLOCK_REALTIME, &after);
  const int64_t ours = tv.seconds * 1000000 + tv.microseconds;
  // Cutting nanoseconds down to microseconds keeps the order of the readings, so the bounds hold
  // even when all three fall into the same microsecond.
  EXPECT_GE(ours, int64_t{before.tv_sec} * 1000000 + before.tv_nsec / 1000);
  EXPECT_LE(ours, int64_t{after.tv_sec} * 1000000 + after.tv_nsec / 1000);
  EXPECT_LT(tv.microseconds, 1000000);
}

TEST(RealTimeClock, SecondNtpSourceIsZeroUntilInstalledAndAfterRemoval) {
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  EXPECT_EQ(webrtc::Clock::GetRealTimeClock(), clock);  // one process-wide clock
  webrtc::SimulatedClock simulated(500000);
  // Runs the same checks on the process-wide clock and on a simulated one, since both take a
  // second source.
  for (webrtc::Clock* reader : {clock, static_cast<webrtc::Clock*>(&simulated)}) {
    // Made anew for each reader, because the loop advances it; each reader therefore starts from
    // 42.25 s.
    webrtc::SimulatedClock source(int64_t{42} * 1000000 + 250000);
    EXPECT_EQ(reader->CurrentSourceNtpTime(), 0u);
    reader->SetNtpSource(&source);
    EXPECT_EQ(reader->CurrentSourceNtpTime(), source.CurrentNtpTime());
    source.AdvanceTimeMilliseconds(250);
    // 42.25 s plus 250 ms is 42.5 s after 1970: the seconds are 2208988800 + 42 and the fraction
    // is half of 2^32.
    EXPECT_EQ(reader->CurrentSourceNtpTime(),
              (uint64_t{2208988842} << 32) | 2147483648u);  // read through, not copied
    // The reader holds a plain pointer to a local object. It has to be cleared before the loop
    // body ends, above all for the process-wide clock, which outlives this test.
    reader->SetNtpSource(nullptr);
    EXPECT_EQ(reader->CurrentSourceNtpTime(), 0u);
  }
  // The reader's own NTP time never came from the source.
  EXPECT_EQ(simulated.CurrentNtpInMilliseconds(), 2208988800500);
}

// ---- CpuInfo ----------------------------------------------------------------

TEST(CpuInfo, FeatureAnswersOfTheProcessor) {
  // Values without a feature answer 0, whatever the processor.
  for (uint32_t feature : {3u, 5u, 7u, 100u, 0xFFFFFFFFu}) {
    EXPECT_EQ(webrtc::GetCPUInfo(feature), 0) << feature;
  }
  EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kSSE2), 1);  // every x86-64 processor has it
  for (uint32_t feature : {webrtc::kSSE3, webrtc::kAVX}) {
    // An answer for a feature is exactly 0 or 1, never the raw register bit, so callers may
    // compare it with 1.
    const int32_t answer = webrtc::GetCPUInfo(feature);
    EXPECT_TRUE(answer == 0 || answer == 1) << feature << ": " << answer;
  }
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 1 of CPUID carries the feature bits, read here directly to have an independent answer to
  // compare with.
  ASSERT_NE(__get_cpuid(1, &eax, &ebx, &ecx, &edx), 0);
  // Bit 0 of ecx reports SSE3.
  EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kSSE3), static_cast<int32_t>(ecx & 1));
  // AVX counts only when the system saves its registers (OSXSAVE) too.
  if ((ecx & (1u << 27)) == 0) {
    // Checked in one direction only: without OSXSAVE the answer must be 0, while with it the
    // answer still depends on the AVX bit and on the system.
    EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kAVX), 0);
  }
  // The frequency leaf is read only where the processor has it; virtual
  // machines often do not, and then the answer is -1.
  const int32_t mhz = webrtc::GetCPUInfo(webrtc::kCpuMaxFrequencyMhz);
  // Asks for the highest basic leaf the processor supports; the frequency is in leaf 0x16.
  if (__get_cpuid_max(0, nullptr) < 0x16) {
    EXPECT_EQ(mhz, -1);
  } else {
    // Zero is accepted, because a processor may have the leaf and still report no frequency in it.
    EXPECT_GE(mhz, 0);
  }
}

// Gives 2400 for the frequency and 0 for the rest. The real probe answers 1 for SSE2, so the 0
// shows clearly which function was called.
int32_t engineClockCpuInfoStandIn(uint32_t feature) { return feature == webrtc::kCpuMaxFrequencyMhz ? 2400 : 0; }

TEST(CpuInfo, ProbeIsReachedThroughTheProcessWidePointer) {
  // Makes sure the pointer still has its default value, since that is what the test puts back at
  // the end.
  ASSERT_EQ(webrtc::GetCPUInfo, &webrtc::GetCPUInfoByCpuid);
  webrtc::GetCPUInfo = &engineClockCpuInfoStandIn;
  EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kCpuMaxFrequencyMhz), 2400);
  EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kSSE2), 0);
  // The pointer belongs to the whole process; left replaced, it would give later callers wrong
  // feature answers.
  webrtc::GetCPUInfo = &webrtc::GetCPUInfoByCpuid;
}

TEST(CpuInfo, CoreCountComesFromTheSystemAndIsLoggedOnce) {
  rtc::setRtcLogFilter(0x0001);  // info and above
  // Forgets the count that an earlier call may have stored; otherwise the single log line could
  // already have been written before the capture began.
  webrtc::ResetNumberOfCoresForTest();
  EngineClockLogCapture log(rtc::kRtcLogInfo);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(online, 0);
  // Three calls return the same number, but only the first may log it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(webrtc::DetectNumberOfCores(), static_cast<uint32_t>(online));
  EXPECT_EQ(log.count("Available number of cores: " + std::to_string(online)), 1);
  // Repeats the count without the number, which would also catch an additional line that names a
  // different count.
  EXPECT_EQ(log.count("Available number of cores"), 1);
  rtc::setRtcLogFilter(0);
}

// ---- FieldTrial -----------------------------------------------------------------

TEST(FieldTrial, EveryTrialReadsEmptyAndDisabled) {
  // Names the engine's components consult, and names no component uses.
  const char* const names[] = {
      "WebRTC-ProbingScreenshareBwe",      "WebRTC-StrictPacingAndProbing",
      "WebRTC-SendSideBwe-WithOverhead",   "WebRTC-Pacer-BlockAudio",
      "WebRTC-CwndExperiment",             "WebRTC-Pacer-PadInSilence",
      "WebRTC-FeedbackTimeout",            "WebRTC-CongestionWindowPushback",
      "WebRTC-BweWindowSizeInPackets",     "WebRTC-BweReceiveTimeCorrection",
      "WebRTC-BweRapidRecoveryExperiment", "WebRTC-BweLossExperiment",
      "WebRTC-BweBackOffFactor",           "WebRTC-Audio-SendSideBwe",
      "WebRTC-Audio-BandwidthSmoothing",   "WebRTC-AdaptiveBweThreshold",
      "WebRTC-TransmissionMaxBitrateMultiplier",
      "Enabled",                           "Enabled/Enabled/",
      "",                                  "/",
  };
  // Each name is passed in several string forms, so the forms cannot drift apart in their answers.
  for (const char* name : names) {
    EXPECT_EQ(webrtc::FieldTrial::FindFullName(name), "") << name;
    EXPECT_FALSE(webrtc::FieldTrial::IsEnabled(name)) << name;
    EXPECT_EQ(webrtc::FieldTrial::FindFullName(std::string(name)), "") << name;
    EXPECT_FALSE(webrtc::FieldTrial::IsEnabled(std::string_view(name))) << name;
  }
  // The null arrives as a const char*, so the lookup must answer without reading through the
  // pointer or building a string from it.
  const char* null_name = nullptr;
  EXPECT_EQ(webrtc::FieldTrial::FindFullName(null_name), "");
  EXPECT_FALSE(webrtc::FieldTrial::IsEnabled(null_name));
}

TEST(FieldTrial, HistogramsAreNoneSoCallersRecordNothing) {
  // A typed variable is needed here: a bare nullptr beside string literals would keep the loop's
  // braced list from having one element type.
  const char* null_name = nullptr;
  for (const char* name : {"WebRTC.Audio.AverageExcessBufferDelayMs", "", null_name}) {
    // Callers get a null handle for valid, empty and null names alike, and so must not dereference
    // it.
    webrtc::RtcHistogram* counts = webrtc::RtcHistogramMap::GetCountsHistogram(name, 1, 1000, 50);
    webrtc::RtcHistogram* enumeration = webrtc::RtcHistogramMap::GetEnumerationHistogram(name, 10);
    EXPECT_EQ(counts, nullptr);
    EXPECT_EQ(enumeration, nullptr);
    // What a caller does with the handle it got: nothing happens.
    webrtc::RtcHistogram::Add(counts, 5);
    // Add has to accept the null handle, so callers can record without checking it first.
    webrtc::RtcHistogram::Add(enumeration, 5);
  }
  // Asks for the very name that was just used with Add, to show that no sample was kept anywhere.
  EXPECT_EQ(webrtc::MetricsNumSamplesForTest("WebRTC.Audio.AverageExcessBufferDelayMs"), 0);
}

// ---- RtcEventLogNull ------------------------------------------------------------

struct EngineClockCountingEvent final : webrtc::RtcEvent {
  explicit EngineClockCountingEvent(int* destroyed) : destroyed_(destroyed) {}
  // The default copy takes the base part along, and with it the creation time, and lets the copy
  // share the same counter.
  EngineClockCountingEvent(const EngineClockCountingEvent&) = default;
  // Counts originals and copies alike, so a test can see exactly when the log lets go of an event.
  ~EngineClockCountingEvent() override { ++*destroyed_; }
  Type GetType() const override { return Type::kRtcpPacketOutgoing; }
  std::unique_ptr<webrtc::RtcEvent> Copy() const override {
    return std::make_unique<EngineClockCountingEvent>(*this);
  }
  // Not owned. The counter must outlive the events that point to it, so the tests declare it
  // before them.
  int* destroyed_;
};

TEST(RtcEventLogNull, CreatedLogNeverStartsAndDestroysEveryEvent) {
  std::unique_ptr<webrtc::RtcEventLog> log = webrtc::createRtcEventLog();
  ASSERT_NE(log, nullptr);
  EXPECT_NE(dynamic_cast<webrtc::RtcEventLogNull*>(log.get()), nullptr);
  // Refused even with a usable output and period; the caller learns from the result that nothing
  // will be recorded.
  EXPECT_FALSE(log->StartLogging(std::make_unique<webrtc::RtcEventLogOutput>(), 5000));
  EXPECT_FALSE(log->StartLogging(nullptr, 0));
  int destroyed = 0;
  for (int i = 1; i <= 3; ++i) {
    log->Log(std::make_unique<EngineClockCountingEvent>(&destroyed));
    EXPECT_EQ(destroyed, i);  // gone before Log returns
  }
  // A null event is accepted and leaves the counter at 3.
  log->Log(nullptr);
  log->StopLogging();
  // Stopping is harmless without a successful start, and also when repeated.
  log->StopLogging();
  EXPECT_EQ(destroyed, 3);
}

TEST(RtcEventLogNull, EventCarriesItsCreationTimeAndCopiesKeepIt) {
  // Fixes the tick at 5000 ms, which makes the creation time exactly 5000000 us.
  xpal_vclock_enable(5000, 1700000000000);
  int destroyed = 0;
  EngineClockCountingEvent event(&destroyed);
  EXPECT_EQ(event.timestamp_us(), int64_t{5000} * 1000);
  EXPECT_FALSE(event.IsConfigEvent());
  // Time moves on before the copy is made, so a copy that took a fresh timestamp would show 5003
  // ms and fail.
  xpal_vclock_advance(3);
  std::unique_ptr<webrtc::RtcEvent> copy = event.Copy();
  EXPECT_EQ(copy->timestamp_us(), int64_t{5000} * 1000);
  EXPECT_EQ(copy->GetType(), webrtc::RtcEvent::Type::kRtcpPacketOutgoing);
  // A new event does get the later time. The temporary dies at the end of this statement and is
  // the first one counted.
  EXPECT_EQ(EngineClockCountingEvent(&destroyed).timestamp_us(), int64_t{5003} * 1000);
  copy.reset();
  // The temporary and the copy have gone; the event on the stack is still alive and not yet
  // counted.
  EXPECT_EQ(destroyed, 2);
  xpal_vclock_disable();
}

// ---- AdmStartup -------------------------------------------------------------------

// A device module that records each call by name, fails the steps it is told
// to, and claims stereo on both sides.
class EngineClockScriptedAdm final : public webrtc::AudioDeviceModule {
 public:
  explicit EngineClockScriptedAdm(std::vector<std::string> failing) : failing_(std::move(failing)) {}

  int32_t Init() override { return step("Init"); }
  int32_t SetPlayoutDevice(DeviceSelector device) override {
    // The selector is kept before the step can fail, so the choice of device can be checked for
    // failing calls too.
    selectors.push_back(device);
    return step("SetPlayoutDevice");
  }
  int32_t InitSpeaker() override { return step("InitSpeaker"); }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    *available = true;  // even when failing: the answer must then be ignored
    return step("StereoPlayoutIsAvailable");
  }
  int32_t SetStereoPlayout(bool enable) override {
    // Stores the requested mode even when the step is scripted to fail, which is why a failing
    // SetStereoPlayout still expects 1.
    stereo_playout = enable;
    return step("SetStereoPlayout");
  }
  int32_t SetRecordingDevice(DeviceSelector device) override {
    selectors.push_back(device);
    return step("SetRecordingDevice");
  }
  int32_t InitMicrophone() override { return step("InitMicrophone"); }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    *available = true;
    return step("StereoRecordingIsAvailable");
  }
  int32_t SetStereoRecording(bool enable) override {
    stereo_recording = enable;
    return step("SetStereoRecording");
  }

  // The start-up sequence uses none of these.
  int32_t RegisterAudioCallback(webrtc::AudioTransport*) override { return 0; }
  bool PlayoutIsInitialized() const override { return false; }
  int32_t InitPlayout() override { return 0; }
  int32_t StartPlayout() override { return 0; }
  int32_t StopPlayout() override { return 0; }
  bool Playing() const override { return false; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t InitRecording() override { return 0; }
  int32_t StartRecording() override { return 0; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t PlayoutDelay(uint16_t*) const override { return -1; }
  int32_t RecordingDelay(uint16_t*) const override { return -1; }
  std::optional<int> RecordingDelayMode() const override { return std::nullopt; }

  // Mutable because the two stereo queries are const and must be recorded like the other steps.
  mutable std::vector<std::string> calls;
  std::vector<DeviceSelector> selectors;
  // An int and not a bool, so that mono on request (0) can be told from a sequence that ended
  // before the call (-1).
  int stereo_playout = -1;  // -1: never set
  int stereo_recording = -1;

 private:
  // Records the call first and decides on failure afterwards, so the failing step is the last
  // entry when the sequence stops there. The name "*" makes all steps fail.
  int32_t step(const char* name) const {
    calls.emplace_back(name);
    for (const std::string& f : failing_) {
      if (f == "*" || f == name) return -1;
    }
    return 0;
  }
  std::vector<std::string> failing_;
};

// The full sequence in its required order, playout first and then recording. Expected call lists
// are cut from it, so a change in the order has to be made here.
const std::vector<std::string> kEngineClockAdmSteps = {
    "Init",          "SetPlayoutDevice",   "InitSpeaker",    "StereoPlayoutIsAvailable",
    "SetStereoPlayout", "SetRecordingDevice", "InitMicrophone", "StereoRecordingIsAvailable",
    "SetStereoRecording"};

// n must not exceed the nine steps, as the range is not checked. For example, 2 gives Init and
// SetPlayoutDevice.
std::vector<std::string> engineClockAdmFirstSteps(size_t n) {
  return std::vector<std::string>(kEngineClockAdmSteps.begin(), kEngineClockAdmSteps.begin() + n);
}

struct EngineClockAdmCase {
  const char* name;
  std::vector<std::string> failing;
  bool result;
  // The calls expected up to and including the one that ended the sequence.
  std::vector<std::string> calls;
  int stereo_playout;
  int stereo_recording;
  std::vector<std::string> errors;  // the error lines, in order
};

TEST(AdmStartup, CallsInOrderAndStopsOnlyAtDeviceSelection) {
  const std::vector<std::string>& all = kEngineClockAdmSteps;
  // Init and the two device selections end the sequence with false; the other failures log one
  // line and go on. A failed stereo query leads to mono (0), although the module wrote true into
  // the answer. A failed recording selection is the sixth call, so playout is already stereo while
  // the recording mode was never set.
  const EngineClockAdmCase cases[] = {
      {"EveryStepSucceeds", {}, true, all, 1, 1, {}},
      {"InitFails", {"Init"}, false, engineClockAdmFirstSteps(1), -1, -1,
       {"Failed to initialize the ADM."}},
      {"PlayoutSelectionFails", {"SetPlayoutDevice"}, false, engineClockAdmFirstSteps(2), -1, -1,
       {"Unable to set playout device"}},
      {"SpeakerFailsRecordingStillPrepared", {"InitSpeaker"}, true, all, 1, 1,
       {"Unable to access speaker."}},
      {"StereoPlayoutQueryFailsGivesMono", {"StereoPlayoutIsAvailable"}, true, all, 0, 1,
       {"Failed to query stereo playout."}},
      {"SetStereoPlayoutFails", {"SetStereoPlayout"}, true, all, 1, 1,
       {"Failed to set stereo playout mode."}},
      {"RecordingSelectionFails", {"SetRecordingDevice"}, false, engineClockAdmFirstSteps(6), 1, -1,
       {"Unable to set recording device."}},
      {"MicrophoneFails", {"InitMicrophone"}, true, all, 1, 1, {"Unable to access microphone."}},
      {"StereoRecordingQueryFailsGivesMono", {"StereoRecordingIsAvailable"}, true, all, 1, 0,
       {"Failed to query stereo recording."}},
      {"SetStereoRecordingFails", {"SetStereoRecording"}, true, all, 1, 1,
       {"Failed to set stereo recording mode."}},
      {"EveryStepFails", {"*"}, false, engineClockAdmFirstSteps(1), -1, -1,
       {"Failed to initialize the ADM."}},
      {"EveryStepButInitFails",
       std::vector<std::string>(all.begin() + 1, all.end()),
       false, engineClockAdmFirstSteps(2), -1, -1, {"Unable to set playout device"}},
  };
  rtc::setRtcLogFilter(0x0004);  // errors
  for (const EngineClockAdmCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so lines of an earlier case cannot count towards this one.
    EngineClockLogCapture log(rtc::kRtcLogError);
    EngineClockScriptedAdm adm(c.failing);
    EXPECT_EQ(webrtc::initAudioDeviceModule(&adm), c.result);
    EXPECT_EQ(adm.calls, c.calls);
    EXPECT_EQ(adm.stereo_playout, c.stereo_playout);
    EXPECT_EQ(adm.stereo_recording, c.stereo_recording);
    // Both sides must ask for the default device with index 0. When Init fails the list is empty
    // and nothing is checked here.
    for (const webrtc::AudioDeviceModule::DeviceSelector& sel : adm.selectors) {
      EXPECT_TRUE(sel.use_default);
      EXPECT_EQ(sel.index, 0);
    }
    // ASSERT stops the test on a mismatch, because the loop below indexes log.lines by the number
    // of expected errors.
    ASSERT_EQ(log.lines.size(), c.errors.size());
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_NE(log.lines[i].find(c.errors[i]), std::string::npos) << log.lines[i];
    }
  }
  rtc::setRtcLogFilter(0);
}

TEST(AdmStartup, NullModuleIsRefused) {
  // The refusal has to come before the first call on the module, as there is no object to call.
  EXPECT_FALSE(webrtc::initAudioDeviceModule(nullptr));
}

}  // namespace
