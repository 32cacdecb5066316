/*
 * Takes a publish from the application's call to its reported result. sendMessage builds the
 * message, runs it through the send filters in priority order, puts it on the wire and keeps it in
 * txCache_. From there onMessageAck takes it out on an answer, or expireMessages on a timeout, and
 * both end in reportResult. The refex timer drives timeouts and resends; a publish makes it, and a
 * tick that finds the cache empty drops it. onSessionStart has to run first, because it builds the
 * filters and sets inSession_, without which no copy goes out. onSessionStop empties the cache
 * without reporting results.
 */
#include "pyx/message/message_sender.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "base/log/log.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/helpers.h"
#include "pyx/core/config_keys.h"
#include "pyx/core/event_notifier.h"
#include "pyx/message/compression_filter.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/message_encryptor.h"
#include "pyx/message/message_packets.h"
#include "report/pyx/pyx_message_counter.h"
#include "xpal/xpal.h"

namespace zorva::pyx {

namespace {

// A dialog id drawn from this range is never 0 and never fits in 32 bits.
constexpr uint64_t kDialogIdMin = 1ull << 32;
constexpr uint64_t kDialogIdMax = ~0ull;
constexpr int32_t kSenderErrNotLoggedIn = -10002;
constexpr int32_t kSenderErrHistoryDisabled = -15005;
constexpr int32_t kErrDeliveryTimeout = -11026;
constexpr int32_t kErrDeliveryFailed = -11024;
constexpr int32_t kErrTargetOffline = -11033;
constexpr int32_t kConnected = 3;

uint32_t asU32(int value) { return static_cast<uint32_t>(value); }

}  // namespace

// Reads the settings anew from one parameter object. The two cache sizes are read here as well,
// but the key memories keep the capacity they were constructed with, so a later change of either
// size does not resize them.
PyxMessageSettings PyxMessageSettings::fromConfig(int64_t paramHandle) {
  PyxMessageSettings s;
  s.refexIntervalMs = asU32(config::kMsgRefexInterval.read(paramHandle));
  s.txTimeoutMs = asU32(config::kMsgTxTimeout.read(paramHandle));
  s.refexLowMs = asU32(config::kMsgRefexTimeLimitLow.read(paramHandle));
  s.refexHighMs = asU32(config::kMsgRefexTimeLimitHigh.read(paramHandle));
  s.refexReconnectionMs = asU32(config::kMsgRefexTimeReconnectionLimit.read(paramHandle));
  s.rxCacheLimit = asU32(config::kPeerMsgRxCacheLimit.read(paramHandle));
  s.txDeduperSize = asU32(config::kPeerMsgTxDeduperSize.read(paramHandle));
  s.minZipLength = asU32(config::kMsgMinZipLength.read(paramHandle));
  s.historyApiTimeoutMs = config::kChannelApiTimeout.read(paramHandle);
  // The count is held in eight bits, so the parameter has to stay within 0 to 255; a larger number
  // would lose its high bits.
  s.historyApiMaxRetries = static_cast<uint8_t>(config::kChannelApiMaxRetries.read(paramHandle));
  return s;
}

// ---- PyxSequenceFilter ----

PyxSequenceFilter::PyxSequenceFilter(std::string localUserId, uint32_t txTimeoutMs,
                                     PyxRandomFn random)
    : localUserId_(std::move(localUserId)), txTimeoutMs_(txTimeoutMs), random_(std::move(random)) {}

int32_t PyxSequenceFilter::onSend(PyxMessage& message) {
  // Users and channels are numbered apart, so a user and a channel of the same name each have
  // their own dialog id and counter.
  auto& dialogs = isUserKind(message.kind) ? userDialogs_ : channelDialogs_;
  const uint64_t now = commons::tickNowMs();
  auto it = dialogs.find(message.target);
  if (it == dialogs.end()) {
    PyxDialog dialog;
    dialog.timeoutMs = txTimeoutMs_;
    dialog.dialogId = random_(kDialogIdMin, kDialogIdMax);
    it = dialogs.emplace(message.target, dialog).first;
  }
  PyxDialog& dialog = it->second;
  // Measures the idle time since the last send, not the age of the dialog. With a timeout of 13000
  // and a last send at 50000, a send at 63000 continues the dialog, while one at 63001 draws a new
  // id and gets seq 1. The id and the counter change together, so a restarted count cannot repeat
  // a key of the old dialog.
  if (dialog.lastTick + dialog.timeoutMs < now) {
    dialog.dialogId = random_(kDialogIdMin, kDialogIdMax);
    dialog.counter = 0;
  }
  dialog.lastTick = now;
  // Raised before it is used, so the first message of a dialog has seq 1; the receiving side keeps
  // 0 for "nothing delivered yet".
  ++dialog.counter;
  message.dialogId = dialog.dialogId;
  message.seq = dialog.counter;
  return 0;
}

int32_t PyxSequenceFilter::onReceive(PyxMessage& message) {
  // A result of 1 drops the message. Channel messages pass here even when the local user published
  // them, since the guard filter makes that check for channel kinds.
  return isUserKind(message.kind) && message.publisher == localUserId_ ? 1 : 0;
}

// ---- PyxMessageManager: construction and module operations ----

PyxMessageManager::PyxMessageManager(IPyxMessageHost& host, const PyxMessageSettings& settings,
                                     PyxRandomFn random)
    : host_(host),
      random_(random ? std::move(random) : PyxRandomFn(&commons::randomInRange)),
      handlers_(std::make_unique<::commons::UriHandlerTable>()),
      settings_(settings),
      receivedKeys_(settings.rxCacheLimit),
      ackedKeys_(settings.txDeduperSize) {
  // Each message is decoded on the dispatching stack, not made on the heap.
  handlers_->registerTyped<PyxMessagePacket>(
      kUriMessage, [this](PyxMessagePacket& p, void* source, bool) {
        // onPacket hands its source string through the handler table as a void pointer, so the
        // cast back must name exactly that type.
        onMessage(p, *static_cast<const std::string*>(source));
      });
  handlers_->registerTyped<PyxMessageAckPacket>(
      kUriMessageAck, [this](PyxMessageAckPacket& p, void* source, bool) {
        onMessageAck(p, *static_cast<const std::string*>(source));
      });
  handlers_->registerTyped<PyxHistoryResponsePacket>(
      kUriHistoryResponse,
      [this](PyxHistoryResponsePacket& p, void*, bool) { onHistoryResponse(p); });
}

PyxMessageManager::~PyxMessageManager() {
  // The timer callbacks capture this, so the timers go before the state their callbacks work on.
  refexTimer_.reset();
  reorderTimer_.reset();
  offlineTimer_.reset();
}

// Builds new filters for each session. The dialogs live in the sequence filter, so every target
// starts a new dialog with a fresh id after a login. The two lists hold raw pointers into the
// unique_ptr members; replacing a filter leaves the old list entries dangling, which is why both
// lists are assigned again in the same call.
void PyxMessageManager::setupFilters() {
  // A handle of 0 leaves settings_ as it is. The settings must be read before the filters are
  // made, as the timeout and the zip length are copied into them.
  if (const int64_t params = host_.messageParameterHandle(); params != 0) {
    settings_ = PyxMessageSettings::fromConfig(params);
  }
  const std::string localUserId = host_.localUserId();
  sequenceFilter_ =
      std::make_unique<PyxSequenceFilter>(localUserId, settings_.txTimeoutMs, random_);
  guardFilter_ = std::make_unique<PyxReceiveGuardFilter>(
      localUserId, [this](const std::string& channel) { return host_.isChannelJoined(channel); });
  encryptionFilter_ =
      std::make_unique<PyxEncryptionFilter>(host_.encryptionMode(), host_.encryptor());
  compressionFilter_ = std::make_unique<PyxCompressionFilter>(settings_.minZipLength);

  sendFilters_ = {{sequenceFilter_.get(), PyxSequenceFilter::kSendPriority},
                  {encryptionFilter_.get(), 4},
                  {compressionFilter_.get(), PyxCompressionFilter::kSendPriority}};
  receiveFilters_ = {{compressionFilter_.get(), PyxCompressionFilter::kReceivePriority},
                     {sequenceFilter_.get(), PyxSequenceFilter::kReceivePriority},
                     {guardFilter_.get(), PyxReceiveGuardFilter::kReceivePriority},
                     {encryptionFilter_.get(), 5}};
  // Lower priority runs first. The sort is stable, so equal priorities keep the order of the lists
  // above: the sequence and guard filters both receive at 2, and the sequence filter comes first.
  auto byPriority = [](const auto& a, const auto& b) { return a.second < b.second; };
  std::stable_sort(sendFilters_.begin(), sendFilters_.end(), byPriority);
  std::stable_sort(receiveFilters_.begin(), receiveFilters_.end(), byPriority);
}

void PyxMessageManager::onSessionStart() {
  inSession_ = true;
  setupFilters();
  // A second start without a stop in between rebuilds the filters but keeps the running reorder
  // timer.
  if (!reorderTimer_) {
    reorderTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onReorderTimer(); },
                                                      kReorderIntervalMs, xpal_mpq_main(), true);
  }
}

