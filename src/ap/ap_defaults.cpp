#include "ap/ap_defaults.h"

#include <mutex>

namespace zorva::ap {

namespace {

struct Defaults {
  std::mutex mutex;
  std::vector<std::string> checkSuffixes;  // guarded by mutex; empty until first use
};

Defaults& defaults() {
  static Defaults* d = new Defaults();  // never destroyed: read at exit
  return *d;
}

std::vector<std::string> builtInCheckSuffixes() {
  const std::string zone = "zorva";
  return {".ipcheck." + zone + ".io", ".ipcheck." + zone + ".net"};
}

}  // namespace

std::vector<std::string> domainCheckSuffixes() {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.checkSuffixes.empty()) d.checkSuffixes = builtInCheckSuffixes();
  return d.checkSuffixes;
}

void setDomainCheckSuffixes(const std::vector<std::string>& suffixes) {
  std::vector<std::string> kept;
  for (const std::string& s : suffixes) {
    if (s.size() > 1 && s.front() == '.') kept.push_back(s);
  }
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.checkSuffixes = kept.empty() ? builtInCheckSuffixes() : std::move(kept);
}

}  // namespace zorva::ap
