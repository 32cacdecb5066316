/*
 * Keeps the topic state of one stream channel: the topics this client publishes, the publishers
 * other users announce and the users subscribed per topic. Own topics each take a local data
 * channel whose meta names the topic; incoming packets are mapped back to a topic through that
 * meta, checked against the subscriptions, decrypted if needed and handed to the notifier.
 * Subscriptions may come before the publisher does: they wait as pre-subscriptions until a channel
 * update announces the user. The caller gets a return code, while some results are posted to the
 * main queue. The methods share unlocked state and call a main-queue-only host, so they belong on
 * that queue.
 */
#include "pyx/channel/topic_manager.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "pyx/channel/topic_records.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/names.h"
#include "pyx/message/message_encryptor.h"
#include "xpal/xpal.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {

namespace {

constexpr char kTopicManagerTag[] = "[pyx-topic]";

// A data channel's ids are 0 to 7: at most eight own topics per channel.
constexpr int32_t kTopicMaxChannelId = 7;
// Counts topics with an entry in the subscriptions, pre-subscribed ones included. Adding users to
// a topic that already has an entry is still allowed at the limit.
constexpr size_t kTopicMaxSubscribedTopics = 50;
// Per topic, not per channel; pre-subscribed users take up room as well.
constexpr size_t kTopicMaxSubscribedUsers = 64;
// In bytes without the terminating NUL: 256 is accepted, 257 is refused.
constexpr size_t kTopicMaxMetaLength = 256;
// Payloads of at least this many bytes are compressed by the data channel.
// An encrypting client's payloads are ciphertext, which deflate cannot
// shrink: their channels do not compress (0), sparing the sender a deflate
// (about 20 us per KiB) and the packet its few bytes of growth. Receivers
// take uncompressed packets as they come.
constexpr int32_t kTopicCompressionLength = 128;
constexpr int32_t kTopicNoCompression = 0;
constexpr size_t kTopicCryptoBufferReserve = 2048;
// The order warning is logged at the 1st, 11th, 21st ... unordered arrival.
constexpr int32_t kTopicUnorderedLogEvery = 10;
// Distinct meta texts whose topic is remembered; more clear the memory.
constexpr size_t kTopicMetaCacheLimit = 64;
// A topic channel's meta is a short record; longer ones are never cached.
constexpr size_t kTopicMetaCacheKeyBytes = 64;

// A null string becomes an empty view, so callers need no null check. The view borrows the
// string's bytes and must not outlive it.
std::string_view topicText(const util::AString& s) {
  if (!s) return {};
  return {s->data(), s->length()};
}

// User ids go into the log in masked form only; use this for any new log line that names a remote
// user.
std::string maskedTopicUser(std::string_view userId) {
  return base::maskString(std::string(userId));
}

// Applied to ids announced by remote users, which may hold any number, before they are stored or
// used for a subscription.
bool validTopicChannelId(int32_t id) { return id >= 0 && id <= kTopicMaxChannelId; }

}  // namespace

// An entry exists only after a successful publish, so its channel is non-null until leaveTopic
// moves it out.
struct PyxOwnTopic {
  zorva_refptr<rtc::ILocalDataChannel> channel;
  int64_t sendSequence = 0;
};

// What is known of one user's channel for one topic. A default-constructed value is the
// placeholder of a pre-subscription; its id 0 is also a valid channel id, so the id alone cannot
// tell the two apart and pendingByUser has to be asked.
struct PyxTopicPublisherInfo {
  std::string meta;
  int32_t channelId = 0;
};

using PyxTopicPublisherMap = std::map<std::string, PyxTopicPublisherInfo, std::less<>>;

// The maps use std::less<> so that lookups by string_view need no temporary string, which matters
// on the path taken for every received message.
struct PyxTopicManager::State {
  // ---- own topics ----
  // topic -> its published channel and the sequence of its next message
  // (0 after the join).
  std::map<std::string, PyxOwnTopic, std::less<>> ownTopics;
  // Kept after leaving: the leave result carries it.
  std::map<std::string, std::string, std::less<>> topicMeta;
  // The counterpart of freeIds: between calls an id is either here with the topic holding it or in
  // freeIds, not in both.
  std::map<int32_t, std::string> channelTopics;
  // Taken from and given back at the back: the first topic gets 7 and the
  // most recently freed id is reused first.
  std::vector<int32_t> freeIds;
  std::set<std::string, std::less<>> joinedTopics;

  // ---- other users' topics and the subscriptions ----
  // topic -> publisher -> its channel, as announced.
  std::map<std::string, PyxTopicPublisherMap, std::less<>> publishers;
  // topic -> subscribed user; a pre-subscribed user (not publishing the
  // topic yet) has channel id 0 and an empty meta.
  std::map<std::string, PyxTopicPublisherMap, std::less<>> subscriptions;
  // user -> topics pre-subscribed before the user published them.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> pendingByUser;
  // Subscribed at least once and not unsubscribed as a whole.
  std::set<std::string, std::less<>> subscribedTopics;
  // Behind the list getSubscribedUserList hands out.
  std::vector<std::string> userListTexts;
  // Points into userListTexts, so both must be cleared and refilled together.
  std::vector<const char*> userListPointers;

