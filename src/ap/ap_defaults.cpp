#include "ap/ap_defaults.h"

#include <mutex>

namespace zorva::ap {

namespace {

// The access-point obfuscation key unless a deployment sets its own.
constexpr uint32_t kBuiltInObfuscatorKey = 0x5a0c3e71;

struct Defaults {
  std::mutex mutex;
  // Guarded by mutex; each empty until first use.
  std::vector<std::string> checkSuffixes;
  std::vector<std::string> apAddresses;
  std::string sniDomain;
  uint32_t obfuscatorKey = kBuiltInObfuscatorKey;
};

Defaults& defaults() {
  static Defaults* d = new Defaults();  // never destroyed: read at exit
  return *d;
}

std::vector<std::string> builtInCheckSuffixes() {
  const std::string zone = "zorva";
  return {".ipcheck." + zone + ".io", ".ipcheck." + zone + ".net"};
}

// Documentation ranges: a deployment replaces them with its own access
// points (setDefaultApAddresses).
std::vector<std::string> builtInApAddresses() {
  std::vector<std::string> out;
  for (const char* net : {"192.0.2.", "198.51.100."}) {
    for (int host = 10; host < 18; ++host) out.push_back(net + std::to_string(host));
  }
  return out;
}

std::string builtInSniDomain() {
  const std::string zone = "zorva";
  return "ap." + zone + ".io";
}

}  // namespace

std::vector<std::string> defaultApAddresses() {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.apAddresses.empty()) d.apAddresses = builtInApAddresses();
  return d.apAddresses;
}

void setDefaultApAddresses(const std::vector<std::string>& addresses) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.apAddresses = addresses.empty() ? builtInApAddresses() : addresses;
}

std::string defaultApSniDomain() {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.sniDomain.empty()) d.sniDomain = builtInSniDomain();
  return d.sniDomain;
}

void setDefaultApSniDomain(const std::string& domain) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.sniDomain = domain.empty() ? builtInSniDomain() : domain;
}

uint32_t apObfuscatorKey() {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.obfuscatorKey;
}

void setApObfuscatorKey(uint32_t key) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.obfuscatorKey = key;
}

std::string nytVosConfigKey() {
  const std::string prefix = "rtc.";
  return prefix + "nyt_" + "vos_" + "mode";
}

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
