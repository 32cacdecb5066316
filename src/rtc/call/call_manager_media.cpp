/*
 * Binds a call's audio path and peer packets to the call around them. Call signals, connected in
 * the constructor, drive the two parts; the parts call back through the host methods here, which
 * read call facts from the context and parameter store. Outgoing packets go to the media sender,
 * which is looked up again for each send, so a sender that appears or goes away takes effect at
 * once and packets are dropped while there is none. The encryption wrapper is built on demand and
 * shared by the packet and frame filters.
 */
#include "rtc/call/call_manager_media.h"

#include "commons/config/param_config.h"
#include "rtc/call/audio_packet_assembler.h"
#include "rtc/call/call_context.h"
#include "rtc/call/user_account_manager.h"
#include "rtc/signaling/packet_encryption.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/stats/call_statistics.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

// The call's packet encryption seen as an audio packet filter and as an
// audio frame filter.
class CallManagerMedia::EncryptionFilter : public AudioPacketSink, public AudioFrameSink {
 public:
  explicit EncryptionFilter(PacketEncryption& encryption) : encryption_(encryption) {}
  // The flag is set in the caller's own packet; its other flag bits stay as they were.
  int onRecord(audio_packet_t& packet) override {
    // Packets reach this filter only on the downlink of an encrypted call,
    // where every one is taken as encrypted: a packet its sender left
    // unmarked is refused, not played.
    packet.flags |= PacketEncryption::kEncryptFlag;
    return encryption_.onFilterAudioPacket(packet);
  }
  int onRecord(SAudioFrame& frame) override { return encryption_.onFilterAudioFrame(frame); }
  PacketEncryption& encryption() { return encryption_; }

 private:
  // Borrowed, so this filter must not be used after the encryption object is gone.
  PacketEncryption& encryption_;
};

// audio_ and peers_ are handed this object while it is still being built. They are declared last,
// so the context, hooks and extra sink pointers they may ask for are already set, and on
// destruction they go before the encryption filter does.
CallManagerMedia::CallManagerMedia(CallContext& context, CallManagerMediaHooks hooks)
    : context_(context), hooks_(std::move(hooks)), audio_(*this), peers_(*this) {
  CallSignals& s = context_.callSignals();
  s.audioDeviceEnabled.connect(this, [this](bool on) { audio_.onAudioDeviceEnabled(on); });
  s.localAudioMuted.connect(this, [this](bool idle) { peers_.onLocalAudioMuted(idle); });
  // The flag's value is not used: entering and leaving the background both send a user state.
  s.sdkInBackground.connect(this, [this](bool) { peers_.sendUserState(); });
  s.localPublishStat.connect(this, [this](const PublishStatRecord& record) {
    PeerPublishStat packet;
    packet.version = record.version;
    packet.values = record.values;
    peers_.onLocalPublishStat(packet);
  });
  s.networkInformationChanged.connect(
      this, [this](uint8_t, uint32_t, uint32_t) { peers_.sendUserState(); });
  s.clientRoleChanged.connect(
      this, [this](int oldRole, int newRole) { peers_.onClientRoleChanged(oldRole, newRole); });
  // Runs last because set-up asks this host for its facts, such as audioResendEnabled, and both
  // parts must exist by then.
  audio_.setupAudioPath();
}

// Defined here because the header only declares EncryptionFilter, and the unique_ptr needs the
// full type to delete it.
CallManagerMedia::~CallManagerMedia() = default;

void CallManagerMedia::setExtraAudioSinks(AudioPacketSink* packets, AudioFrameSink* frames) {
  // Stored before the rebuild, so firstExtraSink and secondExtraSink already answer with the new
  // pointers.
  extraPacketSink_ = packets;
  extraFrameSink_ = frames;
  audio_.rebuildSinkLists();
}

// ---- CallAudioHost

const PeerAudioSinks* CallManagerMedia::peerSinks() { return context_.getPeerManagerSink(); }

bool CallManagerMedia::inCall() const { return context_.callState() == CallState::IN_CALL; }

bool CallManagerMedia::audioResendEnabled() const {
  // Read at set-up only, never per packet.
  return commons::readParamBool("rtc.audio_resend", context_.parameterStore());
}

bool CallManagerMedia::isAudioUplinkDisabled() const { return context_.isAudioUplinkDisabled(); }

bool CallManagerMedia::hasEncryption() const { return context_.packetEncryption() != nullptr; }

// Gives null when the context's encryption is absent or is not a PacketEncryption. The wrapper is
// kept while the encryption object stays the same; a different one replaces it, which ends the
// life of pointers handed out earlier, so the filters must be fetched again after such a change.
CallManagerMedia::EncryptionFilter* CallManagerMedia::encryptionFilter() {
  auto* encryption = dynamic_cast<PacketEncryption*>(context_.packetEncryption());
  if (encryption == nullptr) return nullptr;
  if (!encryptionFilter_ || &encryptionFilter_->encryption() != encryption) {
    encryptionFilter_ = std::make_unique<EncryptionFilter>(*encryption);
  }
  return encryptionFilter_.get();
}