  // ---- receive order statistics, per topic + publisher ----
  std::map<std::string, int64_t, std::less<>> lastSequence;
  std::map<std::string, int32_t, std::less<>> unorderedCount;

  // ---- scratch of one call, reused ----
  PyxTopicMap addedTopics;
  // The added and removed maps and the two id maps below belong to one onRemoteDataChannelsUpdated
  // call and are cleared at its start.
  PyxTopicMap removedTopics;
  std::map<std::string, int32_t> oldIds;
  std::map<std::string, int32_t> newIds;
  PyxTopicRecords records;
  std::string packet;
  std::string customType;
  std::string orderKey;
  // Holds the topic of the message being received. It is overwritten by the next packet, so
  // nothing may keep a reference to it.
  std::string metaTopic;
  // Shared by sending and receiving and only ever grown. Its content is valid until the next
  // encrypt or decrypt, so a view into it must be used up before the method returns.
  std::vector<uint8_t> cryptoBuffer;
  // meta text of a remote channel -> its topic ("" when it is no valid
  // TopicMetadata), so that every message does not parse its channel's meta.
  std::map<std::string, std::string, std::less<>> metaTopics;

  // Fixed after construction: the results the manager posts run under it.
  base::XpalRefPtr<base::XpalRefObject> ref{new base::XpalRefObject()};

  State() {
    resetIds();
    cryptoBuffer.resize(kTopicCryptoBufferReserve);
  }

  // Makes all eight ids free again. It is correct only together with clearing channelTopics and
  // ownTopics, otherwise an id still in use could be handed out a second time.
  void resetIds() {
    freeIds.clear();
    for (int32_t id = 0; id <= kTopicMaxChannelId; ++id) freeIds.push_back(id);
  }

  // The topic a remote channel's meta names: false when the meta is no
  // TopicMetadata or its topic is empty or longer than a topic name may be.
  bool topicOf(std::string_view meta, std::string& topic) {
    // On false, `topic` is left untouched, so a caller passing a reused string must not read it
    // then.
    auto it = metaTopics.find(meta);
    if (it == metaTopics.end()) {
      std::string parsed;
      if (!records.readMetadata(meta, parsed) || parsed.size() > kMaxTopicNameLength) {
        // An empty text stands for "not a topic", and it is cached like a valid result: a bad meta
        // that arrives with every packet is parsed once, not each time.
        parsed.clear();
      }
      // A meta no topic channel carries is answered but not remembered.
      if (meta.size() > kTopicMetaCacheKeyBytes) {
        if (parsed.empty()) return false;
        topic = std::move(parsed);
        return true;
      }
      // The whole cache is dropped rather than one entry: the 65th distinct meta clears the 64
      // before it, and those still in use are parsed again on their next packet. This bounds the
      // memory that remote metas can take up. `it` is invalid after the clear and is set again by
      // the emplace.
      if (metaTopics.size() >= kTopicMetaCacheLimit) metaTopics.clear();
      it = metaTopics.emplace(std::string(meta), std::move(parsed)).first;
    }
    if (it->second.empty()) return false;
    topic.assign(it->second);
    return true;
  }
};

PyxTopicManager::PyxTopicManager(std::string channelName, IPyxTopicLocalUser& localUser,
                                 IPyxTopicHost& host)
    : channelName_(std::move(channelName)),
      localUser_(localUser),
      host_(host),
      state_(std::make_unique<State>()) {
  // Callbacks can arrive from here on, so state_ has to be built already; it is, by the
  // initializer list.
  localUser_.registerDataChannelObserver(this);
}

// Unregisters while state_ still exists, because the observer callbacks use it. Members are
// destroyed only after this body.
PyxTopicManager::~PyxTopicManager() { localUser_.unregisterDataChannelObserver(this); }

// ---- own topics ----

