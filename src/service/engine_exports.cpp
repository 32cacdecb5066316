// The exported engine functions other than the service's own lifecycle.
#include <bitset>
#include <climits>
#include <cstring>
#include <string_view>

#include "base/xpal_wrappers.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "zorva/zorva_service.h"

namespace zorva::service {
namespace {

struct ErrorRow {
  int code;
  const char* text;
};

// Searched from the first row: the later rows of 103 and 111 never answer.
constexpr ErrorRow kErrorTable[] = {
    {103, "no available channel"},
    {104, "lookup channel timed out (server no response)"},
    {105, "lookup channel failed (rejected by server)"},
    {107, "open channel failed (rejected by server)"},
    {106, "open channel timed out (server no response)"},
    {20, "API call is not completed yet"},
    {701, "open audio mixing file failed"},
    {1014, "runtime audio playout warning occurs"},
    {1016, "runtime audio recording warning occurs"},
    {1019, "recorded audio data is all zero"},
    {1020, "audio playout device is malfunctioning"},
    {1021, "audio recording device is malfunctioning"},
    {1322, "no recording device"},
    {1323, "no playout device"},
    {1324, "error occurs when releasing audio capture device"},
    {1031, "recorded audio level is low"},
    {1040, "audio device stalled"},
    {0, "no error"},
    {1, "general failure"},
    {2, "invalid argument"},
    {3, "not ready"},
    {4, "not supported"},
    {5, "request is refused"},
    {6, "buffer is too small"},
    {7, "not initialized"},
    {8, "invalid view"},
    {9, "no permission"},
    {10, "timed out"},
    {11, "request is canceled"},
    {12, "request is too often"},
    {13, "cannot bind socket"},
    {14, "network is down"},
    {16, "cannot initialize video"},
    {17, "request to join channel is rejected"},
    {18, "request to leave channel is rejected"},
    {21, "cannot initialize net engine"},
    {101, "APP ID is invalid"},
    {102, "channel name is invalid"},
    {103, "no server resources"},
    {109, "channel key expired"},
    {111, "internet connection is interrupted"},
    {120, "failed to decrypt media stream"},
    {122, "failed to decrypt datastream stream"},
    {1001, "cannot load media engine"},
    {1005, "general audio device error"},
    {1008, "failed to initialize audio playout device"},
    {1009, "failed to start audio playout device"},
    {1010, "failed to stop audio playout device"},
    {1011, "failed to initialize audio recording device"},
    {1012, "failed to start audio recording device"},
    {1013, "failed to stop audio recording device"},
    {111, "connection interrupted"},
    {112, "connection lost"},
};
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == 53);

constexpr char kUserAccountChars[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !#$%&()+,-:;<=.>?@[]^_`{|}~";
static_assert(sizeof(kUserAccountChars) - 1 == 90);

}  // namespace

bool isValidUserAccount(const char* text) {
  if (!text) return false;
  const std::string_view account(text);
  if (account.empty() || account.size() > 64) return false;
  if (account == "null") return false;
  static const std::bitset<256> allowed = [] {
    std::bitset<256> set;
    for (const char* c = kUserAccountChars; *c; ++c) set.set(static_cast<unsigned char>(*c));
    return set;
  }();
  for (char c : account) {
    if (!allowed.test(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace zorva::service

ZORVA_API zorva::IZorvaService* createZorvaService() {
  return zorva::service::ZorvaService::acquire();
}

ZORVA_API const char* getZorvaSdkVersion(int* build) {
  if (build) *build = zorva::service::kSdkBuildNumber;
  return zorva::service::kSdkVersion;
}

ZORVA_API const char* getZorvaSdkErrorDescription(int code) {
  // The engine's calls return their codes negated (initialize answers -3 for
  // "not ready"), while the table holds them positive: a negative code reads
  // as its magnitude, so that a caller can pass a result as it came.
  if (code < 0) {
    if (code == INT_MIN) return "";
    code = -code;
  }
  for (const auto& row : zorva::service::kErrorTable) {
    if (row.code == code) return row.text;
  }
  return "";
}

ZORVA_API int64_t getZorvaCurrentMonotonicTimeInMs() {
  using namespace zorva::base;
  struct Shared {
    int64_t result = -1;
  };
  auto shared = std::make_shared<Shared>();
  XpalAres ares;
  const xpal_ref_t id = ares.id();
  const int rc = runOnQueue(xpal_mpq_main(), 0, "getZorvaCurrentMonotonicTimeInMs",
                            [shared, id](uint64_t, void* robj) {
                              if (isFreeOnly(robj)) return;
                              auto clock = zorva::service::engineRealTimeClock();
                              shared->result = clock ? clock() : -1;
                              xpal_ares_complete(id, 0);
                            });
  if (rc != 0) return -1;
  int64_t value = 0;
  xpal_ares_wait(id, -1, &value);
  return shared->result;
}

ZORVA_API int setZorvaSdkExternalSymbolLoader(void* (*)(const char*)) { return -4; }
