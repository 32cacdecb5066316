// Readers and writers of the [number, "text"] values of a call's parameter
// store (the fallback option among them), one half at a time or both, and
// of string lists. Pairs are written at priority 50, the priority of the
// call's own settings.
#ifndef ZP_RTC_SIGNALING_VOS_PARAM_PAIRS_H
#define ZP_RTC_SIGNALING_VOS_PARAM_PAIRS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorva::rtc {

// The pair of a value that is a JSON array of exactly a number and a string;
// (0, "") for anything else.
std::pair<int, std::string> readParamIntStringPair(const std::string& key, int64_t handle);
bool writeParamIntStringPair(const std::string& key, int64_t handle, int number,
                             const std::string& text);
int readParamPairInt(const std::string& key, int64_t handle);
std::string readParamPairString(const std::string& key, int64_t handle);
// Replace one half and keep the other (an unreadable pair counts as (0, "")).
bool writeParamPairInt(const std::string& key, int64_t handle, int number);
bool writeParamPairString(const std::string& key, int64_t handle, const std::string& text);
// Every string item of a JSON array, in order; other items skipped; empty
// for anything else.
std::vector<std::string> readParamStringList(const std::string& key, int64_t handle);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_PARAM_PAIRS_H