int PyxTopicManager::joinTopic(const std::string& topic, const JoinTopicOptions& options,
                               uint64_t /*requestId*/) {
  // Publishes a data channel for the topic and records it once that has worked. Nothing is posted
  // here: the return code is the whole outcome, and the request id is unused.
  State& s = *state_;
  // The scan stops after 257 bytes, so an overlong or unterminated text is not read any further.
  // The check comes before the lookup below, so a too long meta is refused even for a topic that
  // is already joined.
  if (options.meta != nullptr &&
      ::strnlen(options.meta, kTopicMaxMetaLength + 1) > kTopicMaxMetaLength) {
    base::log(base::kLogError, "%s invalid metadata", kTopicManagerTag);
    return kPyxErrInvalidTopicMeta;
  }
  // Joining twice is a success without effect: the existing channel, its options and its meta stay
  // as the first join set them.
  if (s.ownTopics.count(topic) != 0) {
    base::log(base::kLogInfo, "%s topic(%s) already exists", kTopicManagerTag, topic.c_str());
    return 0;
  }
  if (s.freeIds.empty()) {
    base::log(base::kLogError, "%s exceed create topic limit", kTopicManagerTag);
    return kPyxErrTopicCountLimitExceeded;
  }
  // The id is only read here and popped below; both happen before the publish, so the id counts as
  // taken while the engine is called.
  const int32_t id = s.freeIds.back();
  rtc::DataChannelConfig config;
  config.syncWithAudio = options.syncWithMedia;
  config.ordered = options.qos == 1;
  config.compressionLength =
      host_.encryptor() != nullptr ? kTopicNoCompression : kTopicCompressionLength;
  config.channelId = id;
  config.priority = options.priority;
  s.channelTopics[id] = topic;
  s.freeIds.pop_back();

  zorva_refptr<rtc::ILocalDataChannel> channel = localUser_.createLocalDataChannel(config);
  // Stays -1 when no channel could be created, so that case takes the same failure path as a
  // refused publish.
  int rc = -1;
  if (channel) {
    std::string meta;
    // The channel's meta carries just the topic name, which is how receivers find the topic of a
    // packet. The application's own meta is kept locally in topicMeta and is not put on the
    // channel.
    s.records.writeMetadata(topic, meta);
    channel->setMetaData(meta.data(), meta.size());
    rc = localUser_.publishDataChannel(channel.get());
  }
  base::log(base::kLogInfo, "%s publish data channel %d with return value %d", kTopicManagerTag, id,
            rc);
  if (rc != 0) {
    // The id goes back at once: failures must not use up the eight ids.
    s.channelTopics.erase(id);
    s.freeIds.push_back(id);
    return kPyxErrJoinTopicFailed;
  }
  // Recorded only after a successful publish, so a failed join leaves no trace. A null meta is
  // kept as an empty string, and a rejoin overwrites the text left from the earlier membership.
  s.topicMeta[topic] = options.meta != nullptr ? options.meta : "";
  s.ownTopics[topic] = PyxOwnTopic{std::move(channel), 0};
  s.joinedTopics.insert(topic);
  return 0;
}

int PyxTopicManager::publishTopicMessage(const std::string& topic, const char* data, size_t length,
                                         const TopicMessageOptions& options) {
  State& s = *state_;
  auto own = s.ownTopics.find(topic);
  if (own == s.ownTopics.end()) {
    base::log(base::kLogError, "%s invalid topic name(%s), not create topic", kTopicManagerTag,
              topic.c_str());
    return kPyxErrTopicNotJoined;
  }
  // The record only holds views, into the caller's data or the crypto buffer. They need to last
  // until writeMessage has built the packet, which happens within this call.
  PyxTopicMessageRecord record;
  record.payload = std::string_view(data, length);
  std::string_view payload;
  PyxMessageEncryptor* encryptor = host_.encryptor();
  if (encryptor != nullptr) {
    // Rounds the length up to whole cipher blocks and adds the tag. A length that is already a
    // multiple of the block size gains no extra block, and an empty message needs room for the tag
    // alone. The buffer grows when this exceeds its current size and is kept for later messages.
    const size_t needed =
        (length + kPyxEncryptionBlock - 1) / kPyxEncryptionBlock * kPyxEncryptionBlock +
        kPyxEncryptionTagLength;
    if (s.cryptoBuffer.size() < needed) s.cryptoBuffer.resize(needed);
    const int32_t n = encryptor->encrypt(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), length), s.cryptoBuffer);
    // Returns before a sequence number is taken, so a message that could not be encrypted leaves
    // no gap for receivers.
    if (n <= 0) {
      base::log(base::kLogError, "%s encrypt message failed...", kTopicManagerTag);
      return kPyxErrEncryptMessageFailed;
    }
    record.payload = std::string_view(reinterpret_cast<const char*>(s.cryptoBuffer.data()),
                                      static_cast<size_t>(n));
  }
  // The number is used up even when the send below fails. If message 4 fails, receivers see 5
  // after 3, a step of 2, and count it as unordered.
  record.sequence = own->second.sendSequence++;
  record.messageType = options.messageType;
  // The plaintext length, not that of the ciphertext: the receiver uses it to cut the decrypted
  // bytes back to the message.
  record.payloadLength = static_cast<int32_t>(length);
  record.sendTs = xpal_time_ms();
  record.encrypted = encryptor != nullptr;
  record.customType =
      options.customType != nullptr ? std::string_view(options.customType) : std::string_view();
  s.records.writeMessage(record, s.packet);
  // sendTs from the options is passed to the data channel; the record carries its own time, taken
  // just above, from which a receiver logs the delay.
  if (own->second.channel->sendDataPacket(s.packet.data(), s.packet.size(), options.sendTs) != 0) {
    base::log(base::kLogError, "%s send topic(%s) message failed", kTopicManagerTag, topic.c_str());
    return kPyxErrPublishFailed;
  }
  return 0;
}

