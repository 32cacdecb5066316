// The virtual-table places of the public interfaces that applications and
// extension libraries are built against: each operation's slot, read from
// the pointer to it, must be the one of the published layout. A declaration
// moved, added or left out shifts every slot after it and shows here.
//
// On the Itanium C++ ABI a pointer to a virtual member function holds 1 plus
// the byte offset of its entry from the table's address point, and the
// entries follow the declaration order (a virtual destructor takes two).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zorva/pyx_client.h"
#include "zorva/pyx_event_handler.h"
#include "zorva/pyx_history.h"
#include "zorva/pyx_lock.h"
#include "zorva/pyx_presence.h"
#include "zorva/pyx_storage.h"
#include "zorva/pyx_stream_channel.h"
#include "zorva/zorva_extension.h"
#include "zorva/zorva_service.h"

namespace zorva {
namespace {

// The slot of a virtual operation; -1 for a pointer that does not name one.
template <typename Pmf>
long slotOf(Pmf pmf) {
  static_assert(sizeof(Pmf) == 2 * sizeof(uintptr_t), "an Itanium pointer to member function");
  uintptr_t words[2];
  std::memcpy(words, &pmf, sizeof words);
  if ((words[0] & 1) == 0 || words[1] != 0) return -1;
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}

struct Slot {
  const char* name;
  long expected;
  long actual;
};

void expectSlots(const std::vector<Slot>& slots) {
  for (const Slot& s : slots) EXPECT_EQ(s.expected, s.actual) << s.name;
}

// Slots `first`, `first` + 1, ... in the order given.
std::vector<Slot> consecutive(long first, const std::vector<std::pair<const char*, long>>& ops) {
  std::vector<Slot> out;
  for (const auto& [name, actual] : ops) out.push_back({name, first++, actual});
  return out;
}

#define ZP_OP(Iface, name) std::pair<const char*, long>{#name, slotOf(&Iface::name)}
#define ZP_OVERLOAD(Iface, name, sig) \
  std::pair<const char*, long> { #name #sig, slotOf(static_cast<sig>(&Iface::name)) }

using rtc::IAudioEncodedFrameSender;
using rtc::IAudioPcmDataSender;
using rtc::ILocalAudioTrack;
using rtc::IMediaPacketSender;
using rtc::IRemoteAudioMixerSource;
using TrackRef = zorva_refptr<ILocalAudioTrack>;

TEST(InterfaceSlots, ZorvaServiceHoldsItsFirstFortySixSlotsExactly) {
  expectSlots(consecutive(
      0, {
             ZP_OP(IZorvaService, initialize),
             ZP_OP(IZorvaService, atExit),
             ZP_OP(IZorvaService, release),
             ZP_OP(IZorvaService, setAudioSessionPreset),
             ZP_OP(IZorvaService, setAudioSessionConfiguration),
             ZP_OP(IZorvaService, getAudioSessionConfiguration),
             ZP_OP(IZorvaService, setLogFile),
             ZP_OP(IZorvaService, setLogFilter),
             ZP_OP(IZorvaService, createRtcConnection),
             ZP_OP(IZorvaService, reservedFactory),
             ZP_OP(IZorvaService, createLocalAudioTrack),
             ZP_OP(IZorvaService, createLocalMixedAudioTrack),
             ZP_OVERLOAD(IZorvaService, createCustomAudioTrack,
                         TrackRef (IZorvaService::*)(zorva_refptr<IAudioPcmDataSender>)),
             ZP_OP(IZorvaService, createDirectCustomAudioTrack),
             ZP_OVERLOAD(IZorvaService, createCustomAudioTrack,
                         TrackRef (IZorvaService::*)(zorva_refptr<IAudioPcmDataSender>, bool)),
             ZP_OVERLOAD(IZorvaService, createCustomAudioTrack,
                         TrackRef (IZorvaService::*)(zorva_refptr<IRemoteAudioMixerSource>)),
             ZP_OVERLOAD(IZorvaService, createCustomAudioTrack,
                         TrackRef (IZorvaService::*)(zorva_refptr<IAudioEncodedFrameSender>,
                                                     rtc::TMixMode)),
             ZP_OVERLOAD(IZorvaService, createCustomAudioTrack,
                         TrackRef (IZorvaService::*)(zorva_refptr<IMediaPacketSender>)),
             ZP_OP(IZorvaService, createMediaPlayerAudioTrack),
             ZP_OP(IZorvaService, createMediaStreamingAudioTrack),
             ZP_OP(IZorvaService, createRecordingDeviceAudioTrack),
             ZP_OP(IZorvaService, createAudioDeviceManager),
             ZP_OP(IZorvaService, createMediaNodeFactory),
             ZP_OP(IZorvaService, createCameraVideoTrack),
             ZP_OP(IZorvaService, reservedVideoTrackFactoryA),
             ZP_OP(IZorvaService, reservedVideoTrackFactoryB),
             ZP_OP(IZorvaService, reservedVideoTrackFactoryC),
             ZP_OP(IZorvaService, reservedVideoTrackFactoryD),
             ZP_OP(IZorvaService, createScreenCaptureVideoTrack),
             ZP_OP(IZorvaService, createCustomVideoTrack),
             ZP_OP(IZorvaService, createMediaPlayerVideoTrack),
             ZP_OP(IZorvaService, createMediaStreamingVideoTrack),
             ZP_OP(IZorvaService, createRtmpStreamingService),
             ZP_OP(IZorvaService, createMediaRelayService),
             ZP_OP(IZorvaService, createFileUploadService),
             ZP_OP(IZorvaService, createPyxService),
             ZP_OP(IZorvaService, addExtensionObserver),
             ZP_OP(IZorvaService, removeExtensionObserver),
             ZP_OP(IZorvaService, createAudioDeviceManagerComponent),
             ZP_OP(IZorvaService, createLocalDataChannel),
             ZP_OP(IZorvaService, getExtensionId),
             ZP_OP(IZorvaService, loadExtensionProvider),
             ZP_OP(IZorvaService, enableExtension),
             ZP_OP(IZorvaService, disableExtension),
             ZP_OP(IZorvaService, getZorvaParameter),
             ZP_OP(IZorvaService, getConfigCenter),
         }));
}

// The destructor pair takes slots 46 and 47; the operations of the later
// slots an application calls follow in their order, without the service's
// own main-queue bodies between them.
TEST(InterfaceSlots, ZorvaServiceLaterOperationsFollowItsDestructorInOrder) {
  expectSlots(consecutive(48, {
                                  ZP_OP(IZorvaService, initializeEx),
                                  ZP_OP(IZorvaService, createRtcConnectionEx),
                                  ZP_OP(IZorvaService, setLogWriter),
                                  ZP_OP(IZorvaService, releaseLogWriter),
                                  ZP_OP(IZorvaService, setAudioDumpPath),
                                  ZP_OP(IZorvaService, findConnectionByRecordingFlag),
                                  ZP_OP(IZorvaService, setUseStringUid),
                                  ZP_OP(IZorvaService, getUseStringUid),
                                  ZP_OP(IZorvaService, isExternalAudioSinkEnabled),
                                  ZP_OP(IZorvaService, getUidByUserAccount),
                                  ZP_OP(IZorvaService, registerLocalUserAccount),
                                  ZP_OP(IZorvaService, getDiagnosticsService),
                                  ZP_OP(IZorvaService, registerZorvaServiceObserver),
                                  ZP_OP(IZorvaService, unregisterZorvaServiceObserver),
                                  ZP_OP(IZorvaService, startTraceRecording),
                                  ZP_OP(IZorvaService, stopTraceRecording),
                                  ZP_OP(IZorvaService, setExternalAudioSink),
                                  ZP_OP(IZorvaService, pullPlaybackAudioPcmData),
                                  ZP_OP(IZorvaService, removeServiceEventObserver),
                              }));
}

// The three counting operations and the destructor pair come first.
TEST(InterfaceSlots, ExtensionProviderKeepsTheLayoutLibrariesAreBuiltAgainst) {
  expectSlots(consecutive(0, {
                                 ZP_OP(rtc::IExtensionProvider, AddRef),
                                 ZP_OP(rtc::IExtensionProvider, Release),
                                 ZP_OP(rtc::IExtensionProvider, HasOneRef),
                             }));
  expectSlots(consecutive(5, {
                                 ZP_OP(rtc::IExtensionProvider, setExtensionControl),
                                 ZP_OP(rtc::IExtensionProvider, listExtensions),
                                 ZP_OP(rtc::IExtensionProvider, createAudioFilter),
                                 ZP_OP(rtc::IExtensionProvider, createVideoFilter),
                                 ZP_OP(rtc::IExtensionProvider, createVideoSink),
                                 ZP_OP(rtc::IExtensionProvider, reserved),
                                 ZP_OP(rtc::IExtensionProvider, getExtensionVersion),
                             }));
}

// The messaging interfaces put their destructor last (after the
// operations) except for the event handler, which starts with it.
TEST(InterfaceSlots, MessagingInterfacesKeepTheirSlotOrders) {
  using pyx::IPyxClient;
  expectSlots(consecutive(0, {
                                 ZP_OP(IPyxClient, release),
                                 ZP_OP(IPyxClient, login),
                                 ZP_OP(IPyxClient, logout),
                                 ZP_OP(IPyxClient, getStorage),
                                 ZP_OP(IPyxClient, getLock),
                                 ZP_OP(IPyxClient, getPresence),
                                 ZP_OP(IPyxClient, getHistory),
                                 ZP_OP(IPyxClient, renewToken),
                                 ZP_OP(IPyxClient, publish),
                                 ZP_OP(IPyxClient, subscribe),
                                 ZP_OP(IPyxClient, unsubscribe),
                                 ZP_OP(IPyxClient, createStreamChannel),
                                 ZP_OP(IPyxClient, setParameters),
                             }));
  using pyx::IStreamChannel;
  expectSlots(consecutive(0, {
                                 ZP_OP(IStreamChannel, join),
                                 ZP_OP(IStreamChannel, renewToken),
                                 ZP_OP(IStreamChannel, leave),
                                 ZP_OP(IStreamChannel, getChannelName),
                                 ZP_OP(IStreamChannel, joinTopic),
                                 ZP_OP(IStreamChannel, publishTopicMessage),
                                 ZP_OP(IStreamChannel, leaveTopic),
                                 ZP_OP(IStreamChannel, subscribeTopic),
                                 ZP_OP(IStreamChannel, unsubscribeTopic),
                                 ZP_OP(IStreamChannel, getSubscribedUserList),
                                 ZP_OP(IStreamChannel, release),
                             }));
  using pyx::IPyxPresence;
  expectSlots(consecutive(0, {
                                 ZP_OP(IPyxPresence, whoNow),
                                 ZP_OP(IPyxPresence, whereNow),
                                 ZP_OP(IPyxPresence, setState),
                                 ZP_OP(IPyxPresence, removeState),
                                 ZP_OP(IPyxPresence, getState),
                                 ZP_OP(IPyxPresence, getOnlineUsers),
                                 ZP_OP(IPyxPresence, getUserChannels),
                             }));
  using pyx::IPyxStorage;
  expectSlots(consecutive(0, {
                                 ZP_OP(IPyxStorage, setChannelMetadata),
                                 ZP_OP(IPyxStorage, updateChannelMetadata),
                                 ZP_OP(IPyxStorage, removeChannelMetadata),
                                 ZP_OP(IPyxStorage, getChannelMetadata),
                                 ZP_OP(IPyxStorage, setUserMetadata),
                                 ZP_OP(IPyxStorage, updateUserMetadata),
                                 ZP_OP(IPyxStorage, removeUserMetadata),
                                 ZP_OP(IPyxStorage, getUserMetadata),
                                 ZP_OP(IPyxStorage, subscribeUserMetadata),
                                 ZP_OP(IPyxStorage, unsubscribeUserMetadata),
                             }));
  using pyx::IPyxLock;
  expectSlots(consecutive(0, {
                                 ZP_OP(IPyxLock, setLock),
                                 ZP_OP(IPyxLock, getLocks),
                                 ZP_OP(IPyxLock, removeLock),
                                 ZP_OP(IPyxLock, acquireLock),
                                 ZP_OP(IPyxLock, releaseLock),
                                 ZP_OP(IPyxLock, revokeLock),
                             }));
  expectSlots(consecutive(0, {ZP_OP(pyx::IPyxHistory, getMessages)}));

  using pyx::IPyxEventHandler;
  expectSlots(consecutive(2, {
                                 ZP_OP(IPyxEventHandler, onLinkStateEvent),
                                 ZP_OP(IPyxEventHandler, onMessageEvent),
                                 ZP_OP(IPyxEventHandler, onPresenceEvent),
                                 ZP_OP(IPyxEventHandler, onTopicEvent),
                                 ZP_OP(IPyxEventHandler, onLockEvent),
                                 ZP_OP(IPyxEventHandler, onStorageEvent),
                                 ZP_OP(IPyxEventHandler, onJoinResult),
                                 ZP_OP(IPyxEventHandler, onLeaveResult),
                                 ZP_OP(IPyxEventHandler, onPublishTopicMessageResult),
                                 ZP_OP(IPyxEventHandler, onJoinTopicResult),
                                 ZP_OP(IPyxEventHandler, onLeaveTopicResult),
                                 ZP_OP(IPyxEventHandler, onSubscribeTopicResult),
                                 ZP_OP(IPyxEventHandler, onUnsubscribeTopicResult),
                                 ZP_OP(IPyxEventHandler, onGetSubscribedUserListResult),
                                 ZP_OP(IPyxEventHandler, onConnectionStateChanged),
                                 ZP_OP(IPyxEventHandler, onTokenPrivilegeWillExpire),
                                 ZP_OP(IPyxEventHandler, onSubscribeResult),
                                 ZP_OP(IPyxEventHandler, onUnsubscribeResult),
                                 ZP_OP(IPyxEventHandler, onPublishResult),
                                 ZP_OP(IPyxEventHandler, onLoginResult),
                                 ZP_OP(IPyxEventHandler, onLogoutResult),
                                 ZP_OP(IPyxEventHandler, onRenewTokenResult),
                                 ZP_OP(IPyxEventHandler, onSetChannelMetadataResult),
                                 ZP_OP(IPyxEventHandler, onUpdateChannelMetadataResult),
                                 ZP_OP(IPyxEventHandler, onRemoveChannelMetadataResult),
                                 ZP_OP(IPyxEventHandler, onGetChannelMetadataResult),
                                 ZP_OP(IPyxEventHandler, onSetUserMetadataResult),
                                 ZP_OP(IPyxEventHandler, onUpdateUserMetadataResult),
                                 ZP_OP(IPyxEventHandler, onRemoveUserMetadataResult),
                                 ZP_OP(IPyxEventHandler, onGetUserMetadataResult),
                                 ZP_OP(IPyxEventHandler, onSubscribeUserMetadataResult),
                                 ZP_OP(IPyxEventHandler, onUnsubscribeUserMetadataResult),
                                 ZP_OP(IPyxEventHandler, onSetLockResult),
                                 ZP_OP(IPyxEventHandler, onRemoveLockResult),
                                 ZP_OP(IPyxEventHandler, onReleaseLockResult),
                                 ZP_OP(IPyxEventHandler, onAcquireLockResult),
                                 ZP_OP(IPyxEventHandler, onRevokeLockResult),
                                 ZP_OP(IPyxEventHandler, onGetLocksResult),
                                 ZP_OP(IPyxEventHandler, onWhoNowResult),
                                 ZP_OP(IPyxEventHandler, onGetOnlineUsersResult),
                                 ZP_OP(IPyxEventHandler, onWhereNowResult),
                                 ZP_OP(IPyxEventHandler, onGetUserChannelsResult),
                                 ZP_OP(IPyxEventHandler, onPresenceSetStateResult),
                                 ZP_OP(IPyxEventHandler, onPresenceRemoveStateResult),
                                 ZP_OP(IPyxEventHandler, onPresenceGetStateResult),
                                 ZP_OP(IPyxEventHandler, onGetHistoryMessagesResult),
                             }));
}

// The observers the service calls: the one callback after the destructor
// pair, the extension event after the counting operations and destructors.
TEST(InterfaceSlots, ServiceAndExtensionObserversKeepTheirCallbackSlots) {
  EXPECT_EQ(2, slotOf(&IZorvaServiceObserver::onUserAccountRegistered));
  EXPECT_EQ(5, slotOf(&rtc::IExtensionObserver::onExtensionEvent));
}

#undef ZP_OP
#undef ZP_OVERLOAD

}  // namespace
}  // namespace zorva
