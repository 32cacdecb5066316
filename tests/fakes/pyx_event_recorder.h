// A recorder of the messaging client's application callbacks: every
// IPyxEventHandler call becomes one PyxRecordedEvent holding deep copies of
// its arguments (the library's pointers die with the call), the operation's
// name and the xpal queue the call ran on.
//
// Field use per operation (fields not named stay empty or 0):
// - every result: requestId, code;
// - onLinkStateEvent: numbers {current, previous, serviceType, operation,
//   reasonCode, isResumed, timestamp}, text = reason, list1 = affected,
//   list2 = unrestored;
// - onMessageEvent: channel, channelType, name = topic, text = payload,
//   numbers {messageType, timestamp}, list1 {publisher, customType};
// - onPresenceEvent: channel, channelType, name = publisher, numbers {type,
//   timestamp}, list1 = "key=value" state items, list2 = join users, list3 =
//   leave users, list4 = timeout users, list5 = "user:key=value" user states
//   (interval and snapshot alike), "user:" for a user without states;
// - onTopicEvent: channel, name = publisher, numbers {type, topic count,
//   timestamp}, list1 = "topic:user/meta,user/meta" per topic;
//   numbers[3] = 1 when the topic array pointer was null;
// - onLockEvent and onGetLocksResult: channel, channelType, numbers
//   {eventType or 0, timestamp}, list1 = "lock/owner/ttl" per lock;
// - onStorageEvent, onGet*MetadataResult: channel (target), channelType,
//   numbers {storageType, eventType, majorRevision, timestamp},
//   list1 = "key=value/author/revision/updateTs" per item;
// - join, leave, topic and lock results: channel, channelType (lock results),
//   name = user id / topic / lock name, text = meta / error details, list1 =
//   succeeded users, list2 = failed users;
// - who-now / online users: numbers {count, userStateList null, nextPage
//   null}, text = next page, list5 = user states;
// - where-now / user channels: list1 = "name/type" per channel;
// - history: list1 = "publisher/payload/customType/type/timestamp", newest
//   first; numbers {newStart};
// - onRenewTokenResult: channelType = serverType.
#ifndef ZP_TESTS_FAKES_PYX_EVENT_RECORDER_H
#define ZP_TESTS_FAKES_PYX_EVENT_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "xpal/xpal.h"
#include "zorva/pyx_event_handler.h"

namespace zorva::pyx::testing {

// Owns all its data as values, so it can be copied out of the recorder and read long after the
// callback returned. The fields are generic slots whose meaning depends on op.
struct PyxRecordedEvent {
  // The callback's method name exactly as passed to make(); eventsOf() compares the whole string.
  std::string op;
  // xpal_mpq_this() during the call.
  int queue = 0;
  // Set only through result(). Callbacks recorded with make() alone leave it and code at 0, so a 0
  // here does not by itself mean a request with that id.
  uint64_t requestId = 0;
  int32_t code = 0;
  std::string channel;
  int32_t channelType = 0;
  std::string name;
  std::string text;
  // Read by position, so a value added to a callback's list belongs at the end; inserting one
  // earlier would shift the indexes that tests use.
  std::vector<int64_t> numbers;
  std::vector<std::string> list1;
  std::vector<std::string> list2;
  std::vector<std::string> list3;
  std::vector<std::string> list4;
  std::vector<std::string> list5;
};

// Each callback fills a local event through make() or result(), flattens arrays into strings with
// the static helpers, and hands it to add(), the one place that appends to the log. Text arguments
// must be non-null because they become std::string; the few that may be null are tested where they
// are used.
class PyxEventRecorder : public IPyxEventHandler {
 public:
  // Runs after each event was recorded, on the calling queue, outside the
  // recorder's lock: a test may release the client from here.
  std::function<void(const PyxRecordedEvent&)> onEvent;