void PyxMessageManager::onSessionStop(uint8_t&) {
  // Lets a sendMessage that is still on the stack notice the stop: it compares this count with the
  // one it took before sending.
  ++sessionStops_;
  reorderTimer_.reset();
  // The filter objects stay alive until the next setupFilters; only the lists that lead to them
  // are emptied.
  sendFilters_.clear();
  receiveFilters_.clear();
  offlineTimer_.reset();
  txCache_.clear();
  reorderStates_.clear();
  refexTimer_.reset();
  offlineMessages_.clear();
  earliestTimestamp_.clear();
  offlinePending_ = false;
  inSession_ = false;
}

bool PyxMessageManager::onPacket(::commons::unpacker& up, uint16_t, uint16_t uri, int,
                                 const std::string& source) {
  // Every message comes over each link: the copies after the first end
  // here, before their payload and properties are read.
  if (uri == kUriMessage && dropReceivedCopy(up, source)) return true;
  // The handlers only read the source text.
  return handlers_->dispatch(const_cast<std::string*>(&source), up, uri, false);
}

void PyxMessageManager::onConnectionStateChanged(int32_t, int32_t newState, int32_t, int32_t) {
  // Only a started manager follows the connection: between sessions there
  // is nothing to send with.
  if (inSession_ && newState == kConnected) resendMessages(true);
}

