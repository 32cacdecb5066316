// The report events of a call: one type per report message, each named
// after its message and holding the fields the call layer fills, named by
// the message's field names. The report layer packs them by those names; the
// call layer only fills the records and hands them to the event dispatcher.
//
// Every event is a plain copyable value: its fields start zero or empty
// unless a default is written beside them. `call` points at the call that
// produced the event and is not owned: an event never outlives the report
// that carries it, except a copy made for later, which clears `call`.
#ifndef ZP_RTC_EVENTS_REPORT_EVENTS_H
#define ZP_RTC_EVENTS_REPORT_EVENTS_H

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "commons/report_event.h"

namespace zorva::report {

// One privilege of a `PPrivilegeWillExpire` event.
struct PrivilegeExpireInfo {
  int32_t privilege = 0;
  int32_t remainingTime = 0;
  int64_t expireTs = 0;
};

// The record of a previous crash.
struct CrashRecord {
  uint32_t header = 0;  // not reported
  int64_t lstLts = 0;
  int64_t lstCrashAddr = 0;
  int64_t lstLdBegin = 0;
  int64_t lstLdEnd = 0;
  std::string lstCrashUid;
  std::string text1;  // not reported
  std::string text2;  // not reported
  int32_t isCallBackThreadException = 0;
  uint8_t isDumpFile = 0;
  int32_t dmpType = 0;
  int32_t channelCount = 0;
  int32_t cpuarch = -1;
};

// The session a crash belonged to; its JSON form uses the field names as
// keys.
struct CrashContextRecord {
  std::string sessionId;
  std::string channelName;
  int32_t networkType = 0;
  int32_t clientRole = 0;
  int32_t vid = 0;
  int64_t cid = 0;
  uint64_t uid = 0;
  std::string serviceId;
  std::string sdkVersion;
  std::string deviceId;
  std::string appId;
  std::string moduleName;
  int32_t clientType = 0;
  int32_t buildNo = 0;
  int32_t channelMode = 0;
  int32_t appType = 0;
  uint64_t moduleBuildNo = 0;
};

// Test values for the nested records (see setTestValue).
void setTestValue(std::vector<PrivilegeExpireInfo>& member, uint32_t& seed);
void setTestValue(CrashRecord& member, uint32_t& seed);
void setTestValue(CrashContextRecord& member, uint32_t& seed);

// Each entry's fields as "<name>.<i>.<field>".
void visitEventField(rtc::IEventFieldVisitor& v, const char* name,
                     const std::vector<PrivilegeExpireInfo>& value);
// The reported fields under their own names ("<name>." before each).
void visitEventField(rtc::IEventFieldVisitor& v, const char* name, const CrashRecord& value);
void visitEventField(rtc::IEventFieldVisitor& v, const char* name,
                     const CrashContextRecord& value);

// ---- one-to-one events -----------------------------------------------------

#define ZP_RE_MaxVideoPayloadSet(X) X(int32_t, maxPayload, 0)
ZP_REPORT_EVENT(MaxVideoPayloadSet, 135, ZP_RE_MaxVideoPayloadSet)
#define ZP_RE_Codec(X) X(int32_t, codec, 0)
ZP_REPORT_EVENT(FirstAudioPacketSent, 7, ZP_RE_Codec)
#define ZP_RE_Reason(X) X(std::string, reason, {})
ZP_REPORT_EVENT(AudioSendingStopped, 9, ZP_RE_Reason)
ZP_REPORT_EVENT(AudioDisabled, 10, ZP_RE_NONE)
ZP_REPORT_EVENT(AudioEnabled, 11, ZP_RE_NONE)
#define ZP_RE_SubscribeAudioStateChanged(X) \
  X(int32_t, oldstate, 0) X(int32_t, newstate, 0) X(int64_t, elapseSinceLastState, 0)
ZP_REPORT_EVENT(SubscribeAudioStateChanged, 341, ZP_RE_SubscribeAudioStateChanged)
#define ZP_RE_PublishAudioStateChanged(X) \
  X(int32_t, oldstate, 0) X(int32_t, newstate, 0) X(int32_t, elapseSinceLastState, 0)
ZP_REPORT_EVENT(PublishAudioStateChanged, 343, ZP_RE_PublishAudioStateChanged)
#define ZP_RE_TransportType(X) X(int32_t, transportType, 0)
ZP_REPORT_EVENT(FirstDataPacketSent, 140, ZP_RE_TransportType)
ZP_REPORT_EVENT(FirstDataPacketReceived, 141, ZP_RE_TransportType)
#define ZP_RE_Error(X) X(int32_t, errorNo, 0) X(std::string, description, {})
ZP_REPORT_EVENT(Error, 142, ZP_RE_Error)
#define ZP_RE_Muted(X) X(bool, muted, false)
ZP_REPORT_EVENT(AudioMutePeerStatus, 19, ZP_RE_Muted)
ZP_REPORT_EVENT(VideoMutePeerStatus, 20, ZP_RE_Muted)
ZP_REPORT_EVENT(AudioMuteAllStatus, 21, ZP_RE_Muted)
ZP_REPORT_EVENT(VideoMuteAllStatus, 22, ZP_RE_Muted)
#define ZP_RE_RemoteFallbackStatus(X) \
  X(int32_t, src, 0) X(int32_t, dst, 0) X(int32_t, reason, 0) X(int32_t, isVip, 0)
ZP_REPORT_EVENT(RemoteFallbackStatus, 153, ZP_RE_RemoteFallbackStatus)
#define ZP_RE_FallbackOptionsUpdated(X) \
  X(int32_t, nonVipFallbackOption, 0) X(int32_t, vipFallbackOption, 0) X(std::string, vipList, {})
ZP_REPORT_EVENT(FallbackOptionsUpdated, 10168, ZP_RE_FallbackOptionsUpdated)
#define ZP_RE_DefaultPeerStatus(X) X(int32_t, streamType, 0)
ZP_REPORT_EVENT(DefaultPeerStatus, 143, ZP_RE_DefaultPeerStatus)
#define ZP_RE_Level(X) X(int32_t, level, 0)
ZP_REPORT_EVENT(VideoBandwidthAggressiveLevel, 121, ZP_RE_Level)
#define ZP_RE_PPrivilegeWillExpire(X) \
  X(std::string, token, {}) X(std::vector<PrivilegeExpireInfo>, privilegeExpireInfos, {})
ZP_REPORT_EVENT(PPrivilegeWillExpire, 132, ZP_RE_PPrivilegeWillExpire)
#define ZP_RE_Token(X) X(std::string, token, {})
ZP_REPORT_EVENT(RenewToken, 23, ZP_RE_Token)
#define ZP_RE_RenewTokenRes(X) \
  X(int64_t, res_code, 0) X(std::string, ticket, {}) X(int32_t, serviceType, 0)
ZP_REPORT_EVENT(RenewTokenRes, 24, ZP_RE_RenewTokenRes)
#define ZP_RE_SendVideoPaced(X) X(bool, isEnabled, false)
ZP_REPORT_EVENT(SendVideoPaced, 124, ZP_RE_SendVideoPaced)
#define ZP_RE_ABTest(X)                                                        \
  X(std::string, feature, {}) X(std::string, tag, {}) X(std::string, params, {}) \
  X(int32_t, isApplied, 0)
ZP_REPORT_EVENT(ABTest, 125, ZP_RE_ABTest)
#define ZP_RE_AppSetMinPlayoutDelay(X) X(int32_t, playoutDelay, 0)
ZP_REPORT_EVENT(AppSetMinPlayoutDelay, 122, ZP_RE_AppSetMinPlayoutDelay)
#define ZP_RE_AppSetVideoStartBitRate(X) X(int32_t, startVideoBitRate, 0)
ZP_REPORT_EVENT(AppSetVideoStartBitRate, 123, ZP_RE_AppSetVideoStartBitRate)
#define ZP_RE_ConnectionStateChange(X) \
  X(int32_t, oldState, 0) X(int32_t, newState, 0) X(int32_t, reason, 0) X(int32_t, timeConsumed, 0)
ZP_REPORT_EVENT(ConnectionStateChange, 131, ZP_RE_ConnectionStateChange)
#define ZP_RE_NetworkInformation(X)                                       \
  X(int32_t, networkType, 0) X(int32_t, networkSubType, 0) X(int32_t, siglevel, 0) \
  X(int32_t, rssi, 0)
ZP_REPORT_EVENT(NetworkInformation, 128, ZP_RE_NetworkInformation)
#define ZP_RE_MultiPathState(X) X(int32_t, errorCode, 0) X(std::string, errorMsg, {})
ZP_REPORT_EVENT(MultiPathState, 9720, ZP_RE_MultiPathState)
#define ZP_RE_SwitchVideoStream(X)                                                       \
  X(int32_t, eventType, 0) X(int32_t, expectedStream, 0) X(int32_t, requestId, 0)        \
  X(uint64_t, beginTs, 0) X(uint64_t, endTs, 0)
ZP_REPORT_EVENT(SwitchVideoStream, 132, ZP_RE_SwitchVideoStream)
#define ZP_RE_SDKInBackground(X) X(int32_t, stat, 0)
ZP_REPORT_EVENT(SDKInBackground, 496, ZP_RE_SDKInBackground)
#define ZP_RE_DeviceLevel(X)                                                        \
  X(int32_t, devicelevel, 0) X(int32_t, devscore, 0) X(std::string, devtype, {}) \
  X(std::string, cpuName, {})
ZP_REPORT_EVENT(DeviceLevel, 9108, ZP_RE_DeviceLevel)
#define ZP_RE_CaptureMode(X)                                                                \
  X(int32_t, mode, 0) X(std::string, type, {}) X(int32_t, scene, 0) X(int32_t, policy, 0) \
  X(int32_t, platformid, 0)
ZP_REPORT_EVENT(CaptureMode, 9477, ZP_RE_CaptureMode)
#define ZP_RE_VideoCodecVersion(X) X(std::string, z264, {}) X(std::string, vqa, {})
ZP_REPORT_EVENT(VideoCodecVersion, 10087, ZP_RE_VideoCodecVersion)
#define ZP_RE_Capabilities(X) X(uint8_t, negotied, 0) X(std::string, capabilities, {})
ZP_REPORT_EVENT(Capabilities, 9436, ZP_RE_Capabilities)
#define ZP_RE_DeviceStateChange(X)                                                        \
  X(int32_t, deviceType, 0) X(int32_t, StateType, 0) X(std::string, deviceId, {}) \
  X(std::string, deviceName, {})
ZP_REPORT_EVENT(DeviceStateChange, 133, ZP_RE_DeviceStateChange)
#define ZP_RE_AudioDiagState(X)                                                             \
  X(int32_t, diagType, 0) X(int32_t, state, 0) X(int32_t, category, 0) X(int32_t, reason, 0) \
  X(std::string, description, {}) X(int32_t, interval, 0)
ZP_REPORT_EVENT(AudioDiagState, 10118, ZP_RE_AudioDiagState)
#define ZP_RE_IpstackResult(X)                                                  \
  X(int32_t, detectedIpStack, 0) X(int32_t, preferredIpStack, 0) X(bool, isIpv6Only, false) \
  X(std::string, nat64prefix, {})
ZP_REPORT_EVENT(IpstackResult, 9937, ZP_RE_IpstackResult)
#define ZP_RE_AudioUplinkDetailCost(X)                                                         \
  X(int32_t, dataReady2formatFrame, 0) X(int32_t, formatFrame2encoderQueue, 0)                 \
  X(int32_t, encoderQueue2preEncoder, 0) X(int32_t, preEncoder2encoder, 0)                     \
  X(int32_t, encoder2sendQueue, 0) X(int32_t, sendQueue2readySend, 0)                          \
  X(int32_t, readySend2vosSend, 0) X(int32_t, dataReady2vosSend, 0)
ZP_REPORT_EVENT(AudioUplinkDetailCost, 9938, ZP_RE_AudioUplinkDetailCost)
#define ZP_RE_PublishDataChannel(X)                                                       \
  X(std::string, meta, {}) X(int32_t, dataChannelId, 0) X(uint64_t, qosProfile, 0) \
  X(std::string, userId, {})
ZP_REPORT_EVENT(PublishDataChannel, 9969, ZP_RE_PublishDataChannel)
#define ZP_RE_UnpublishDataChannel(X) \
  X(std::string, meta, {}) X(int32_t, dataChannelId, 0) X(std::string, userId, {})
ZP_REPORT_EVENT(UnpublishDataChannel, 9973, ZP_RE_UnpublishDataChannel)
#define ZP_RE_HeavyReconnection(X) X(int32_t, reason, 0)
ZP_REPORT_EVENT(HeavyReconnection, 10017, ZP_RE_HeavyReconnection)
#define ZP_RE_Timeout(X) X(int32_t, timeout, 0)
ZP_REPORT_EVENT(XlaJoinChannelTimeout, 406, ZP_RE_Timeout)
ZP_REPORT_EVENT(XlaPublishAudioTimeout, 384, ZP_RE_Timeout)
ZP_REPORT_EVENT(XlaPublishVideoTimeout, 401, ZP_RE_Timeout)

#define ZP_RE_CmrRequest(X)                                                          \
  X(int32_t, channelRelayId, 0) X(int32_t, requestId, 0) X(int32_t, channelCount, 0) \
  X(std::string, destChannel, {})
#define ZP_RE_CmrResponse(X)                                                            \
  X(int32_t, channelRelayId, 0) X(int32_t, requestId, 0) X(int32_t, requestSuccess, 0) \
  X(int32_t, code, 0)
ZP_REPORT_EVENT(CmrStartChannelRelayRequest, 9185, ZP_RE_CmrRequest)
ZP_REPORT_EVENT(CmrStartChannelRelayResponse, 9186, ZP_RE_CmrResponse)
ZP_REPORT_EVENT(CmrUpdateChannelRelayRequest, 9187, ZP_RE_CmrRequest)
ZP_REPORT_EVENT(CmrUpdateChannelRelayResponse, 9188, ZP_RE_CmrResponse)
#define ZP_RE_CmrStop(X) X(int32_t, channelRelayId, 0) X(int32_t, requestId, 0)
ZP_REPORT_EVENT(CmrStopChannelRelayRequest, 9189, ZP_RE_CmrStop)
ZP_REPORT_EVENT(CmrStopChannelRelayResponse, 9190, ZP_RE_CmrResponse)
#define ZP_RE_CmrEvent(X) \
  X(int32_t, channelRelayId, 0) X(int32_t, code, 0) X(std::string, channel, {})
ZP_REPORT_EVENT(CmrChannelMediaRelayEvent, 9191, ZP_RE_CmrEvent)
#define ZP_RE_CmrState(X)                                                             \
  X(int32_t, channelRelayId, 0) X(int32_t, code, 0) X(std::string, channel, {})      \
  X(int32_t, state, 0) X(std::string, reason, {})
ZP_REPORT_EVENT(CmrChannelRelayState, 9192, ZP_RE_CmrState)

#define ZP_RE_VideoSidStreamQoeScore(X)                                                   \
  X(std::string, uuid, {}) X(uint32_t, peeruid, 0) X(int32_t, frozenScore, 0)             \
  X(int32_t, delayScore, 0) X(int32_t, definitionScore, 0) X(int32_t, videoQoeScore, 0)   \
  X(int32_t, audioScore, 0) X(int32_t, syncScore, 0) X(int32_t, qoeScore, 0)              \
  X(int32_t, onlinetimepeeruid, 0) X(int32_t, onlinetimeall, 0)
ZP_REPORT_EVENT(VideoSidStreamQoeScore, 9055, ZP_RE_VideoSidStreamQoeScore)
#define ZP_RE_VideoUidQoeScore(X)                                                           \
  X(std::string, uuid, {}) X(int32_t, uidfrozenScore, 0) X(int32_t, uiddelayScore, 0)       \
  X(int32_t, uiddefinitionScore, 0) X(int32_t, uidTotalVideoQoe, 0)                         \
  X(int32_t, uidaudioScore, 0) X(int32_t, uidsyncScore, 0) X(int32_t, uidvideoQoeScore, 0) \
  X(int32_t, sidMultiStreamFrozenScore, 0) X(int32_t, sidMultiStreamDelayScore, 0)          \
  X(int32_t, sidMultiStreamDefinitionScore, 0) X(int32_t, sidMultiStreamVideoQoeScore, 0)   \
  X(int32_t, sidTotalVideoQoe, 0)
ZP_REPORT_EVENT(VideoUidQoeScore, 9056, ZP_RE_VideoUidQoeScore)

// ---- first remote frames ---------------------------------------------------

ZP_REPORT_EVENT(PeerOnlineStatus, 17, ZP_RE_NONE)
ZP_REPORT_EVENT(PeerOfflineStatus, 18, ZP_RE_Reason)
ZP_REPORT_EVENT(FirstAudioPacketReceived, 8, ZP_RE_Codec)
#define ZP_RE_XLAPeerFirstVideoFrame(X)                                                      \
  X(uint8_t, availablePublish, 0) X(int64_t, peerPublishDuration, 0)                         \
  X(int64_t, joinChannelSuccessElapse, 0) X(int64_t, firstDrawnElapse, 0)                    \
  X(int32_t, firstDrawAfterJoinChannel, 0) X(int32_t, launchMs, 0) X(int32_t, joinedMs, 0)   \
  X(int32_t, recvedMs, 0) X(int32_t, muteMs, 0) X(int32_t, firstDrawnMs, 0)                  \
  X(int32_t, vocsJoinedMs, 0) X(int32_t, peerJoinedMs, 0) X(int32_t, viewSetupMs, 0)         \
  X(int32_t, firstPacketMs, 0) X(int32_t, firstFrameMs, 0) X(int32_t, renderFrameMs, 0)      \
  X(int32_t, elapsedFromCustomerTickToJoin, 0) X(int32_t, xtag, 0)                           \
  X(int32_t, userAccountReqElapse, 0) X(int32_t, firstFrameType, 0)                          \
  X(int32_t, receivedKeyFrameNum, 0) X(int32_t, receivedNonKeyFrameNum, 0)                   \
  X(int32_t, firstKeyFrameReceivedElapse, 0) X(int32_t, streamType, 0)
ZP_REPORT_EVENT(XLAPeerFirstVideoFrame, 383, ZP_RE_XLAPeerFirstVideoFrame)
#define ZP_RE_XLAPeerFirstAudioFrame(X)                                                    \
  X(uint8_t, availablePublish, 0) X(int64_t, peerPublishDuration, 0)                       \
  X(int64_t, joinChannelSuccessElapse, 0) X(int64_t, firstDrawnElapse, 0)                  \
  X(int64_t, playoutLatency, 0) X(int32_t, firstDrawAfterJoinChannel, 0)                   \
  X(int32_t, launchMs, 0) X(int32_t, joinedMs, 0) X(int32_t, recvedMs, 0) X(int32_t, muteMs, 0)
ZP_REPORT_EVENT(XLAPeerFirstAudioFrame, 382, ZP_RE_XLAPeerFirstAudioFrame)
#define ZP_RE_XlaFirstFrameTimeout(X)                                                        \
  X(uint8_t, availablePublish, 0) X(int64_t, peerPublishDuration, 0)                         \
  X(int64_t, joinChannelSuccessElapse, 0) X(int32_t, timeout, 0)                             \
  X(int32_t, firstDrawAfterJoinChannel, 0)
ZP_REPORT_EVENT(XlaFirstVideoFrameTimeout, 405, ZP_RE_XlaFirstFrameTimeout)
ZP_REPORT_EVENT(XlaFirstAudioFrameTimeout, 404, ZP_RE_XlaFirstFrameTimeout)

// ---- join, session and configuration ---------------------------------------

#define ZP_RE_Session(X)                                                                      \
  X(std::string, vk, {}) X(std::string, ver, {}) X(int32_t, net1, 0) X(int32_t, siglevel, 0)  \
  X(int32_t, rssi, 0) X(int32_t, netSubType, 0) X(int32_t, os1, 0) X(int32_t, channelMode, 0) \
  X(int32_t, clientType, 0) X(int32_t, clientRole, 0) X(int32_t, channelProfile, 0)          \
  X(int32_t, sdkBuildNumber, 0) X(int32_t, cheBuildNumber, 0) X(int32_t, useUIKit, 0)        \
  X(int32_t, useAppBuilder, 0) X(int32_t, appType, 0) X(int32_t, areaCode, 0)                \
  X(int32_t, proxyType, 0) X(int32_t, joinChannelConnId, 0) X(int32_t, domainLimit, 0)       \
  X(int32_t, audioScenario, 0) X(int32_t, useReceiverReport, 0) X(int32_t, isSimulator, 0)   \
  X(std::string, did, {}) X(std::string, info, {}) X(std::string, installId, {})             \
  X(std::string, lsid, {}) X(std::string, fsid, {}) X(std::string, stringUid, {})            \
  X(std::string, cpuid, {}) X(std::string, serviceId, {}) X(std::string, advancedAreaName, {}) \
  X(std::string, useFeatures, {}) X(bool, isABTestSuccess, false) X(bool, useNytVos, false)
ZP_REPORT_EVENT(Session, 3, ZP_RE_Session)
#define ZP_RE_ConfigProfile(X)                                                               \
  X(int32_t, ChannelProfile, 0) X(int32_t, ClientRole, 0) X(int32_t, AudioMuteSelf, 0)       \
  X(int32_t, AudioMutePeers, 0) X(int32_t, VideoMuteSelf, 0) X(int32_t, VideoMutePeers, 0)   \
  X(std::string, paramSmoothRender, {}) X(std::string, paramPlayoutDelay, {})                \
  X(std::string, paramVideoCodec, {}) X(std::string, paramCamera, {})                        \
  X(std::string, paramNetwork, {}) X(std::string, paramAudio, {}) X(std::string, paramHarq, {})
ZP_REPORT_EVENT(ConfigProfile, 726, ZP_RE_ConfigProfile)
#define ZP_RE_MarketplaceExtensionInfo(X) \
  X(std::string, extensionInfo, {}) X(std::string, serviceid, {}) X(std::string, installid, {})
ZP_REPORT_EVENT(MarketplaceExtensionInfo, 10054, ZP_RE_MarketplaceExtensionInfo)
#define ZP_RE_NetworkInterfacesChange(X) \
  X(int32_t, adjust, 0) X(std::string, ifconfig, {}) X(int32_t, vpnStatus, 0)
ZP_REPORT_EVENT(NetworkInterfacesChange, 9404, ZP_RE_NetworkInterfacesChange)
#define ZP_RE_TransportProxyChanged(X)                                                 \
  X(int32_t, oldType, 0) X(int32_t, newType, 0) X(std::string, server, {})            \
  X(int32_t, changeTypeReason, 0) X(std::string, realWanIp, {})
ZP_REPORT_EVENT(TransportProxyChanged, 424, ZP_RE_TransportProxyChanged)
#define ZP_RE_Quit(X) X(int32_t, dnsParsedTime, -1)
ZP_REPORT_EVENT(Quit, 4, ZP_RE_Quit)
#define ZP_RE_ReportStats(X)                                                                   \
  X(int32_t, allTotalTxPackets, 0) X(int32_t, allTotalAckedPackets, 0)                         \
  X(int32_t, allValidTxPackets, 0) X(int32_t, allValidAckedPackets, 0)                         \
  X(int32_t, counterTotalTxPackets, 0) X(int32_t, counterTotalAckedPackets, 0)                 \
  X(int32_t, counterValidTxPackets, 0) X(int32_t, counterValidAckedPackets, 0)                 \
  X(int32_t, eventTotalTxPackets, 0) X(int32_t, eventTotalAckedPackets, 0)                     \
  X(int32_t, eventValidTxPackets, 0) X(int32_t, eventValidAckedPackets, 0)
ZP_REPORT_EVENT(ReportStats, 145, ZP_RE_ReportStats)

// ---- access points and edge servers ----------------------------------------

#define ZP_RE_APEvent(X)                                                                     \
  X(int32_t, sc, 0) X(int32_t, responseTime, 0) X(int32_t, ec, 0) X(bool, success, false)    \
  X(bool, firstSuccess, false) X(std::string, serverIp, {})                                 \
  X(std::vector<std::string>, serverIpList, {}) X(uint32_t, flag, 0)                        \
  X(std::string, serviceName, {}) X(std::string, detail, {}) X(int32_t, longConnection, 0) \
  X(uint64_t, apRequestTs, 0) X(int32_t, connectType, 0)
ZP_REPORT_EVENT(APEvent, 144, ZP_RE_APEvent)
#define ZP_RE_APWorkerEvent(X)                                                               \
  X(int32_t, sc, 0) X(int32_t, responseTime, 0) X(int32_t, ec, 0) X(bool, success, false)    \
  X(bool, firstSuccess, false) X(std::string, serverIp, {}) X(std::string, serviceName, {}) \
  X(std::string, response_detail, {})
ZP_REPORT_EVENT(APWorkerEvent, 160, ZP_RE_APWorkerEvent)
#define ZP_RE_Vocs(X)                                                                         \
  X(int32_t, responseTime, 0) X(int32_t, ec, 0) X(bool, success, false)                       \
  X(bool, firstSuccess, false) X(int32_t, sc, 0) X(std::string, serverIp, {})                 \
  X(std::vector<std::string>, serverIpList, {}) X(std::string, localWanIp, {})               \
  X(std::string, ispName, {}) X(int32_t, minorIsp, 0) X(int32_t, connectType, 0)             \
  X(int32_t, receiveChannelTds, 0) X(int32_t, apClientVersion, 0) X(int32_t, apServerType, 0) \
  X(int32_t, longConnection, 0) X(int32_t, preAllocate, 0) X(std::string, advancedAreaName, {})
ZP_REPORT_EVENT(Vocs, 5, ZP_RE_Vocs)
#define ZP_RE_FirstJoinVosSuccess(X)                                                     \
  X(std::string, serverIp, {}) X(int32_t, responseTime, 0)                               \
  X(std::string, ackedLoginServerIp, {}) X(std::string, wanIp, {})                      \
  X(bool, isABTestSuccess, false) X(int32_t, audioScenario, 0)
ZP_REPORT_EVENT(FirstJoinVosSuccess, 194, ZP_RE_FirstJoinVosSuccess)
#define ZP_RE_Vos(X)                                                                        \
  X(int32_t, responseTime, 0) X(int32_t, ec, 0) X(bool, success, false)                     \
  X(bool, firstSuccess, false) X(int32_t, sc, 0) X(std::string, serverip, {})               \
  X(int32_t, serverPort, 0) X(std::string, ackedloginserverip, {}) X(int32_t, channelCount, 0) \
  X(std::string, wanIp, {}) X(int32_t, throughVpn, 0) X(int32_t, isNytCrypto, 0)
ZP_REPORT_EVENT(Vos, 6, ZP_RE_Vos)
#define ZP_RE_MultiPath1Metric6s(X)                                                           \
  X(std::string, installid, {}) X(std::string, ver, {}) X(std::string, pubip, {})             \
  X(std::string, localip, {}) X(int32_t, upBandwidthEs, 0) X(int32_t, downBandwidthEs, 0)     \
  X(int32_t, upPadding, 0) X(int32_t, downPadding, 0) X(int32_t, uplinkMTU, 0)                \
  X(int32_t, downlinkMTU, 0) X(int32_t, upQueueTime, 0) X(int32_t, downQueueTime, 0)          \
  X(int32_t, upJitter95, 0) X(int32_t, downJitter95, 0) X(int32_t, roundTripJitter95, 0)      \
  X(int32_t, uplinkLoss, 0) X(int32_t, downlinkLoss, 0) X(int32_t, smoothedRTT, 0)            \
  X(int32_t, minRTT, 0) X(int32_t, net, 0)
ZP_REPORT_EVENT(MultiPath1Metric6s, 9658, ZP_RE_MultiPath1Metric6s)

// ---- custom, rating and crash ----------------------------------------------

#define ZP_RE_UserAnalytics(X)                                                        \
  X(std::string, reportId, {}) X(std::string, category, {}) X(std::string, event, {}) \
  X(std::string, label, {}) X(int64_t, value, 0)
ZP_REPORT_EVENT(UserAnalytics, 10000, ZP_RE_UserAnalytics)
#define ZP_RE_Rating(X) \
  X(std::string, vk, {}) X(int32_t, rating, 0) X(std::string, description, {})
ZP_REPORT_EVENT(Rating, 118, ZP_RE_Rating)
#define ZP_RE_CrashEvent(X) X(CrashRecord, crash, {}) X(CrashContextRecord, context, {})
ZP_REPORT_EVENT(CrashEvent, 345, ZP_RE_CrashEvent)

}  // namespace zorva::report

#endif  // ZP_RTC_EVENTS_REPORT_EVENTS_H
