// The built-in values of the access-point subsystem that are ours to choose:
// kept here, in one place, each with a setter so that a test profile (or a
// deployment) can replace it. Tests use ".test" and ".invalid" names.
//
// Thread-safe: values are guarded by one mutex and handed out as copies.
#ifndef ZP_AP_AP_DEFAULTS_H
#define ZP_AP_AP_DEFAULTS_H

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

}  // namespace zorva::ap

#endif  // ZP_AP_AP_DEFAULTS_H