// ---- the send road ----

int PyxMessageManager::sendMessage(const PyxOutgoingMessage& out) {
  // The other overload moves the strings out of its argument, so the caller's message is copied
  // first and stays unchanged.
  PyxOutgoingMessage copy = out;
  return sendMessage(std::move(copy));
}

int PyxMessageManager::sendMessage(PyxOutgoingMessage&& out) {
  // This check and the history check come before anything is moved out of `out`, so a message
  // refused by either is still whole at the caller.
  if (!host_.isSessionAttached()) {
    base::log(base::kLogError,
              "[pyx-msg] pyx sending message manager, the links not ready yet, message id %ld",
              static_cast<long>(out.requestId));
    return kSenderErrNotLoggedIn;
  }
  if (out.storeInHistory && !host_.isHistoryEnabled()) {
    base::log(base::kLogError, "%s history not enable", "[pyx-msg-mgr]");
    return kSenderErrHistoryDisabled;
  }
  PyxMessage message;
  message.target = std::move(out.channel);
  message.kind = static_cast<int32_t>(out.kind);
  message.publisher = host_.localUserId();
  message.instanceId = host_.instanceId();
  message.requestId = out.requestId;
  message.sendTick = commons::tickNowMs();
  message.storeInHistory = out.storeInHistory ? 1 : 0;
  // The bytes the facade copied from the application move on from here: the
  // record kept for resends holds that one copy.
  if (message.kind == kPyxKindUserBinary || message.kind == kPyxKindChannelBinary) {
    // Binary kinds send `binary` as the payload and carry the text as a property. The other kinds
    // send the text itself, and `binary` is not read.
    message.payload = std::move(out.binary);
    setProperty(message, "description", std::move(out.text));
  } else {
    message.payload = std::move(out.text);
  }
  setProperty(message, "customType", std::move(out.customType));
  // mayLog, not isLogLevelEnabled: a look at two atomics, where the other
  // holds the log service for a callback on every publish.
  if (base::mayLog(base::kLogDebug)) {
    base::log(base::kLogDebug, "[pyx-msg]message id %ld message sent to peer %s, messageId: %ld",
              static_cast<long>(out.requestId), base::maskString(message.publisher).c_str(),
              static_cast<long>(out.requestId));
  }

  for (auto& [filter, priority] : sendFilters_) {
    const int32_t code = filter->onSend(message);
    // The code goes straight back to the caller. Nothing has been cached or sent yet, so there is
    // no entry left that could time out and report a second answer.
    if (code != 0) return code;
  }
  if (!refexTimer_) {
    refexTimer_ = std::make_unique<base::XpalTimer>(
        [this](uint64_t) { onRefexTimer(); }, settings_.refexIntervalMs, xpal_mpq_main(), true);
  }
  // On the wire first: what only this process sees (the sent signal, the log
  // line) comes after it, off the message's way to its receivers.
  const uint64_t stops = sessionStops_;
  sendFirstCopy(message);
  host_.onMessageSent(message);
  if (report::pyx::PyxMessageCounter* counter = host_.messageCounter()) {
    counter->onMessageSent(counted(message));
  }
  // The key's text (keyToString's form) formatted with the line, in one pass.
  base::log(base::kLogInfo, "[pyx-msg] message id %ld, size %zu, header(%llu-%llu#%llu)",
            static_cast<long>(message.requestId), message.payload.size(),
            static_cast<unsigned long long>(message.instanceId),
            static_cast<unsigned long long>(message.dialogId),
            static_cast<unsigned long long>(message.seq));
  // Kept for its resends and acknowledgement: moved in last rather than
  // copied in first, which saved a copy of the payload and properties per
  // publish on the caller's thread. A stop during the send cleared the
  // cache, and the message goes with it as it did then.
  if (sessionStops_ == stops) txCache_.push_back(std::move(message));
  return 0;
}