int PyxTopicManager::leaveTopic(const std::string& topic, uint64_t requestId) {
  State& s = *state_;
  auto own = s.ownTopics.find(topic);
  if (own == s.ownTopics.end()) {
    base::log(base::kLogError, "%s invalid topic name(%s), not create topic", kTopicManagerTag,
              topic.c_str());
    return kPyxErrTopicNotJoined;
  }
  // Moved out before the erase, because the map entry may hold the last reference and the channel
  // is still needed for its id and the unpublish.
  zorva_refptr<rtc::ILocalDataChannel> channel = std::move(own->second.channel);
  // The topic is gone from here on whatever the unpublish returns: a second leaveTopic answers
  // that it is not joined.
  s.ownTopics.erase(own);
  const int32_t id = channel->channelId().value_or(0);
  const int rc = localUser_.unpublishDataChannel(channel.get());
  base::log(base::kLogInfo, "%s unpublish data channel with return value %d", kTopicManagerTag, rc);
  // Only an id this topic holds goes back, so that no id is ever free twice.
  auto held = s.channelTopics.find(id);
  if (held != s.channelTopics.end() && held->second == topic) {
    s.channelTopics.erase(held);
    s.freeIds.push_back(id);
  }
  base::log(base::kLogInfo, "%s: unpublish data channel %d with return value %d", kTopicManagerTag,
            id, rc);

  // One answer per request: a failed unpublish is answered by the caller
  // with its code, so the success answer goes only with a success.
  if (rc == 0) {
    // Copied into the task, since a rejoin or reset() may change topicMeta before the task runs.
    std::string meta = s.topicMeta[topic];
    base::runOnQueue(xpal_mpq_main(), s.ref->refId(), "leaveTopic",
                     [this, topic, meta = std::move(meta), requestId](uint64_t, void* robj) {
                       if (base::isFreeOnly(robj)) return;
                       host_.notifier().onLeaveTopicResult(channelName_, topic, host_.userId(),
                                                           meta, 0, requestId);
                     });
  }
  s.joinedTopics.erase(topic);
  base::log(base::kLogInfo, "%s destroy topic(%s), error code: %d", kTopicManagerTag, topic.c_str(),
            rc);
  return rc;
}

// ---- subscriptions ----

int PyxTopicManager::subscribeTopic(const std::string& topic, const TopicOptions& options,
                                    uint64_t requestId) {
  State& s = *state_;
  // With 50 topics subscribed, a 51st is refused, while more users for one of the 50 pass this
  // check and are limited by `room` below.
  if (s.subscriptions.count(topic) == 0 && s.subscriptions.size() >= kTopicMaxSubscribedTopics) {
    base::log(base::kLogError, "%s subscribed topic: %s failed, exceed subscribe topic limit",
              kTopicManagerTag, topic.c_str());
    return kPyxErrTopicCountLimitExceeded;
  }
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
  std::set<std::string> alreadySubscribed;
  auto subscribed = s.subscriptions.find(topic);
  const size_t c = subscribed != s.subscriptions.end() ? subscribed->second.size() : 0;
  // The comparison keeps the unsigned subtraction from wrapping. With 60 users subscribed, 4 more
  // fit; with 64, none do.
  const size_t room = c < kTopicMaxSubscribedUsers ? kTopicMaxSubscribedUsers - c : 0;

  if (options.userCount > 0 && options.users != nullptr) {
    // Users already subscribed are kept apart, because they take no room and must not be
    // subscribed again, yet are still reported as succeeded.
    const bool known = s.subscribedTopics.count(topic) != 0;
    // A set, so a user listed twice takes one place. It also means that candidates are tried in
    // the order of their ids, not in that of the caller's list.
    std::set<std::string> candidates;
    for (uint64_t i = 0; i < options.userCount; ++i) {
      if (options.users[i] == nullptr) continue;
      std::string user(options.users[i]);
      if (known && subscribed != s.subscriptions.end() && subscribed->second.count(user) != 0) {
        alreadySubscribed.insert(std::move(user));
      } else {
        candidates.insert(std::move(user));
      }
    }
    // With room for 4 and 6 new users, the first 4 in id order are subscribed and the last 2 are
    // reported as failed. The call as a whole still returns 0.
    for (const std::string& user : candidates) {
      (succeeded.size() < room ? succeeded : failed).push_back(user);
    }
    subscribeUsers(topic, succeeded);
  } else {
    // Without a user list, the publishers known now are taken in id order until the room is used
    // up; users who start publishing later are not added by this call. Joining the topic oneself
    // is enough for it to exist: with no other publisher the call then succeeds with an empty user
    // list.
    auto published = s.publishers.find(topic);
    if (published == s.publishers.end() && s.ownTopics.count(topic) == 0) {
      base::log(base::kLogError, "%s random-subscribe topic %s failed due to topic doesn't exist",
                kTopicManagerTag, topic.c_str());
      return kPyxErrTopicNotFound;
    }
    if (published != s.publishers.end()) {
      PyxTopicPublisherMap& users = s.subscriptions[topic];
      for (const auto& [user, info] : published->second) {
        if (succeeded.size() >= room) break;
        // Skipped before it is counted, so users subscribed earlier neither take up room nor
        // appear in this result.
        if (users.count(user) != 0) continue;
        localUser_.subscribeDataChannel(user, info.channelId);
        users[user] = info;
        succeeded.push_back(user);
      }
      // operator[] above creates the entry even if no user is added. Left empty, it would count
      // toward the topic limit and make the topic look subscribed.
      if (users.empty()) s.subscriptions.erase(topic);
    }
    base::log(base::kLogInfo, "%s random-subscribe topic %s with %zu users", kTopicManagerTag,
              topic.c_str(), succeeded.size());
    s.subscribedTopics.insert(topic);
  }
  succeeded.insert(succeeded.end(), alreadySubscribed.begin(), alreadySubscribed.end());

  // Posted rather than called, so the result arrives after this call has returned. The lists are
  // moved into the task because the locals are gone by then; the task uses `this` and therefore
  // runs under the state's reference.
  base::runOnQueue(xpal_mpq_main(), s.ref->refId(), "subscribeTopic",
                   [this, topic, succeeded = std::move(succeeded), failed = std::move(failed),
                    requestId](uint64_t, void* robj) mutable {
                     if (base::isFreeOnly(robj)) return;
                     host_.notifier().onSubscribeTopicResult(channelName_, topic, host_.userId(),
                                                             std::move(succeeded),
                                                             std::move(failed), requestId, 0);
                   });
  return 0;
}

