// decode-log: prints an encrypted log file as text.
//
//   decode-log [--key HEX32] [--salt TEXT] FILE [OUTPUT]
//
// The text goes to OUTPUT, or to standard output; reports about damaged
// records go to standard error. --key and --salt name the cipher's base key
// (32 hex digits) and default salt when the writer used other values than
// the built-in ones.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log/log_encryption.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: decode-log [--key HEX32] [--salt TEXT] FILE [OUTPUT]\n");
  return 2;
}

bool parseHexKey(const char* hex, zorva::base::LogKey& key) {
  if (std::strlen(hex) != 32) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned value = 0;
    if (std::sscanf(hex + 2 * i, "%2x", &value) != 1) return false;
    key[i] = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zorva::base::LogCipherSecrets secrets = zorva::base::defaultLogCipherSecrets();
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      if (!parseHexKey(argv[++i], secrets.key)) return usage();
    } else if (std::strcmp(argv[i], "--salt") == 0 && i + 1 < argc) {
      secrets.default_salt = argv[++i];
      if (secrets.default_salt.empty()) return usage();
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage();
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty() || paths.size() > 2) return usage();

  std::ifstream in(paths[0], std::ios::binary);
  if (!in.is_open()) {
    std::fprintf(stderr, "open file failed %s!\n", paths[0].c_str());
    return 1;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  std::string text;
  zorva::base::decodeLogData(data, text, secrets, stderr);

  std::FILE* out = stdout;
  if (paths.size() == 2) {
    out = std::fopen(paths[1].c_str(), "wb");
    if (out == nullptr) {
      std::fprintf(stderr, "open file failed %s!\n", paths[1].c_str());
      return 1;
    }
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out != stdout) std::fclose(out);
  return ok ? 0 : 1;
}