void PyxMessageManager::setProperty(PyxMessage& message, const char* name, std::string&& value) {
  if (spareProperties_.empty()) {
    message.properties[name] = std::move(value);
    return;
  }
  auto node = std::move(spareProperties_.back());
  spareProperties_.pop_back();
  // The key of a node can be changed only while the node is outside a map. Key and value are both
  // overwritten, so nothing of the earlier message remains in them.
  node.key() = name;
  node.mapped() = std::move(value);
  auto placed = message.properties.insert(std::move(node));
  // When the message already has this property, insert leaves the map as it was and hands the node
  // back in placed.node. The new value is then moved over the old one, which gives the same result
  // as the assignment through operator[] above.
  if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
}

void PyxMessageManager::recycleProperties(PyxMessage& message) {
  // Two per message in flight: enough for a steady stream of publishes.
  constexpr size_t kMaxSpare = 16;
  // Stops when the message has no nodes left or the pool is full. With 15 spares held and two
  // properties to take, one is kept and the other is freed with the message.
  while (!message.properties.empty() && spareProperties_.size() < kMaxSpare) {
    spareProperties_.push_back(message.properties.extract(message.properties.begin()));
  }
}

void PyxMessageManager::sendCopy(const PyxMessage& message) {
  if (!inSession_) return;
  PyxMessagePacket packet;
  fillMessagePacket(message, host_.localUserId(), packet);
  host_.sendPacket(packet);
}

void PyxMessageManager::sendFirstCopy(PyxMessage& message) {
  if (!inSession_) return;
  // The packet borrows the payload, properties, target and publisher (the
  // local user id, set by sendMessage) for the send and hands them back: the
  // first send is on the publishing caller's thread, where a copy of them
  // per message showed in its cost.
  std::string& bytes =
      message.compression == kPyxCompressionZlib ? message.compressedPayload : message.payload;
  std::string lentBytes = std::move(bytes);
  PyxProperties lentProperties = std::move(message.properties);
  std::string lentTarget = std::move(message.target);
  std::string lentPublisher = std::move(message.publisher);
  // A moved-from string or map is valid but its content is unspecified, so each lent member is
  // cleared explicitly. fillMessagePacket then has no payload or properties to copy.
  bytes.clear();
  message.properties.clear();
  message.target.clear();
  message.publisher.clear();
  static const std::string kLentLater;
  PyxMessagePacket packet;
  // Has to run before the lent members are moved into the packet, because it fills those fields
  // too and would overwrite them.
  fillMessagePacket(message, kLentLater, packet);
  packet.payload = std::move(lentBytes);
  packet.properties = std::move(lentProperties);
  packet.target = std::move(lentTarget);
  packet.publisher = std::move(lentPublisher);
  host_.sendPacket(packet);
  // sendPacket takes the packet by const reference, so the lent buffers are still in it. `bytes`
  // refers to whichever payload was lent, and the buffer returns to that one. All of them must be
  // back before sendMessage signals the host and caches the message, since resends and the result
  // signal read them.
  bytes = std::move(packet.payload);
  message.properties = std::move(packet.properties);
  message.target = std::move(packet.target);
  message.publisher = std::move(packet.publisher);
}

