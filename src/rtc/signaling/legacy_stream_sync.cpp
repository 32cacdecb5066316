/*
 * Turns the call's subscription state into outgoing sync messages. State changes go to a
 * StreamTypeHelper, which calls back into sendSync with its version and serialized table; sendSync
 * adds the call's ids and hands the message to the sender that start installed. The login path
 * shares lastSnapshotVersion_ with it: statusDocument records the version it hands out, and
 * sendSync drops that version.
 */
#include "rtc/signaling/legacy_stream_sync.h"

#include "base/log/log.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/signaling/vos_session_messages.h"

namespace zorva::rtc {

LegacyStreamSync::LegacyStreamSync(LegacyStreamSyncCall call) : call_(std::move(call)) {
  streamTypes_ = std::make_unique<StreamTypeHelper>(
      [this](uint32_t version, const std::string& payload) { sendSync(version, payload); },
      [this](const std::string& account) {
        return call_.uidForAccount ? call_.uidForAccount(account) : 0u;
      });
}

LegacyStreamSync::~LegacyStreamSync() = default;

void LegacyStreamSync::update(const SubscriptionState& state) {
  streamTypes_->onSubscriptionChanged(state);
}

void LegacyStreamSync::setPinnedEntry(uint32_t uid, uint32_t status) {
  streamTypes_->setExtraPeerFlags(uid, status);
}

void LegacyStreamSync::start(PacketSender sender) {
  sender_ = std::move(sender);
  if (sender_) {
    streamTypes_->setEnabled(true);
    streamTypes_->send();
  } else {
    streamTypes_->setEnabled(false);
  }
}

uint32_t LegacyStreamSync::version() const { return streamTypes_->getSyncVersion(); }

bool LegacyStreamSync::statusDocument(std::string& out) {
  lastSnapshotVersion_ = streamTypes_->getSyncVersion();
  out = streamTypes_->serialize().first;
  return true;
}

void LegacyStreamSync::sendSync(uint32_t version, const std::string& payload) {
  // If the login document carried version 5, the send that start asks for is dropped here while
  // the table is still at 5; a change to version 6 goes out.
  if (!sender_ || version == lastSnapshotVersion_) return;
  protocol::VosSync sync;
  sync.cid = call_.cid ? call_.cid() : 0;
  sync.uid = call_.localUid ? call_.localUid() : 0;
  sync.sync = version;
  sync.payload = payload;
  const std::string tag = call_.logTag ? call_.logTag() : std::string();
  base::log(base::kLogInfo, "%ssync (cid:%u, uid:%u, sync:%u)", tag.c_str(), sync.cid, sync.uid,
            sync.sync);
  // The sender may detach this object's sender while it runs: call a copy.
  PacketSender sender = sender_;
  sender(sync);
}

}  // namespace zorva::rtc