// Subscribes those users who already publish the topic and pre-subscribes the others. The caller
// has already applied the user limit and removed duplicates.
void PyxTopicManager::subscribeUsers(const std::string& topic,
                                     const std::vector<std::string>& users) {
  State& s = *state_;
  auto published = s.publishers.find(topic);
  PyxTopicPublisherMap& subscribed = s.subscriptions[topic];
  size_t pre = 0;
  for (const std::string& user : users) {
    const PyxTopicPublisherInfo* info = nullptr;
    if (published != s.publishers.end()) {
      auto it = published->second.find(user);
      if (it != published->second.end()) info = &it->second;
    }
    if (info != nullptr) {
      localUser_.subscribeDataChannel(user, info->channelId);
      subscribed[user] = *info;
    } else {
      // No engine call is made, as no channel is known yet. The pending entry and the placeholder
      // must be written together: onRemoteDataChannelsUpdated finds the first when the user
      // appears, subscribes the announced channel and replaces the second.
      s.pendingByUser[user].insert(topic);
      subscribed[user] = PyxTopicPublisherInfo{};
      ++pre;
    }
  }
  if (pre > 0) {
    base::log(base::kLogInfo, "%s: pre-subscribe topic %s with %zu users", kTopicManagerTag,
              topic.c_str(), pre);
  }
  // An empty user list, for example when there was no room, must not leave an empty entry behind.
  if (subscribed.empty()) s.subscriptions.erase(topic);
  base::log(base::kLogInfo, "%s: subscribe topic %s with %zu users", kTopicManagerTag,
            topic.c_str(), users.size());
  s.subscribedTopics.insert(topic);
}

// Ends a pre-subscription and tells whether there was one. Callers use the answer to choose
// between bookkeeping alone and a real engine call. The placeholder in `subscriptions` is not
// touched here; replacing or erasing it is up to the caller.
bool PyxTopicManager::dropPending(const std::string& user, const std::string& topic) {
  State& s = *state_;
  auto pending = s.pendingByUser.find(user);
  if (pending == s.pendingByUser.end() || pending->second.erase(topic) == 0) return false;
  if (pending->second.empty()) s.pendingByUser.erase(pending);
  return true;
}

