// The main of the fuzz targets outside libFuzzer: "fuzz-replay TARGET PATH..."
// runs the target named by its file stem once over an empty input and then
// over every file named on the command line, taking a directory as all of its
// regular files in name order. "fuzz-replay --corpora ROOT TARGET..." replays
// each target over ROOT/TARGET in one process: starting this program costs
// about two seconds of CPU, far more than most corpora. A broken contract
// aborts inside the target; an unknown target or a path that cannot be read
// fails the run.
#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "replay/fuzz_targets.h"

namespace {

using Entry = int (*)(const uint8_t* data, size_t size);

Entry findTarget(const char* name) {
  for (const ZpFuzzTarget* t = kZpFuzzTargets; t->name != nullptr; ++t) {
    if (std::strcmp(t->name, name) == 0) return t->run;
  }
  return nullptr;
}

bool replayFile(Entry run, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  // A copy of exactly the file's size, so that a read past the end is seen
  // by the address sanitizer.
  std::vector<uint8_t> input(bytes.begin(), bytes.end());
  run(input.empty() ? nullptr : input.data(), input.size());
  return true;
}

bool replayPath(Entry run, const std::filesystem::path& arg, size_t& runs) {
  std::error_code ec;
  if (std::filesystem::is_directory(arg, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    bool ok = true;
    for (const auto& f : files) {
      ok = replayFile(run, f) && ok;
      ++runs;
    }
    return ok;
  }
  if (std::filesystem::exists(arg, ec)) {
    ++runs;
    return replayFile(run, arg);
  }
  std::fprintf(stderr, "no such file or directory: %s\n", arg.c_str());
  return false;
}

int usage() {
  std::fprintf(stderr,
               "usage: fuzz-replay TARGET [FILE|DIR]... | fuzz-replay --corpora ROOT TARGET...;"
               " targets:\n");
  for (const ZpFuzzTarget* t = kZpFuzzTargets; t->name != nullptr; ++t) {
    std::fprintf(stderr, "  %s\n", t->name);
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--corpora") == 0) {
    if (argc < 4) return usage();
    const std::filesystem::path root(argv[2]);
    bool ok = true;
    for (int i = 3; i < argc; ++i) {
      const Entry run = findTarget(argv[i]);
      if (run == nullptr) {
        std::fprintf(stderr, "unknown target %s\n", argv[i]);
        ok = false;
        continue;
      }
      // Named before it runs, so that an abort shows which target broke.
      std::printf("%s: ", argv[i]);
      std::fflush(stdout);
      run(nullptr, 0);
      size_t runs = 1;
      ok = replayPath(run, root / argv[i], runs) && ok;
      std::printf("replayed %zu inputs\n", runs);
    }
    return ok ? 0 : 1;
  }
  const Entry run = argc > 1 ? findTarget(argv[1]) : nullptr;
  if (run == nullptr) return usage();
  run(nullptr, 0);
  size_t runs = 1;
  bool ok = true;
  for (int i = 2; i < argc; ++i) ok = replayPath(run, argv[i], runs) && ok;
  std::printf("replayed %zu inputs\n", runs);
  return ok ? 0 : 1;
}