  // Returns a copy made under the lock, so a test can walk it while callbacks on other threads
  // keep adding events.
  std::vector<PyxRecordedEvent> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<PyxRecordedEvent> eventsOf(const std::string& op) const {
    std::vector<PyxRecordedEvent> out;
    // Works on the snapshot events() returns, so the lock is not held while filtering. The matches
    // keep their recording order.
    for (auto& e : events()) {
      if (e.op == op) out.push_back(e);
    }
    return out;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  // Later waits and counts then see only events recorded from here on, which lets a test separate
  // its phases.
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }
  // Waits (bounded, real time) until `pred` holds for the events so far.
  bool waitFor(const std::function<bool(const std::vector<PyxRecordedEvent>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The predicate is tested before any waiting, so events recorded earlier count. It runs with
    // mu_ held and must use the vector it is given: calling events(), count() or clear() from it
    // would lock the same non-recursive mutex again. When the limit passes, the result is the
    // predicate's final value.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }

  // ---- IPyxEventHandler ----
  void onLinkStateEvent(const PyxLinkStateEvent* e) override {
    PyxRecordedEvent r = make("onLinkStateEvent");
    r.numbers = {e->currentState,
                 e->previousState,
                 e->serviceType,
                 e->operation,
                 e->reasonCode,
                 e->isResumed,
                 static_cast<int64_t>(e->timestamp)};
    // A null reason gets a text of its own, so a test can tell it from an empty one.
    r.text = e->reason ? e->reason : "(null)";
    r.list1 = texts(e->affectedChannels, e->affectedChannelCount);
    r.list2 = texts(e->unrestoredChannels, e->unrestoredChannelCount);
    add(std::move(r));
  }
  void onMessageEvent(const PyxMessageEvent* e) override {
    PyxRecordedEvent r = make("onMessageEvent");
    r.channel = e->channelName;
    r.channelType = e->channelType;
    r.name = e->channelTopic;
    // Copies by length, so a payload with zero bytes inside stays whole and needs no terminator:
    // the bytes a, 0, b with length 3 are stored as 3 bytes.
    r.text.assign(e->message, e->messageLength);
    r.numbers = {e->messageType, static_cast<int64_t>(e->timestamp)};
    r.list1 = {e->publisher, e->customType};
    add(std::move(r));
  }
  void onPresenceEvent(const PyxPresenceEvent* e) override {
    PyxRecordedEvent r = make("onPresenceEvent");
    r.channel = e->channelName;
    r.channelType = e->channelType;
    r.name = e->publisher;
    r.numbers = {e->type, static_cast<int64_t>(e->timestamp)};
    // All the parts below are read whatever the event's type, so a part that the event does not
    // use must have a count of 0.
    r.list1 = items(e->stateItems, e->stateItemCount);
    r.list2 = texts(e->interval.joinUserList.users, e->interval.joinUserList.userCount);
    r.list3 = texts(e->interval.leaveUserList.users, e->interval.leaveUserList.userCount);
    r.list4 = texts(e->interval.timeoutUserList.users, e->interval.timeoutUserList.userCount);
    r.list5 = userStates(e->interval.userStateList, e->interval.userStateCount);
    auto snap = userStates(e->snapshot.userStateList, e->snapshot.userStateCount);
    // Interval users come first and snapshot users follow in the same list; only the type in
    // numbers[0] can tell which kind of event it was.
    r.list5.insert(r.list5.end(), snap.begin(), snap.end());
    add(std::move(r));
  }
  void onTopicEvent(const PyxTopicEvent* e) override {
    PyxRecordedEvent r = make("onTopicEvent");
    r.channel = e->channelName;
    r.name = e->publisher;
    // The casts are needed because a braced list rejects narrowing, and a 64-bit size_t does not
    // fit int64_t in every case. The last entry records a null array, which has to come with a
    // count of 0 since the loop below reads by count.
    r.numbers = {e->type, static_cast<int64_t>(e->topicInfoCount),
                 static_cast<int64_t>(e->timestamp), e->topicInfos == nullptr ? 1 : 0};
    for (size_t i = 0; i < e->topicInfoCount; ++i) {
      const PyxTopicInfo& t = e->topicInfos[i];
      // Publishers u1 with meta a and u2 with meta b on topic t give "t:u1/a,u2/b"; a topic
      // without publishers gives "t:".
      std::string s = std::string(t.topic) + ":";
      for (size_t j = 0; j < t.publisherCount; ++j) {
        if (j) s += ",";
        s += std::string(t.publishers[j].publisherUserId) + "/" + t.publishers[j].publisherMeta;
      }
      r.list1.push_back(s);
    }
    add(std::move(r));
  }
  void onLockEvent(const PyxLockEvent* e) override {
    PyxRecordedEvent r = make("onLockEvent");
    r.channel = e->channelName;
    r.channelType = e->channelType;
    r.numbers = {e->eventType, static_cast<int64_t>(e->timestamp)};
    // The locks appear only as list entries; name stays empty even when the event concerns a
    // single lock.
    r.list1 = locks(e->lockDetailList, e->count);
    add(std::move(r));
  }
  void onStorageEvent(const PyxStorageEvent* e) override {
    PyxRecordedEvent r = make("onStorageEvent");
    r.channel = e->target;
    r.channelType = e->channelType;
    // Index 2 holds the major revision here and in the two metadata get results, so one check fits
    // all three.
    r.numbers = {e->storageType, e->eventType, e->data.majorRevision,
                 static_cast<int64_t>(e->timestamp)};
    r.list1 = metadata(&e->data);
    add(std::move(r));
  }

  void onJoinResult(uint64_t id, const char* channel, const char* user, int32_t code) override {
    // The callback has no channel type, so 0 is stored, and the user id goes into name.
    add(result("onJoinResult", id, code, channel, 0, user));
  }
  void onLeaveResult(uint64_t id, const char* channel, const char* user, int32_t code) override {
    add(result("onLeaveResult", id, code, channel, 0, user));
  }
  void onPublishTopicMessageResult(uint64_t id, const char* channel, const char* topic,
                                   int32_t code) override {
    add(result("onPublishTopicMessageResult", id, code, channel, 0, topic));
  }
  void onJoinTopicResult(uint64_t id, const char* channel, const char* user, const char* topic,
                         const char* meta, int32_t code) override {
    // The topic takes the name slot here, so the user moves to list1, unlike in onJoinResult,
    // where name is the user.
    PyxRecordedEvent r = result("onJoinTopicResult", id, code, channel, 0, topic);
    r.text = meta;
    r.list1 = {user};
    add(std::move(r));
  }
  void onLeaveTopicResult(uint64_t id, const char* channel, const char* user, const char* topic,
                          const char* meta, int32_t code) override {
    PyxRecordedEvent r = result("onLeaveTopicResult", id, code, channel, 0, topic);
    r.text = meta;
    r.list1 = {user};
    add(std::move(r));
  }
  void onSubscribeTopicResult(uint64_t id, const char* channel, const char* user, const char* topic,
                              int32_t code, PyxUserList ok, PyxUserList failed) override {
    PyxRecordedEvent r = result("onSubscribeTopicResult", id, code, channel, 0, topic);
    // The user goes into text here, not into list1 as for joining a topic, because list1 and list2
    // hold the users that succeeded and failed.
    r.text = user;
    r.list1 = texts(ok.users, ok.userCount);
    r.list2 = texts(failed.users, failed.userCount);
    add(std::move(r));
  }
  void onUnsubscribeTopicResult(uint64_t id, const char* channel, const char* topic,
                                int32_t code) override {
    add(result("onUnsubscribeTopicResult", id, code, channel, 0, topic));
  }
  void onGetSubscribedUserListResult(uint64_t id, const char* channel, const char* topic,
                                     PyxUserList users, int32_t code) override {
    PyxRecordedEvent r = result("onGetSubscribedUserListResult", id, code, channel, 0, topic);
    r.list1 = texts(users.users, users.userCount);
    add(std::move(r));
  }
  void onConnectionStateChanged(const char* channel, int32_t state, int32_t reason) override {
    // Uses make() because this callback has no request id or result code. The reason is in
    // numbers[1], and code stays 0 whatever the reason was.
    PyxRecordedEvent r = make("onConnectionStateChanged");
    r.channel = channel;
    r.numbers = {state, reason};
    add(std::move(r));
  }
  void onTokenPrivilegeWillExpire(const char* channel) override {
    PyxRecordedEvent r = make("onTokenPrivilegeWillExpire");
    r.channel = channel;
    add(std::move(r));
  }

  void onSubscribeResult(uint64_t id, const char* channel, int32_t code) override {
    // The empty name stands for "none": result() builds a std::string from it, so a null pointer
    // is not allowed there.
    add(result("onSubscribeResult", id, code, channel, 0, ""));
  }
  void onUnsubscribeResult(uint64_t id, const char* channel, int32_t code) override {
    add(result("onUnsubscribeResult", id, code, channel, 0, ""));
  }
  void onPublishResult(uint64_t id, int32_t code) override {
    // No channel comes with this callback, so requestId is what ties the result to its publish
    // call.
    add(result("onPublishResult", id, code, "", 0, ""));
  }
  void onLoginResult(uint64_t id, int32_t code) override {
    add(result("onLoginResult", id, code, "", 0, ""));
  }
  void onLogoutResult(uint64_t id, int32_t code) override {
    add(result("onLogoutResult", id, code, "", 0, ""));
  }
  void onRenewTokenResult(uint64_t id, int32_t serverType, const char* channel,
                          int32_t code) override {
    // The server type takes the channelType slot, so this value must not be compared with channel
    // types.
    add(result("onRenewTokenResult", id, code, channel, serverType, ""));
  }

  void onSetChannelMetadataResult(uint64_t id, const char* channel, int32_t type,
                                  int32_t code) override {
    add(result("onSetChannelMetadataResult", id, code, channel, type, ""));
  }
  void onUpdateChannelMetadataResult(uint64_t id, const char* channel, int32_t type,
                                     int32_t code) override {
    add(result("onUpdateChannelMetadataResult", id, code, channel, type, ""));
  }
  void onRemoveChannelMetadataResult(uint64_t id, const char* channel, int32_t type,
                                     int32_t code) override {
    add(result("onRemoveChannelMetadataResult", id, code, channel, type, ""));
  }
  void onGetChannelMetadataResult(uint64_t id, const char* channel, int32_t type,
                                  const PyxMetadata* data, int32_t code) override {
    PyxRecordedEvent r = result("onGetChannelMetadataResult", id, code, channel, type, "");
    // Zeros fill the positions that only onStorageEvent has values for, which keeps the revision
    // at index 2. data is read whatever code says, so it must be non-null, with an itemCount of 0
    // when there are no items.
    r.numbers = {0, 0, data->majorRevision, 0};
    r.list1 = metadata(data);
    add(std::move(r));
  }
  void onSetUserMetadataResult(uint64_t id, const char* user, int32_t code) override {
    // The user id is the target of the operation and is stored in channel, as in the other user
    // metadata results; name stays empty.
    add(result("onSetUserMetadataResult", id, code, user, 0, ""));
  }
  void onUpdateUserMetadataResult(uint64_t id, const char* user, int32_t code) override {
    add(result("onUpdateUserMetadataResult", id, code, user, 0, ""));
  }
  void onRemoveUserMetadataResult(uint64_t id, const char* user, int32_t code) override {
    add(result("onRemoveUserMetadataResult", id, code, user, 0, ""));
  }
  void onGetUserMetadataResult(uint64_t id, const char* user, const PyxMetadata* data,
                               int32_t code) override {
    PyxRecordedEvent r = result("onGetUserMetadataResult", id, code, user, 0, "");
    r.numbers = {0, 0, data->majorRevision, 0};
    r.list1 = metadata(data);
    add(std::move(r));
  }
  void onSubscribeUserMetadataResult(uint64_t id, const char* user, int32_t code) override {
    add(result("onSubscribeUserMetadataResult", id, code, user, 0, ""));
  }
  void onUnsubscribeUserMetadataResult(uint64_t id, const char* user, int32_t code) override {
    add(result("onUnsubscribeUserMetadataResult", id, code, user, 0, ""));
  }

  void onSetLockResult(uint64_t id, const char* channel, int32_t type, const char* lock,
                       int32_t code) override {
    // The lock's name goes into name and the channel's type into channelType, the same way in
    // every result about a single lock.
    add(result("onSetLockResult", id, code, channel, type, lock));
  }
  void onRemoveLockResult(uint64_t id, const char* channel, int32_t type, const char* lock,
                          int32_t code) override {
    add(result("onRemoveLockResult", id, code, channel, type, lock));
  }
  void onReleaseLockResult(uint64_t id, const char* channel, int32_t type, const char* lock,
                           int32_t code) override {
    add(result("onReleaseLockResult", id, code, channel, type, lock));
  }
  void onAcquireLockResult(uint64_t id, const char* channel, int32_t type, const char* lock,
                           int32_t code, const char* details) override {
    PyxRecordedEvent r = result("onAcquireLockResult", id, code, channel, type, lock);
    // The details must be non-null even on success; an empty string then leaves text empty.
    r.text = details;
    add(std::move(r));
  }
  void onRevokeLockResult(uint64_t id, const char* channel, int32_t type, const char* lock,
                          int32_t code) override {
    add(result("onRevokeLockResult", id, code, channel, type, lock));
  }
  void onGetLocksResult(uint64_t id, const char* channel, int32_t type,
                        const PyxLockDetail* details, size_t count, int32_t code) override {
    PyxRecordedEvent r = result("onGetLocksResult", id, code, channel, type, "");
    // numbers stays empty for this result, so the number of locks is list1.size().
    r.list1 = locks(details, count);
    add(std::move(r));
  }

  void onWhoNowResult(uint64_t id, const PyxUserState* states, size_t count, const char* page,
                      int32_t code) override {
    add(whoNow("onWhoNowResult", id, states, count, page, code));
  }
  void onGetOnlineUsersResult(uint64_t id, const PyxUserState* states, size_t count,
                              const char* page, int32_t code) override {
    add(whoNow("onGetOnlineUsersResult", id, states, count, page, code));
  }
  void onWhereNowResult(uint64_t id, const PyxChannelInfo* channels, size_t count,
                        int32_t code) override {
    add(whereNow("onWhereNowResult", id, channels, count, code));
  }
  void onGetUserChannelsResult(uint64_t id, const PyxChannelInfo* channels, size_t count,
                               int32_t code) override {
    add(whereNow("onGetUserChannelsResult", id, channels, count, code));
  }
  void onPresenceSetStateResult(uint64_t id, int32_t code) override {
    add(result("onPresenceSetStateResult", id, code, "", 0, ""));
  }
  void onPresenceRemoveStateResult(uint64_t id, int32_t code) override {
    add(result("onPresenceRemoveStateResult", id, code, "", 0, ""));
  }
  void onPresenceGetStateResult(uint64_t id, const PyxUserState* state, int32_t code) override {
    PyxRecordedEvent r = result("onPresenceGetStateResult", id, code, "", 0, "");
    // Treats the single state as an array of one and a null pointer as an array of none. An empty
    // list5 therefore means that no state was passed, while "u1:" means that user u1 has no items.
    r.list5 = userStates(state, state ? 1 : 0);
    add(std::move(r));
  }

  void onGetHistoryMessagesResult(uint64_t id, const PyxHistoryMessage* messages, size_t count,
                                  int64_t newStart, int32_t code) override {
    PyxRecordedEvent r = result("onGetHistoryMessagesResult", id, code, "", 0, "");
    // Stored whatever the code and the count are, so a test can check the next start position even
    // for an empty page.
    r.numbers = {newStart};
    for (size_t i = 0; i < count; ++i) {
      const PyxHistoryMessage& m = messages[i];
      // Message "hi" from u1 with custom type c, type 1 and timestamp 500 becomes "u1/hi/c/1/500".
      // A payload may itself contain a slash, so compare whole entries and do not split them.
      // Entries keep the order of the array.
      r.list1.push_back(std::string(m.publisher) + "/" + std::string(m.message, m.messageLength) +
                        "/" + m.customType + "/" + std::to_string(m.messageType) + "/" +
                        std::to_string(m.timestamp));
    }
    add(std::move(r));
  }

 private:
  static PyxRecordedEvent make(const char* op) {
    PyxRecordedEvent r;
    r.op = op;
    // Has to be read during the callback, on the thread that makes it; asked later from a test's
    // thread, it would not tell where the callback ran.
    r.queue = xpal_mpq_this();
    return r;
  }
  // Common start of the request results; callers then add the lists, numbers or text that their
  // callback has. channel and name are turned into strings, so both must be non-null, and callers
  // without a value pass "".
  static PyxRecordedEvent result(const char* op, uint64_t id, int32_t code, const char* channel,
                                 int32_t channelType, const char* name) {
    PyxRecordedEvent r = make(op);
    r.requestId = id;
    r.code = code;
    r.channel = channel;
    r.channelType = channelType;
    r.name = name;
    return r;
  }
  // The count alone bounds the loop, so a null list is fine with a count of 0, and each entry must
  // be a terminated string.
  static std::vector<std::string> texts(const char* const* list, size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.emplace_back(list[i]);
    return out;
  }
  // Gives one "key=value" text per item in array order: key a with value 1 becomes "a=1".
  // Duplicate keys are kept as they come.
  static std::vector<std::string> items(const PyxStateItem* list, size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i)
      out.push_back(std::string(list[i].key) + "=" + list[i].value);
    return out;
  }
  static std::vector<std::string> userStates(const PyxUserState* list, size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      // Without this entry a user who has no states would vanish from the list, since the loop
      // below adds nothing for them.
      if (list[i].statesCount == 0) out.push_back(std::string(list[i].userId) + ":");
      for (const std::string& item : items(list[i].states, list[i].statesCount)) {
        // One entry per state, not per user: u1 with a=1 and b=2 gives "u1:a=1" and "u1:b=2". The
        // size of the list is therefore not the number of users.
        out.push_back(std::string(list[i].userId) + ":" + item);
      }
    }
    return out;
  }
  static std::vector<std::string> locks(const PyxLockDetail* list, size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      // A lock named l held by u1 with a ttl of 10 becomes "l/u1/10". Starting from a std::string
      // makes each + join text, since two plain char pointers cannot be added.
      out.push_back(std::string(list[i].lockName) + "/" + list[i].owner + "/" +
                    std::to_string(list[i].ttl));
    }
    return out;
  }
  static std::vector<std::string> metadata(const PyxMetadata* data) {
    std::vector<std::string> out;
    for (size_t i = 0; i < data->itemCount; ++i) {
      const PyxMetadataItem& m = data->items[i];
      // Key k with value v, author u1, revision 3 and update time 500 gives "k=v/u1/3/500". The
      // revision here is the item's own; callers record the major revision of the whole set in
      // numbers.
      out.push_back(std::string(m.key) + "=" + m.value + "/" + m.authorUserId + "/" +
                    std::to_string(m.revision) + "/" + std::to_string(m.updateTs));
    }
    return out;
  }
  static PyxRecordedEvent whoNow(const char* op, uint64_t id, const PyxUserState* states,
                                 size_t count, const char* page, int32_t code) {
    PyxRecordedEvent r = result(op, id, code, "", 0, "");
    // Keeps the count as it was received, since list5 has one entry per state and cannot show it.
    // The two flags are 1 for a null pointer, so a test can tell a null page from an empty one
    // although text is empty in both cases.
    r.numbers = {static_cast<int64_t>(count), states == nullptr ? 1 : 0, page == nullptr ? 1 : 0};
    r.text = page ? page : "";
    // With a null array the list stays empty even if the count is not 0; both facts can still be
    // read from numbers.
    if (states != nullptr) r.list5 = userStates(states, count);
    return r;
  }
  static PyxRecordedEvent whereNow(const char* op, uint64_t id, const PyxChannelInfo* channels,
                                   size_t count, int32_t code) {
    PyxRecordedEvent r = result(op, id, code, "", 0, "");
    // Unlike whoNow, this records no count and no null flag: list1.size() is the number of
    // channels, and a null array has to come with a count of 0.
    for (size_t i = 0; i < count; ++i) {
      r.list1.push_back(std::string(channels[i].channelName) + "/" +
                        std::to_string(channels[i].channelType));
    }
    return r;
  }
  void add(PyxRecordedEvent r) {
    {
      // The lock covers only the append. It is released before onEvent runs, so that handler can
      // call events(), count() or clear() without locking the mutex twice.
      std::lock_guard<std::mutex> lock(mu_);
      // Copied, not moved, because onEvent needs r afterwards. A reference into events_ would not
      // do: another thread's append or clear() could invalidate it once the lock is gone.
      events_.push_back(r);
    }
    cv_.notify_all();
    // Waiters are woken first, so waitFor() may return before this handler has finished or even
    // started. onEvent is read without the lock and therefore has to be set before callbacks can
    // arrive.
    if (onEvent) onEvent(r);
  }

  // Mutable so that the const readers events() and count() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<PyxRecordedEvent> events_;
};

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_FAKES_PYX_EVENT_RECORDER_H