int PyxTopicManager::unsubscribeTopic(const std::string& topic, const TopicOptions& options) {
  State& s = *state_;
  auto subscribed = s.subscriptions.find(topic);
  if (subscribed == s.subscriptions.end()) {
    base::log(base::kLogError, "%s unsubscribe topic %s failed due to not subscribe this topic",
              kTopicManagerTag, topic.c_str());
    return kPyxErrTopicNotSubscribed;
  }
  PyxTopicPublisherMap& users = subscribed->second;
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
  if (options.userCount > 0 && options.users != nullptr) {
    // Duplicates are merged: a name listed twice would otherwise be reported once as succeeded and
    // once as failed.
    std::set<std::string> listed;
    for (uint64_t i = 0; i < options.userCount; ++i) {
      if (options.users[i] != nullptr) listed.insert(options.users[i]);
    }
    for (const std::string& user : listed) {
      auto it = users.find(user);
      // Asked first, because a pre-subscribed user has the placeholder id 0. Unsubscribing that id
      // could hit a real channel 0 of the same user, which may carry another topic.
      if (dropPending(user, topic)) {
        if (it != users.end()) users.erase(it);
        succeeded.push_back(user);
      } else if (it != users.end()) {
        localUser_.unsubscribeDataChannel(user, it->second.channelId);
        users.erase(it);
        succeeded.push_back(user);
      } else {
        failed.push_back(user);
      }
    }
    // Once the last user is gone the topic no longer counts toward the limit, and a further
    // unsubscribe answers that it is not subscribed.
    if (users.empty()) s.subscriptions.erase(subscribed);
  } else {
    // Pre-subscriptions first, then the channel subscriptions.
    std::vector<std::string> channelUsers;
    // Erasing while iterating is avoided: dropPending changes only pendingByUser, and the topic's
    // entry goes as a whole after the loop.
    for (const auto& [user, info] : users) {
      if (dropPending(user, topic)) {
        succeeded.push_back(user);
      } else {
        localUser_.unsubscribeDataChannel(user, info.channelId);
        channelUsers.push_back(user);
      }
    }
    succeeded.insert(succeeded.end(), channelUsers.begin(), channelUsers.end());
    s.subscriptions.erase(subscribed);
    s.subscribedTopics.erase(topic);
  }
  // Called directly, not posted as for subscribeTopic, so the notifier has the result before this
  // method returns. Users who were not subscribed are listed as failed, and the return code is
  // still 0.
  host_.notifier().onTopicUnsubscribed(channelName_, topic, host_.userId(), succeeded, failed);
  return 0;
}

int PyxTopicManager::getSubscribedUserList(const std::string& topic, UserList& list) {
  State& s = *state_;
  // Clearing ends the list handed out by the previous call, even if this one fails: its pointers
  // must not be used after the next call or a reset().
  s.userListTexts.clear();
  s.userListPointers.clear();
  list = UserList{nullptr, 0};
  auto subscribed = s.subscriptions.find(topic);
  if (subscribed == s.subscriptions.end()) {
    base::log(base::kLogError,
              "%s get subscribed topic %s user list failed due to not subscribe this topic",
              kTopicManagerTag, topic.c_str());
    return kPyxErrTopicNotSubscribed;
  }
  if (subscribed->second.empty()) return 0;
  // Two passes are needed: growing userListTexts can move its strings and with them short texts
  // stored inside the objects, so pointers are taken only once it is complete. Pre-subscribed
  // users are part of the list.
  for (const auto& [user, info] : subscribed->second) s.userListTexts.push_back(user);
  for (const std::string& user : s.userListTexts) s.userListPointers.push_back(user.c_str());
  list = UserList{s.userListPointers.data(), s.userListPointers.size()};
  return 0;
}

// Returns to the state of a new manager without calling the local user or sending results; own
// channels are merely released. The reference `ref` is kept, so results already posted can still
// be delivered. Cleared sequence numbers mean that own topics start at 0 again after the next
// join.
void PyxTopicManager::reset() {
  State& s = *state_;
  s.ownTopics.clear();
  s.topicMeta.clear();
  s.channelTopics.clear();
  s.resetIds();
  s.joinedTopics.clear();
  s.publishers.clear();
  s.subscriptions.clear();
  s.pendingByUser.clear();
  s.subscribedTopics.clear();
  s.userListTexts.clear();
  s.userListPointers.clear();
  s.lastSequence.clear();
  s.unorderedCount.clear();
  s.addedTopics.clear();
  s.removedTopics.clear();
  s.oldIds.clear();
  s.newIds.clear();
  s.metaTopics.clear();
}

// ---- rtc::IDataChannelObserver ----

void PyxTopicManager::logRemoteChannel(rtc::IRemoteDataChannel* channel, const char* format) {
  if (channel == nullptr) return;
  // Held in locals because the views made below borrow their bytes.
  const util::AString user = channel->userId();
  const util::AString meta = channel->meta();
  std::string topic;
  state_->topicOf(topicText(meta), topic);
  base::log(base::kLogInfo, format, kTopicManagerTag, maskedTopicUser(topicText(user)).c_str(),
            topic.c_str());
}

void PyxTopicManager::onRemoteDataChannelAdded(rtc::IRemoteDataChannel* channel) {
  logRemoteChannel(channel, "%s succeed to subscribe uid %s with meta %s");
}

void PyxTopicManager::onRemoteDataChannelRemoved(rtc::IRemoteDataChannel* channel) {
  logRemoteChannel(channel, "%s succeed to unsubscribe uid %s with meta %s");
}

void PyxTopicManager::onDataChannelMessage(const rtc::UserDataChannelInfo& info,
                                           const util::AString& payload) {
  if (info.channels == nullptr) return;
  const std::string_view user = topicText(info.userId);
  const std::string_view packet = topicText(payload);
  // The packet is handled once per listed channel, and each is judged on its own: one that is
  // discarded does not stop the others.
  for (size_t i = 0; i < info.count; ++i) {
    receive(user, info.channels[i], packet);
  }
}