// Both filter getters return the same object through different base classes; a null stays null in
// the conversion.
AudioPacketSink* CallManagerMedia::encryptionPacketFilter() { return encryptionFilter(); }

AudioFrameSink* CallManagerMedia::encryptionFrameFilter() { return encryptionFilter(); }

// Tells of media sends, not of the controller itself: a controller that offers no CallMediaSender
// counts as none.
bool CallManagerMedia::hasController() const { return sender() != nullptr; }

bool CallManagerMedia::clientKindSwitch() const {
  CallMediaSender* s = sender();
  return s != nullptr && s->clientKindSwitch();
}

void CallManagerMedia::sendAudioPacket(SAudioPacket& packet) {
  if (CallMediaSender* s = sender()) s->sendAudioPacket(packet);
}

void CallManagerMedia::sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count,
                                          const uint16_t* seqs) {
  if (CallMediaSender* s = sender()) s->sendAudioRexferReq(a, b, count, seqs);
}

// False means either that there is no sender or that the sender returned false; the caller cannot
// tell which.
bool CallManagerMedia::setControllerFrameParams(uint8_t count, uint8_t reduced) {
  CallMediaSender* s = sender();
  return s != nullptr && s->setAudioFrameParams(count, reduced);
}

bool CallManagerMedia::getControllerFrameParams(uint8_t& count, uint8_t& reduced) {
  CallMediaSender* s = sender();
  // Without a sender the two output values are left untouched, so use them only after a true
  // result.
  return s != nullptr && s->getAudioFrameParams(count, reduced);
}

void CallManagerMedia::addUplinkBytes(uint64_t bytes, uint8_t /*packetFlags*/) {
  CallStatistics* stats = hooks_.statistics ? hooks_.statistics() : nullptr;
  // Each amount is narrowed to 32 bits before it is added: 4294967301 would add 5.
  if (stats != nullptr) stats->traffic().audioTxBytes += static_cast<uint32_t>(bytes);
}

std::unique_ptr<PacketAssembler> CallManagerMedia::createAssembler(size_t capacity) {
  // The built-in assembler replaces only an empty hook; a null from a set hook is passed on.
  return hooks_.createAssembler ? hooks_.createAssembler(capacity)
                                : makeAudioPacketAssembler(capacity);
}

std::unique_ptr<CallTimer> CallManagerMedia::createTimer(std::function<void()> tick,
                                                         uint32_t intervalMs) {
  if (hooks_.createTimer) return hooks_.createTimer(std::move(tick), intervalMs);
  return context_.createTimer(std::move(tick), intervalMs);
}

// ---- CallPeerHost

uint32_t CallManagerMedia::localUid() { return static_cast<uint32_t>(context_.getLocalUid()); }

int32_t CallManagerMedia::clientRole() { return context_.clientRole(); }

bool CallManagerMedia::audienceBroadcastPermission() {
  return context_.audienceBroadcastPermission();
}

bool CallManagerMedia::userAccountMode() { return context_.userAccountMode(); }

bool CallManagerMedia::suaSwitch() { return context_.suaSwitch(); }

bool CallManagerMedia::knowsAccountUid(uint32_t uid) {
  // Without an account manager no uid counts as known.
  const auto& accounts = context_.getUserAccountManager();
  return accounts && accounts->isUserSynced(uid);
}

PeerUserStateInputs CallManagerMedia::userStateInputs() {
  const int64_t store = context_.parameterStore();
  PeerUserStateInputs in;
  in.audioUplinkDisabled = context_.isAudioUplinkDisabled();
  in.sdkBroadcastVersion = commons::readParamInt("rtc.sdk_broadcast_version", store);
  in.audioEnabled = commons::readParamBool("che.audio.enabled", store);
  in.audioPaused = commons::readParamBool("che.audio.paused", store);
  in.audioRecord = commons::readParamBool("che.audio.record", store);
  in.networkType = context_.getCurrentNetworkType();
  return in;
}

void CallManagerMedia::sendBroadcastPacket(RelayPacketRecord& record) {
  if (CallMediaSender* s = sender()) s->sendBroadcastPacket(record);
}

void CallManagerMedia::sendUnicastPacket(const std::string& payload) {
  if (CallMediaSender* s = sender()) s->sendUnicastPacket(payload);
}

void CallManagerMedia::emitPublishBroadcast(uint32_t uid, const PeerPublishStatRecord& record) {
  context_.callSignals().peerPublishStat(uid, record);
}

void CallManagerMedia::applyCodecHint(uint8_t hint, const char*) {
  // Only the numeric hint is broadcast; the codec text is ignored.
  context_.callSignals().peerCodecHint(hint);
}

int CallManagerMedia::deliverRelayedAudio(audio_packet_t& packet) {
  // Links the two parts: audio that came inside a peer packet enters the audio path by its receive
  // method, and that method's result goes back to the peer side.
  return audio_.onRecvAudioPacket(packet);
}

uint64_t CallManagerMedia::wallMs() { return static_cast<uint64_t>(xpal_time_ms()); }

const char* CallManagerMedia::logTag() { return context_.getLogTag(); }

}  // namespace zorva::rtc
