// The built-in catalogue of traced APIs: every class id from 0 to 27, each
// with its descriptors in apiId order (data only). A class whose methods are
// not traced stays empty.
//
// Templates follow one set of conventions: one JSON object, members joined by
// ", ", keys named as the parameters; %d for int, bool and enumerations, %u
// for unsigned 32-bit values, %lld for 64-bit ones, %zu for byte lengths, %g
// or %lg for reals, "%s" quoted for strings, "%p" quoted for pointers,
// "0x%08x" quoted for colours; a structure either written out member by
// member or inserted already rendered as {%s} (connections, options and some
// configurations); JSON text inserted unquoted with %s. Where a method's
// parameters are not known here, its template holds the keys its hide lists
// name (and, for a per-connection method, its connection), and is otherwise
// "{}": such templates are never rendered by the library.
#include "tracer/api_descriptor.h"

namespace zorva::tracer {

namespace {

// Number of class ids in the catalogue, so valid ids run from 0 to 27. It sets both the reserved
// capacity and the number of placeholders in builtinApiCatalogue(), and the assignments there
// index straight into the vector without a bounds check. The highest one is classes[25], so
// lowering this to 25 would make that write run past the end; a new class 28 needs 29 here first.
// As a constexpr it has its value before any dynamic initialization. That matters because the
// table is built while the library loads, when a run-time global of this file might not be
// constructed yet.
constexpr int32_t kClassCount = 28;

// Class 0: insight.
ApiClassList class0() {
  // The only descriptor in the catalogue with an empty name. That works because lookup() and
  // find() decide by the two numbers alone; the name held here plays no part in the search. The
  // traced function's name travels as the first argument instead: "open" and 12 render as
  // {"funcName":"open", "cost":12}. Since lowPriority is 0, isHighPriority(0, 1) is true, while
  // (0, 2) gives false after find() has printed its message. It is also the only row that uses the
  // INSIGHT category.
  return {0,
          {
          {1, 0, "", {"INSIGHT", ""}, "{\"funcName\":\"%s\", \"cost\":%d}", "", ""},
          }};
}

// Class 1: engine.
ApiClassList class1() {
  // Rows are filled by position: apiId, lowPriority, name, category pair, template, report hide
  // list, log hide list. The two hide lists are both strings, so swapping them still compiles;
  // joinChannel (7) keeps "token" out of the report only. The numbers 243, 244, 276, 287, 288,
  // 292, 295 and 297 are not held, and find(1, 243, ...) prints its message. Do not close such
  // gaps by renumbering: apiId is the map key, so every shifted row would describe another call. A
  // repeated number is dropped silently when the table is built, because emplace keeps the first
  // row.
  return {1,
          {
          {1, 0, "release", {"GENERAL", ""}, "{\"sync\":%d}", "", ""},
          {2, 0, "initialize", {"GENERAL", ""}, "{\"context\":{\"eventHandler\":\"%p\", \"areaCode\":%u, \"logConfig\":{\"filePath\":\"%s\"}, \"autoRegisterZorvaExtensions\":%d}}", "eventHandler", ""},
          {3, 1, "queryInterface", {"GENERAL", ""}, "{\"iid\":%d, \"inter\":\"%p\"}", "inter", ""},
          {4, 1, "getVersion", {"GENERAL", ""}, "{}", "", "ALL"},
          {5, 1, "getErrorDescription", {"GENERAL", ""}, "{}", "", "ALL"},
          {6, 0, "queryCodecCapability", {"GENERAL", ""}, "{}", "", ""},
          {7, 0, "joinChannel", {"CHANNEL", ""}, "{\"token\":\"%s\", \"channelId\":\"%s\", \"uid\":%u}", "token", ""},
          {8, 0, "joinChannel", {"CHANNEL", ""}, "{\"token\":\"%s\", \"channelId\":\"%s\", \"uid\":%u, \"options\":{%s}}", "token", "options"},
          {9, 0, "updateChannelMediaOptions", {"CHANNEL", ""}, "{\"options\":{%s}}", "", "options"},
          {10, 0, "leaveChannel", {"CHANNEL", ""}, "{}", "", ""},
          {11, 0, "leaveChannel", {"CHANNEL", ""}, "{\"options\":{\"stopAudioMixing\":%d, \"stopAllEffect\":%d, \"stopMicrophoneRecording\":%d}}", "", ""},
          {12, 0, "renewToken", {"GENERAL", ""}, "{\"token\":\"%s\"}", "token", ""},
          {13, 0, "setChannelProfile", {"CHANNEL", ""}, "{}", "", ""},
          {14, 0, "setClientRole", {"CHANNEL", ""}, "{}", "", ""},
          {15, 0, "setClientRole", {"CHANNEL", ""}, "{}", "", ""},
          {16, 0, "startEchoTest", {"GENERAL", ""}, "{}", "", ""},
          {17, 0, "startEchoTest", {"GENERAL", ""}, "{}", "", ""},
          {18, 0, "startEchoTest", {"GENERAL", ""}, "{\"config\":{\"view\":\"%p\", \"enableAudio\":%d, \"enableVideo\":%d, \"token\":\"%s\", \"channelId\":\"%s\", \"intervalInSeconds\":%d}}", "view:token", ""},
          {19, 0, "stopEchoTest", {"GENERAL", ""}, "{}", "", ""},
          {20, 0, "enableMultiCamera", {"VIDEO", ""}, "{}", "", ""},
          {21, 0, "enableVideo", {"VIDEO", ""}, "{}", "", ""},
          {22, 0, "disableVideo", {"VIDEO", ""}, "{}", "", ""},
          {23, 0, "startPreview", {"VIDEO", ""}, "{}", "", ""},
          {24, 0, "startPreview", {"VIDEO", ""}, "{}", "", ""},
          {25, 0, "stopPreview", {"VIDEO", ""}, "{}", "", ""},
          {26, 0, "stopPreview", {"VIDEO", ""}, "{}", "", ""},
          {27, 0, "startLastmileProbeTest", {"GENERAL", ""}, "{}", "", ""},
          {28, 0, "stopLastmileProbeTest", {"GENERAL", ""}, "{}", "", ""},
          {29, 0, "setVideoEncoderConfiguration", {"VIDEO", ""}, "{\"config\":{\"codecType\":%d, \"dimensions\":{\"width\":%d, \"height\":%d}, \"frameRate\":%d, \"bitrate\":%d, \"minBitrate\":%d, \"orientationMode\":%d, \"degradationPreference\":%d}}", "", "config"},
          {30, 0, "setBeautyEffectOptions", {"VIDEO", ""}, "{\"enabled\":%d, \"options\":{\"lighteningContrastLevel\":%d, \"lighteningLevel\":%g, \"smoothnessLevel\":%g, \"rednessLevel\":%g, \"sharpnessLevel\":%g}, \"type\":%d}", "", ""},
          {31, 0, "setLowlightEnhanceOptions", {"VIDEO", ""}, "{}", "", ""},
          {32, 0, "setVideoDenoiserOptions", {"VIDEO", ""}, "{}", "", ""},
          {33, 0, "setColorEnhanceOptions", {"VIDEO", ""}, "{}", "", ""},
          {34, 0, "enableVirtualBackground", {"VIDEO", ""}, "{}", "", ""},
          {35, 0, "setupRemoteVideo", {"VIDEO", ""}, "{\"canvas\":{\"view\":\"%p\", \"renderMode\":%d, \"uid\":%u, \"mirrorMode\":%d, \"sourceType\":%d, \"setupMode\":%d, \"backgroundColor\":\"0x%08x\"}}", "view:backgroundColor", ""},
          {36, 0, "setupLocalVideo", {"VIDEO", ""}, "{\"view\":\"%p\", \"backgroundColor\":\"0x%08x\"}", "view:backgroundColor", ""},
          {37, 0, "enableAudio", {"AUDIO", ""}, "{}", "", ""},
          {38, 0, "disableAudio", {"AUDIO", ""}, "{}", "", ""},
          {39, 0, "setAudioProfile", {"AUDIO", ""}, "{}", "", ""},
          {40, 0, "setAudioProfile", {"AUDIO", ""}, "{}", "", ""},
          {41, 0, "setAudioScenario", {"AUDIO", ""}, "{}", "", ""},
          {42, 0, "enableLocalAudio", {"AUDIO", ""}, "{}", "", ""},
          {43, 0, "muteLocalAudioStream", {"CHANNEL", ""}, "{}", "", ""},
          {44, 0, "muteAllRemoteAudioStreams", {"CHANNEL", ""}, "{}", "", ""},
          {45, 0, "setDefaultMuteAllRemoteAudioStreams", {"CHANNEL", ""}, "{}", "", ""},
          {46, 0, "muteRemoteAudioStream", {"CHANNEL", ""}, "{}", "", ""},
          {47, 0, "muteLocalVideoStream", {"CHANNEL", ""}, "{}", "", ""},
          {48, 0, "enableLocalVideo", {"VIDEO", ""}, "{}", "", ""},
          {49, 0, "muteAllRemoteVideoStreams", {"CHANNEL", ""}, "{}", "", ""},
          {50, 0, "setDefaultMuteAllRemoteVideoStreams", {"CHANNEL", ""}, "{}", "", ""},
          {51, 0, "muteRemoteVideoStream", {"CHANNEL", ""}, "{}", "", ""},
          {52, 0, "setRemoteVideoStreamType", {"VIDEO", ""}, "{}", "", ""},
          {53, 0, "setRemoteVideoSubscriptionOptions", {"VIDEO", ""}, "{}", "", ""},
          {54, 0, "setRemoteDefaultVideoStreamType", {"VIDEO", ""}, "{}", "", ""},
          {55, 0, "setSubscribeAudioBlocklist", {"AUDIO", ""}, "{\"uidList\":\"%p\"}", "uidList", ""},
          {56, 0, "setSubscribeAudioAllowlist", {"AUDIO", ""}, "{\"uidList\":\"%p\"}", "uidList", ""},
          {57, 0, "setSubscribeVideoBlocklist", {"VIDEO", ""}, "{\"uidList\":\"%p\"}", "uidList", ""},
          {58, 0, "setSubscribeVideoAllowlist", {"VIDEO", ""}, "{\"uidList\":\"%p\"}", "uidList", ""},
          {59, 0, "enableAudioVolumeIndication", {"AUDIO", ""}, "{}", "", ""},
          {60, 0, "startAudioRecording", {"AUDIO", ""}, "{\"filePath\":\"%s\"}", "filePath", ""},
          {61, 0, "startAudioRecording", {"AUDIO", ""}, "{\"filePath\":\"%s\"}", "filePath", ""},
          {62, 0, "startAudioRecording", {"AUDIO", ""}, "{\"filePath\":\"%s\"}", "filePath", ""},
          {63, 0, "registerAudioEncodedFrameObserver", {"AUDIO", ""}, "{}", "", ""},
          {64, 0, "stopAudioRecording", {"AUDIO", ""}, "{}", "", ""},
          {65, 0, "createMediaPlayer", {"GENERAL", ""}, "{}", "", ""},
          {66, 0, "destroyMediaPlayer", {"GENERAL", ""}, "{\"media_player\":\"%p\"}", "media_player", ""},
          {67, 0, "startAudioMixing", {"AUDIO", "AUDIO_MIXING"}, "{\"filePath\":\"%s\"}", "filePath", ""},
          {68, 0, "startAudioMixing", {"AUDIO", "AUDIO_MIXING"}, "{\"filePath\":\"%s\"}", "filePath", ""},
          {69, 0, "stopAudioMixing", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {70, 0, "pauseAudioMixing", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {71, 0, "resumeAudioMixing", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {72, 0, "selectAudioTrack", {"AUDIO", ""}, "{}", "", ""},
          {73, 0, "getAudioTrackCount", {"AUDIO", ""}, "{}", "", ""},
          {74, 0, "adjustAudioMixingVolume", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {75, 0, "adjustAudioMixingPublishVolume", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {76, 0, "getAudioMixingPublishVolume", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {77, 0, "adjustAudioMixingPlayoutVolume", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {78, 0, "getAudioMixingPlayoutVolume", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {79, 0, "getAudioMixingDuration", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {80, 0, "getAudioMixingCurrentPosition", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {81, 0, "setAudioMixingPosition", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {82, 0, "setAudioMixingDualMonoMode", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {83, 0, "setAudioMixingPitch", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {84, 0, "getEffectsVolume", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {85, 0, "setEffectsVolume", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {86, 0, "preloadEffect", {"AUDIO", "AUDIO_EFFECT"}, "{\"filePath\":\"%s\"}", "filePath", ""},
          {87, 0, "playEffect", {"AUDIO", "AUDIO_EFFECT"}, "{\"sounndId\":%d, \"filePath\":\"%s\", \"loopCount\":%d, \"pitch\":%lg, \"pan\":%lg, \"gain\":%d, \"publish\":%d, \"startPos\":%d}", "filePath", ""},
          {88, 0, "playAllEffects", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {89, 0, "getVolumeOfEffect", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {90, 0, "setVolumeOfEffect", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {91, 0, "pauseEffect", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {92, 0, "pauseAllEffects", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {93, 0, "resumeEffect", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {94, 0, "resumeAllEffects", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {95, 0, "stopEffect", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {96, 0, "stopAllEffects", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {97, 0, "unloadEffect", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {98, 0, "unloadAllEffects", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {99, 0, "getEffectDuration", {"AUDIO", "AUDIO_EFFECT"}, "{\"filePath\":\"%s\"}", "filePath", ""},
          {100, 0, "setEffectPosition", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {101, 0, "getEffectCurrentPosition", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {102, 0, "enableSoundPositionIndication", {"AUDIO", ""}, "{}", "", ""},
          {103, 0, "setRemoteVoicePosition", {"AUDIO", ""}, "{}", "", ""},
          {104, 0, "enableSpatialAudio", {"AUDIO", ""}, "{}", "", ""},
          {105, 0, "setRemoteUserSpatialAudioParams", {"AUDIO", ""}, "{}", "", ""},
          {106, 0, "setVoiceBeautifierPreset", {"AUDIO", ""}, "{}", "", ""},
          {107, 0, "setAudioEffectPreset", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {108, 0, "setVoiceConversionPreset", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {109, 0, "setAudioEffectParameters", {"AUDIO", "AUDIO_EFFECT"}, "{}", "", ""},
          {110, 0, "setVoiceBeautifierParameters", {"AUDIO", ""}, "{}", "", ""},
          {111, 0, "setVoiceConversionParameters", {"AUDIO", ""}, "{}", "", ""},
          {112, 0, "setLocalVoicePitch", {"AUDIO", ""}, "{}", "", ""},
          {113, 0, "setLocalVoiceFormant", {"AUDIO", ""}, "{}", "", ""},
          {114, 0, "setLocalVoiceEqualization", {"AUDIO", ""}, "{}", "", ""},
          {115, 0, "setLocalVoiceReverb", {"AUDIO", ""}, "{}", "", ""},
          {116, 0, "setHeadphoneEQPreset", {"AUDIO", ""}, "{}", "", ""},
          {117, 0, "setHeadphoneEQParameters", {"AUDIO", ""}, "{}", "", ""},
          {118, 0, "setLogFile", {"GENERAL", ""}, "{}", "", ""},
          {119, 0, "setLogFilter", {"GENERAL", ""}, "{}", "", ""},
          {120, 0, "setLogLevel", {"GENERAL", ""}, "{}", "", ""},
          {121, 0, "setLogFileSize", {"GENERAL", ""}, "{}", "", ""},
          {122, 0, "uploadLogFile", {"GENERAL", ""}, "{}", "", ""},
          {123, 0, "setLocalRenderMode", {"VIDEO", ""}, "{}", "", ""},
          {124, 0, "setRemoteRenderMode", {"VIDEO", ""}, "{}", "", ""},
          {125, 0, "setLocalRenderMode", {"VIDEO", ""}, "{}", "", ""},
          {126, 0, "setLocalVideoMirrorMode", {"VIDEO", ""}, "{}", "", ""},
          {127, 0, "enableDualStreamMode", {"VIDEO", ""}, "{}", "", ""},
          {128, 0, "enableDualStreamMode", {"VIDEO", ""}, "{}", "", ""},
          {129, 0, "setDualStreamMode", {"VIDEO", ""}, "{}", "", ""},
          {130, 0, "setDualStreamMode", {"VIDEO", ""}, "{}", "", ""},
          {131, 0, "enableCustomAudioLocalPlayback", {"AUDIO", ""}, "{}", "", ""},
          {132, 0, "setRecordingAudioFrameParameters", {"AUDIO", ""}, "{}", "", ""},
          {133, 0, "setPlaybackAudioFrameParameters", {"AUDIO", ""}, "{}", "", ""},
          {134, 0, "setMixedAudioFrameParameters", {"AUDIO", ""}, "{}", "", ""},
          {135, 0, "setEarMonitoringAudioFrameParameters", {"AUDIO", ""}, "{}", "", ""},
          {136, 0, "setPlaybackAudioFrameBeforeMixingParameters", {"AUDIO", ""}, "{}", "", ""},
          {137, 0, "enableAudioSpectrumMonitor", {"AUDIO", ""}, "{}", "", ""},
          {138, 0, "disableAudioSpectrumMonitor", {"AUDIO", ""}, "{}", "", ""},
          {139, 0, "registerAudioSpectrumObserver", {"AUDIO", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {140, 0, "unregisterAudioSpectrumObserver", {"AUDIO", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {141, 0, "adjustRecordingSignalVolume", {"AUDIO", ""}, "{}", "", ""},
          {142, 0, "muteRecordingSignal", {"AUDIO", ""}, "{}", "", ""},
          {143, 0, "adjustPlaybackSignalVolume", {"AUDIO", ""}, "{}", "", ""},
          {144, 0, "adjustUserPlaybackSignalVolume", {"AUDIO", ""}, "{}", "", ""},
          {145, 0, "setLocalPublishFallbackOption", {"VIDEO", ""}, "{}", "", ""},
          {146, 0, "setRemoteSubscribeFallbackOption", {"VIDEO", ""}, "{}", "", ""},
          {147, 0, "setHighPriorityUserList", {"GENERAL", ""}, "{\"uidList\":\"%p\"}", "uidList", ""},
          {148, 0, "enableLoopbackRecording", {"AUDIO", ""}, "{\"deviceName\":\"%s\"}", "deviceName", ""},
          {149, 0, "adjustLoopbackSignalVolume", {"AUDIO", ""}, "{}", "", ""},
          {150, 0, "getLoopbackRecordingVolume", {"AUDIO", ""}, "{}", "", ""},
          {151, 0, "enableInEarMonitoring", {"AUDIO", ""}, "{\"enabled\":%d, \"includeAudioFilters\":%d, \"extraInfo\":{\"cur_audio_route_\":%d}}", "extraInfo", ""},
          {152, 0, "setInEarMonitoringVolume", {"AUDIO", ""}, "{}", "", ""},
          {153, 0, "loadExtensionProvider", {"GENERAL", ""}, "{\"path\":\"%s\"}", "path", ""},
          {154, 0, "setExtensionProviderProperty", {"GENERAL", ""}, "{\"provider\":\"%s\", \"key\":\"%s\", \"value\":%s}", "value", ""},
          {155, 0, "registerExtension", {"GENERAL", ""}, "{}", "", ""},
          {156, 0, "enableExtension", {"GENERAL", ""}, "{}", "", ""},
          {157, 0, "setExtensionProperty", {"GENERAL", ""}, "{\"value\":%s}", "value", ""},
          {158, 0, "getExtensionProperty", {"GENERAL", ""}, "{}", "", ""},
          {159, 0, "enableExtension", {"GENERAL", ""}, "{}", "", ""},
          {160, 0, "setExtensionProperty", {"GENERAL", ""}, "{\"provider\":\"%s\", \"extension\":\"%s\", \"key\":\"%s\", \"value\":%s, \"extensionInfo\":{%s}}", "value", ""},
          {161, 0, "getExtensionProperty", {"GENERAL", ""}, "{\"value\":%s}", "value", ""},
          {162, 0, "setCameraCapturerConfiguration", {"GENERAL", ""}, "{\"deviceId\":\"%s\"}", "", "deviceId"},
          {163, 0, "createCustomVideoTrack", {"VIDEO", ""}, "{}", "", ""},
          {164, 0, "createCustomEncodedVideoTrack", {"VIDEO", ""}, "{}", "", ""},
          {165, 0, "destroyCustomVideoTrack", {"VIDEO", ""}, "{}", "", ""},
          {166, 0, "destroyCustomEncodedVideoTrack", {"VIDEO", ""}, "{}", "", ""},
          {167, 0, "switchCamera", {"VIDEO", ""}, "{}", "", ""},
          {168, 0, "isCameraZoomSupported", {"VIDEO", ""}, "{}", "", ""},
          {169, 0, "isCameraFaceDetectSupported", {"VIDEO", ""}, "{}", "", ""},
          {170, 0, "isCameraTorchSupported", {"VIDEO", ""}, "{}", "", ""},
          {171, 0, "isCameraFocusSupported", {"VIDEO", ""}, "{}", "", ""},
          {172, 0, "isCameraAutoFocusFaceModeSupported", {"VIDEO", ""}, "{}", "", ""},
          {173, 0, "setCameraZoomFactor", {"VIDEO", ""}, "{}", "", ""},
          {174, 0, "enableFaceDetection", {"VIDEO", ""}, "{}", "", ""},
          {175, 0, "getCameraMaxZoomFactor", {"VIDEO", ""}, "{}", "", ""},
          {176, 0, "setCameraFocusPositionInPreview", {"VIDEO", ""}, "{}", "", ""},
          {177, 0, "setCameraTorchOn", {"VIDEO", ""}, "{}", "", ""},
          {178, 0, "setCameraAutoFocusFaceModeEnabled", {"VIDEO", ""}, "{}", "", ""},
          {179, 0, "isCameraExposurePositionSupported", {"VIDEO", ""}, "{}", "", ""},
          {180, 0, "setCameraExposurePosition", {"VIDEO", ""}, "{}", "", ""},
          {181, 0, "isCameraAutoExposureFaceModeSupported", {"VIDEO", ""}, "{}", "", ""},
          {182, 0, "setCameraAutoExposureFaceModeEnabled", {"VIDEO", ""}, "{}", "", ""},
          {183, 0, "setDefaultAudioRouteToSpeakerphone", {"AUDIO", ""}, "{}", "", ""},
          {184, 0, "setEnableSpeakerphone", {"CHANNEL", ""}, "{}", "", ""},
          {185, 0, "isSpeakerphoneEnabled", {"CHANNEL", ""}, "{}", "", ""},
          {186, 0, "getScreenCaptureSources", {"VIDEO", ""}, "{}", "", ""},
          {187, 0, "setAudioSessionOperationRestriction", {"AUDIO", ""}, "{}", "", ""},
          {188, 0, "startScreenCaptureByDisplayId", {"VIDEO", ""}, "{}", "", ""},
          {189, 0, "startScreenCaptureByScreenRect", {"VIDEO", ""}, "{}", "", ""},
          {190, 0, "getAudioDeviceInfo", {"AUDIO", ""}, "{}", "", ""},
          {191, 0, "startScreenCaptureByWindowId", {"VIDEO", ""}, "{\"windowId\":\"%p\"}", "windowId", ""},
          {192, 0, "setScreenCaptureContentHint", {"VIDEO", ""}, "{}", "", ""},
          {193, 0, "setScreenCaptureScenario", {"VIDEO", ""}, "{}", "", ""},
          {194, 0, "updateScreenCaptureRegion", {"VIDEO", ""}, "{}", "", ""},
          {195, 0, "updateScreenCaptureParameters", {"VIDEO", ""}, "{}", "", ""},
          {196, 0, "startScreenCapture", {"VIDEO", ""}, "{}", "", ""},
          {197, 0, "updateScreenCapture", {"VIDEO", ""}, "{}", "", ""},
          {198, 0, "stopScreenCapture", {"VIDEO", ""}, "{}", "", ""},
          {199, 0, "getCallId", {"GENERAL", ""}, "{}", "", ""},
          {200, 1, "rate", {"GENERAL", ""}, "{}", "", "ALL"},
          {201, 1, "complain", {"GENERAL", ""}, "{}", "", "ALL"},
          {202, 0, "startRtmpStreamWithoutTranscoding", {"GENERAL", ""}, "{}", "", ""},
          {203, 0, "startRtmpStreamWithTranscoding", {"GENERAL", ""}, "{}", "", ""},
          {204, 0, "updateRtmpTranscoding", {"GENERAL", ""}, "{}", "", ""},
          {205, 0, "stopRtmpStream", {"GENERAL", ""}, "{}", "", ""},
          {206, 0, "startLocalVideoTranscoder", {"VIDEO", ""}, "{\"config\":{%s}}", "videoInputStreams :minBitrate:orientationMode:degradationPreference", "[ignore]videoInputStreams"},
          {207, 0, "updateLocalTranscoderConfiguration", {"VIDEO", ""}, "{\"config\":{%s}}", "videoInputStreams :minBitrate:orientationMode:degradationPreference", "[ignore]videoInputStreams"},
          {208, 0, "stopLocalVideoTranscoder", {"VIDEO", ""}, "{}", "", ""},
          {209, 0, "startCameraCapture", {"VIDEO", ""}, "{\"deviceId\":\"%s\"}", "deviceId", ""},
          {210, 0, "stopCameraCapture", {"VIDEO", ""}, "{}", "", ""},
          {211, 0, "setCameraDeviceOrientation", {"VIDEO", ""}, "{}", "", ""},
          {212, 0, "setScreenCaptureOrientation", {"VIDEO", ""}, "{}", "", ""},
          {213, 0, "startScreenCapture", {"VIDEO", ""}, "{\"windowId\":\"%p\"}", "windowId", ""},
          {214, 0, "stopScreenCapture", {"VIDEO", ""}, "{}", "", ""},
          {215, 0, "getConnectionState", {"GENERAL", ""}, "{}", "", ""},
          {216, 0, "registerEventHandler", {"GENERAL", ""}, "{\"eventHandler\":\"%p\"}", "eventHandler", ""},
          {217, 0, "unregisterEventHandler", {"GENERAL", ""}, "{\"eventHandler\":\"%p\"}", "eventHandler", ""},
          {218, 0, "setRemoteUserPriority", {"GENERAL", ""}, "{}", "", ""},
          {219, 0, "registerPacketObserver", {"GENERAL", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {220, 0, "setEncryptionMode", {"GENERAL", ""}, "{}", "", ""},
          {221, 0, "setEncryptionSecret", {"GENERAL", ""}, "{}", "", ""},
          {222, 0, "enableEncryption", {"GENERAL", ""}, "{}", "", ""},
          {223, 0, "createDataStream", {"GENERAL", ""}, "{\"streamId\":\"%p\"}", "streamId", ""},
          {224, 0, "createDataStream", {"GENERAL", ""}, "{\"streamId\":\"%p\"}", "streamId", ""},
          {225, 0, "sendStreamMessage", {"GENERAL", ""}, "{\"streamId\":\"%p\", \"data\":\"%p\", \"length\":%zu}", "ALL", ""},
          {226, 1, "addVideoWatermark", {"VIDEO", ""}, "{}", "", ""},
          {227, 1, "addVideoWatermark", {"VIDEO", ""}, "{}", "", "ALL"},
          {228, 1, "clearVideoWatermarks", {"VIDEO", ""}, "{}", "", ""},
          {229, 0, "pauseAudio", {"AUDIO", ""}, "{}", "", ""},
          {230, 0, "resumeAudio", {"AUDIO", ""}, "{}", "", ""},
          {231, 0, "enableWebSdkInteroperability", {"GENERAL", ""}, "{}", "", ""},
          {232, 0, "sendCustomReportMessage", {"GENERAL", ""}, "{\"id\":\"%s\"}", "id", ""},
          {233, 0, "registerMediaMetadataObserver", {"GENERAL", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {234, 0, "unregisterMediaMetadataObserver", {"GENERAL", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {235, 0, "startAudioFrameDump", {"AUDIO", ""}, "{}", "", ""},
          {236, 0, "stopAudioFrameDump", {"AUDIO", ""}, "{}", "", ""},
          {237, 0, "registerLocalUserAccount", {"GENERAL", ""}, "{}", "", ""},
          {238, 0, "joinChannelWithUserAccount", {"CHANNEL", ""}, "{\"token\":\"%s\"}", "token", ""},
          {239, 0, "joinChannelWithUserAccount", {"CHANNEL", ""}, "{\"token\":\"%s\", \"options\":{%s}}", "token", "options"},
          {240, 0, "joinChannelWithUserAccountEx", {"CHANNEL", ""}, "{\"token\":\"%s\", \"eventHandler\":\"%p\", \"options\":{%s}}", "token:eventHandler", "options"},
          {241, 0, "getUserInfoByUserAccount", {"GENERAL", ""}, "{}", "", ""},
          {242, 0, "getUserInfoByUid", {"GENERAL", ""}, "{}", "", ""},
          {245, 0, "stopChannelMediaRelay", {"GENERAL", ""}, "{}", "", ""},
          {246, 0, "pauseAllChannelMediaRelay", {"GENERAL", ""}, "{}", "", ""},
          {247, 0, "resumeAllChannelMediaRelay", {"GENERAL", ""}, "{}", "", ""},
          {248, 0, "setDirectCdnStreamingAudioConfiguration", {"AUDIO", ""}, "{}", "", ""},
          {249, 0, "setDirectCdnStreamingVideoConfiguration", {"VIDEO", ""}, "{}", "", ""},
          {250, 0, "startDirectCdnStreaming", {"GENERAL", ""}, "{\"eventHandler\":\"%p\", \"options\":{%s}}", "eventHandler", "options"},
          {251, 0, "stopDirectCdnStreaming", {"GENERAL", ""}, "{}", "", ""},
          {252, 0, "updateDirectCdnStreamingMediaOptions", {"GENERAL", ""}, "{\"options\":{%s}}", "", "options"},
          {253, 0, "startRhythmPlayer", {"CHANNEL", ""}, "{}", "", ""},
          {254, 0, "stopRhythmPlayer", {"CHANNEL", ""}, "{}", "", ""},
          {255, 0, "configRhythmPlayer", {"CHANNEL", ""}, "{}", "", ""},
          {256, 0, "takeSnapshot", {"GENERAL", ""}, "{\"filePath\":\"%s\"}", "filePath", ""},
          {257, 0, "enableContentInspect", {"GENERAL", ""}, "{}", "", ""},
          {258, 0, "adjustCustomAudioPublishVolume", {"AUDIO", ""}, "{}", "", ""},
          {259, 0, "adjustCustomAudioPlayoutVolume", {"AUDIO", ""}, "{}", "", ""},
          {260, 0, "setCloudProxy", {"GENERAL", ""}, "{}", "", ""},
          {261, 0, "setLocalAccessPoint", {"GENERAL", ""}, "{}", "", ""},
          {262, 0, "setAdvancedAudioOptions", {"AUDIO", ""}, "{}", "", ""},
          {263, 0, "setAVSyncSource", {"VIDEO", ""}, "{}", "", ""},
          {264, 0, "enableVideoImageSource", {"VIDEO", ""}, "{\"imageUrl\":\"%s\"}", "imageUrl", ""},
          {265, 0, "getCurrentMonotonicTimeInMs", {"GENERAL", ""}, "{}", "", ""},
          {266, 0, "enableWirelessAccelerate", {"GENERAL", ""}, "{}", "", ""},
          {267, 0, "getNetworkType", {"GENERAL", ""}, "{}", "", ""},
          {268, 0, "setParameters", {"GENERAL", ""}, "{\"parameters\":%s}", "", ""},
          {269, 0, "setParametersByTds", {"GENERAL", ""}, "{\"parameters\":%s}", "", ""},
          {270, 0, "setVideoScenario", {"VIDEO", ""}, "{\"scenarioType\":\"%d\"}", "", ""},
          {271, 0, "startOrUpdateChannelMediaRelay", {"GENERAL", ""}, "{}", "", ""},
          {272, 0, "setAINSMode", {"AUDIO", ""}, "{\"enabled\":\"%d\", \"mode\":\"%d\"}", "", ""},
          {273, 0, "startMediaRenderingTracing", {"VIDEO", ""}, "{}", "", ""},
          {274, 0, "enableInstantMediaRendering", {"VIDEO", ""}, "{}", "", ""},
          {275, 0, "createMediaRecorder", {"VIDEO", ""}, "{}", "", ""},
          {277, 0, "destroyMediaRecorder", {"VIDEO", ""}, "{\"mediaRecorder\":\"%p\"}", "mediaRecorder", ""},
          {278, 0, "queryScreenCaptureCapability", {"VIDEO", ""}, "{}", "", ""},
          {279, 0, "getNtpWallTimeInMs", {"GENERAL", ""}, "{}", "", ""},
          {280, 0, "setRouteInCommunicationMode", {"CHANNEL", ""}, "{}", "", ""},
          {281, 0, "isCameraExposureSupported", {"VIDEO", ""}, "{}", "", ""},
          {282, 0, "setCameraExposureFactor", {"VIDEO", ""}, "{}", "", ""},
          {283, 0, "preloadChannel", {"CHANNEL", ""}, "{\"token\":\"%s\"}", "token", ""},
          {284, 0, "preloadChannelWithUserAccount", {"CHANNEL", ""}, "{\"token\":\"%s\"}", "token", ""},
          {285, 0, "updatePreloadChannelToken", {"CHANNEL", ""}, "{\"token\":\"%s\"}", "token", ""},
          {286, 0, "queryDeviceScore", {"CHANNEL", ""}, "{}", "", ""},
          {289, 0, "setCameraStabilizationMode", {"VIDEO", ""}, "{}", "", ""},
          {290, 0, "releaseInternal", {"GENERAL", ""}, "{}", "", ""},
          {291, 0, "setVideoQoEPreference", {"VIDEO", ""}, "{}", "", ""},
          {293, 0, "setAudioMixingPlaybackSpeed", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
          {294, 0, "sendAudioMetadata", {"AUDIO", ""}, "{\"metadata\":\"%p\"}", "metadata", ""},
          {296, 0, "queryCameraFocalLengthCapability", {"VIDEO", ""}, "{}", "", ""},
          {298, 0, "isCameraCenterStageSupported", {"VIDEO", ""}, "{}", "", ""},
          {299, 0, "enableCameraCenterStage", {"VIDEO", ""}, "{}", "", ""},
          }};
}

// Class 2: connection methods.
ApiClassList class2() {
  // Each template here starts with the connection, so its rendered text has to be the first
  // argument. The braces are already in the template, so that text is bare members: "uid":7 gives
  // {"connection":{"uid":7}}, and an empty text still gives the valid {"connection":{}}. The order
  // of the rest differs from class 1: joinChannelEx takes token, options, eventHandler, while
  // joinChannelWithUserAccountEx (class 1, 240) takes token, eventHandler, options. Pointers and
  // colours are quoted because neither form is a JSON number; colour 0xff00 becomes "0x0000ff00".
  // Numbers 39, 40, 46 and 56 are not held.
  return {2,
          {
          {1, 0, "joinChannelEx", {"CHANNEL", ""}, "{\"connection\":{%s}, \"token\":\"%s\", \"options\":{%s}, \"eventHandler\":\"%p\"}", "token:eventHandler", "options"},
          {2, 0, "leaveChannelEx", {"CHANNEL", ""}, "{\"connection\":{%s}}", "", ""},
          {3, 0, "leaveChannelEx", {"CHANNEL", ""}, "{\"connection\":{%s}, \"options\":{\"stopAudioMixing\":%d, \"publishCustomAudio\":%d, \"stopMicrophoneRecording\":%d}}", "", ""},
          {4, 0, "updateChannelMediaOptionsEx", {"CHANNEL", ""}, "{\"connection\":{%s}}", "", ""},
          {5, 0, "setVideoEncoderConfigurationEx", {"VIDEO", ""}, "{\"connection\":{%s}}", "", ""},
          {6, 0, "setupRemoteVideoEx", {"VIDEO", ""}, "{\"connection\":{%s}, \"view\":\"%p\", \"backgroundColor\":\"0x%08x\"}", "view:backgroundColor", ""},
          {7, 0, "muteRemoteAudioStreamEx", {"CHANNEL", ""}, "{\"connection\":{%s}}", "", ""},
          {8, 0, "muteRemoteVideoStreamEx", {"CHANNEL", ""}, "{\"connection\":{%s}}", "", ""},
          {9, 0, "setRemoteVideoStreamTypeEx", {"VIDEO", ""}, "{\"connection\":{%s}}", "", ""},
          {10, 0, "muteLocalAudioStreamEx", {"CHANNEL", ""}, "{\"connection\":{%s}}", "", ""},
          {11, 0, "muteLocalVideoStreamEx", {"CHANNEL", ""}, "{\"connection\":{%s}}", "", ""},
          {12, 0, "muteAllRemoteAudioStreamsEx", {"CHANNEL", ""}, "{\"connection\":{%s}}", "", ""},
          {13, 0, "muteAllRemoteVideoStreamsEx", {"CHANNEL", ""}, "{\"connection\":{%s}}", "", ""},
          {14, 0, "setSubscribeAudioBlocklistEx", {"AUDIO", ""}, "{\"connection\":{%s}, \"uidList\":\"%p\"}", "uidList", ""},
          {15, 0, "setSubscribeAudioAllowlistEx", {"AUDIO", ""}, "{\"connection\":{%s}, \"uidList\":\"%p\"}", "uidList", ""},
          {16, 0, "setSubscribeVideoBlocklistEx", {"VIDEO", ""}, "{\"connection\":{%s}, \"uidList\":\"%p\"}", "uidList", ""},
          {17, 0, "setSubscribeVideoAllowlistEx", {"VIDEO", ""}, "{\"connection\":{%s}, \"uidList\":\"%p\"}", "uidList", ""},
          {18, 0, "setRemoteVideoSubscriptionOptionsEx", {"VIDEO", ""}, "{\"connection\":{%s}}", "", ""},
          {19, 0, "setRemoteVoicePositionEx", {"VIDEO", ""}, "{\"connection\":{%s}, \"uid\":%u, \"pan\":%lg, \"gain\":%lg}", "", ""},
          {20, 0, "setRemoteUserSpatialAudioParamsEx", {"AUDIO", ""}, "{\"connection\":{%s}, \"uid\":%u, \"param\":{%s}}", "", ""},
          {21, 0, "setRemoteRenderModeEx", {"VIDEO", ""}, "{\"connection\":{%s}}", "", ""},
          {22, 0, "enableLoopbackRecordingEx", {"AUDIO", ""}, "{\"connection\":{%s}, \"deviceName\":\"%s\"}", "deviceName", ""},
          {23, 0, "adjustRecordingSignalVolumeEx", {"AUDIO", ""}, "{\"connection\":{%s}}", "", ""},
          {24, 0, "muteRecordingSignalEx", {"AUDIO", ""}, "{\"connection\":{%s}}", "", ""},
          {25, 0, "adjustUserPlaybackSignalVolumeEx", {"AUDIO", ""}, "{\"connection\":{%s}}", "", ""},
          {26, 0, "getConnectionStateEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {27, 0, "enableEncryptionEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {28, 0, "createDataStreamEx", {"GENERAL", ""}, "{\"connection\":{%s}, \"streamId\":\"%p\"}", "streamId", ""},
          {29, 0, "createDataStreamEx", {"GENERAL", ""}, "{\"connection\":{%s}, \"streamId\":\"%p\"}", "streamId", ""},
          {30, 0, "sendStreamMessageEx", {"GENERAL", ""}, "{\"connection\":{%s}, \"streamId\":\"%p\", \"data\":\"%p\", \"length\":%zu}", "ALL", ""},
          {31, 1, "addVideoWatermarkEx", {"VIDEO", ""}, "{\"connection\":{%s}}", "", "ALL"},
          {32, 1, "clearVideoWatermarkEx", {"VIDEO", ""}, "{\"connection\":{%s}}", "", ""},
          {33, 0, "sendCustomReportMessageEx", {"GENERAL", ""}, "{\"connection\":{%s}, \"id\":\"%s\"}", "id", ""},
          {34, 0, "enableAudioVolumeIndicationEx", {"AUDIO", ""}, "{\"connection\":{%s}}", "", ""},
          {35, 0, "startRtmpStreamWithoutTranscodingEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {36, 0, "startRtmpStreamWithTranscodingEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {37, 0, "updateRtmpTranscodingEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {38, 0, "stopRtmpStreamEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {41, 0, "stopChannelMediaRelayEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {42, 0, "pauseAllChannelMediaRelayEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {43, 0, "resumeAllChannelMediaRelayEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {44, 0, "getUserInfoByUserAccountEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {45, 0, "getUserInfoByUidEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {47, 0, "enableDualStreamModeEx", {"VIDEO", ""}, "{\"connection\":{%s}}", "", ""},
          {48, 0, "setDualStreamModeEx", {"VIDEO", ""}, "{\"connection\":{%s}}", "", ""},
          {49, 0, "setHighPriorityUserListEx", {"GENERAL", ""}, "{\"connection\":{%s}, \"uidList\":\"%p\"}", "uidList", ""},
          {50, 0, "takeSnapshotEx", {"GENERAL", ""}, "{\"connection\":{%s}, \"filePath\":\"%s\"}", "filePath", ""},
          {51, 0, "startOrUpdateChannelMediaRelayEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {52, 0, "startMediaRenderingTracingEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {53, 0, "enableContentInspectEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {54, 0, "setParametersEx", {"GENERAL", ""}, "{\"connection\":{%s}, \"parameters\":%s}", "", ""},
          {55, 0, "getCallIdEx", {"GENERAL", ""}, "{\"connection\":{%s}}", "", ""},
          {57, 0, "sendAudioMetadataEx", {"AUDIO", ""}, "{\"connection\":{%s}, \"metadata\":\"%p\"}", "metadata", ""},
          }};
}

// Class 4: media player.
ApiClassList class4() {
  // Numbers 1 to 58 without a gap, all high priority and all in PLAYER; only the subcategory
  // varies between empty, AUDIO and VIDEO. Argument types must fit the conversions exactly, as
  // with printf: newPos, startPos and ts use %lld and need a 64-bit value, and in
  // openWithMediaSource isZorvaSource and isLiveSource are quoted %s, so they take text while
  // autoPlay and enableCache take integers. A hide list goes by name, not by position:
  // "provider:url:uri" lists the last member of that template first. Overloads such as the two
  // setPlayerOption rows (19 and 20) differ only in number.
  return {4,
          {
          {1, 0, "initialize", {"PLAYER", ""}, "{\"zorva_service\":\"%p\"}", "zorva_service", ""},
          {2, 0, "getMediaPlayerId", {"PLAYER", ""}, "{}", "", ""},
          {3, 0, "open", {"PLAYER", ""}, "{\"url\":\"%s\"}", "url", ""},
          {4, 0, "openWithCustomSource", {"PLAYER", ""}, "{\"provider\":\"%p\"}", "provider", ""},
          {5, 0, "openWithMediaSource", {"PLAYER", ""}, "{\"source\":{\"url\":\"%s\", \"uri\":\"%s\", \"startPos\":%lld, \"autoPlay\":%d, \"enableCache\":%d, \"isZorvaSource\":\"%s\", \"isLiveSource\":\"%s\", \"provider\":\"%p\"}}", "provider:url:uri", ""},
          {6, 0, "play", {"PLAYER", ""}, "{}", "", ""},
          {7, 0, "pause", {"PLAYER", ""}, "{}", "", ""},
          {8, 0, "stop", {"PLAYER", ""}, "{}", "", ""},
          {9, 0, "resume", {"PLAYER", ""}, "{}", "", ""},
          {10, 0, "seek", {"PLAYER", ""}, "{\"newPos\":%lld}", "", ""},
          {11, 0, "setAudioPitch", {"PLAYER", "AUDIO"}, "{}", "", ""},
          {12, 0, "getDuration", {"PLAYER", ""}, "{}", "", ""},
          {13, 0, "getPlayPosition", {"PLAYER", ""}, "{}", "", ""},
          {14, 0, "getStreamCount", {"PLAYER", ""}, "{}", "", ""},
          {15, 0, "getStreamInfo", {"PLAYER", ""}, "{\"info\":\"%p\"}", "info", ""},
          {16, 0, "setLoopCount", {"PLAYER", ""}, "{}", "", ""},
          {17, 0, "setPlaybackSpeed", {"PLAYER", ""}, "{}", "", ""},
          {18, 0, "selectAudioTrack", {"PLAYER", "AUDIO"}, "{}", "", ""},
          {19, 0, "setPlayerOption", {"PLAYER", ""}, "{}", "", ""},
          {20, 0, "setPlayerOption", {"PLAYER", ""}, "{}", "", ""},
          {21, 0, "takeScreenshot", {"PLAYER", ""}, "{\"filename\":\"%s\"}", "filename", ""},
          {22, 0, "selectInternalSubtitle", {"PLAYER", ""}, "{}", "", ""},
          {23, 0, "setExternalSubtitle", {"PLAYER", ""}, "{\"url\":\"%s\"}", "url", ""},
          {24, 0, "getState", {"PLAYER", ""}, "{}", "", ""},
          {25, 0, "mute", {"PLAYER", ""}, "{}", "", ""},
          {26, 0, "getMute", {"PLAYER", ""}, "{}", "", ""},
          {27, 0, "adjustPlayoutVolume", {"PLAYER", "AUDIO"}, "{}", "", ""},
          {28, 0, "getPlayoutVolume", {"PLAYER", "AUDIO"}, "{}", "", ""},
          {29, 0, "adjustPublishSignalVolume", {"PLAYER", "AUDIO"}, "{}", "", ""},
          {30, 0, "getPublishSignalVolume", {"PLAYER", "AUDIO"}, "{}", "", ""},
          {31, 0, "setView", {"PLAYER", ""}, "{\"view\":\"%p\"}", "view", ""},
          {32, 0, "setRenderMode", {"PLAYER", ""}, "{}", "", ""},
          {33, 0, "registerPlayerSourceObserver", {"PLAYER", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {34, 0, "unregisterPlayerSourceObserver", {"PLAYER", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {35, 0, "registerAudioFrameObserver", {"PLAYER", "AUDIO"}, "{\"observer\":\"%p\"}", "observer", ""},
          {36, 0, "registerAudioFrameObserver", {"PLAYER", "AUDIO"}, "{\"observer\":\"%p\"}", "observer", ""},
          {37, 0, "unregisterAudioFrameObserver", {"PLAYER", "AUDIO"}, "{\"observer\":\"%p\"}", "observer", ""},
          {38, 0, "registerVideoFrameObserver", {"PLAYER", "VIDEO"}, "{\"observer\":\"%p\"}", "observer", ""},
          {39, 0, "unregisterVideoFrameObserver", {"PLAYER", "VIDEO"}, "{\"observer\":\"%p\"}", "observer", ""},
          {40, 0, "registerMediaPlayerAudioSpectrumObserver", {"PLAYER", "AUDIO"}, "{\"observer\":\"%p\"}", "observer", ""},
          {41, 0, "unregisterMediaPlayerAudioSpectrumObserver", {"PLAYER", "AUDIO"}, "{\"observer\":\"%p\"}", "observer", ""},
          {42, 0, "setAudioDualMonoMode", {"PLAYER", "AUDIO"}, "{}", "", ""},
          {43, 0, "getPlayerSdkVersion", {"PLAYER", ""}, "{}", "", ""},
          {44, 0, "getPlaySrc", {"PLAYER", ""}, "{}", "", ""},
          {45, 0, "openWithZorvaCDNSrc", {"PLAYER", ""}, "{}", "", ""},
          {46, 0, "getZorvaCDNLineCount", {"PLAYER", ""}, "{}", "", ""},
          {47, 0, "switchZorvaCDNLineByIndex", {"PLAYER", ""}, "{}", "", ""},
          {48, 0, "getCurrentZorvaCDNIndex", {"PLAYER", ""}, "{}", "", ""},
          {49, 0, "enableAutoSwitchZorvaCDN", {"PLAYER", ""}, "{}", "", ""},
          {50, 0, "renewZorvaCDNSrcToken", {"PLAYER", ""}, "{\"token\":\"%s\", \"ts\":%lld}", "token", ""},
          {51, 0, "switchZorvaCDNSrc", {"PLAYER", ""}, "{}", "", ""},
          {52, 0, "switchSrc", {"PLAYER", ""}, "{\"src\":\"%s\"}", "src", ""},
          {53, 0, "preloadSrc", {"PLAYER", ""}, "{\"src\":\"%s\"}", "src", ""},
          {54, 0, "playPreloadedSrc", {"PLAYER", ""}, "{\"src\":\"%s\"}", "src", ""},
          {55, 0, "unloadSrc", {"PLAYER", ""}, "{\"src\":\"%s\"}", "src", ""},
          {56, 0, "setSpatialAudioParams", {"PLAYER", "AUDIO"}, "{\"param\":{%s}}", "", "param"},
          {57, 0, "setSoundPositionParams", {"PLAYER", "AUDIO"}, "{\"pan\":%g, \"gain\":%g}", "", ""},
          {58, 0, "selectMultiAudioTrack", {"PLAYER", "AUDIO"}, "{}", "", ""},
          }};
}

// Class 6: audio device manager.
ApiClassList class6() {
  // Every row is low priority, so isHighPriority(6, n) is false for each n from 1 to 28. The same
  // false comes back for a number that is not held, such as 29, but then find() has printed its
  // message first; a caller that needs to tell the two apart should ask lookup(). Only four rows
  // have parameters: the three that set a device, with deviceId, and the playback test, with its
  // file path. Each of those values is left out of the report but not out of the log line, whose
  // hide list is empty.
  return {6,
          {
          {1, 1, "enumeratePlaybackDevices", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {2, 1, "enumerateRecordingDevices", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {3, 1, "setPlaybackDevice", {"DEVICE", "AUDIO"}, "{\"deviceId\":\"%s\"}", "deviceId", ""},
          {4, 1, "getPlaybackDevice", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {5, 1, "getPlaybackDeviceInfo", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {6, 1, "setPlaybackDeviceVolume", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {7, 1, "getPlaybackDeviceVolume", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {8, 1, "setRecordingDevice", {"DEVICE", "AUDIO"}, "{\"deviceId\":\"%s\"}", "deviceId", ""},
          {9, 1, "getRecordingDevice", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {10, 1, "getRecordingDeviceInfo", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {11, 1, "setRecordingDeviceVolume", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {12, 1, "getRecordingDeviceVolume", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {13, 1, "setLoopbackDevice", {"DEVICE", "AUDIO"}, "{\"deviceId\":\"%s\"}", "deviceId", ""},
          {14, 1, "getLoopbackDevice", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {15, 1, "setPlaybackDeviceMute", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {16, 1, "getPlaybackDeviceMute", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {17, 1, "setRecordingDeviceMute", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {18, 1, "getRecordingDeviceMute", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {19, 1, "startPlaybackDeviceTest", {"DEVICE", "AUDIO"}, "{\"testAudioFilePath\":\"%s\"}", "testAudioFilePath", ""},
          {20, 1, "stopPlaybackDeviceTest", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {21, 1, "startRecordingDeviceTest", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {22, 1, "stopRecordingDeviceTest", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {23, 1, "startAudioDeviceLoopbackTest", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {24, 1, "stopAudioDeviceLoopbackTest", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {25, 1, "followSystemPlaybackDevice", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {26, 1, "followSystemRecordingDevice", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {27, 1, "followSystemLoopbackDevice", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {28, 1, "release", {"DEVICE", "AUDIO"}, "{}", "", ""},
          }};
}

// Class 7: audio device collection.
ApiClassList class7() {
  // setDevice (3) is the one high-priority row here, whereas setPlaybackDevice and
  // setRecordingDevice in class 6 are low. Priority is therefore set row by row and cannot be
  // derived from the class or the category, which is DEVICE with AUDIO in both. "release" is
  // number 9 here and 28 in class 6: a method name is not unique across classes, so a row is only
  // identified by the pair of class id and apiId.
  return {7,
          {
          {1, 1, "getCount", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {2, 1, "getDevice", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {3, 0, "setDevice", {"DEVICE", "AUDIO"}, "{\"deviceId\":\"%s\"}", "deviceId", ""},
          {4, 1, "getDefaultDevice", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {5, 1, "setApplicationVolume", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {6, 1, "getApplicationVolume", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {7, 1, "setApplicationMute", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {8, 1, "isApplicationMute", {"DEVICE", "AUDIO"}, "{}", "", ""},
          {9, 1, "release", {"DEVICE", "AUDIO"}, "{}", "", ""},
          }};
}

// Class 8: video device manager.
ApiClassList class8() {
  // As in class 7, only setDevice is high priority, but here it is number 2. The device parameter
  // is called deviceIdUTF8 in this class and in class 9, and deviceId in classes 6 and 7. A hide
  // list names the parameter as its own template spells it, so when a key is renamed the list in
  // the same row has to change with it, as in setDevice and numberOfCapabilities. getCapability
  // has the template "{}" and so shows no argument at all.
  return {8,
          {
          {1, 1, "enumerateVideoDevices", {"DEVICE", "VIDEO"}, "{}", "", ""},
          {2, 0, "setDevice", {"DEVICE", "VIDEO"}, "{\"deviceIdUTF8\":\"%s\"}", "deviceIdUTF8", ""},
          {3, 1, "getDevice", {"DEVICE", "VIDEO"}, "{}", "", ""},
          {4, 1, "numberOfCapabilities", {"DEVICE", "VIDEO"}, "{\"deviceIdUTF8\":\"%s\"}", "deviceIdUTF8", ""},
          {5, 1, "getCapability", {"DEVICE", "VIDEO"}, "{}", "", ""},
          {6, 1, "startDeviceTest", {"DEVICE", "VIDEO"}, "{}", "", ""},
          {7, 1, "stopDeviceTest", {"DEVICE", "VIDEO"}, "{}", "", ""},
          {8, 1, "release", {"DEVICE", "VIDEO"}, "{}", "", ""},
          }};
}

// Class 9: video device collection.
ApiClassList class9() {
  // The numbering does not follow class 7, although the method names overlap: setDevice is 2 here
  // and 3 there, getDevice is 3 here and 2 there, and release is 4 here and 9 there. Passing an
  // apiId from one class with the id of the other finds a valid row and prints nothing, but gives
  // the wrong description: (7, 2) is the low-priority getDevice, (9, 2) the high-priority
  // setDevice.
  return {9,
          {
          {1, 1, "getCount", {"DEVICE", "VIDEO"}, "{}", "", ""},
          {2, 0, "setDevice", {"DEVICE", "VIDEO"}, "{\"deviceIdUTF8\":\"%s\"}", "deviceIdUTF8", ""},
          {3, 1, "getDevice", {"DEVICE", "VIDEO"}, "{}", "", ""},
          {4, 1, "release", {"DEVICE", "VIDEO"}, "{}", "", ""},
          }};
}

// Class 10: media engine.
ApiClassList class10() {
  // The two long templates depend most on argument order. pushAudioFrame takes nine arguments:
  // five ints, the buffer pointer, a 64-bit renderTimeMs, an int and an unsigned trackId.
  // pushEncodedVideoImage takes fourteen: a pointer, a size_t length, eleven ints and an unsigned
  // videoTrackId. For the frame data only the address is rendered, not the bytes, and even that is
  // hidden from the report. The category belongs to the pair, not to the name:
  // registerAudioFrameObserver is AUDIO with an empty subcategory here, but PLAYER with AUDIO in
  // class 4.
  return {10,
          {
          {1, 0, "registerAudioFrameObserver", {"AUDIO", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {2, 0, "registerVideoFrameObserver", {"VIDEO", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {3, 0, "registerVideoEncodedFrameObserver", {"GENERAL", ""}, "{\"observer\":\"%p\"}", "observer", ""},
          {4, 0, "pushAudioFrame", {"AUDIO", ""}, "{\"frame\":{\"type\":%d, \"samplesPerChannel\":%d, \"bytesPerSample\":%d, \"channels\":%d, \"samplesPerSec\":%d, \"buffer\":\"%p\", \"renderTimeMs\":%lld, \"avsync_type\":%d}, \"trackId\":%u}", "buffer", ""},
          {5, 0, "pullAudioFrame", {"AUDIO", ""}, "{}", "", ""},
          {6, 0, "setExternalVideoSource", {"VIDEO", ""}, "{}", "", ""},
          {7, 0, "setExternalAudioSource", {"AUDIO", ""}, "{}", "", ""},
          {8, 0, "createCustomAudioTrack", {"AUDIO", ""}, "{}", "", ""},
          {9, 0, "destroyCustomAudioTrack", {"AUDIO", ""}, "{}", "", ""},
          {10, 0, "setExternalAudioSink", {"AUDIO", ""}, "{}", "", ""},
          {11, 0, "enableCustomAudioLocalPlayback", {"AUDIO", ""}, "{}", "", ""},
          {12, 0, "pushVideoFrame", {"VIDEO", ""}, "{}", "", ""},
          {13, 0, "pushEncodedVideoImage", {"VIDEO", ""}, "{\"imageBuffer\":\"%p\", \"length\":%zu, \"videoEncodedFrameInfo\":{\"codecType\":%d, \"width\":%d, \"height\":%d, \"framesPerSecond\":%d, \"frameType\":%d, \"rotation\":%d, \"trackId\":%d, \"captureTimeMs\":%d, \"decodeTimeMs\":%d, \"uid\":%d, \"streamType\":%d}, \"videoTrackId\":%u}", "imageBuffer", ""},
          {14, 0, "release", {"GENERAL", ""}, "{}", "", ""},
          {15, 0, "addVideoFrameRenderer", {"VIDEO", ""}, "{\"renderer\":\"%p\"}", "renderer", ""},
          {16, 0, "removeVideoFrameRenderer", {"VIDEO", ""}, "{\"renderer\":\"%p\"}", "renderer", ""},
          }};
}

// Class 11: media player cache manager.
ApiClassList class11() {
  // All eleven rows are high priority and PLAYER with an empty subcategory, the same category as
  // most general player calls in class 4, so a category alone does not say which of the two
  // classes a call came from. cacheSize uses %lld and needs a 64-bit argument; a limit of 1 GiB
  // renders as {"cacheSize":1073741824}. The uri and the cache path are left out of the report,
  // while cacheSize is shown there. getCacheDir takes no parameters, so it has nothing to hide.
  return {11,
          {
          {1, 0, "removeAllCaches", {"PLAYER", ""}, "{}", "", ""},
          {2, 0, "removeOldCache", {"PLAYER", ""}, "{}", "", ""},
          {3, 0, "removeCacheByUri", {"PLAYER", ""}, "{\"uri\":\"%s\"}", "uri", ""},
          {4, 0, "setCacheDir", {"PLAYER", ""}, "{\"path\":\"%s\"}", "path", ""},
          {5, 0, "setMaxCacheFileCount", {"PLAYER", ""}, "{}", "", ""},
          {6, 0, "setMaxCacheFileSize", {"PLAYER", ""}, "{\"cacheSize\":%lld}", "", ""},
          {7, 0, "enableAutoRemoveCache", {"PLAYER", ""}, "{}", "", ""},
          {8, 0, "getCacheDir", {"PLAYER", ""}, "{}", "", ""},
          {9, 0, "getMaxCacheFileCount", {"PLAYER", ""}, "{}", "", ""},
          {10, 0, "getMaxCacheFileSize", {"PLAYER", ""}, "{}", "", ""},
          {11, 0, "getCacheFileCount", {"PLAYER", ""}, "{}", "", ""},
          }};
}

// Class 15: audio frame observer queries.
ApiClassList class15() {
  // This list starts at 6, so a row's index in the vector is not its apiId: apis[0] describes
  // number 6. That does no harm, because the table is keyed by the apiId written in each row. For
  // (15, 1) lookup() finds the class but not the API and returns null, just as it does for an
  // unknown class. descriptorCount() counts the rows that exist, so this class adds 5, not 10. All
  // five are low priority.
  return {15,
          {
          {6, 1, "getObservedAudioFramePosition", {"AUDIO", ""}, "{}", "", ""},
          {7, 1, "getPlaybackAudioParams", {"AUDIO", ""}, "{}", "", ""},
          {8, 1, "getRecordAudioParams", {"AUDIO", ""}, "{}", "", ""},
          {9, 1, "getMixedAudioParams", {"AUDIO", ""}, "{}", "", ""},
          {10, 1, "getEarMonitoringAudioParams", {"AUDIO", ""}, "{}", "", ""},
          }};
}

// Class 19: metadata observer.
ApiClassList class19() {
  // A single row, and high priority, unlike the queries of the two other observer classes, 15 and
  // 21, whose rows are all low. isHighPriority(19, 1) is therefore true, while isHighPriority(15,
  // 6) and isHighPriority(21, 6) are false. The category is GENERAL, since the category is chosen
  // per row and there is none for metadata.
  return {19,
          {
          {1, 0, "getMaxMetadataSize", {"GENERAL", ""}, "{}", "", ""},
          }};
}

// Class 21: video frame observer queries.
ApiClassList class21() {
  // The numbers 6 to 10 are also used in class 15 for different calls: (15, 6) is
  // getObservedAudioFramePosition and (21, 6) is getVideoFrameProcessMode. Each class has its own
  // map, so they do not collide. isExternal (11) is filed under GENERAL although the other five
  // rows are VIDEO, so code that needs the category has to ask categoryOf() for the exact pair and
  // not reuse the answer for a neighbouring row. Numbers 1 to 5 are not held.
  return {21,
          {
          {6, 1, "getVideoFrameProcessMode", {"VIDEO", ""}, "{}", "", ""},
          {7, 1, "getVideoFormatPreference", {"VIDEO", ""}, "{}", "", ""},
          {8, 1, "getRotationApplied", {"VIDEO", ""}, "{}", "", ""},
          {9, 1, "getMirrorApplied", {"VIDEO", ""}, "{}", "", ""},
          {10, 1, "getObservedFramePosition", {"VIDEO", ""}, "{}", "", ""},
          {11, 1, "isExternal", {"GENERAL", ""}, "{}", "", ""},
          }};
}

// Class 22: spatial audio engine.
ApiClassList class22() {
  // Several names repeat those of class 1 under another category: muteLocalAudioStream is CHANNEL
  // as (1, 43) and EXTENSION with SPATIAL_AUDIO as (22, 9). In setParameters the value stands
  // unquoted after its key, so the argument has to be complete JSON text: {"a":1} renders as
  // {"params":{"a":1}}, while an empty string would leave the key without a value. The key is
  // "params" here but "parameters" in class 1. In setPlayerAttenuation, %lg takes a double exactly
  // as %g does; the l changes nothing in printf.
  return {22,
          {
          {1, 0, "release", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {2, 0, "setMaxAudioRecvCount", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {3, 0, "setAudioRecvRange", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {4, 0, "setDistanceUnit", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {5, 0, "updateSelfPosition", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {6, 0, "updateSelfPositionEx", {"EXTENSION", "SPATIAL_AUDIO"}, "{\"connection\":{%s}}", "", ""},
          {7, 0, "updatePlayerPositionInfo", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {8, 0, "setParameters", {"EXTENSION", "SPATIAL_AUDIO"}, "{\"params\":%s}", "", ""},
          {9, 0, "muteLocalAudioStream", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {10, 0, "muteAllRemoteAudioStreams", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {11, 0, "setZones", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {12, 0, "setPlayerAttenuation", {"EXTENSION", "SPATIAL_AUDIO"}, "{\"playerId\":%d, \"attenuation\":%lg, \"forceSet\":%d}", "", ""},
          {13, 0, "muteRemoteAudioStream", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          }};
}

// Class 23: spatial audio remote positions.
ApiClassList class23() {
  // updateRemotePositionEx puts the uid before the connection, the reverse of the class 2
  // templates. Arguments are matched by order alone, so passing the connection first would hand a
  // pointer to %u and an integer to %s. The other two connection rows, 5 and 7, take the
  // connection as their sole argument. In initialize the hide list says "rtcEngine" although that
  // member sits inside "config": an entry gives the member's own name, without the path that leads
  // to it. The category is the same as in class 22 for every row.
  return {23,
          {
          {1, 0, "initialize", {"EXTENSION", "SPATIAL_AUDIO"}, "{\"config\":{\"rtcEngine\":\"%p\"}}", "rtcEngine", ""},
          {2, 0, "updateRemotePosition", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {3, 0, "updateRemotePositionEx", {"EXTENSION", "SPATIAL_AUDIO"}, "{\"uid\":%u, \"connection\":{%s}}", "", ""},
          {4, 0, "removeRemotePosition", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {5, 0, "removeRemotePositionEx", {"EXTENSION", "SPATIAL_AUDIO"}, "{\"connection\":{%s}}", "", ""},
          {6, 0, "clearRemotePositions", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          {7, 0, "clearRemotePositionsEx", {"EXTENSION", "SPATIAL_AUDIO"}, "{\"connection\":{%s}}", "", ""},
          {8, 0, "setRemoteAudioAttenuation", {"EXTENSION", "SPATIAL_AUDIO"}, "{}", "", ""},
          }};
}

// Class 24: screen-capture source list.
ApiClassList class24() {
  // getCount and release also occur in the device collections, where they are DEVICE and low
  // priority; here they are GENERAL and high, so (24, 1) counts as high priority and (7, 1) does
  // not. The index is printed with %u and needs an unsigned 32-bit argument: the first source
  // renders as {"index":0}. It is not hidden anywhere, because both hide lists are empty in all
  // three rows.
  return {24,
          {
          {1, 0, "getCount", {"GENERAL", ""}, "{}", "", ""},
          {2, 0, "getSourceInfo", {"GENERAL", ""}, "{\"index\":%u}", "", ""},
          {3, 0, "release", {"GENERAL", ""}, "{}", "", ""},
          }};
}

// Class 25: media recorder.
ApiClassList class25() {
  // startRecording takes five arguments, the path and then four ints: "/tmp/a.mp4", 1, 2, 60000
  // and 1000 render with storagePath "/tmp/a.mp4", containerFormat 1, streamType 2, maxDurationMs
  // 60000 and recorderInfoUpdateInterval 1000. The hide list removes only storagePath, so the
  // remaining members of config still reach the report. Naming "config" would cover the whole
  // object instead, as the log hide list of setVideoEncoderConfiguration in class 1 does. This is
  // the highest class id with rows.
  return {25,
          {
          {1, 0, "setMediaRecorderObserver", {"GENERAL", ""}, "{\"callback\":\"%p\"}", "callback", ""},
          {2, 0, "startRecording", {"VIDEO", ""}, "{\"config\":{\"storagePath\":\"%s\", \"containerFormat\":%d, \"streamType\":%d, \"maxDurationMs\":%d, \"recorderInfoUpdateInterval\":%d}}", "storagePath", ""},
          {3, 0, "stopRecording", {"VIDEO", ""}, "{}", "", ""},
          }};
}

}  // namespace

// Builds the whole list from scratch on each call, in two steps: one empty placeholder for every
// id, then the filled lists put over their own slots. It reads nothing but literals and
// kClassCount and touches no shared state, so it may run during library load and on any thread.
// builtinTable() calls it once, for its static table. The ApiDescriptorTable constructor copies
// each descriptor, strings included, so the returned vector can be discarded as soon as the table
// exists.
std::vector<ApiClassList> builtinApiCatalogue() {
  // While the list is put together, the position in this vector is the class id, so
  // classes[k].classId must equal k at the end. The table constructor ignores the position and
  // goes by classId, and the first list with an id wins. If class7() returned the id 6, its rows
  // would be dropped as a second class 6, and class 7 would be missing from the table altogether,
  // without any message.
  std::vector<ApiClassList> classes;
  // Reserves room only; the vector still has size 0 after this. Indexing it is valid only once the
  // loop below has added the elements, so the assignments cannot be moved above the loop.
  classes.reserve(kClassCount);
  // Gives every id a list, even those without rows, and has to run before the assignments so that
  // their slots exist. Seventeen ids are filled below; 3, 5, 12, 13, 14, 16, 17, 18, 20, 26 and 27
  // stay as created here. For these find() still prints its message and returns false, as it would
  // for an unknown class, but they count in classCount(), which is 28 for the built-in table and
  // not 17.
  for (int32_t id = 0; id < kClassCount; ++id) classes.push_back({id, {}});
  // Each assignment replaces the whole placeholder, its classId as well as its rows, so the id
  // returned by the function is the one that counts, not the index used here. The function's
  // result is a temporary, so its vector is moved in rather than copied. The assignments write to
  // different slots and may stand in any order.
  classes[0] = class0();
  classes[1] = class1();
  classes[2] = class2();
  // Index 3 is skipped on purpose of the numbering: class ids are fixed keys, so the media player
  // has to land in slot 4 and not in the next free one. Slot 3 keeps its placeholder {3, {}}.
  classes[4] = class4();
  // Slot 5 stays empty. To give an empty class rows, add a function that returns its id with the
  // rows and assign it to the slot of the same number; kClassCount does not change as long as the
  // id is below 28.
  classes[6] = class6();
  classes[7] = class7();
  classes[8] = class8();
  classes[9] = class9();
  classes[10] = class10();
  classes[11] = class11();
  // Slots 12 to 14 stay empty. lookup(13, 1) finds the class with an empty map and returns null at
  // the second search, whereas lookup(28, 1) already stops at the first because no such class is
  // held.
  classes[15] = class15();
  // Slots 16 to 18 stay empty, so this list, though only one row long, has to go to index 19 to
  // agree with the id it carries.
  classes[19] = class19();
  // Slot 20 stays empty. From here to 25 each slot is filled.
  classes[21] = class21();
  classes[22] = class22();
  classes[23] = class23();
  classes[24] = class24();
  // The last filled slot; 26 and 27 keep their placeholders, and the result still ends at id 27.
  classes[25] = class25();
  // Handed over by value, so the caller owns the lists and nothing refers back to this function.
  // The ids are in ascending order because the loop created the slots that way and each function
  // returns the id of the slot it fills. The table does not depend on that order, since it stores
  // the classes in a map; only a repeated id would make the order matter.
  return classes;
}

}  // namespace zorva::tracer