void PyxTopicManager::receive(std::string_view user, const rtc::DataChannelInfo& channel,
                              std::string_view packet) {
  State& s = *state_;
  // A reference to the reused scratch string, which saves an allocation per message. It holds
  // because nothing further down calls topicOf again.
  std::string& topic = s.metaTopic;
  if (!validTopicChannelId(channel.channelId) || !s.topicOf(topicText(channel.meta), topic)) {
    base::log(base::kLogWarning, "%s discard remote message from data channel id %d, bad meta",
              kTopicManagerTag, channel.channelId);
    return;
  }
  // Checked before the packet is parsed or decrypted, so unwanted messages cost little.
  auto subscribed = s.subscriptions.find(topic);
  if (subscribed == s.subscriptions.end() ||
      subscribed->second.find(user) == subscribed->second.end()) {
    base::log(base::kLogWarning,
              "%s discard remote message from data channel id %d, due to user %s or topic %s not "
              "in subscribe list",
              kTopicManagerTag, channel.channelId, maskedTopicUser(user).c_str(), topic.c_str());
    return;
  }
  PyxTopicMessageRecord record;
  // No sender's data channel carries more than this in one packet.
  if (packet.size() > rtc::ILocalDataChannel::kMaxPayloadBytes) {
    base::log(base::kLogWarning, "%s discard oversized message (%zu bytes) of topic %s",
              kTopicManagerTag, packet.size(), topic.c_str());
    return;
  }
  if (!s.records.readMessage(packet, record)) {
    base::log(base::kLogWarning, "%s discard unreadable message of topic %s", kTopicManagerTag,
              topic.c_str());
    return;
  }

  // Order statistics: counted and logged, never a reason to drop.
  s.orderKey.assign(topic).append(user);
  auto last = s.lastSequence.find(s.orderKey);
  // Starts at 0, the first number of a sender. Someone who subscribes midway and first receives
  // number 40 therefore gets one count.
  if (last == s.lastSequence.end()) last = s.lastSequence.emplace(s.orderKey, 0).first;
  const int64_t expected = last->second;
  // `expected` is the number received last, not the next one. After 5, a 6 is in order and a
  // second 5 passes uncounted, while 7 and 4 are counted.
  if (record.sequence - expected >= 2 || record.sequence < expected) {
    auto count = s.unorderedCount.find(s.orderKey);
    if (count == s.unorderedCount.end()) count = s.unorderedCount.emplace(s.orderKey, 0).first;
    ++count->second;
    if (count->second % kTopicUnorderedLogEvery == 1) {
      base::log(base::kLogWarning, "%s Attention: %s receive unordered packet cnt %d",
                kTopicManagerTag, topic.c_str(), count->second);
    }
  }
  // Follows the latest arrival even backwards. After 5, the arrivals 7, 6, 8 count three times: 7
  // skips one, 6 is lower than 7, and 8 is two above 6.
  last->second = record.sequence;
  if (base::isLogLevelEnabled(base::kLogDebug)) {
    base::log(base::kLogDebug, "%s Attention: %s receive packet local delay %d", kTopicManagerTag,
              topic.c_str(),
              static_cast<int32_t>(static_cast<uint32_t>(xpal_time_ms() - record.sendTs)));
  }

  std::string_view payload;
  PyxMessageEncryptor* encryptor = host_.encryptor();
  // With an encryptor set, the payload goes through decrypt whatever the record's encrypted flag
  // says; the flag is looked at only when there is none.
  if (encryptor != nullptr) {
    if (s.cryptoBuffer.size() < record.payload.size()) s.cryptoBuffer.resize(record.payload.size());
    const int32_t n = encryptor->decrypt(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(record.payload.data()),
                                 record.payload.size()),
        s.cryptoBuffer);
    if (n < 1) {
      base::log(base::kLogWarning, "%s decrypt message failed...", kTopicManagerTag);
      return;
    }
    // A length the plaintext does not hold would hand out bytes of an
    // earlier message still in the buffer.
    if (record.payloadLength < 0 || record.payloadLength > n) {
      base::log(base::kLogWarning, "%s discard message of topic %s: payload length %d of %d bytes",
                kTopicManagerTag, topic.c_str(), record.payloadLength, n);
      return;
    }
    payload = std::string_view(reinterpret_cast<const char*>(s.cryptoBuffer.data()),
                               static_cast<size_t>(record.payloadLength));
  } else if (record.encrypted) {
    base::log(base::kLogWarning,
              "%s in PYX_ENCRYPTION_MODE_NONE but received encrypted message, discard",
              kTopicManagerTag);
    return;
  } else {
    // Plain payloads are delivered at the size found in the packet; the record's length field is
    // not consulted.
    payload = record.payload;
  }
  // Handed on as text: it ends at its first NUL, if any.
  s.customType.assign(record.customType);
  // The notifier copies what it delivers: the views into the crypto buffer
  // and the parsed record need only last for the call.
  host_.notifier().onTopicMessage(channelName_, topic, user, payload, record.messageType,
                                  s.customType.c_str(),
                                  static_cast<uint64_t>(host_.serverTimeMs()));
}

