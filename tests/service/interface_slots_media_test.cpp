// The virtual-table slots of the public connection, local user and audio
// track interfaces. Extensions and applications are built against these
// slots: a declaration moved in a header silently calls another function,
// so each operation's slot is read from the compiler's own member pointer
// and compared with the slot the interface's table gives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "zorva/audio_track.h"
#include "zorva/local_user.h"
#include "zorva/rtc_connection.h"

namespace zorva::rtc {
namespace {

// The slot of a virtual member function. On the Itanium C++ ABI (x86-64) a
// pointer to a virtual member function holds 1 + the byte offset of its
// entry in the table, and a this-adjustment that is 0 for an interface's
// own primary table. -1 for a function that is not virtual, -2 for one
// reached through another base's table.
template <typename Method>
long vtableSlot(Method method) {
  static_assert(sizeof(Method) == 2 * sizeof(uintptr_t), "an Itanium member function pointer");
  uintptr_t words[2];
  std::memcpy(words, &method, sizeof words);
  if ((words[0] & 1U) == 0) return -1;
  if (words[1] != 0) return -2;
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}

struct SlotRow {
  const char* operation;
  long slot;
  long expected;
};

void expectSlots(const char* interfaceName, std::initializer_list<SlotRow> rows) {
  for (const SlotRow& row : rows) {
    EXPECT_EQ(row.expected, row.slot) << interfaceName << "::" << row.operation;
  }
}

using ConnectTexts = int (IRtcConnection::*)(const char*, const char*, const char*, xpal_ref_t);
using ConnectSettings = int (IRtcConnection::*)(const TConnectSettings&, xpal_ref_t);
using InitializeByReference = int (IRtcConnectionEx::*)(const ap::ZorvaServiceConfiguration&,
                                                        const RtcConnectionConfiguration&);
using InitializeByPointer = int (IRtcConnectionEx::*)(const ap::ZorvaServiceConfiguration*,
                                                      const RtcConnectionConfiguration*);

// Slots 0 to 2 count references, 3 and 4 are the destructor pair.
TEST(InterfaceSlots, ConnectionOperationsSitInTheConnectionsSlots) {
  expectSlots("IRtcConnection", {
      {"connect (texts)", vtableSlot(ConnectTexts(&IRtcConnection::connect)), 5},
      {"connect (settings)", vtableSlot(ConnectSettings(&IRtcConnection::connect)), 6},
      {"disconnect", vtableSlot(&IRtcConnection::disconnect), 7},
      {"startLastmileProbeTest", vtableSlot(&IRtcConnection::startLastmileProbeTest), 8},
      {"stopLastmileProbeTest", vtableSlot(&IRtcConnection::stopLastmileProbeTest), 9},
      {"renewToken", vtableSlot(&IRtcConnection::renewToken), 10},
      {"getConnectionInfo", vtableSlot(&IRtcConnection::getConnectionInfo), 11},
      {"getLocalUser", vtableSlot(&IRtcConnection::getLocalUser), 12},
      {"getRemoteUsers", vtableSlot(&IRtcConnection::getRemoteUsers), 13},
      {"getUserInfo", vtableSlot(&IRtcConnection::getUserInfo), 14},
      {"registerObserver", vtableSlot(&IRtcConnection::registerObserver), 15},
      {"unregisterObserver", vtableSlot(&IRtcConnection::unregisterObserver), 16},
      {"registerNetworkObserver", vtableSlot(&IRtcConnection::registerNetworkObserver), 17},
      {"unregisterNetworkObserver", vtableSlot(&IRtcConnection::unregisterNetworkObserver), 18},
      {"getConnId", vtableSlot(&IRtcConnection::getConnId), 19},
      {"getTransportStats", vtableSlot(&IRtcConnection::getTransportStats), 20},
      {"getZorvaParameter", vtableSlot(&IRtcConnection::getZorvaParameter), 21},
      {"createDataStream", vtableSlot(&IRtcConnection::createDataStream), 22},
      {"sendStreamMessage", vtableSlot(&IRtcConnection::sendStreamMessage), 23},
      {"enableEncryption", vtableSlot(&IRtcConnection::enableEncryption), 24},
      {"sendCustomReportMessage", vtableSlot(&IRtcConnection::sendCustomReportMessage), 25},
      {"getUserInfoByUserAccount", vtableSlot(&IRtcConnection::getUserInfoByUserAccount), 26},
      {"getUserInfoByUid", vtableSlot(&IRtcConnection::getUserInfoByUid), 27},
  });
}

// The extended connection starts with the three initialisers at the
// table's slots; the further entries an application may call follow them
// in the table's order (the engine's own entries between them are not part
// of the public interface).
TEST(InterfaceSlots, ExtendedConnectionEntriesFollowTheConnectionsInTheirOrder) {
  expectSlots("IRtcConnectionEx", {
      {"initialize (posted)", vtableSlot(InitializeByReference(&IRtcConnectionEx::initialize)), 28},
      {"initialize (direct)", vtableSlot(InitializeByPointer(&IRtcConnectionEx::initialize)), 29},
      {"initializeEx", vtableSlot(&IRtcConnectionEx::initializeEx), 30},
      {"getUserRole", vtableSlot(&IRtcConnectionEx::getUserRole), 31},
      {"isConnected", vtableSlot(&IRtcConnectionEx::isConnected), 32},
      {"getCcType", vtableSlot(&IRtcConnectionEx::getCcType), 33},
      {"setEventHandlerFlag", vtableSlot(&IRtcConnectionEx::setEventHandlerFlag), 34},
      {"isPacedSenderEnabled", vtableSlot(&IRtcConnectionEx::isPacedSenderEnabled), 35},
  });
}

// The local user is not counted: its destructor pair takes slots 0 and 1.
// Reserved slots keep their places with their fixed results.
TEST(InterfaceSlots, LocalUserOperationsAndReservedSlotsSitInTheirSlots) {
  expectSlots("ILocalUser", {
      {"setUserRole", vtableSlot(&ILocalUser::setUserRole), 2},
      {"getUserRole", vtableSlot(&ILocalUser::getUserRole), 3},
      {"setAudienceLatencyLevel", vtableSlot(&ILocalUser::setAudienceLatencyLevel), 4},
      {"getAudienceLatencyLevel", vtableSlot(&ILocalUser::getAudienceLatencyLevel), 5},
      {"setAudioEncoderConfiguration", vtableSlot(&ILocalUser::setAudioEncoderConfiguration), 6},
      {"setAudioScenario", vtableSlot(&ILocalUser::setAudioScenario), 7},
      {"reservedOperation1", vtableSlot(&ILocalUser::reservedOperation1), 8},
      {"reservedOperation2", vtableSlot(&ILocalUser::reservedOperation2), 9},
      {"getLocalAudioStatistics", vtableSlot(&ILocalUser::getLocalAudioStatistics), 10},
      {"publishAudio", vtableSlot(&ILocalUser::publishAudio), 11},
      {"unpublishAudio", vtableSlot(&ILocalUser::unpublishAudio), 12},
      {"reservedOperation3", vtableSlot(&ILocalUser::reservedOperation3), 13},
      {"reservedOperation4", vtableSlot(&ILocalUser::reservedOperation4), 14},
      {"subscribeAudio", vtableSlot(&ILocalUser::subscribeAudio), 15},
      {"subscribeAllAudio", vtableSlot(&ILocalUser::subscribeAllAudio), 16},
      {"unsubscribeAudio", vtableSlot(&ILocalUser::unsubscribeAudio), 17},
      {"unsubscribeAllAudio", vtableSlot(&ILocalUser::unsubscribeAllAudio), 18},
      {"adjustPlaybackSignalVolume", vtableSlot(&ILocalUser::adjustPlaybackSignalVolume), 19},
      {"getPlaybackSignalVolume", vtableSlot(&ILocalUser::getPlaybackSignalVolume), 20},
      {"adjustUserPlaybackSignalVolume", vtableSlot(&ILocalUser::adjustUserPlaybackSignalVolume), 21},
      {"getUserPlaybackSignalVolume", vtableSlot(&ILocalUser::getUserPlaybackSignalVolume), 22},
      {"enableSoundPositionIndication", vtableSlot(&ILocalUser::enableSoundPositionIndication), 23},
      {"setRemoteVoicePosition", vtableSlot(&ILocalUser::setRemoteVoicePosition), 24},
      {"enableSpatialAudio", vtableSlot(&ILocalUser::enableSpatialAudio), 25},
      {"setRemoteUserSpatialAudioParams", vtableSlot(&ILocalUser::setRemoteUserSpatialAudioParams), 26},
      {"setPlaybackAudioFrameParameters", vtableSlot(&ILocalUser::setPlaybackAudioFrameParameters), 27},
      {"setRecordingAudioFrameParameters", vtableSlot(&ILocalUser::setRecordingAudioFrameParameters), 28},
      {"setMixedAudioFrameParameters", vtableSlot(&ILocalUser::setMixedAudioFrameParameters), 29},
      {"setEarMonitoringAudioFrameParameters", vtableSlot(&ILocalUser::setEarMonitoringAudioFrameParameters), 30},
      {"setPlaybackAudioFrameBeforeMixingParameters", vtableSlot(&ILocalUser::setPlaybackAudioFrameBeforeMixingParameters), 31},
      {"registerAudioFrameObserver", vtableSlot(&ILocalUser::registerAudioFrameObserver), 32},
      {"unregisterAudioFrameObserver", vtableSlot(&ILocalUser::unregisterAudioFrameObserver), 33},
      {"enableAudioSpectrumMonitor", vtableSlot(&ILocalUser::enableAudioSpectrumMonitor), 34},
      {"disableAudioSpectrumMonitor", vtableSlot(&ILocalUser::disableAudioSpectrumMonitor), 35},
      {"registerAudioSpectrumObserver", vtableSlot(&ILocalUser::registerAudioSpectrumObserver), 36},
      {"unregisterAudioSpectrumObserver", vtableSlot(&ILocalUser::unregisterAudioSpectrumObserver), 37},
      {"registerLocalVideoEncodedFrameObserver", vtableSlot(&ILocalUser::registerLocalVideoEncodedFrameObserver), 38},
      {"unregisterLocalVideoEncodedFrameObserver", vtableSlot(&ILocalUser::unregisterLocalVideoEncodedFrameObserver), 39},
      {"forceNextIntraFrame", vtableSlot(&ILocalUser::forceNextIntraFrame), 40},
      {"registerVideoEncodedFrameObserver", vtableSlot(&ILocalUser::registerVideoEncodedFrameObserver), 41},
      {"unregisterVideoEncodedFrameObserver", vtableSlot(&ILocalUser::unregisterVideoEncodedFrameObserver), 42},
      {"registerVideoFrameObserver", vtableSlot(&ILocalUser::registerVideoFrameObserver), 43},
      {"unregisterVideoFrameObserver", vtableSlot(&ILocalUser::unregisterVideoFrameObserver), 44},
      {"reservedOperation5", vtableSlot(&ILocalUser::reservedOperation5), 45},
      {"setHighPriorityUserList", vtableSlot(&ILocalUser::setHighPriorityUserList), 46},
      {"getHighPriorityUserList", vtableSlot(&ILocalUser::getHighPriorityUserList), 47},
      {"setRemoteSubscribeFallbackOption", vtableSlot(&ILocalUser::setRemoteSubscribeFallbackOption), 48},
      {"setSubscribeAudioBlocklist", vtableSlot(&ILocalUser::setSubscribeAudioBlocklist), 49},
      {"setSubscribeAudioAllowlist", vtableSlot(&ILocalUser::setSubscribeAudioAllowlist), 50},
      {"reservedOperation6", vtableSlot(&ILocalUser::reservedOperation6), 51},
      {"reservedOperation7", vtableSlot(&ILocalUser::reservedOperation7), 52},
      {"reservedOperation8", vtableSlot(&ILocalUser::reservedOperation8), 53},
      {"reservedOperation9", vtableSlot(&ILocalUser::reservedOperation9), 54},
      {"reservedOperation10", vtableSlot(&ILocalUser::reservedOperation10), 55},
      {"reservedOperation11", vtableSlot(&ILocalUser::reservedOperation11), 56},
      {"setAudioVolumeIndicationParameters", vtableSlot(&ILocalUser::setAudioVolumeIndicationParameters), 57},
      {"registerLocalUserObserver", vtableSlot(&ILocalUser::registerLocalUserObserver), 58},
      {"unregisterLocalUserObserver", vtableSlot(&ILocalUser::unregisterLocalUserObserver), 59},
      {"getMediaControlPacketSender", vtableSlot(&ILocalUser::getMediaControlPacketSender), 60},
      {"registerMediaControlPacketReceiver", vtableSlot(&ILocalUser::registerMediaControlPacketReceiver), 61},
      {"unregisterMediaControlPacketReceiver", vtableSlot(&ILocalUser::unregisterMediaControlPacketReceiver), 62},
      {"reservedOperation12", vtableSlot(&ILocalUser::reservedOperation12), 63},
      {"setAudioFilterable", vtableSlot(&ILocalUser::setAudioFilterable), 64},
      {"enableRemoteAudioTrackFilter", vtableSlot(&ILocalUser::enableRemoteAudioTrackFilter), 65},
      {"setRemoteAudioTrackFilterProperty", vtableSlot(&ILocalUser::setRemoteAudioTrackFilterProperty), 66},
      {"getRemoteAudioTrackFilterProperty", vtableSlot(&ILocalUser::getRemoteAudioTrackFilterProperty), 67},
      {"publishDataChannel", vtableSlot(&ILocalUser::publishDataChannel), 68},
      {"unpublishDataChannel", vtableSlot(&ILocalUser::unpublishDataChannel), 69},
      {"subscribeDataChannel", vtableSlot(&ILocalUser::subscribeDataChannel), 70},
      {"unsubscribeDataChannel", vtableSlot(&ILocalUser::unsubscribeDataChannel), 71},
      {"registerDataChannelObserver", vtableSlot(&ILocalUser::registerDataChannelObserver), 72},
      {"unregisterDataChannelObserver", vtableSlot(&ILocalUser::unregisterDataChannelObserver), 73},
      {"SetAudioNsMode", vtableSlot(&ILocalUser::SetAudioNsMode), 74},
      {"EnableLocalMixedAudioTrack", vtableSlot(&ILocalUser::EnableLocalMixedAudioTrack), 75},
      {"takeDataChannelSnapshot", vtableSlot(&ILocalUser::takeDataChannelSnapshot), 76},
      {"sendAudioMetadata", vtableSlot(&ILocalUser::sendAudioMetadata), 77},
      {"initialize", vtableSlot(&ILocalUser::initialize), 78},
      {"sendAudioFrameToConnection", vtableSlot(&ILocalUser::sendAudioFrameToConnection), 79},
      {"checkInitialized", vtableSlot(&ILocalUser::checkInitialized), 80},
      {"sendControlBroadcastPacket", vtableSlot(&ILocalUser::sendControlBroadcastPacket), 81},
      {"sendDataStreamMessage", vtableSlot(&ILocalUser::sendDataStreamMessage), 82},
      {"registerTransportPacketObserver", vtableSlot(&ILocalUser::registerTransportPacketObserver), 83},
      {"setAudioOptions", vtableSlot(&ILocalUser::setAudioOptions), 84},
      {"getAudioOptions", vtableSlot(&ILocalUser::getAudioOptions), 85},
      {"enableAiAudioExtensions", vtableSlot(&ILocalUser::enableAiAudioExtensions), 86},
      {"reservedOperation13", vtableSlot(&ILocalUser::reservedOperation13), 87},
      {"reservedOperation14", vtableSlot(&ILocalUser::reservedOperation14), 88},
      {"isInitialized", vtableSlot(&ILocalUser::isInitialized), 89},
      {"setDtx", vtableSlot(&ILocalUser::setDtx), 90},
      {"setCustomAudioBitrate", vtableSlot(&ILocalUser::setCustomAudioBitrate), 91},
      {"setCustomAudioPayloadType", vtableSlot(&ILocalUser::setCustomAudioPayloadType), 92},
      {"setAudioFrameSizeMs", vtableSlot(&ILocalUser::setAudioFrameSizeMs), 93},
      {"setAudioAllocationFlag", vtableSlot(&ILocalUser::setAudioAllocationFlag), 94},
      {"reservedOperation15", vtableSlot(&ILocalUser::reservedOperation15), 95},
      {"reservedOperation16", vtableSlot(&ILocalUser::reservedOperation16), 96},
      {"reservedOperation17", vtableSlot(&ILocalUser::reservedOperation17), 97},
      {"reservedOperation18", vtableSlot(&ILocalUser::reservedOperation18), 98},
      {"enableAudioNtpBroadcast", vtableSlot(&ILocalUser::enableAudioNtpBroadcast), 99},
      {"enableAudioNtpAudience", vtableSlot(&ILocalUser::enableAudioNtpAudience), 100},
      {"enableAudioNtpStablePlayout", vtableSlot(&ILocalUser::enableAudioNtpStablePlayout), 101},
      {"setPlayoutUserAnonymous", vtableSlot(&ILocalUser::setPlayoutUserAnonymous), 102},
      {"muteRemoteFromTimestamp", vtableSlot(&ILocalUser::muteRemoteFromTimestamp), 103},
      {"unmuteRemoteFromTimestamp", vtableSlot(&ILocalUser::unmuteRemoteFromTimestamp), 104},
      {"adjustAudioAcceleration", vtableSlot(&ILocalUser::adjustAudioAcceleration), 105},
      {"adjustAudioDeceleration", vtableSlot(&ILocalUser::adjustAudioDeceleration), 106},
      {"setPlayoutEnabled", vtableSlot(&ILocalUser::setPlayoutEnabled), 107},
      {"setRemoteAudioStreamsParameter", vtableSlot(&ILocalUser::setRemoteAudioStreamsParameter), 108},
      {"reservedOperation19", vtableSlot(&ILocalUser::reservedOperation19), 109},
      {"reservedOperation20", vtableSlot(&ILocalUser::reservedOperation20), 110},
      {"reservedOperation21", vtableSlot(&ILocalUser::reservedOperation21), 111},
      {"reservedOperation22", vtableSlot(&ILocalUser::reservedOperation22), 112},
      {"setVideoFrameObserver", vtableSlot(&ILocalUser::setVideoFrameObserver), 113},
      {"setExtendPlatformRenderer", vtableSlot(&ILocalUser::setExtendPlatformRenderer), 114},
      {"getReservedHandle", vtableSlot(&ILocalUser::getReservedHandle), 115},
      {"reservedOperation23", vtableSlot(&ILocalUser::reservedOperation23), 116},
      {"reservedOperation24", vtableSlot(&ILocalUser::reservedOperation24), 117},
      {"setBroadcasterMinPlayoutDelay", vtableSlot(&ILocalUser::setBroadcasterMinPlayoutDelay), 118},
      {"allowSubscribeSelf", vtableSlot(&ILocalUser::allowSubscribeSelf), 119},
      {"adjustRecordingSignalVolume", vtableSlot(&ILocalUser::adjustRecordingSignalVolume), 120},
      {"enableDownlinkNoiseGate", vtableSlot(&ILocalUser::enableDownlinkNoiseGate), 121},
      {"getRecordingSignalVolume", vtableSlot(&ILocalUser::getRecordingSignalVolume), 122},
      {"getReservedFlag", vtableSlot(&ILocalUser::getReservedFlag), 123},
      {"registerCapabilitiesObserver", vtableSlot(&ILocalUser::registerCapabilitiesObserver), 124},
      {"unRegisterCapabilitiesObserver", vtableSlot(&ILocalUser::unRegisterCapabilitiesObserver), 125},
      {"setCapabilityOverride", vtableSlot(&ILocalUser::setCapabilityOverride), 126},
      {"reservedOperation25", vtableSlot(&ILocalUser::reservedOperation25), 127},
      {"reservedOperation26", vtableSlot(&ILocalUser::reservedOperation26), 128},
      {"customUpdateBillInfo", vtableSlot(&ILocalUser::customUpdateBillInfo), 129},
      {"setInteractiveAudience", vtableSlot(&ILocalUser::setInteractiveAudience), 130},
      {"reservedOperation27", vtableSlot(&ILocalUser::reservedOperation27), 131},
      {"reservedOperation28", vtableSlot(&ILocalUser::reservedOperation28), 132},
      {"setLocalAudioMuted", vtableSlot(&ILocalUser::setLocalAudioMuted), 133},
      {"noOperation", vtableSlot(&ILocalUser::noOperation), 134},
  });
}

// The remote track declares the bodies its operations run on the main
// queue too, so that the last operation lands at slot 51.
TEST(InterfaceSlots, RemoteAudioTrackKeepsItsBodySlotsBeforeTheMinimumPlayoutDelay) {
  expectSlots("IRemoteAudioTrack", {
      {"adjustPlayoutVolume", vtableSlot(&IRemoteAudioTrack::adjustPlayoutVolume), 5},
      {"getPlayoutVolume", vtableSlot(&IRemoteAudioTrack::getPlayoutVolume), 6},
      {"addAudioFilter", vtableSlot(&IRemoteAudioTrack::addAudioFilter), 7},
      {"removeAudioFilter", vtableSlot(&IRemoteAudioTrack::removeAudioFilter), 8},
      {"enableAudioFilter", vtableSlot(&IRemoteAudioTrack::enableAudioFilter), 9},
      {"setFilterProperty", vtableSlot(&IRemoteAudioTrack::setFilterProperty), 10},
      {"getFilterProperty", vtableSlot(&IRemoteAudioTrack::getFilterProperty), 11},
      {"getAudioFilter", vtableSlot(&IRemoteAudioTrack::getAudioFilter), 12},
      {"addAudioSink", vtableSlot(&IRemoteAudioTrack::addAudioSink), 13},
      {"removeAudioSink", vtableSlot(&IRemoteAudioTrack::removeAudioSink), 14},
      {"getStatistics", vtableSlot(&IRemoteAudioTrack::getStatistics), 15},
      {"getState", vtableSlot(&IRemoteAudioTrack::getState), 16},
      {"registerMediaPacketReceiver", vtableSlot(&IRemoteAudioTrack::registerMediaPacketReceiver), 17},
      {"unregisterMediaPacketReceiver", vtableSlot(&IRemoteAudioTrack::unregisterMediaPacketReceiver), 18},
      {"registerAudioEncodedFrameReceiver", vtableSlot(&IRemoteAudioTrack::registerAudioEncodedFrameReceiver), 19},
      {"unregisterAudioEncodedFrameReceiver", vtableSlot(&IRemoteAudioTrack::unregisterAudioEncodedFrameReceiver), 20},
      {"setRemoteVoicePosition", vtableSlot(&IRemoteAudioTrack::setRemoteVoicePosition), 21},
      {"muteRemoteFromTimestamp", vtableSlot(&IRemoteAudioTrack::muteRemoteFromTimestamp), 22},
      {"unmuteRemoteFromTimestamp", vtableSlot(&IRemoteAudioTrack::unmuteRemoteFromTimestamp), 23},
      {"adjustAudioAcceleration", vtableSlot(&IRemoteAudioTrack::adjustAudioAcceleration), 24},
      {"adjustAudioDeceleration", vtableSlot(&IRemoteAudioTrack::adjustAudioDeceleration), 25},
      {"enableSpatialAudio", vtableSlot(&IRemoteAudioTrack::enableSpatialAudio), 26},
      {"setRemoteUserSpatialAudioParams", vtableSlot(&IRemoteAudioTrack::setRemoteUserSpatialAudioParams), 27},
      {"updateSyncPlayoutDelay", vtableSlot(&IRemoteAudioTrack::updateSyncPlayoutDelay), 28},
      {"queryReceiveStreamFlag", vtableSlot(&IRemoteAudioTrack::queryReceiveStreamFlag), 29},
      {"getStateLLApiInternal", vtableSlot(&IRemoteAudioTrack::getStateLLApiInternal), 30},
      {"getStatisticsLLApiInternal", vtableSlot(&IRemoteAudioTrack::getStatisticsLLApiInternal), 31},
      {"adjustPlayoutVolumeLLApiInternal", vtableSlot(&IRemoteAudioTrack::adjustPlayoutVolumeLLApiInternal), 32},
      {"getPlayoutVolumeLLApiInternal", vtableSlot(&IRemoteAudioTrack::getPlayoutVolumeLLApiInternal), 33},
      {"addAudioFilterLLApiInternal", vtableSlot(&IRemoteAudioTrack::addAudioFilterLLApiInternal), 34},
      {"removeAudioFilterLLApiInternal", vtableSlot(&IRemoteAudioTrack::removeAudioFilterLLApiInternal), 35},
      {"getAudioFilterLLApiInternal", vtableSlot(&IRemoteAudioTrack::getAudioFilterLLApiInternal), 36},
      {"registerMediaPacketReceiverLLApiInternal", vtableSlot(&IRemoteAudioTrack::registerMediaPacketReceiverLLApiInternal), 37},
      {"unregisterMediaPacketReceiverLLApiInternal", vtableSlot(&IRemoteAudioTrack::unregisterMediaPacketReceiverLLApiInternal), 38},
      {"registerAudioEncodedFrameReceiverLLApiInternal", vtableSlot(&IRemoteAudioTrack::registerAudioEncodedFrameReceiverLLApiInternal), 39},
      {"unregisterAudioEncodedFrameReceiverLLApiInternal", vtableSlot(&IRemoteAudioTrack::unregisterAudioEncodedFrameReceiverLLApiInternal), 40},
      {"setRemoteVoicePositionLLApiInternal", vtableSlot(&IRemoteAudioTrack::setRemoteVoicePositionLLApiInternal), 41},
      {"adjustAudioAccelerationLLApiInternal", vtableSlot(&IRemoteAudioTrack::adjustAudioAccelerationLLApiInternal), 42},
      {"adjustAudioDecelerationLLApiInternal", vtableSlot(&IRemoteAudioTrack::adjustAudioDecelerationLLApiInternal), 43},
      {"enableSpatialAudioLLApiInternal", vtableSlot(&IRemoteAudioTrack::enableSpatialAudioLLApiInternal), 44},
      {"reservedBody1", vtableSlot(&IRemoteAudioTrack::reservedBody1), 45},
      {"reservedBody2", vtableSlot(&IRemoteAudioTrack::reservedBody2), 46},
      {"setRemoteUserSpatialAudioParamsLLApiInternal", vtableSlot(&IRemoteAudioTrack::setRemoteUserSpatialAudioParamsLLApiInternal), 47},
      {"enableAudioFilterLLApiInternal", vtableSlot(&IRemoteAudioTrack::enableAudioFilterLLApiInternal), 48},
      {"setFilterPropertyLLApiInternal", vtableSlot(&IRemoteAudioTrack::setFilterPropertyLLApiInternal), 49},
      {"getFilterPropertyLLApiInternal", vtableSlot(&IRemoteAudioTrack::getFilterPropertyLLApiInternal), 50},
      {"setMinimumPlayoutDelay", vtableSlot(&IRemoteAudioTrack::setMinimumPlayoutDelay), 51},
  });
}

TEST(InterfaceSlots, LocalAudioTrackOperationsFollowTheAudioTracks) {
  expectSlots("ILocalAudioTrack", {
      {"adjustPlayoutVolume", vtableSlot(&ILocalAudioTrack::adjustPlayoutVolume), 5},
      {"getPlayoutVolume", vtableSlot(&ILocalAudioTrack::getPlayoutVolume), 6},
      {"addAudioFilter", vtableSlot(&ILocalAudioTrack::addAudioFilter), 7},
      {"removeAudioFilter", vtableSlot(&ILocalAudioTrack::removeAudioFilter), 8},
      {"enableAudioFilter", vtableSlot(&ILocalAudioTrack::enableAudioFilter), 9},
      {"setFilterProperty", vtableSlot(&ILocalAudioTrack::setFilterProperty), 10},
      {"getFilterProperty", vtableSlot(&ILocalAudioTrack::getFilterProperty), 11},
      {"getAudioFilter", vtableSlot(&ILocalAudioTrack::getAudioFilter), 12},
      {"addAudioSink", vtableSlot(&ILocalAudioTrack::addAudioSink), 13},
      {"removeAudioSink", vtableSlot(&ILocalAudioTrack::removeAudioSink), 14},
      {"setEnabled", vtableSlot(&ILocalAudioTrack::setEnabled), 15},
      {"isEnabled", vtableSlot(&ILocalAudioTrack::isEnabled), 16},
      {"getState", vtableSlot(&ILocalAudioTrack::getState), 17},
      {"GetStats", vtableSlot(&ILocalAudioTrack::GetStats), 18},
      {"adjustPublishVolume", vtableSlot(&ILocalAudioTrack::adjustPublishVolume), 19},
      {"getPublishVolume", vtableSlot(&ILocalAudioTrack::getPublishVolume), 20},
      {"enableLocalPlayback", vtableSlot(&ILocalAudioTrack::enableLocalPlayback), 21},
      {"enableEarMonitor", vtableSlot(&ILocalAudioTrack::enableEarMonitor), 22},
      {"registerTrackObserver", vtableSlot(&ILocalAudioTrack::registerTrackObserver), 23},
      {"unregisterTrackObserver", vtableSlot(&ILocalAudioTrack::unregisterTrackObserver), 24},
  });
}

}  // namespace
}  // namespace zorva::rtc
