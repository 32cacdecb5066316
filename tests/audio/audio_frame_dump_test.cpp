// The frame dump: frames written in order on the dump's queue until the
// byte budget ends, muted frames as zeros, WAV sizes completed at close (and
// raw files left as written), queued frames written before the dump goes,
// the replaced file created anew, and the paths and messages it refuses.
#include "audio/nodes/audio_frame_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/scratch_dir.h"
#include "fakes/service_log_capture.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace harness_audio_frame_dump_test {

// A file that can't be opened gives an empty vector and no error, so callers check the size before
// they index into the bytes.
std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Reads four bytes, lowest first: 80 3E 00 00 gives 0x3E80, which is 16000. There is no bounds
// check, so the caller must have asserted the length. The top byte is cast before its shift
// because a value of 0x80 or more moved up 24 bits would not fit a signed int.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

class AudioFrameDump : public ::testing::Test {
 protected:
  AudioFrameDump() {
    queue_ = xpal_mpq_create_flags(1, 0, 10000, "frame-dump", nullptr, nullptr, nullptr);
  }
  // The body runs before the members are destroyed, so the queue is gone before dir_ is. Dumps are
  // locals of the test bodies and so end before the queue they write on.
  ~AudioFrameDump() override {
    if (queue_ > 0) xpal_mpq_destroy_wait(queue_);
  }
  std::string path(const char* name) const { return dir_.path() + "/" + name; }
  // A 10 ms frame of `rate` and `channels` whose samples count up from
  // `first`.
  static std::unique_ptr<webrtc::AudioFrame> frame(int rate, size_t channels, int16_t first) {
    auto f = std::make_unique<webrtc::AudioFrame>();
    // Interleaved samples: 48 kHz stereo gives 480 * 2 = 960 of them, or 1920 bytes. The count
    // runs across the channels, so with two channels the left starts at `first` and the right at
    // `first` + 1.
    std::vector<int16_t> samples(static_cast<size_t>(rate / 100) * channels);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(first + i);
    f->UpdateFrame(0, samples.data(), static_cast<size_t>(rate / 100), rate,
                  webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, channels, nullptr,
                  0, nullptr, 0);
    return f;
  }

  // Passes an empty call through the queue the dump writes on, so that the frames queued ahead of
  // it are done when it returns. A failed ASSERT here leaves only this helper; the test calling it
  // goes on.
  void drainQueue() const {
    ASSERT_EQ(0, xpal_mpq_call(queue_, 0, "drain", [](uint64_t, void*, uintptr_t, uintptr_t*) {}, 0));
  }

  zorva::testing::ScratchDir dir_;
  int queue_ = 0;
};

TEST_F(AudioFrameDump, BudgetEndsTheDumpAfterTheFramesItPaysFor) {
  // Each frame costs its bytes plus 4: a 10 ms frame of 48 kHz stereo is
  // 1920 bytes, one of 96 kHz stereo 3840.
  const struct {
    // 120000000 / 1924 leaves room for 62370 whole frames (119999880 used), and 120000000 / 3844
    // for 31217 (119998148 used). One more frame would pass the budget in either case.
    int rate;
    int frames_written;
    uint64_t frame_bytes;
  } cases[] = {{48000, 62370, 1920}, {96000, 31217, 3840}};
  for (const auto& c : cases) {
    // Both cases use the same path, so the size check also relies on the second dump starting from
    // an empty file.
    const std::string file = path("budget.pcm");
    auto dump = createAudioFrameDump(file, 120000000, queue_);
    ASSERT_NE(nullptr, dump);
    const auto f = frame(c.rate, 2, 1);
    // The three extra frames are the ones the budget must turn away.
    for (int i = 0; i < c.frames_written + 3; ++i) {
      dump->AddCaptureStreamInput(*f);
      // The dump drops frames its full queue refuses; a slow writer must not
      // pass for a budget that ended early.
      if (i % 5000 == 4999) drainQueue();
    }
    // Destroying the dump finishes the queued writes; the size is final only after this.
    dump.reset();
    EXPECT_EQ(static_cast<uint64_t>(c.frames_written) * c.frame_bytes, std::filesystem::file_size(file))
        << c.rate;
  }
}