// Brings the publisher list up to date, turns pre-subscriptions into real ones and reports the
// whole batch in one notification. Additions are handled before removals.
void PyxTopicManager::onRemoteDataChannelsUpdated(const rtc::UserDataChannelInfo* added,
                                                  size_t addedCount,
                                                  const rtc::UserDataChannelInfo* removed,
                                                  size_t removedCount) {
  State& s = *state_;
  s.addedTopics.clear();
  s.removedTopics.clear();
  s.oldIds.clear();
  s.newIds.clear();
  // A local string rather than the metaTopic scratch of receive(): the callbacks below get a
  // reference to it, and it changes with each channel visited.
  std::string topic;
  // Each usable (topic, user, channel) of a batch; bad entries are dropped.
  const auto forEach = [&](const rtc::UserDataChannelInfo* users, size_t count, auto&& fn) {
    if (users == nullptr) return;
    for (size_t u = 0; u < count; ++u) {
      const std::string user(topicText(users[u].userId));
      if (user.empty() || users[u].channels == nullptr) continue;
      for (size_t c = 0; c < users[u].count; ++c) {
        const rtc::DataChannelInfo& channel = users[u].channels[c];
        if (!validTopicChannelId(channel.channelId) || !s.topicOf(topicText(channel.meta), topic)) {
          base::log(base::kLogWarning, "%s ignore data channel %d of user %s: not a topic",
                    kTopicManagerTag, channel.channelId, maskedTopicUser(user).c_str());
          continue;
        }
        fn(user, topic, channel.channelId);
      }
    }
  };

  forEach(added, addedCount, [&](const std::string& user, const std::string& t, int32_t id) {
    // The meta the application sees is the record's metadata text, which
    // senders leave empty.
    PyxTopicPublisherInfo info{"", id};
    // Overwrites an earlier entry, so a user who announces the topic again on another channel is
    // known by the latest id.
    s.publishers[t][user] = info;
    // The iterator stays valid across dropPending, which does not change `subscriptions`.
    auto subscribed = s.subscriptions.find(t);
    if (dropPending(user, t)) {
      localUser_.subscribeDataChannel(user, id);
      // The subscription takes the real channel at once, so that no
      // calibration unsubscribes the placeholder id 0.
      if (subscribed != s.subscriptions.end()) subscribed->second[user] = info;
    } else if (subscribed != s.subscriptions.end()) {
      auto it = subscribed->second.find(user);
      if (it != subscribed->second.end() && it->second.channelId != id) {
        if (s.oldIds.count(user) == 0) {
          s.oldIds[user] = it->second.channelId;
          s.newIds[user] = id;
        }
        base::log(base::kLogInfo,
                  "%s detect user %s, topic %s channel id changed from %d -> %d, will calibrate",
                  kTopicManagerTag, maskedTopicUser(user).c_str(), t.c_str(), it->second.channelId,
                  id);
        it->second = info;
      }
    }
    // Users and metas are parallel lists: both get one element per entry, so the same index names
    // the same user.
    auto& entry = s.addedTopics[t];
    entry.first.push_back(user);
    entry.second.push_back(info.meta);
  });
  if (!s.oldIds.empty()) {
    for (const auto& [user, id] : s.oldIds) localUser_.unsubscribeDataChannel(user, id);
    for (const auto& [user, id] : s.newIds) localUser_.subscribeDataChannel(user, id);
  }
  // Only the publisher entry goes. The subscription stays, so when the user publishes the topic
  // again, the new id is compared with the one held there.
  forEach(removed, removedCount, [&](const std::string& user, const std::string& t, int32_t) {
    // Stays empty when the user was not known as a publisher; the removal is reported all the
    // same.
    std::string meta;
    auto published = s.publishers.find(t);
    if (published != s.publishers.end()) {
      auto it = published->second.find(user);
      if (it != published->second.end()) {
        meta = it->second.meta;
        published->second.erase(it);
      }
      // An entry without publishers would make subscribeTopic without a user list treat the topic
      // as existing.
      if (published->second.empty()) s.publishers.erase(published);
    }
    auto& entry = s.removedTopics[t];
    entry.first.push_back(user);
    entry.second.push_back(std::move(meta));
  });
  // Sent even if every entry of the batch was dropped, in which case both maps are empty. The maps
  // are scratch and are cleared by the next update.
  host_.notifier().onChannelTopicUpdate(channelName_, host_.userId(), s.addedTopics,
                                        s.removedTopics,
                                        static_cast<uint64_t>(host_.serverTimeMs()));
}

}  // namespace zorva::pyx