report::pyx::PyxCountedMessage PyxMessageManager::counted(const PyxMessage& message) {
  report::pyx::PyxCountedMessage c;
  c.type = message.kind;
  c.flag = message.offline;
  c.sendTick = message.sendTick;
  c.ackTick = message.ackTick;
  // The counter's field is signed; the cap keeps a large unsigned count from turning negative.
  c.resendRound = static_cast<int32_t>(std::min<uint32_t>(message.resendCount, INT32_MAX));
  return c;
}

namespace {

// The counter's result index of a publish result.
int32_t resultIndexOf(int32_t result) {
  switch (result) {
    case 0: return report::pyx::kPyxResultSuccess;
    case kErrDeliveryTimeout: return report::pyx::kPyxResultTimeout;
    case kErrTargetOffline: return report::pyx::kPyxResultReceiverOffline;
    // A failed delivery, kErrDeliveryFailed, has no case of its own and is counted here.
    default: return report::pyx::kPyxResultUnknown;
  }
}

}  // namespace

void PyxMessageManager::reportResult(const PyxMessage& entry, int32_t result, int32_t signalCode) {
  if (report::pyx::PyxMessageCounter* counter = host_.messageCounter()) {
    counter->recordResult(entry.kind, entry.offline, resultIndexOf(result));
  }
  // The application gets the mapped result, while the signal carries signalCode: the server's raw
  // code after an acknowledgement, the timeout error after an expiry.
  host_.notifier().onPublishResult(entry.requestId, result);
  host_.onPublishResultSignal(entry.key(), signalCode, entry.target);
}

void PyxMessageManager::onMessageAck(const PyxMessageAckPacket& ack, const std::string& source) {
  const PyxMessageKey key{ack.instanceId, ack.dialogId, ack.seq};
  // Made only for log lines that are kept: acknowledgements come one per
  // message and link.
  const std::string keyText =
      base::isLogLevelEnabled(base::kLogInfo) || base::isLogLevelEnabled(base::kLogDebug)
          ? keyToString(key)
          : std::string();
  base::log(base::kLogInfo, "[pyx-msg] get message ack(%s) from server %s, code %u",
            keyText.c_str(), source.c_str(), ack.code);
  if (ackedKeys_.contains(key)) {
    base::log(base::kLogDebug, "[pyx-msg] tx message %s ack has been received", keyText.c_str());
    return;
  }
  ackedKeys_.insert(key);
  auto it = std::find_if(txCache_.begin(), txCache_.end(),
                         [&](const PyxMessage& m) { return m.key() == key; });
  // An answer that comes after the timeout or after a session stop finds no entry, and there is
  // nothing more to report.
  if (it == txCache_.end()) return;
  // Set before the counter calls, because counted() copies the tick into what they receive.
  it->ackTick = commons::tickNowMs();
  base::log(base::kLogInfo,
            "[pyx-msg] The message's (%s) delivery has completed, and RTT is %d ms.",
            keyText.c_str(), static_cast<int32_t>(it->ackTick - it->sendTick));
  report::pyx::PyxMessageCounter* counter = host_.messageCounter();
  if (counter) counter->recordRtt(counted(*it));
  int32_t result = 0;
  switch (ack.code) {
    case 0:
      result = 0;
      if (counter) counter->onPeerAck(counted(*it));
      break;
    case 1:
      // A user message waits for a later answer or its timeout.
      if (isUserKind(it->kind)) return;
      result = kErrDeliveryFailed;
      if (counter) counter->onNoRecipientAck(counted(*it));
      break;
    case 8:
      result = kErrTargetOffline;
      break;
    default:
      result = kErrDeliveryFailed;
      break;
  }
  base::log(base::kLogInfo, "[pyx-msg] get tx message ack (%s), remove it from tx cache(size: %zu)",
            keyText.c_str(), txCache_.size());
  // The entry leaves the cache before its result is reported. Reporting calls out to the notifier
  // and the host, and a publish made from there would grow txCache_ and invalidate `it`.
  PyxMessage entry = std::move(*it);
  txCache_.erase(it);
  reportResult(entry, result, static_cast<int32_t>(ack.code));
  recycleProperties(entry);
}

