#include "rtc/signaling/vos_param_pairs.h"

#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {
constexpr int kVosPairPriority = 50;
}  // namespace

std::pair<int, std::string> readParamIntStringPair(const std::string& key, int64_t handle) {
  commons::IntStringPair pair;
  commons::readParamAs(key, handle, pair);
  return pair;
}

bool writeParamIntStringPair(const std::string& key, int64_t handle, int number,
                             const std::string& text) {
  if (key.empty()) return false;
  commons::JsonValue v;
  v.setArray();
  commons::JsonValue item;
  item.setString(text.c_str());
  if (!v.appendInt(number) || !v.append(item.node())) return false;
  item.release();
  const std::string json = commons::configJsonText(v);
  return xpal_value_set_string(handle, key.c_str(), kVosPairPriority, json.c_str()) >= 0;
}

int readParamPairInt(const std::string& key, int64_t handle) {
  return readParamIntStringPair(key, handle).first;
}

std::string readParamPairString(const std::string& key, int64_t handle) {
  return readParamIntStringPair(key, handle).second;
}

bool writeParamPairInt(const std::string& key, int64_t handle, int number) {
  return writeParamIntStringPair(key, handle, number, readParamPairString(key, handle));
}

bool writeParamPairString(const std::string& key, int64_t handle, const std::string& text) {
  return writeParamIntStringPair(key, handle, readParamPairInt(key, handle), text);
}

std::vector<std::string> readParamStringList(const std::string& key, int64_t handle) {
  commons::StringList list;
  commons::readParamAs(key, handle, list);
  return list;
}

}  // namespace zorva::rtc
