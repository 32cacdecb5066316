#include "nyt/base/texts.h"

#include <cstddef>

namespace zorva::nyt {
namespace {

// Row `value` of a table whose last row is the fallback.
template <size_t N>
std::string textsPick(const char* const (&rows)[N], int64_t value) {
  if (value < 0 || value >= static_cast<int64_t>(N - 1)) return rows[N - 1];
  return rows[value];
}

}  // namespace

std::string PerspectiveToString(int perspective) {
  static const char* const kRows[] = {"Perspective::kClient", "Perspective::kServer",
                                      "INVALID_PERSPECTIVE"};
  return textsPick(kRows, perspective);
}

std::string SourceToString(int source) {
  static const char* const kRows[] = {"Source::kPeer", "Source::kSelf", "INVALID_SOURCE"};
  return textsPick(kRows, source);
}

std::string AddressChangeTypeToString(int type) {
  static const char* const kRows[] = {"NO_CHANGE",           "PORT_CHANGE",
                                      "IPV4_SUBNET_CHANGE",  "IPV4_TO_IPV4_CHANGE",
                                      "IPV4_TO_IPV6_CHANGE", "IPV6_TO_IPV4_CHANGE",
                                      "IPV6_TO_IPV6_CHANGE", "INVALID_ADDRESS_CHANGE_TYPE"};
  return textsPick(kRows, type);
}

std::string nytErrorCodeToString(uint16_t code) {
  static const char* const kRows[] = {"kNoError",
                                      "kTimedOut",
                                      "kReset",
                                      "kFlowControlSentTooMuchData",
                                      "kUnitializedStream",
                                      "kSessionClosed",
                                      "kIllegalOperation",
                                      "kTooMuchInsanePkt"};
  if (code < sizeof(kRows) / sizeof(kRows[0])) return kRows[code];
  return std::to_string(code);
}

std::string nytParseErrorToString(uint16_t code) {
  static const char* const kRows[] = {"kFailToParseNetworkPacket",
                                      "kFailToParseInitialPacket",
                                      "kFailToParseDataPacket",
                                      "kUnsupportedInitialPacket",
                                      "kInvalidHandshake",
                                      "kInvalidCryptoHandshake",
                                      "kInvalidCryptoComputeSharedKey",
                                      "kInvalidProofDemand",
                                      "kInvalidDataPacket",
                                      "kHandshakeTimedOut",
                                      "kResetByPeer",
                                      "kErrorInZeroRttHandshake",
                                      "kPerspectiveConflict",
                                      "kDropDataPacket",
                                      "kErrorEventTypeCount",
                                      "INVALID_ERROR_TYPE"};
  return textsPick(kRows, code);
}

std::string ReinjectionStrategyToString(uint8_t strategy) {
  static const char* const kRows[] = {"kNoReinjection", "kReinjectOnlyInTailLoss",
                                      "kReinjectIfPossible", "kReinjectionStrategyCount",
                                      "INVALID_REINJECTION_STRATEGY_TYPE"};
  return textsPick(kRows, strategy);
}

std::string PathSchedulingStrategyToString(uint8_t strategy) {
  static const char* const kRows[] = {"kForceDuplicate", "kDynamic", "kPathSchedulingStrategyCount",
                                      "INVALID_PATH_SCHEDULING_STRATEGY_TYPE"};
  return textsPick(kRows, strategy);
}

std::string FrameTypeToString(uint8_t type) {
  static const char* const kRows[] = {"kAckFrame",
                                      "kStreamFrame",
                                      "kPingFrame",
                                      "kCloseFrame",
                                      "kCongestionFeedbackFrame",
                                      "kControlFrame",
                                      "kPathEventFrame",
                                      "INVALID_FRAME_TYPE"};
  return textsPick(kRows, type);
}

}  // namespace zorva::nyt