void PyxMessageManager::onRefexTimer() {
  base::log(base::kLogDebug, "[pyx-msg] refex message timer");
  // Expiry goes first, so a message past its timeout is not resent in the same tick, whatever
  // resend window is configured.
  expireMessages();
  resendMessages(false);
  // Checked last, because a publish made while a result is reported may have filled the cache
  // again. The next sendMessage makes the timer anew.
  if (txCache_.empty()) refexTimer_.reset();
}

void PyxMessageManager::expireMessages() {
  const uint64_t now = commons::tickNowMs();
  size_t expired = 0;
  // Relies on the cache being in send order: the first entry still within its time ends the scan.
  // With a timeout of 13000, a message sent at 1000 is kept at 14000 and expires at 14001.
  while (expired < txCache_.size() &&
         txCache_[expired].sendTick + settings_.txTimeoutMs < now) {
    ++expired;
  }
  if (expired == 0) return;
  // Out of the cache in one step, before any result is reported.
  std::vector<PyxMessage> gone(std::make_move_iterator(txCache_.begin()),
                               std::make_move_iterator(txCache_.begin() + expired));
  txCache_.erase(txCache_.begin(), txCache_.begin() + expired);
  // Runs over the separate vector, so a publish made from a result callback can add to txCache_
  // without disturbing this loop.
  for (PyxMessage& entry : gone) {
    // No acknowledgement supplied a tick, so the entry carries the largest value. It must be set
    // before the counter calls, which receive it through counted().
    entry.ackTick = ~0ull;
    if (report::pyx::PyxMessageCounter* counter = host_.messageCounter()) {
      counter->recordRtt(counted(entry));
      counter->onAckTimeout(counted(entry));
    }
    base::log(base::kLogInfo, "[pyx-msg] The message's (%s) delivery has timed out after %d ms.",
              keyToString(entry.key()).c_str(), static_cast<int32_t>(now - entry.sendTick));
    reportResult(entry, kErrDeliveryTimeout, kErrDeliveryTimeout);
    recycleProperties(entry);
  }
}

// With the default settings a message sent at 10000 is resent by the timer from 16000 up to 16999.
// That window is as wide as the timer interval, so about one tick falls into it. After a
// reconnection the rule is instead an age below 5000, so the same message qualifies up to 14999.
bool PyxMessageManager::shouldResend(uint64_t sendTick, bool reconnection, uint64_t now) const {
  const uint64_t age = now - sendTick;
  if (reconnection) return age < settings_.refexReconnectionMs;
  return settings_.refexLowMs <= age && age < settings_.refexHighMs;
}

void PyxMessageManager::resendMessages(bool reconnection) {
  const uint64_t now = commons::tickNowMs();
  uint32_t count = 0;
  for (PyxMessage& entry : txCache_) {
    if (!shouldResend(entry.sendTick, reconnection, now)) continue;
    // Counted by the resends made before this one.
    if (report::pyx::PyxMessageCounter* counter = host_.messageCounter()) {
      counter->onResend(counted(entry));
    }
    ++entry.resendCount;
    // Held at 0xff, so that repeated rounds cannot wrap the number to 0 and bring it back under
    // the limit.
    if (entry.iteration < 0xff) ++entry.iteration;
    ++count;
    // The number was raised just above, so the limit applies to the copy about to go out: 3 is
    // still sent, 4 is not. An entry over the limit stays in the cache until its answer or
    // timeout, and its result is still reported.
    if (entry.iteration < kMaxSends) {
      base::log(base::kLogInfo, "[pyx-msg] refex message id %ld, size %zu, header(%s)",
                static_cast<long>(entry.requestId), entry.payload.size(),
                keyToString(entry.key()).c_str());
      sendCopy(entry);
    } else {
      base::log(base::kLogDebug,
                "[pyx-msg] too big iteration number: %d, resend fails, messageId: %ld",
                entry.iteration, static_cast<long>(entry.requestId));
    }
  }
  base::log(base::kLogDebug, "[pyx-msg] refex message count: %u", count);
}

}  // namespace zorva::pyx
