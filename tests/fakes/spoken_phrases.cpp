/*
 * Turns sentences into one speech signal, using espeak-ng to synthesise each as a WAV file and sox
 * to convert it to raw samples at the wanted rate. makeSpokenPhrases creates a scratch directory,
 * collects the trimmed sentences, then scales them together and lays them out between equal gaps,
 * recording where each begins and ends. Both programs must be on the PATH; if a step fails for one
 * sentence, the caller gets nullopt and a reason, not a partial signal.
 */
#include "fakes/spoken_phrases.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace fakes {

namespace {

// Runs `argv` without a shell (the sentence text is an argument, never
// parsed), output discarded; true when it exits 0.
bool spokenRun(const std::vector<std::string>& argv, std::string* error) {
  // The pointers borrow from `argv`, which outlives the spawn; the list must end in a null
  // pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = argv[0] + ": cannot start (" + std::to_string(rc) + ")";
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait, so EINTR means try again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = argv[0] + ": lost";
      return false;
    }
  }
  // A child killed by a signal counts as failed too. The message shows the raw wait status: on
  // Linux, exit code 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = argv[0] + ": failed with status " + std::to_string(status);
    return false;
  }
  return true;
}

// One sentence as 16-bit mono samples at `rate`.
std::optional<std::vector<int16_t>> spokenSentence(const std::string& dir, const std::string& text, int rate,
                                                   std::string* error) {
  // The names are the same for every sentence, so a directory can serve only one sentence at a
  // time.
  const std::string wav = dir + "/sentence.wav";
  const std::string raw = dir + "/sentence.raw";
  // The "--" ends the options, so a sentence starting with a dash is still read as text.
  if (!spokenRun({"espeak-ng", "-v", "en-us", "-s", "150", "-w", wav, "--", text}, error)) return std::nullopt;
  // No dither, so the samples are the same on every run.
  if (!spokenRun({"sox", "-D", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", "-r",
                  std::to_string(rate), raw},
                 error)) {
    return std::nullopt;
  }
  std::ifstream in(raw, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The samples are in memory by now, and the caller's rmdir needs an empty directory.
  std::remove(wav.c_str());
  std::remove(raw.c_str());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first: 0x34, 0x12 gives 0x1234. Going through uint8_t stops a negative char from
    // spreading its sign into the high byte.
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i])) |
                                      static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i + 1])) << 8);
  }
  // The synthesiser pads with near-silence; the phrase is what lies between.
  constexpr int kSpokenFloor = 32;
  auto loud = [](int16_t v) { return std::abs(int(v)) > kSpokenFloor; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  // base() of the reverse hit points one past the last loud sample, so the range is half-open.
  // With nothing loud, `first` is the end and `last` the beginning, which the next test catches.
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  if (first >= last) {
    *error = "espeak-ng produced silence for \"" + text + "\"";
    return std::nullopt;
  }
  return std::vector<int16_t>(first, last);
}

}  // namespace

const std::vector<std::string>& defaultSentences() {
  static const std::vector<std::string> sentences = {
      "The quick brown fox jumps over the lazy dog.",
      "She sells sea shells by the sea shore.",
      "Please call Stella and ask her to bring these things with her from the store.",
      "A big black bug bit a big black bear.",
  };
  return sentences;
}

std::optional<SpeechLikeSignal> makeSpokenPhrases(int rate, const std::vector<std::string>& sentences,
                                                  int gap_ms, double amplitude, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp writes the chosen name over the X's, so the string must be modifiable and holds the
  // real path afterwards.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zp-spoken-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a scratch directory";
    return std::nullopt;
  }
  std::vector<std::vector<int16_t>> spoken;
  for (const auto& text : sentences) {
    auto s = spokenSentence(pattern, text, rate, error);
    if (!s) {
      rmdir(pattern.c_str());
      return std::nullopt;
    }
    spoken.push_back(std::move(*s));
  }
  rmdir(pattern.c_str());

  // Starting at 1 keeps the division below valid when there are no samples.
  int peak = 1;
  for (const auto& s : spoken) {
    for (int16_t v : s) peak = std::max(peak, std::abs(int(v)));
  }
  // One factor for all sentences preserves their relative loudness: amplitude 8000 over a peak of
  // 16000 halves every sample. Zero or a negative amplitude leaves the levels as synthesised.
  const double scale = amplitude > 0 ? amplitude / peak : 1.0;
  const size_t gap = size_t(rate) * size_t(gap_ms) / 1000;
  SpeechLikeSignal out;
  out.samples.assign(gap, 0.0);
  for (const auto& s : spoken) {
    const size_t begin = out.samples.size();
    for (int16_t v : s) out.samples.push_back(v * scale);
    // The end is exclusive. With a gap of 960 samples (20 ms at 48000), a first phrase of 24000
    // spans 960 to 24960 and the second begins at 25920.
    out.phrases.emplace_back(begin, out.samples.size());
    out.samples.insert(out.samples.end(), gap, 0.0);
  }
  return out;
}

}  // namespace fakes
