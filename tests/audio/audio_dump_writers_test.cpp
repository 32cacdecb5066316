// The dump files: path forms, the tag, the switch, the WAV header completed
// at close (checked by sox), raw values, refused directories and names, and
// files that are owner-only and never written through a symbolic link.
#include "audio/dumper/audio_frame_dumper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/scratch_dir.h"
#include "fakes/service_log_capture.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_file.h"

namespace zorva {
namespace {

// Copies four bytes in the host's byte order, so a WAV size field, which is little-endian, reads
// correctly on a little-endian host. There is no bounds check: callers first assert the size of
// the text they pass.
uint32_t dumpU32(const std::string& bytes, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + off, 4);
  return v;
}

// Returns what the command prints to standard output, or an empty string if the pipe can't be
// opened. The exit status is dropped, so the caller has to judge by the text.
std::string dumpRun(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  return out;
}

class AudioDumpWriters : public ::testing::Test {
 protected:
  // The virtual clock comes first, so that the main loop is held on it. The dump switch belongs to
  // the process and not to the fixture, so it is put into a known state here.
  AudioDumpWriters() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    audio::setAudioDumpEnabled(false);
  }
  // The order matters: queued file work runs while the main loop is still held, the second run
  // handles what giving up the hold may queue, and then the clock goes. The members are destroyed
  // after this body, so the scratch directory still exists while late writes finish.
  ~AudioDumpWriters() override {
    audio::setAudioDumpEnabled(false);
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // Lets the file queue finish what was queued.
  static void drain() { xpal_vclock_run_until_idle(); }
  zorva::testing::ServiceLogCapture logs_;
  zorva::testing::ScratchDir dir_;
};

TEST_F(AudioDumpWriters, PathFormsAndTag) {
  EXPECT_EQ("x.dat", audio::AudioFrameDumper::rawPath("x")) << "no directory: relative to the working directory";
  // Both spellings must give the same path: a separator is added when missing and not doubled when
  // present.
  for (const std::string& d : {std::string("/tmp/d/"), std::string("/tmp/d")}) {
    ASSERT_EQ(0, audio::setAudioDumpDirectory(d));
    EXPECT_EQ("/tmp/d/x.dat", audio::AudioFrameDumper::rawPath("x")) << d;
    audio::AudioFrameDumper plain;
    EXPECT_EQ("/tmp/d/aec_in_16000hz_1ch.wav", plain.wavPath("aec_in", 16000, 1));
  }
  // A text tag is appended after the channel count, while a hook made from a number leaves the
  // name untagged. Both use "/tmp/d", left by the last round of the loop.
  auto near = audio::AudioDumpHook::Create("near");
  EXPECT_EQ("/tmp/d/aec_48000hz_2ch_near.wav", near->dumper().wavPath("aec", 48000, 2));
  auto numbered = audio::AudioDumpHook::Create(3);
  EXPECT_EQ("/tmp/d/aec_48000hz_2ch.wav", numbered->dumper().wavPath("aec", 48000, 2));
}

// A directory text of 1024 bytes or more would not fit the buffer the
// directory was kept in: refused, logged, the directory unchanged.
TEST_F(AudioDumpWriters, LongDirectoryIsRefused) {
  ASSERT_EQ(0, audio::setAudioDumpDirectory(dir_.path()));
  EXPECT_EQ(-1, audio::setAudioDumpDirectory(std::string(1024, 'a')));
  EXPECT_EQ(-1, audio::setAudioDumpDirectory(std::string(5000, 'a')));
  EXPECT_EQ(2, logs_.count("setAudioDumpDirectory: a directory of"));
  EXPECT_EQ(dir_.path(), audio::audioDumpDirectory());
  // One slash and 1022 letters make 1023 bytes, the longest text accepted; one byte more is the
  // 1024 refused above.
  const std::string longest = "/" + std::string(1022, 'b');
  EXPECT_EQ(0, audio::setAudioDumpDirectory(longest));
  EXPECT_EQ(longest, audio::audioDumpDirectory());
}

TEST_F(AudioDumpWriters, SwitchOffWritesNothing) {
  ASSERT_EQ(0, audio::setAudioDumpDirectory(dir_.path()));
  auto hook = audio::AudioDumpHook::Create("near");
  const double d[2] = {1, 2};
  const bool b[2] = {true, false};
  const int16_t s[4] = {1, 2, 3, 4};
  // With the switch off the calls still answer 0, so a caller can't tell a skipped dump from a
  // written one by the result.
  EXPECT_EQ(0, hook->DumpRaw("a", 1.5));
  EXPECT_EQ(0, hook->DumpRaw("a", 2, d));
  EXPECT_EQ(0, hook->DumpRaw("a", true));
  EXPECT_EQ(0, hook->DumpRaw("a", 2, b));
  EXPECT_EQ(0, hook->DumpRaw("a", int64_t{5}));
  EXPECT_EQ(0, hook->DumpWav("w", s, 4, 16000, 1));
  drain();
  EXPECT_EQ(0u, hook->dumper().openFilesForTest());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(AudioDumpWriters, RawValuesAndBoolArraysPerElement) {
  ASSERT_EQ(0, audio::setAudioDumpDirectory(dir_.path()));
  audio::setAudioDumpEnabled(true);
  {
    // The hook lives in an inner scope so that it is gone before the queue is drained and the
    // files are read back.
    auto hook = audio::AudioDumpHook::Create(1);
    const bool flags[3] = {true, false, true};
    // Each bool is stored as an int16_t of 1 or 0. Three here and one from the next call make four
    // values, 8 bytes, in one file.
    EXPECT_EQ(0, hook->DumpRaw("flags", 3, flags));
    EXPECT_EQ(0, hook->DumpRaw("flags", false));
    const int32_t ints[2] = {-1, 7};
    EXPECT_EQ(0, hook->DumpRaw("ints", 2, ints));
    EXPECT_EQ(0, hook->DumpRaw("ints", int32_t{9}));
    EXPECT_EQ(0, hook->DumpRaw("d", 0.25));
    // The array is a temporary that dies with this statement, before drain() runs, so its values
    // have to be taken during the call.
    EXPECT_EQ(0, hook->DumpRaw("f", 2, std::array<float, 2>{1.f, 2.f}.data()));
    EXPECT_EQ(0, hook->DumpRaw("", int16_t{3})) << "an empty name is a file of its own";
    // A null array with a count is refused and adds nothing: flags.dat stays at 8 bytes.
    EXPECT_EQ(-1, hook->DumpRaw("flags", 2, static_cast<const bool*>(nullptr)));
  }
  drain();
  const std::string flags = dir_.readFile("flags.dat");
  ASSERT_EQ(8u, flags.size());
  std::array<int16_t, 4> fv;
  std::memcpy(fv.data(), flags.data(), 8);
  EXPECT_EQ((std::array<int16_t, 4>{1, 0, 1, 0}), fv);
  // Two values and then one more of four bytes each give 12, so a later call appends to the file.
  EXPECT_EQ(12u, dir_.readFile("ints.dat").size());
  EXPECT_EQ(8u, dir_.readFile("d.dat").size());
  EXPECT_EQ(8u, dir_.readFile("f.dat").size());
  EXPECT_EQ(2u, dir_.readFile(".dat").size());
  // Two successful dumps went to this name but one creation is logged: the open file is reused.
  EXPECT_EQ(1, logs_.count("[GetAsyncRawFileCreate file [" + dir_.file("flags.dat") + "] successfully."));
}

TEST_F(AudioDumpWriters, WavHeaderCompletedAtClose) {
  ASSERT_EQ(0, audio::setAudioDumpDirectory(dir_.path()));
  audio::setAudioDumpEnabled(true);
  const std::vector<int16_t> samples(480, 1234);
  std::vector<float> floats(5000, 100.7f);
  // The first value is far outside the 16-bit range and must clamp to 32767 instead of wrapping;
  // the others, 100.7, must round to 101 instead of being cut to 100.
  floats[0] = 1e9f;
  {
    auto hook = audio::AudioDumpHook::Create(0);
    EXPECT_EQ(0, hook->DumpWav("mono", samples.data(), 240, 48000, 1));
    EXPECT_EQ(0, hook->DumpWav("mono", samples.data() + 240, 240, 48000, 1));
    EXPECT_EQ(0, hook->DumpWav("fl", floats.data(), floats.size(), 16000, 2));
    // The same name, rate and channel count find the writer already in use, whose count covers
    // both calls: 240 + 240.
    EXPECT_EQ(480, hook->dumper().GetAsyncWavFile("mono", 48000, 1)->num_samples());
  }
  drain();
  const std::string mono = dir_.readFile("mono_48000hz_1ch.wav");
  ASSERT_EQ(44u + 960u, mono.size());
  EXPECT_EQ(0, std::memcmp(mono.data(), "RIFF", 4));
  // The RIFF size leaves out its own first 8 bytes: 44 + 960 - 8 = 996. The field at offset 40
  // holds the sample bytes alone, 480 * 2 = 960.
  EXPECT_EQ(996u, dumpU32(mono, 4));
  EXPECT_EQ(960u, dumpU32(mono, 40));
  int16_t first = 0;
  std::memcpy(&first, mono.data() + 44, 2);
  EXPECT_EQ(1234, first);

  const std::string fl = dir_.readFile("fl_16000hz_2ch.wav");
  // The length passed to DumpWav counts samples over both channels, so 5000 floats become 10000
  // bytes and not 20000.
  ASSERT_EQ(44u + 10000u, fl.size());
  int16_t f0 = 0, f1 = 0;
  std::memcpy(&f0, fl.data() + 44, 2);
  std::memcpy(&f1, fl.data() + 46, 2);
  EXPECT_EQ(32767, f0) << "saturated";
  EXPECT_EQ(101, f1);

  // An outside reader checks the header as a whole. Errors are folded into the output, so a
  // missing sox shows up in the failure message.
  const std::string info = dumpRun("sox --i " + dir_.file("mono_48000hz_1ch.wav") + " 2>&1");
  EXPECT_NE(std::string::npos, info.find("Channels       : 1")) << info;
  EXPECT_NE(std::string::npos, info.find("Sample Rate    : 48000")) << info;
  EXPECT_NE(std::string::npos, info.find("480 samples")) << info;
  EXPECT_NE(std::string::npos, info.find("16-bit Signed Integer PCM")) << info;

  struct stat st {};
  ASSERT_EQ(0, ::stat(dir_.file("mono_48000hz_1ch.wav").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u) << "owner-only whatever mode was asked";
}

// Samples gathered across many batches arrive whole and in order, with a
// header that covers them all.
TEST_F(AudioDumpWriters, BlocksAcrossBatchesKeepTheirOrder) {
  std::vector<int16_t> want;
  {
    // The writer's destructor closes the file, so the scope has to end before the contents are
    // checked.
    audio::AsyncWavWriter w(dir_.file("long.wav"), 48000, 2);
    std::vector<int16_t> block(960);
    for (int b = 0; b < 100; ++b) {
      // Each block starts 7 higher than the one before, so a lost or swapped block changes the
      // data. The largest value, 99 * 7 + 959 = 1652, fits in 16 bits.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(b * 7 + static_cast<int>(i));
      w.WriteSamples(block.data(), block.size());
      want.insert(want.end(), block.begin(), block.end());
    }
    // This many two-byte samples fill twice kBatchBytes in a single call.
    std::vector<int16_t> big(audio::AsyncWavWriter::kBatchBytes, 5);
    w.WriteSamples(big.data(), big.size());
    want.insert(want.end(), big.begin(), big.end());
    EXPECT_EQ(static_cast<int64_t>(want.size()), w.num_samples());
  }
  drain();
  const std::string bytes = dir_.readFile("long.wav");
  ASSERT_EQ(44u + want.size() * 2, bytes.size());
  EXPECT_EQ(want.size() * 2, dumpU32(bytes, 40));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 44, want.data(), want.size() * 2));
}

TEST_F(AudioDumpWriters, BadNamesParametersAndLinks) {
  ASSERT_EQ(0, audio::setAudioDumpDirectory(dir_.path()));
  audio::setAudioDumpEnabled(true);
  // A name too long for the file system: the objects hold no file.
  auto hook = audio::AudioDumpHook::Create(0);
  const std::string long_name(1024, 'n');
  EXPECT_LT(hook->DumpRaw(long_name.c_str(), 1.0), 0);
  const int16_t s[2] = {1, 2};
  // Unlike the raw dump, the WAV dump answers 0 even though no file could be opened; the failure
  // shows in isOpen() and the log.
  EXPECT_EQ(0, hook->DumpWav(long_name.c_str(), s, 2, 16000, 1));
  EXPECT_FALSE(hook->dumper().GetAsyncWavFile(long_name, 16000, 1)->isOpen());
  // One line for the dump and the lookup together: the writer that failed to open is kept, not
  // created anew.
  EXPECT_EQ(1, logs_.count("Invalid file. Could not create wav file."));
  EXPECT_EQ(1, logs_.count("[AsyncWavWriter] create file invalid 1 for file"));

  // Parameters no header can describe: logged, the file holds no header,
  // and closing writes none.
  {
    audio::AsyncWavWriter zero(dir_.file("zero.wav"), 16000, 0);
    zero.WriteSamples(s, 2);
    // A rate of 2 to the power 40 doesn't fit the header's 32-bit rate field.
    audio::AsyncWavWriter huge(dir_.file("huge.wav"), int64_t{1} << 40, 1);
  }
  drain();
  EXPECT_EQ(2, logs_.count("Invalid Wave Parameters."));
  // Just the two samples of two bytes each, with no 44 bytes before them.
  EXPECT_EQ(4u, dir_.readFile("zero.wav").size());

  // A symbolic link where the file would go is never followed.
  dir_.writeFile("target", "keep");
  // The links sit at exactly the paths the untagged hook builds for "linked", so following one
  // would overwrite the target's text.
  ASSERT_EQ(0, ::symlink(dir_.file("target").c_str(), dir_.file("linked_48000hz_1ch.wav").c_str()));
  ASSERT_EQ(0, ::symlink(dir_.file("target").c_str(), dir_.file("linked.dat").c_str()));
  EXPECT_FALSE(hook->dumper().GetAsyncWavFile("linked", 48000, 1)->isOpen());
  EXPECT_LT(hook->DumpRaw("linked", 1.0), 0);
  hook.reset();
  drain();
  EXPECT_EQ("keep", dir_.readFile("target"));

  // A writer closed twice logs the second close.
  logs_.clear();
  audio::AsyncWavWriter w(dir_.file("twice.wav"), 8000, 1);
  w.Close();
  w.Close();
  EXPECT_EQ(1, logs_.count("Invalid File Handler."));
}

// The layer's queue keeps the order of requests on one descriptor, and
// refuses what it cannot queue.
TEST_F(AudioDumpWriters, FileQueueOrderAndRefusals) {
  const int fd = xpal_file_open(dir_.file("order").c_str(), 577, 0644);
  ASSERT_GE(fd, 0);
  // The address of the same variable is passed each time, so the byte must be taken before the
  // loop moves on.
  for (char c = 'a'; c <= 'z'; ++c) ASSERT_EQ(0, xpal_file_awrite(fd, &c, 1, nullptr, 0));
  // The seek takes its place behind the 26 writes. "AB" then replaces "ab" at the start; a seek
  // run early would leave the letters elsewhere.
  ASSERT_EQ(0, xpal_file_alseek(fd, 0, SEEK_SET, nullptr, 0));
  ASSERT_EQ(0, xpal_file_awrite(fd, "AB", 2, nullptr, 0));
  // The close has to wait its turn too, or the descriptor would be gone before the queued writes
  // use it.
  audio::closeAfterQueuedWrites(fd);
  drain();
  EXPECT_EQ("ABcdefghijklmnopqrstuvwxyz", dir_.readFile("order"));
  // Bad arguments are answered at once with a negative errno value: a negative descriptor, a null
  // buffer with a length, an unknown seek origin and an empty path.
  EXPECT_EQ(-EBADF, xpal_file_awrite(-1, "x", 1, nullptr, 0));
  EXPECT_EQ(-EINVAL, xpal_file_awrite(0, nullptr, 3, nullptr, 0));
  EXPECT_EQ(-EINVAL, xpal_file_alseek(0, 0, 99, nullptr, 0));
  EXPECT_EQ(-EINVAL, xpal_file_open("", 577, 0600));
  EXPECT_EQ(-EBADF, xpal_file_close(-1));
}

}  // namespace
}  // namespace zorva