// Each case offers three frames of 3840 bytes, more than the largest budget pays for. The limits
// sit on both sides of 3844 and of 2 * 3844 = 7688. The 4 extra bytes per frame count against the
// budget but don't reach the file.
TEST_F(AudioFrameDump, SmallBudgetsTable) {
  const struct {
    int64_t budget;
    uint64_t bytes;
  } cases[] = {{0, 0}, {3843, 0}, {3844, 3840}, {7687, 3840}, {7688, 7680}};
  for (const auto& c : cases) {
    const std::string file = path("small.pcm");
    auto dump = createAudioFrameDump(file, c.budget, queue_);
    ASSERT_NE(nullptr, dump);
    for (int i = 0; i < 3; ++i) dump->AddCaptureStreamInput(*frame(96000, 2, 1));
    dump.reset();
    EXPECT_EQ(c.bytes, std::filesystem::file_size(file)) << c.budget;
  }
}

TEST_F(AudioFrameDump, MutedFrameWritesZerosOfItsLength) {
  const std::string file = path("muted.pcm");
  auto dump = createAudioFrameDump(file, 1 << 20, queue_);
  auto f = frame(16000, 1, 100);
  // The samples start at 100, so zeros in the file can come only from the muting.
  f->Mute();
  dump->AddCaptureStreamInput(*f);
  dump->AddCaptureStreamOutput(*frame(16000, 1, 100));
  dump.reset();
  const auto bytes = readAll(file);
  // Input and output frames share one file: 160 mono samples, or 320 bytes, from each. Byte 320 is
  // therefore the low byte of the second frame's first sample.
  ASSERT_EQ(640u, bytes.size());
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(0, bytes[i]) << i;
  EXPECT_EQ(100, bytes[320]);
}

TEST_F(AudioFrameDump, WavSizesAreCompletedAtClose) {
  const std::string file = path("dump.wav");
  auto dump = createAudioFrameDump(file, 1 << 20, queue_);
  dump->WriteInitMessage({2, 16000, 3});
  for (int i = 0; i < 5; ++i) dump->AddCaptureStreamInput(*frame(16000, 2, static_cast<int16_t>(i)));
  dump.reset();
  const auto b = readAll(file);
  // Five frames of 160 * 2 samples at 2 bytes make 3200 bytes after the 44-byte header. The size
  // at byte 4 leaves out the first 8 bytes of the file, hence 36 + 3200.
  ASSERT_EQ(44u + 3200u, b.size());
  EXPECT_EQ(0, std::memcmp(b.data(), "RIFF", 4));
  EXPECT_EQ(36u + 3200u, le32(b, 4));
  EXPECT_EQ(0, std::memcmp(b.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(2, b[22]);
  EXPECT_EQ(16000u, le32(b, 24));
  // Bytes per second: 16000 * 2 channels * 2 bytes.
  EXPECT_EQ(64000u, le32(b, 28));
  EXPECT_EQ(4, b[32]);
  EXPECT_EQ(16, b[34]);
  EXPECT_EQ(3200u, le32(b, 40));
}

// An outside reader (the sound tools' soxi, when installed) opens a closed
// WAV dump with its rate, channels and length.
TEST_F(AudioFrameDump, WavDumpOpensInAnOutsideReader) {
  if (access("/usr/bin/soxi", X_OK) != 0) GTEST_SKIP() << "soxi is not installed";
  const std::string file = path("read back.wav");
  auto dump = createAudioFrameDump(file, 1 << 22, queue_);
  ASSERT_NE(nullptr, dump);
  dump->WriteInitMessage({2, 48000, 3});
  for (int i = 0; i < 150; ++i) dump->AddCaptureStreamInput(*frame(48000, 2, static_cast<int16_t>(i)));
  dump.reset();
  // The reader answers one question per run.
  const auto ask = [&](const char* option) {
    // The quotes are needed because the file name has a space in it. Error output is merged in so
    // that a failed comparison shows what the reader said.
    const std::string command = std::string("/usr/bin/soxi ") + option + " '" + file + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::string("no pipe");
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), pipe) != nullptr) text += buf;
    return pclose(pipe) == 0 ? text : "failed: " + text;
  };
  EXPECT_EQ("48000\n", ask("-r"));
  EXPECT_EQ("2\n", ask("-c"));
  // 150 frames of 480 samples per channel.
  EXPECT_EQ("72000\n", ask("-s")) << "samples per channel";
  EXPECT_EQ("16\n", ask("-b"));
}

