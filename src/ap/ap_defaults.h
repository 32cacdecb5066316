// The built-in values of the access-point subsystem that are ours to choose:
// kept here, in one place, each with a setter so that a test profile (or a
// deployment) can replace it. Tests use ".test" and ".invalid" names.
//
// Thread-safe: values are guarded by one mutex and handed out as copies.
#ifndef ZP_AP_AP_DEFAULTS_H
#define ZP_AP_AP_DEFAULTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::ap {

// The check suffixes of the domain checker, in query order. Each begins with
// "." and names a zone whose answer for "a-b-c-d" + suffix is the address
// a.b.c.d. Built on first use.
std::vector<std::string> domainCheckSuffixes();
// Replaces them; texts that do not begin with "." or hold nothing after it
// are dropped. An empty list restores the built-in suffixes.
void setDomainCheckSuffixes(const std::vector<std::string>& suffixes);

// The 16 default access-point addresses of a manager built without a
// configuration, assembled on first use.
std::vector<std::string> defaultApAddresses();
// Replaces them; an empty list restores the built-in ones.
void setDefaultApAddresses(const std::vector<std::string>& addresses);

// The SNI domain of access-point TLS traffic (also the name its certificates
// are checked against when a client names none).
std::string defaultApSniDomain();
// Replaces it; an empty text restores the built-in one.
void setDefaultApSniDomain(const std::string& domain);

// The shared key of the access-point datagram obfuscation.
uint32_t apObfuscatorKey();
void setApObfuscatorKey(uint32_t key);

// The name of the boolean setting that switches the universal transport's
// VOS mode (16 characters, built on use).
std::string nytVosConfigKey();

}  // namespace zorva::ap

#endif  // ZP_AP_AP_DEFAULTS_H