TEST_F(AudioFrameDump, DumpClosedBeforeAnyDataKeepsItsInitialSizes) {
  const std::string wav = path("empty.wav");
  auto dump = createAudioFrameDump(wav, 1 << 20, queue_);
  dump->WriteInitMessage({1, 48000, 4});
  dump.reset();
  const auto b = readAll(wav);
  ASSERT_EQ(44u, b.size());
  // With no samples, the sizes written with the header are already right: 36 for the rest of the
  // header and 0 for the data.
  EXPECT_EQ(36u, le32(b, 4));
  EXPECT_EQ(0u, le32(b, 40));
  const std::string raw = path("empty.pcm");
  createAudioFrameDump(raw, 1 << 20, queue_).reset();
  EXPECT_EQ(0u, std::filesystem::file_size(raw));
}

TEST_F(AudioFrameDump, RawDumpKeepsItsSamplesAtClose) {
  const std::string file = path("raw.pcm");
  auto dump = createAudioFrameDump(file, 1 << 20, queue_);
  dump->WriteInitMessage({2, 48000, 1});
  dump->AddCaptureStreamInput(*frame(48000, 2, 0x0101));
  dump.reset();
  const auto b = readAll(file);
  ASSERT_EQ(1920u, b.size());
  // Samples 2 and 20 sit where a WAV file keeps its sizes.
  EXPECT_EQ(0x0103u, le32(b, 4) & 0xffff);
  // Sample 20 starts at byte 40 and holds 0x0101 + 20 = 0x0115. The mask drops the sample after
  // it, which le32 reads as the upper half.
  EXPECT_EQ(0x0115u, le32(b, 40) & 0xffff);
}

TEST_F(AudioFrameDump, FramesQueuedBeforeDestructionAreWrittenInOrder) {
  const std::string file = path("order.pcm");
  auto dump = createAudioFrameDump(file, 1 << 24, queue_);
  for (int i = 0; i < 200; ++i) dump->AddCaptureStreamInput(*frame(8000, 1, static_cast<int16_t>(i)));
  const char bytes[] = {1, 2, 3};
  dump->AddCaptureStreamInput(bytes, sizeof(bytes));
  // A null pointer or a zero length must add nothing, so only the 3 bytes before them show in the
  // total.
  dump->AddCaptureStreamInput(nullptr, 10);
  dump->AddCaptureStreamInput(bytes, 0);
  dump.reset();
  const auto b = readAll(file);
  ASSERT_EQ(200u * 160u + 3u, b.size());
  // Each frame is 80 samples, or 160 bytes, and starts with its own index, so a lost or swapped
  // frame shows up at its position.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(i & 0xff, b[static_cast<size_t>(i) * 160]) << i;
}

TEST_F(AudioFrameDump, ReplacesAnOldFileOrLinkWithANewPrivateFile) {
  const std::string target = path("target");
  { std::ofstream(target) << "keep"; }
  const std::string file = path("link.pcm");
  ASSERT_EQ(0, ::symlink(target.c_str(), file.c_str()));
  auto dump = createAudioFrameDump(file, 1 << 20, queue_);
  ASSERT_NE(nullptr, dump);
  dump->AddCaptureStreamInput(*frame(8000, 1, 7));
  dump.reset();
  struct stat st {};
  // lstat looks at the path itself; stat would follow a link left in place and report the target
  // as a regular file.
  ASSERT_EQ(0, ::lstat(file.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(160u, std::filesystem::file_size(file));
  // Still the 4 bytes of "keep": nothing was written through the link.
  EXPECT_EQ(4u, std::filesystem::file_size(target));
}

TEST_F(AudioFrameDump, RefusedPathsAndMessages) {
  zorva::testing::ServiceLogCapture log;
  // A file system no one may create files in.
  EXPECT_EQ(nullptr, createAudioFrameDump("/proc/zp_frame_dump.pcm", 100, queue_));
  EXPECT_EQ(1, log.count("open /proc/zp_frame_dump.pcm failed"));
  const std::string long_path = path("") + std::string(1024, 'a');
  EXPECT_EQ(nullptr, createAudioFrameDump(long_path, 100, queue_));
  EXPECT_EQ(nullptr, createAudioFrameDump(path("noqueue.pcm"), 100, 0));
  auto dump = createAudioFrameDump(path("bad.wav"), 1 << 20, queue_);
  dump->WriteInitMessage({0, 48000, 3});
  dump->WriteInitMessage({2, 0, 4});
  EXPECT_EQ(2, log.count("invalid init message"));
  // The first message carried a rate of 48000, so a 0 here shows that a refused message isn't
  // stored even in part.
  EXPECT_EQ(0, dump->initMessageForTest().sample_rate);
  dump.reset();
  // Refused messages write no header either.
  EXPECT_EQ(0u, std::filesystem::file_size(path("bad.wav")));
}

}  // namespace harness_audio_frame_dump_test
}  // namespace zorva::audio
