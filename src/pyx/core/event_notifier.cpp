/*
 * Turns results and events of the messaging client into calls on the application's handlers, run
 * as tasks on the event queue. Most methods log, copy what they need into a closure and give it to
 * post(), which queues one task per registered handler; the pointer arrays a callback receives are
 * built inside that task. Topic messages take a path of their own, with pooled records counted by
 * holders. Tasks are posted under the handler's xpal reference, so removing a handler also disarms
 * its queued tasks. Per channel, shared state tracks whether the next topic update is a snapshot.
 */
#include "pyx/core/event_notifier.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/globals/process_globals.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/names.h"
#include "pyx/message/pyx_message.h"
#include "pyx/storage/metadata_record.h"
#include "xpal/xpal.h"
#include "xpal/xpal_closure.h"

namespace zorva::pyx {

// One topic message on its way to the handlers: filled on the posting
// thread, read by each handler's task on the event queue, back in the pool
// once the last of those tasks is gone (run, run free-only or refused).
// Every message has a record of its own, so a delivery nested in a handler's
// call never refills the record the outer call is reading.
struct PyxTopicDelivery {
  // Owned copies, because the tasks read them after onTopicMessage has returned and its views may
  // be gone. They are refilled with assign(), which reuses the capacity left by earlier messages.
  std::string channel;
  std::string topic;
  std::string publisher;
  std::string payload;
  std::string customType;
  int32_t messageType = 0;
  uint64_t timestamp = 0;
  // Tasks still holding the record.
  std::atomic<size_t> holders{0};
};

// Topic deliveries kept for reuse, so that a stream of topic messages
// allocates nothing once the pool holds as many records (with buffers as
// large) as are queued at once. Bounded in records and in payload bytes: a
// burst or one large message does not pin its memory.
//
// Thread: any; guarded by its mutex.
class PyxTopicDeliveryPool {
 public:
  // A record returned while 64 are already idle is deleted. The byte bound counts payload capacity
  // alone; the other four texts of a record are not included.
  static constexpr size_t kKeepRecords = 64;
  static constexpr size_t kKeepPayloadBytes = 1024 * 1024;

  // A record whose texts keep their capacity; allocates only when the pool
  // is empty.
  PyxTopicDelivery* acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        PyxTopicDelivery* d = free_.back();
        free_.pop_back();
        // Subtracts exactly what release() added, since nothing touches the payload of an idle
        // record. The capacity may have grown by the time it returns: a 4 KiB buffer refilled with
        // a 16 KiB message counts as at least 16 KiB then.
        keptBytes_ -= d->payload.capacity();
        return d;
      }
    }
    // Reached with the lock dropped, so a thread that has to allocate does not hold up the others.
    return new PyxTopicDelivery();
  }

  // Takes ownership back. The caller must be the last holder, because the record can be handed out
  // again, or deleted, before this returns.
  void release(PyxTopicDelivery* d) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kKeepRecords) {
        // With 900 KiB kept, a record with a 200 KiB buffer would pass the bound of 1024 KiB, so
        // its buffer is freed and the record itself is still kept. The swap is needed because
        // clear() would leave the capacity in place. The next line then adds whatever small
        // capacity an empty string has.
        if (keptBytes_ + d->payload.capacity() > kKeepPayloadBytes) std::string().swap(d->payload);
        keptBytes_ += d->payload.capacity();
        // Reserved once for every record the pool may keep: no allocation here.
        if (free_.capacity() < kKeepRecords) free_.reserve(kKeepRecords);
        free_.push_back(d);
        return;
      }
    }
    // Deleted after the lock is released, for the same reason that acquire() allocates without it.
    delete d;
  }

  size_t freeCountForTest() {
    std::lock_guard<std::mutex> lock(mu_);
    return free_.size();
  }

  ~PyxTopicDeliveryPool() {
    // Idle records are all there is to delete: a record in use is held together with a share of
    // the state that contains this pool, so the pool cannot be destroyed before that record has
    // come back.
    for (PyxTopicDelivery* d : free_) delete d;
  }

 private:
  std::mutex mu_;
  // Guarded by mu_. Owned.
  std::vector<PyxTopicDelivery*> free_;
  // Guarded by mu_: payload capacity of the records in free_.
  size_t keptBytes_ = 0;
};

// What deliveries share with their notifier. Deliveries hold a share, so it
// outlives a notifier destroyed while one of them runs.
//
// The pointer arrays handed to the application are built per delivery, not
// in arrays reused from delivery to delivery: a handler that calls a waiting
// client operation lets the event queue run the next delivery inside its own
// call, which would refill a shared array under the outer handler's feet.
struct PyxEventNotifier::SharedState {
  // Records of onTopicMessage's deliveries.
  PyxTopicDeliveryPool topicDeliveries;

  // Written on the main queue (topic updates, resetTopicSnapshot) and on the
  // event queue (leave deliveries).
  mutable std::mutex snapshotMu;
  // Guarded by snapshotMu. Channel -> 1 when its next topic update is a
  // snapshot; no entry means the same.
  std::map<std::string, uint8_t> topicSnapshotPending;

  void markSnapshot(const std::string& channel) {
    std::lock_guard<std::mutex> lock(snapshotMu);
    // Creates the entry if the channel has none. Marking a channel that is already marked changes
    // nothing.
    topicSnapshotPending[channel] = 1;
  }
};

namespace {

constexpr char kNotifierTag[] = "[pyx-note]";

// The record an xpal reference of one handler is created for.
struct HandlerRecord {
  // The handler is not owned. Deleting the record leaves the handler alone, and the application
  // has to keep it alive while it is registered.
  IPyxEventHandler* handler;
};

// Given to xpal_ref_create as the function that frees the record, hence the void pointer. The cast
// has to name the type that addHandler allocates.
void freeHandlerRecord(void* obj) { delete static_cast<HandlerRecord*>(obj); }

// A variadic log call does not convert its arguments, so %lu and %ld need exactly these types. The
// signed form prints a request id above the largest long as a negative number.
unsigned long asUnsigned(uint64_t v) { return static_cast<unsigned long>(v); }
long asSigned(uint64_t v) { return static_cast<long>(v); }

// A channel key's plain name and channel type.
struct NamedChannel {
  std::string name;
  int32_t type;
};

NamedChannel fromKey(const std::string& key) {
  // The name starts as the full key and is itself passed to channelTypeFromKey; the 1 is a
  // placeholder that the returned type replaces.
  NamedChannel out{key, 1};
  out.type = channelTypeFromKey(out.name);
  return out;
}

// The result borrows the characters. The container must outlive it and stay unmodified, which
// holds in the deliveries because the container is a constant capture and the pointers are a local
// of the same call.
template <typename Container>
std::vector<const char*> textPointers(const Container& texts) {
  std::vector<const char*> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(t.c_str());
  return out;
}

// Also a borrowed view: the vector of pointers has to live until the callback returns. An empty
// list becomes a null pointer with count 0. The const_cast only fits the field's type, and nothing
// here writes through it.
PyxUserList userList(const std::vector<const char*>& users) {
  return PyxUserList{users.empty() ? nullptr : const_cast<const char**>(users.data()),
                     users.size()};
}

// Keys and values stay in the map; the items point at them, so the map has to outlive the items.
std::vector<PyxStateItem> toStateItems(const PyxStateMap& states) {
  std::vector<PyxStateItem> items;
  items.reserve(states.size());
  for (const auto& [key, value] : states) items.push_back({key.c_str(), value.c_str()});
  return items;
}

std::vector<PyxMetadataItem> toMetadataItems(const std::vector<PyxMetadataEntry>& entries) {
  std::vector<PyxMetadataItem> items;
  items.reserve(entries.size());
  for (const PyxMetadataEntry& e : entries) {
    // Filled by position, so the order of the values must follow the fields of PyxMetadataItem.
    // The texts are borrowed from the entries.
    items.push_back({e.key.c_str(), e.value.c_str(), e.author.c_str(), e.revision, e.updateTime});
  }
  return items;
}

std::vector<PyxLockDetail> toLockDetails(const LockInfoMap& locks) {
  std::vector<PyxLockDetail> details;
  details.reserve(locks.size());
  for (const auto& [name, info] : locks) {
    details.push_back({name.c_str(), info.owner.c_str(), info.ttl});
  }
  return details;
}

// data() of an empty vector may or may not be null, so the empty case is settled here: handlers
// get a null pointer together with a count of 0.
template <typename T>
const T* dataOrNull(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

}  // namespace

// Flattens a map of users with their states into two arrays: one holds the items of all users back
// to back, the other has one row per user pointing at that user's stretch. Keys, values and user
// ids are borrowed from the map, which must outlive the view. Moving the view is fine, because
// moved vectors keep their buffers.
PyxUserStateView makeUserStateView(const PyxUserStateMap& users) {
  PyxUserStateView out;
  size_t total = 0;
  // Counted in a pass of its own, since the reserve below must cover all users before the first
  // pointer is taken. If the array grew later, the rows already written would point into freed
  // memory.
  for (const auto& entry : users) total += entry.second.size();
  // Reserved up front: the users' pointers into `items` stay valid.
  out.items.reserve(total);
  out.states.reserve(users.size());
  for (const auto& [user, states] : users) {
    // The start of this user's stretch. With users holding 2, 0 and 3 states, the total is 5 and
    // the rows are: items 0 to 1, null with count 0, and items 2 to 4.
    const size_t first = out.items.size();
    for (const auto& [key, value] : states) out.items.push_back({key.c_str(), value.c_str()});
    out.states.push_back(
        {user.c_str(), states.empty() ? nullptr : out.items.data() + first, states.size()});
  }
  return out;
}

// ---- handler set -----------------------------------------------------------

PyxEventHandlerSet::PyxEventHandlerSet() { handlers.max_load_factor(1.0f); }

// Covers handlers that were added but not removed by the time the last share of the set goes; the
// notifier's destructor removes just the one it was constructed with.
PyxEventHandlerSet::~PyxEventHandlerSet() {
  base::XpalWriteGuard guard(lock);
  for (const auto& entry : handlers) xpal_ref_destroy(entry.second, 1);
  handlers.clear();
}

// ---- registration and posting ---------------------------------------------

PyxEventNotifier::PyxEventNotifier(IPyxEventHandler* handler)
    : handler_(handler),
      handlerSet_(std::make_shared<PyxEventHandlerSet>()),
      state_(std::make_shared<SharedState>()) {
  // A null handler is allowed and leaves the set empty; handlers can still be added later.
  if (handler_ != nullptr) addHandler(handler_);
}

PyxEventNotifier::~PyxEventNotifier() {
  // If the application has already removed this handler, the call finds no entry and returns -2,
  // which can be ignored.
  if (handler_ != nullptr) removeHandler(handler_);
}

// Returns 0 when registered, -1 when the handler is already in the set, and -2 when it is null or
// no reference could be created. Check and insertion happen under one write hold, so two threads
// adding the same handler cannot both succeed.
int PyxEventNotifier::addHandler(IPyxEventHandler* handler) {
  if (handler == nullptr) return -2;
  base::XpalWriteGuard guard(handlerSet_->lock);
  if (handlerSet_->handlers.count(handler) != 0) return -1;
  auto* record = new HandlerRecord{handler};
  // The handler gets a reference of its own, separate from those of other handlers, so that
  // removing one does not disturb the tasks queued for the rest.
  const xpal_ref_t ref = xpal_ref_create(record, &freeHandlerRecord, 1);
  if (ref <= 0) {
    // Without a reference there is nothing that would free the record later, so it is freed here.
    delete record;
    return -2;
  }
  handlerSet_->handlers.emplace(handler, ref);
  return 0;
}

// Returns 0 when removed and -2 for a null or unregistered handler. Two threads removing the same
// handler get one 0 and one -2, because the entry is erased under the lock and only the thread
// that erased it goes on to destroy the reference.
int PyxEventNotifier::removeHandler(IPyxEventHandler* handler) {
  if (handler == nullptr) return -2;
  xpal_ref_t ref = 0;
  {
    base::XpalWriteGuard guard(handlerSet_->lock);
    auto it = handlerSet_->handlers.find(handler);
    if (it == handlerSet_->handlers.end()) return -2;
    ref = it->second;
    // Erased before the reference is destroyed, so a post that starts from here on no longer picks
    // the handler.
    handlerSet_->handlers.erase(it);
  }
  // Outside the lock: destroying waits for a delivery to this handler that
  // runs on another thread, and that delivery may itself post.
  xpal_ref_destroy(ref, 1);
  return 0;
}

// Queues one task per handler. A delivery may run after the calling method has returned and even
// after the notifier is gone, so its closure has to own what it uses: values and shared pointers,
// not members of the notifier.
void PyxEventNotifier::post(Delivery delivery) {
  std::vector<std::pair<IPyxEventHandler*, xpal_ref_t>> targets;
  {
    base::XpalReadGuard guard(handlerSet_->lock);
    // Copied out so that the lock is not held while the tasks are posted. A handler removed in
    // between is still in the copy, but its reference then keeps the task from calling it.
    targets.assign(handlerSet_->handlers.begin(), handlerSet_->handlers.end());
  }
  // With no handler the delivery is dropped here, before the shared copy is made.
  if (targets.empty()) return;
  // Immutable once posted, so every task may share the one copy.
  auto shared = std::make_shared<const Delivery>(std::move(delivery));
  // The handlers sit in a hashed container, so the order in which they are called is not fixed.
  for (const auto& [handler, ref] : targets) {
    const int qid = commons::getEventQueueId();
    const int rc =
        base::runOnQueue(qid, ref, "Post", [handler = handler, shared](uint64_t, void* robj) {
          // True when the handler's reference was destroyed before the task ran. The task is then
          // run just to release its captures, and the handler pointer must not be used because the
          // application may have deleted it.
          if (base::isFreeOnly(robj)) return;
          (*shared)(*handler);
        });
    if (rc != 0) {
      // The event is lost for this handler alone; the loop goes on to the others.
      base::log(base::kLogError, "%s: failed to post task to callback worker", "[MODULE_RTC_CB]");
    }
  }
}

void PyxEventNotifier::resetTopicSnapshot(const std::string& channel) {
  state_->markSnapshot(channel);
}

bool PyxEventNotifier::topicSnapshotPendingForTest(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(state_->snapshotMu);
  auto it = state_->topicSnapshotPending.find(channel);
  // A channel without an entry counts as pending, matching the treatment of a first update in
  // onChannelTopicUpdate.
  return it == state_->topicSnapshotPending.end() || it->second != 0;
}

// ---- link, messages, presence, topics ---------------------------------------

void PyxEventNotifier::onLinkStateEvent(uint8_t currentState, uint8_t previousState,
                                        int32_t serviceType, uint8_t operation, uint8_t reason,
                                        uint64_t timestamp,
                                        std::vector<std::string> affectedChannels,
                                        std::vector<std::string> unrestoredChannels,
                                        bool isResumed) {
  base::log(base::kLogInfo,
            "%s service type %d receive link state changed event, current state: %hhu, previous "
            "state: %hhu, operation: %hhu, reason: %hhu, is resumed: %d, timestamp: %lu",
            kNotifierTag, serviceType, currentState, previousState, operation, reason, isResumed ? 1 : 0,
            asUnsigned(timestamp));
  // The two lists are moved in; the default capture copies the plain values. The same delivery
  // serves all handlers, and so the pointer arrays are rebuilt in each call.
  post([=, affected = std::move(affectedChannels),
        unrestored = std::move(unrestoredChannels)](IPyxEventHandler& handler) {
    const std::vector<const char*> affectedPtrs = textPointers(affected);
    const std::vector<const char*> unrestoredPtrs = textPointers(unrestored);
    PyxLinkStateEvent event{};
    event.currentState = currentState;
    event.previousState = previousState;
    event.serviceType = serviceType;
    event.operation = operation;
    event.reasonCode = reason;
    event.reason = PyxLinkStateMachine::linkReasonText(reason);
    // The arrays are locals of this call, so the event and all it points to are valid until the
    // callback returns. A handler that wants to keep any of it has to copy it. This goes for the
    // other events built in this way too.
    event.affectedChannels = const_cast<const char**>(dataOrNull(affectedPtrs));
    event.affectedChannelCount = affectedPtrs.size();
    event.unrestoredChannels = const_cast<const char**>(dataOrNull(unrestoredPtrs));
    event.unrestoredChannelCount = unrestoredPtrs.size();
    event.isResumed = isResumed;
    event.timestamp = timestamp;
    handler.onLinkStateEvent(&event);
  });
}

// Takes the message by value so that its texts can be moved into the delivery instead of copied.
// The log line comes first because the publisher and target are empty or unspecified after the
// move.
void PyxEventNotifier::onMessageEvent(PyxMessage message, uint64_t timestamp) {
  // The masked texts are made only when the line is kept.
  if (base::isLogLevelEnabled(base::kLogInfo)) {
    base::log(base::kLogInfo,
              "%s message received, message sender is %s channel name is %s, timestamp: %lu",
              kNotifierTag, base::maskString(message.publisher).c_str(),
              base::maskString(message.target).c_str(), asUnsigned(timestamp));
  }
  auto custom = message.properties.find("customType");
  // A message without the property is delivered with an empty custom type, not with a null
  // pointer.
  std::string customType =
      custom == message.properties.end() ? std::string() : std::move(custom->second);
  const int32_t kind = message.kind;
  post([kind, timestamp, publisher = std::move(message.publisher),
        target = std::move(message.target), payload = std::move(message.payload),
        customType = std::move(customType)](IPyxEventHandler& handler) {
    PyxMessageEvent event{};
    event.channelType = isUserKind(kind) ? kPyxChannelUser : kPyxChannelMessage;
    // Kinds 0 and 1 are text and the rest binary. The unsigned comparison takes negative kinds
    // into the binary branch as well: -1 becomes 4294967295, which is not <= 1.
    event.messageType = static_cast<uint32_t>(kind) <= 1 ? kPyxMessageString : kPyxMessageBinary;
    event.channelName = target.c_str();
    // This kind of message has no topic. The field is an empty text so that handlers can read it
    // without a null check.
    event.channelTopic = "";
    event.message = payload.c_str();
    // The length goes along because a payload may contain NUL bytes, at which a reader of the bare
    // pointer would stop.
    event.messageLength = payload.size();
    event.publisher = publisher.c_str();
    event.customType = customType.c_str();
    event.timestamp = timestamp;
    handler.onMessageEvent(&event);
  });
}

namespace {

// One handler's hold on a topic delivery: the last one gone gives the record
// back to the pool that `state` keeps alive. Moves without throwing, so the
// task that carries it keeps it inline.
class PyxTopicDeliveryHold {
 public:
  // Takes over one count that was already stored in the record's holders; constructing a hold does
  // not add one.
  PyxTopicDeliveryHold(std::shared_ptr<PyxEventNotifier::SharedState> state,
                       PyxTopicDelivery* delivery)
      : state_(std::move(state)), delivery_(delivery) {}
  // Leaves the source with a null delivery, so the one count is dropped once, by whichever object
  // the hold ends up in.
  PyxTopicDeliveryHold(PyxTopicDeliveryHold&& o) noexcept
      : state_(std::move(o.state_)), delivery_(std::exchange(o.delivery_, nullptr)) {}
  // A copy would drop the same count a second time and send the record back to the pool while
  // another task still reads it.
  PyxTopicDeliveryHold(const PyxTopicDeliveryHold&) = delete;
  PyxTopicDeliveryHold& operator=(const PyxTopicDeliveryHold&) = delete;
  PyxTopicDeliveryHold& operator=(PyxTopicDeliveryHold&&) = delete;
  ~PyxTopicDeliveryHold();

  const PyxTopicDelivery& delivery() const { return *delivery_; }

 private:
  std::shared_ptr<PyxEventNotifier::SharedState> state_;
  PyxTopicDelivery* delivery_;
};

}  // namespace

PyxTopicDeliveryHold::~PyxTopicDeliveryHold() {
  // fetch_sub returns the value before the subtraction, so 1 means this was the last hold: with
  // two holders the first to go sees 2 and does nothing, the second sees 1 and releases. The
  // acquire-release order makes the reads of the other tasks complete before the record is
  // refilled. A moved-from hold is skipped by the null test.
  if (delivery_ != nullptr && delivery_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    state_->topicDeliveries.release(delivery_);
  }
}

// Same result as post() with a message event, but the texts are written once into a pooled record
// that all handlers' tasks read. The views need to be valid only during this call.
void PyxEventNotifier::onTopicMessage(std::string_view channel, std::string_view topic,
                                      std::string_view publisher, std::string_view payload,
                                      int32_t messageType, const char* customType,
                                      uint64_t timestamp) {
  // Per message: the masked id is only built when the line is written.
  if (base::isLogLevelEnabled(base::kLogDebug)) {
    base::log(base::kLogDebug,
              "%s on receive topic message, channel: %.*s topic: %.*s user: %s message len: %zu, "
              "timestamp: %lu",
              kNotifierTag, static_cast<int>(channel.size()), channel.data(),
              static_cast<int>(topic.size()), topic.data(),
              base::maskString(std::string(publisher)).c_str(), payload.size(),
              asUnsigned(timestamp));
  }
  // Unlike post(), the handlers are posted to under the read hold: copying
  // them out would allocate per message. Posting never waits, and a handler
  // removed meanwhile still finds its task run free-only.
  base::XpalReadGuard guard(handlerSet_->lock);
  const auto& handlers = handlerSet_->handlers;
  // Must come before acquire(): with no handler there would be no hold, and so nothing to give the
  // record back.
  if (handlers.empty()) return;
  PyxTopicDelivery* d = state_->topicDeliveries.acquire();
  d->channel.assign(channel);
  d->topic.assign(topic);
  d->publisher.assign(publisher);
  d->payload.assign(payload);
  // customType may be null, which assign() does not accept, so it is stored as an empty text.
  d->customType.assign(customType != nullptr ? customType : "");
  d->messageType = messageType;
  d->timestamp = timestamp;
  // One hold per handler before the first post: a task may run and drop its
  // hold before the next is posted.
  d->holders.store(handlers.size(), std::memory_order_relaxed);
  // The read hold keeps the set unchanged between storing its size and the end of the loop below,
  // so the count matches the tasks. With three handlers the holders start at 3, and the record
  // returns to the pool when the third hold is gone.
  const int qid = commons::getEventQueueId();
  for (const auto& [handler, ref] : handlers) {
    // Made before the post so that the count is dropped on each way out: after the callback, on a
    // free-only run, or when the queue refuses the closure and it is destroyed. Once moved into
    // the closure, this local is empty and its destructor does nothing.
    PyxTopicDeliveryHold hold(state_, d);
    const int rc = xpal_mpq_run_closure(
        qid, ref, "Post",
        [handler = handler, hold = std::move(hold)](uint64_t, void* robj) {
          // Returning is enough: the record is released by the hold's destructor, not by this
          // code.
          if (base::isFreeOnly(robj)) return;
          const PyxTopicDelivery& m = hold.delivery();
          PyxMessageEvent event{};
          event.channelType = kPyxChannelStream;
          // The sender's value is passed on through a cast, without a range check; onMessageEvent
          // instead derives the type from the message's kind.
          event.messageType = static_cast<PyxMessageType>(m.messageType);
          event.channelName = m.channel.c_str();
          event.channelTopic = m.topic.c_str();
          event.message = m.payload.c_str();
          event.messageLength = m.payload.size();
          event.publisher = m.publisher.c_str();
          event.customType = m.customType.c_str();
          event.timestamp = m.timestamp;
          handler->onMessageEvent(&event);
        });
    // The refused task has dropped its hold by the end of this iteration, so nothing has to be
    // undone here.
    if (rc != 0) {
      base::log(base::kLogError, "%s: failed to post task to callback worker", "[MODULE_RTC_CB]");
    }
  }
}

size_t PyxEventNotifier::pooledTopicDeliveriesForTest() const {
  return state_->topicDeliveries.freeCountForTest();
}

namespace {

void logPresence(const std::string& channel, int32_t type, uint64_t timestamp) {
  base::log(base::kLogInfo,
            "%s on presence data changed, channel: %s, event type: %d, timestamp: %lu", kNotifierTag,
            channel.c_str(), type, asUnsigned(timestamp));
}

// Fills the part that all presence events share. The names are borrowed, so the channel and
// publisher strings must outlive the event.
PyxPresenceEvent presenceBase(const std::string& channel, int32_t channelType, int32_t type,
                              const char* publisher, uint64_t timestamp) {
  // Zero-initialized, so the snapshot, interval and state item parts that an overload does not set
  // reach the handler as null pointers with zero counts.
  PyxPresenceEvent event{};
  event.type = static_cast<PyxPresenceEventType>(type);
  event.channelType = static_cast<PyxChannelType>(channelType);
  event.channelName = channel.c_str();
  event.publisher = publisher;
  event.timestamp = timestamp;
  return event;
}

}  // namespace

// The onPresenceEvent overloads differ in the data they attach. Which part of the event is filled
// follows from the overload called, not from the type value, so the caller has to pair the two
// correctly. This one attaches nothing beyond the common fields.
void PyxEventNotifier::onPresenceEvent(const std::string& channel, int32_t channelType,
                                       int32_t type, const std::string& publisher,
                                       uint64_t timestamp) {
  logPresence(channel, type, timestamp);
  // Capturing a reference parameter with [=] copies the string it refers to, so the caller's
  // strings may go away before the task runs.
  post([=](IPyxEventHandler& handler) {
    PyxPresenceEvent event = presenceBase(channel, channelType, type, publisher.c_str(), timestamp);
    handler.onPresenceEvent(&event);
  });
}

void PyxEventNotifier::onPresenceEvent(const std::string& channel, int32_t channelType,
                                       int32_t type, PyxUserStateMap users,
                                       uint64_t timestamp) {
  logPresence(channel, type, timestamp);
  post([=, users = std::move(users)](IPyxEventHandler& handler) {
    const PyxUserStateView states = makeUserStateView(users);
    // The publisher is an empty text because a snapshot lists several users and belongs to none of
    // them.
    PyxPresenceEvent event = presenceBase(channel, channelType, type, "", timestamp);
    event.snapshot.userStateList = dataOrNull(states.states);
    event.snapshot.userStateCount = states.states.size();
    handler.onPresenceEvent(&event);
  });
}

void PyxEventNotifier::onPresenceEvent(const std::string& channel, int32_t channelType,
                                       int32_t type, const std::string& publisher,
                                       PyxStateMap states, uint64_t timestamp) {
  logPresence(channel, type, timestamp);
  post([=, states = std::move(states)](IPyxEventHandler& handler) {
    const std::vector<PyxStateItem> items = toStateItems(states);
    // Carries the states of the one user named as publisher, as a flat item list instead of a list
    // of users.
    PyxPresenceEvent event = presenceBase(channel, channelType, type, publisher.c_str(), timestamp);
    event.stateItems = dataOrNull(items);
    event.stateItemCount = items.size();
    handler.onPresenceEvent(&event);
  });
}

void PyxEventNotifier::onPresenceEvent(const std::string& channel, int32_t channelType,
                                       int32_t type, std::set<std::string> joinUsers,
                                       std::set<std::string> leaveUsers,
                                       std::set<std::string> timeoutUsers, PyxUserStateMap users,
                                       uint64_t timestamp) {
  logPresence(channel, type, timestamp);
  post([=, joinUsers = std::move(joinUsers), leaveUsers = std::move(leaveUsers),
        timeoutUsers = std::move(timeoutUsers), users = std::move(users)](IPyxEventHandler& handler) {
    // The interval form groups several changes in one event: who joined, who left, who timed out
    // and which users have states. Each list may be empty on its own and then arrives as null with
    // count 0.
    const std::vector<const char*> join = textPointers(joinUsers);
    const std::vector<const char*> leave = textPointers(leaveUsers);
    const std::vector<const char*> timeout = textPointers(timeoutUsers);
    const PyxUserStateView states = makeUserStateView(users);
    PyxPresenceEvent event = presenceBase(channel, channelType, type, "", timestamp);
    event.interval.joinUserList = userList(join);
    event.interval.leaveUserList = userList(leave);
    event.interval.timeoutUserList = userList(timeout);
    event.interval.userStateList = dataOrNull(states.states);
    event.interval.userStateCount = states.states.size();
    handler.onPresenceEvent(&event);
  });
}

// Decides between a full list of topics and a difference. For a new channel the first call gives a
// snapshot and the second gives join and leave events; after a leave delivery or
// resetTopicSnapshot the next call gives a snapshot again.
void PyxEventNotifier::onChannelTopicUpdate(const std::string& channel,
                                            const std::string& publisher, const PyxTopicMap& added,
                                            const PyxTopicMap& removed, uint64_t timestamp) {
  base::log(base::kLogInfo, "%s on receive channel topic update event, channel: %s", kNotifierTag,
            channel.c_str());
  bool snapshot = false;
  {
    std::lock_guard<std::mutex> lock(state_->snapshotMu);
    // try_emplace leaves an existing entry alone, so one lookup covers both cases: a new entry
    // means a first update, and an old one tells by its value.
    auto [it, inserted] = state_->topicSnapshotPending.try_emplace(channel, 1);
    snapshot = inserted || it->second != 0;
    // Cleared under the same lock hold that read it, so of two concurrent updates just one becomes
    // the snapshot. The lock is released before posting.
    it->second = 0;
  }
  if (snapshot) {
    // Sent even when there are no topics, so the application learns that the channel is empty. The
    // removed topics are not passed on, as a snapshot states what exists.
    onTopicEvent(channel, publisher, added, kPyxTopicSnapshot, timestamp);
    return;
  }
  // One update can give two events, joins before leaves, or none when both maps are empty.
  if (!added.empty()) onTopicEvent(channel, publisher, added, kPyxTopicRemoteJoin, timestamp);
  if (!removed.empty()) onTopicEvent(channel, publisher, removed, kPyxTopicRemoteLeave, timestamp);
}

void PyxEventNotifier::onTopicEvent(const std::string& channel, const std::string& publisher,
                                    const PyxTopicMap& topics, int32_t type, uint64_t timestamp) {
  base::log(base::kLogInfo,
            "%s on receive topic event, channel: %s topic event type: %d, topic size %zu, "
            "timestamp: %lu",
            kNotifierTag, channel.c_str(), type, topics.size(), asUnsigned(timestamp));
  postTopicEvent(channel, publisher, topics, type, timestamp);
}

void PyxEventNotifier::postTopicEvent(const std::string& channel, const std::string& publisher,
                                      const PyxTopicMap& topics, int32_t type, uint64_t timestamp) {
  // The topic map is copied into the closure, as the caller keeps its own. The rows and infos
  // below point into that copy.
  post([=](IPyxEventHandler& handler) {
    // One row of publishers per topic, kept outside the loop because each topic info points at its
    // row until the callback is over.
    std::vector<std::vector<PyxPublisherInfo>> publishers(topics.size());
    std::vector<PyxTopicInfo> infos;
    infos.reserve(topics.size());
    size_t i = 0;
    for (const auto& [topic, lists] : topics) {
      const std::vector<std::string>& ids = lists.first;
      const std::vector<std::string>& metas = lists.second;
      std::vector<PyxPublisherInfo>& row = publishers[i++];
      row.reserve(ids.size());
      // The id list sets the length. Ids "a" and "b" with the single meta "x" give {"a", "x"} and
      // {"b", ""}; metas beyond the last id are ignored.
      for (size_t j = 0; j < ids.size(); ++j) {
        // The meta list comes from the service: a shorter one gives "".
        row.push_back({ids[j].c_str(), j < metas.size() ? metas[j].c_str() : ""});
      }
      // Added after the row is complete, so the pointer and the count taken here are final.
      infos.push_back({topic.c_str(), dataOrNull(row), row.size()});
    }
    PyxTopicEvent event{};
    event.type = static_cast<PyxTopicEventType>(type);
    event.channelName = channel.c_str();
    event.publisher = publisher.c_str();
    event.topicInfos = dataOrNull(infos);
    event.topicInfoCount = infos.size();
    event.timestamp = timestamp;
    handler.onTopicEvent(&event);
  });
}

void PyxEventNotifier::onLockEvent(const LockInfoMap& locks, const LockListResult& result,
                                   uint64_t timestamp) {
  base::log(base::kLogInfo, "%s lock event update, channel: %s, timestamp: %lu", kNotifierTag,
            result.channelKey.c_str(), asUnsigned(timestamp));
  const NamedChannel channel = fromKey(result.channelKey);
  // An event has a single type, taken from the last entry of the map, so entries with other types
  // are reported under it. No locks at all is reported as a snapshot with a null list.
  const int32_t eventType = locks.empty() ? kPyxLockSnapshot : locks.rbegin()->second.eventType;
  post([=](IPyxEventHandler& handler) {
    base::log(base::kLogInfo, "%s lock event update, channel: %s, event type:%d, timestamp: %lu",
              kNotifierTag, channel.name.c_str(), eventType, asUnsigned(timestamp));
    const std::vector<PyxLockDetail> details = toLockDetails(locks);
    PyxLockEvent event{};
    event.channelType = static_cast<PyxChannelType>(channel.type);
    event.eventType = static_cast<PyxLockEventType>(eventType);
    event.channelName = channel.name.c_str();
    event.lockDetailList = dataOrNull(details);
    event.count = details.size();
    event.timestamp = timestamp;
    handler.onLockEvent(&event);
  });
}

void PyxEventNotifier::onStorageEvent(int32_t eventType, const PyxMetadataRecord& record,
                                      uint64_t timestamp) {
  base::log(base::kLogInfo, "%s metadata update event, target: %s, event type: %d, timestamp: %lu",
            kNotifierTag, base::maskString(record.target).c_str(), eventType, asUnsigned(timestamp));
  const bool channelMetadata = record.metadataType == kPyxMetadataChannel;
  // Only a channel target is a key that has to be split. A user id is taken unchanged, since
  // decoding it as a key could alter it.
  const NamedChannel target =
      channelMetadata ? fromKey(record.target) : NamedChannel{record.target, kPyxChannelUser};
  post([=, entries = record.entries, majorRevision = record.majorRevision,
        deleted = record.deleted](IPyxEventHandler& handler) {
    const std::vector<PyxMetadataItem> items = toMetadataItems(entries);
    int64_t revision = majorRevision;
    // A deleted document is reported with revision 0: a record with major revision 42 arrives as
    // 0, while its entries are still listed. The change is made on a local, as the captured value
    // is constant and shared by all handlers.
    if (deleted) {
      base::log(base::kLogInfo, "%s received delete document update revision from %ld to 0", kNotifierTag,
                static_cast<long>(revision));
      revision = 0;
    }
    PyxStorageEvent event{};
    event.channelType = static_cast<PyxChannelType>(target.type);
    event.storageType = channelMetadata ? kPyxStorageChannel : kPyxStorageUser;
    event.eventType = static_cast<PyxStorageEventType>(eventType);
    event.target = target.name.c_str();
    event.data.majorRevision = revision;
    event.data.items = dataOrNull(items);
    event.data.itemCount = items.size();
    event.timestamp = timestamp;
    handler.onStorageEvent(&event);
  });
}

// ---- stream channels and topics ----------------------------------------------

void PyxEventNotifier::onJoinResult(uint64_t requestId, const std::string& channel,
                                    const std::string& userId, int32_t errorCode) {
  // Drops a repeated result of the same join. Only the latest id per channel is remembered: of the
  // ids 7, 7, 8 the second is ignored, but a 7 after the 8 would be delivered again. The error
  // code is not compared. The map is used without a lock here and in onLeaveResult, so the two
  // rely on not being called concurrently.
  auto it = lastJoinRequestIds_.find(channel);
  if (it != lastJoinRequestIds_.end() && it->second == requestId) {
    base::log(base::kLogWarning,
              "%s on join result, user: %s channel: %s error code: %d, reqId: %lu is duplicate "
              "notification, ignore it",
              kNotifierTag, base::maskString(userId).c_str(), channel.c_str(), errorCode,
              asUnsigned(requestId));
    return;
  }
  lastJoinRequestIds_[channel] = requestId;
  base::log(base::kLogInfo, "%s on join result, user: %s channel: %s error code: %d", kNotifierTag,
            base::maskString(userId).c_str(), channel.c_str(), errorCode);
  post([=](IPyxEventHandler& handler) {
    handler.onJoinResult(requestId, channel.c_str(), userId.c_str(), errorCode);
  });
}

void PyxEventNotifier::onLeaveResult(uint64_t requestId, const std::string& channel,
                                     const std::string& userId, int32_t errorCode) {
  // Forgets the join, so the first join result after leaving is delivered whatever its id, and the
  // map does not grow with channels that were left.
  lastJoinRequestIds_.erase(channel);
  base::log(base::kLogInfo, "%s on leave result, user: %s channel: %s error code: %d", kNotifierTag,
            base::maskString(userId).c_str(), channel.c_str(), errorCode);
  // Captures the shared state, not the notifier, because the task still needs the snapshot flag
  // when the notifier may be gone.
  post([=, state = state_](IPyxEventHandler& handler) {
    handler.onLeaveResult(requestId, channel.c_str(), userId.c_str(), errorCode);
    // After the callback, so a topic update made while the handler runs still follows the old
    // flag. With several handlers the flag is set once per task.
    state->markSnapshot(channel);
  });
}

void PyxEventNotifier::onPublishTopicMessageResult(uint64_t requestId, const std::string& channel,
                                                   const std::string& topic, int32_t errorCode) {
  base::log(base::kLogInfo, "%s publish topic message result callback, error code: %d, reqId: %ld",
            kNotifierTag, errorCode, asSigned(requestId));
  post([=](IPyxEventHandler& handler) {
    handler.onPublishTopicMessageResult(requestId, channel.c_str(), topic.c_str(), errorCode);
  });
}

void PyxEventNotifier::onJoinTopicResult(const std::string& channel, const std::string& topic,
                                         const std::string& userId, const std::string& meta,
                                         int32_t errorCode, uint64_t requestId) {
  base::log(base::kLogInfo, "%s on topic create result, channel: %s topic: %s user: %s error: %d",
            kNotifierTag, channel.c_str(), topic.c_str(), base::maskString(userId).c_str(), errorCode);
  post([=](IPyxEventHandler& handler) {
    // The callback takes the user before the topic, the reverse of this method's parameters. Both
    // are plain texts, so the compiler would not notice a swap.
    handler.onJoinTopicResult(requestId, channel.c_str(), userId.c_str(), topic.c_str(),
                              meta.c_str(), errorCode);
  });
}

void PyxEventNotifier::onLeaveTopicResult(const std::string& channel, const std::string& topic,
                                          const std::string& userId, const std::string& meta,
                                          int32_t errorCode, uint64_t requestId) {
  base::log(base::kLogInfo, "%s on topic destroy result, channel: %s topic: %s user: %s error: %d",
            kNotifierTag, channel.c_str(), topic.c_str(), base::maskString(userId).c_str(), errorCode);
  post([=](IPyxEventHandler& handler) {
    handler.onLeaveTopicResult(requestId, channel.c_str(), userId.c_str(), topic.c_str(),
                               meta.c_str(), errorCode);
  });
}

void PyxEventNotifier::onSubscribeTopicResult(const std::string& channel, const std::string& topic,
                                              const std::string& userId,
                                              std::vector<std::string> succeeded,
                                              std::vector<std::string> failed, uint64_t requestId,
                                              int32_t errorCode) {
  base::log(base::kLogInfo,
            "%s on topic subscribed, channel: %s topic: %s user: %s succeed: %zu failed: %zu", kNotifierTag,
            channel.c_str(), topic.c_str(), base::maskString(userId).c_str(), succeeded.size(),
            failed.size());
  post([=, ok = std::move(succeeded), bad = std::move(failed)](IPyxEventHandler& handler) {
    // Two separate arrays, as one request can succeed for some users and fail for others; both
    // lists reach the handler in the same call.
    const std::vector<const char*> okPtrs = textPointers(ok);
    const std::vector<const char*> badPtrs = textPointers(bad);
    handler.onSubscribeTopicResult(requestId, channel.c_str(), userId.c_str(), topic.c_str(),
                                   errorCode, userList(okPtrs), userList(badPtrs));
  });
}

void PyxEventNotifier::onTopicUnsubscribed(const std::string& channel, const std::string& topic,
                                           const std::string& userId,
                                           const std::vector<std::string>& succeeded,
                                           const std::vector<std::string>& failed) {
  // Writes a log line and calls no handler. The application hears of the outcome through
  // onUnsubscribeTopicResult.
  base::log(base::kLogInfo,
            "%s on topic unsubscribed, channel: %s topic: %s user: %s succeed: %zu failed: %zu",
            kNotifierTag, channel.c_str(), topic.c_str(), base::maskString(userId).c_str(),
            succeeded.size(), failed.size());
}

void PyxEventNotifier::onUnsubscribeTopicResult(uint64_t requestId, const std::string& channel,
                                                const std::string& topic, int32_t errorCode) {
  base::log(base::kLogInfo, "%s on unsubscribe topic callback", kNotifierTag);
  post([=](IPyxEventHandler& handler) {
    handler.onUnsubscribeTopicResult(requestId, channel.c_str(), topic.c_str(), errorCode);
  });
}

void PyxEventNotifier::onGetSubscribedUserListResult(uint64_t requestId, const std::string& channel,
                                                     const std::string& topic,
                                                     std::shared_ptr<const PyxUserList> users,
                                                     int32_t errorCode) {
  base::log(base::kLogInfo, "%s on get subscribed user list callback", kNotifierTag);
  // The captured share keeps the list alive until the last task is gone. The struct holds raw
  // pointers, so what they point to must live at least as long as the share.
  post([=, users = std::move(users)](IPyxEventHandler& handler) {
    // A null share, as for a failed request, is delivered as an empty list. Otherwise the struct
    // alone is copied and the names are not.
    const PyxUserList list = users ? *users : PyxUserList{nullptr, 0};
    handler.onGetSubscribedUserListResult(requestId, channel.c_str(), topic.c_str(), list,
                                          errorCode);
  });
}

void PyxEventNotifier::onConnectionStateChanged(int32_t state, int32_t reason,
                                                const std::string& channel) {
  base::log(base::kLogInfo, "%s on connection state change, channel: %s state: %d reason: %d", kNotifierTag,
            channel.c_str(), state, reason);
  post([=](IPyxEventHandler& handler) {
    handler.onConnectionStateChanged(channel.c_str(), state, reason);
  });
}

void PyxEventNotifier::onTokenPrivilegeWillExpire(const std::string& channel) {
  base::log(base::kLogInfo, "%s token will expire, channel id: %s", kNotifierTag, channel.c_str());
  // The closure owns a copy of the name; the handler gets a pointer into that copy, valid for the
  // call.
  post([=](IPyxEventHandler& handler) { handler.onTokenPrivilegeWillExpire(channel.c_str()); });
}

// ---- client ----------------------------------------------------------------------

void PyxEventNotifier::onSubscribeResult(const std::string& channel, int32_t errorCode,
                                         uint64_t requestId) {
  base::log(base::kLogInfo,
            "%s subscribe message channel callback, channel name is %s, error code is %d", kNotifierTag,
            channel.c_str(), errorCode);
  post([=](IPyxEventHandler& handler) {
    handler.onSubscribeResult(requestId, channel.c_str(), errorCode);
  });
}

void PyxEventNotifier::onUnsubscribeResult(const std::string& channel, int32_t errorCode,
                                           uint64_t requestId) {
  base::log(base::kLogInfo,
            "%s unsubscribe message channel callback, channel name is %s, error code is %d req "
            "id: %lu",
            kNotifierTag, channel.c_str(), errorCode, asUnsigned(requestId));
  post([=](IPyxEventHandler& handler) {
    handler.onUnsubscribeResult(requestId, channel.c_str(), errorCode);
  });
}

void PyxEventNotifier::onPublishResult(uint64_t requestId, int32_t errorCode) {
  base::log(base::kLogInfo, "%s publish message result callback, error code: %d, reqId: %ld", kNotifierTag,
            errorCode, asSigned(requestId));
  post([=](IPyxEventHandler& handler) { handler.onPublishResult(requestId, errorCode); });
}

void PyxEventNotifier::onLoginResult(int32_t errorCode, uint64_t requestId) {
  base::log(base::kLogInfo, "%s login result callback, error code: %d", kNotifierTag, errorCode);
  post([=](IPyxEventHandler& handler) { handler.onLoginResult(requestId, errorCode); });
}

void PyxEventNotifier::onLogoutResult(int32_t errorCode, uint64_t requestId) {
  base::log(base::kLogInfo, "%s logout result callback, error code: %d", kNotifierTag, errorCode);
  post([=](IPyxEventHandler& handler) { handler.onLogoutResult(requestId, errorCode); });
}

void PyxEventNotifier::onRenewTokenResult(const std::string& channel, int32_t errorCode,
                                          uint64_t requestId) {
  base::log(base::kLogInfo,
            "%s renew token callback, channel name is %s, error code is %d req id: %lu", kNotifierTag,
            channel.c_str(), errorCode, asUnsigned(requestId));
  // The channel name tells which connection the token belongs to: an empty name means the
  // messaging service, any other a stream channel.
  const int32_t serverType = channel.empty() ? kPyxServerMessaging : kPyxServerStreamChannel;
  post([=](IPyxEventHandler& handler) {
    handler.onRenewTokenResult(requestId, serverType, channel.c_str(), errorCode);
  });
}

// ---- storage ------------------------------------------------------------------

void PyxEventNotifier::onModifyMetadataResult(uint64_t requestId, const std::string& target,
                                              int32_t metadataType, int32_t operation,
                                              int32_t errorCode) {
  base::log(base::kLogInfo, "%s on modify state callback, metadataType: %d, error code: %d", kNotifierTag,
            metadataType, errorCode);
  // Computed for users as well, but used in the channel branches alone; user callbacks get the
  // target exactly as it came in.
  const NamedChannel channel = fromKey(target);
  post([=](IPyxEventHandler& handler) {
    const bool user = metadataType == kPyxMetadataUser;
    // Each operation has a pair of callbacks, one for users and one for channels. The choice is
    // made inside the task, so an unknown operation is logged once per handler.
    switch (operation) {
      case 0:
        if (user) {
          handler.onSetUserMetadataResult(requestId, target.c_str(), errorCode);
        } else {
          handler.onSetChannelMetadataResult(requestId, channel.name.c_str(), channel.type,
                                             errorCode);
        }
        return;
      case 1:
        if (user) {
          handler.onUpdateUserMetadataResult(requestId, target.c_str(), errorCode);
        } else {
          handler.onUpdateChannelMetadataResult(requestId, channel.name.c_str(), channel.type,
                                                errorCode);
        }
        return;
      case 2:
      // Operations 2 and 4 are both reported as a removal, so the handler cannot tell them apart.
      case 4:
        if (user) {
          handler.onRemoveUserMetadataResult(requestId, target.c_str(), errorCode);
        } else {
          handler.onRemoveChannelMetadataResult(requestId, channel.name.c_str(), channel.type,
                                                errorCode);
        }
        return;
      default:
        // Operation 3, for example, ends here: no callback is made and the request id gets no
        // answer.
        base::log(base::kLogWarning, "%s not support operation type %d", kNotifierTag, operation);
        return;
    }
  });
}

void PyxEventNotifier::onGetMetadataResult(uint64_t requestId, const PyxMetadataRecord& record,
                                           int32_t errorCode) {
  base::log(base::kLogInfo, "%s on get state callback, error code: %d", kNotifierTag, errorCode);
  // Any type other than user goes to the channel callback.
  const bool channelMetadata = record.metadataType != kPyxMetadataUser;
  const NamedChannel channel = fromKey(record.target);
  post([=, target = record.target, entries = record.entries,
        majorRevision = record.majorRevision](IPyxEventHandler& handler) {
    const std::vector<PyxMetadataItem> items = toMetadataItems(entries);
    // Lives on this call's stack, and its items point into the captured entries, so the pointer
    // passed below must not be kept. It is passed on a failed request too, so handlers should go
    // by the error code.
    const PyxMetadata metadata{majorRevision, dataOrNull(items), items.size()};
    if (channelMetadata) {
      handler.onGetChannelMetadataResult(requestId, channel.name.c_str(), channel.type, &metadata,
                                         errorCode);
    } else {
      handler.onGetUserMetadataResult(requestId, target.c_str(), &metadata, errorCode);
    }
  });
}

void PyxEventNotifier::onSubscribeUserMetadataResult(const PyxMetadataSubscribeRequest& request) {
  // Channel subscriptions made for metadata have no callback of their own, so the result ends in
  // the log.
  if (request.metadataType == kPyxMetadataChannel) {
    base::log(base::kLogInfo, "%s not notify channel subscribe callback", kNotifierTag);
    return;
  }
  base::log(base::kLogInfo, "%s on %s user(%s) state callback, error code: %d", kNotifierTag,
            request.subscribe ? "subscribe" : "unsubscribe",
            base::maskString(request.target).c_str(), request.errorCode);
  // Copies just the four fields the callback needs; the request is the caller's and may be gone
  // when the task runs.
  post([requestId = request.requestId, userId = request.target, errorCode = request.errorCode,
        subscribe = request.subscribe](IPyxEventHandler& handler) {
    if (subscribe) {
      handler.onSubscribeUserMetadataResult(requestId, userId.c_str(), errorCode);
    } else {
      handler.onUnsubscribeUserMetadataResult(requestId, userId.c_str(), errorCode);
    }
  });
}

// ---- locks ----------------------------------------------------------------------

void PyxEventNotifier::postLockResult(const char* what, bool withRequestId,
                                      const LockResult& result,
                                      void (IPyxEventHandler::*op)(uint64_t, const char*, int32_t,
                                                                   const char*, int32_t)) {
  // The flag changes the log line alone. The callback receives the request id either way.
  if (withRequestId) {
    base::log(base::kLogInfo,
              "%s %s lock result callback, channel: %s, lock: %s, request id: %ld, code: %d", kNotifierTag,
              what, result.channelKey.c_str(), result.lockName.c_str(), asSigned(result.requestId),
              result.code);
  } else {
    base::log(base::kLogInfo, "%s %s lock result callback, channel: %s, lock: %s, code: %d", kNotifierTag,
              what, result.channelKey.c_str(), result.lockName.c_str(), result.code);
  }
  // Decoded once, before posting, and shared by all handlers' tasks.
  const NamedChannel channel = fromKey(result.channelKey);
  // The callback is passed as a member pointer, which works because set, remove, release and
  // revoke results have the same signature. A result with further arguments needs its own method,
  // as acquire does.
  post([=, lockName = result.lockName, requestId = result.requestId,
        code = result.code](IPyxEventHandler& handler) {
    (handler.*op)(requestId, channel.name.c_str(), channel.type, lockName.c_str(), code);
  });
}

void PyxEventNotifier::onSetLockResult(const LockResult& result) {
  postLockResult("set", true, result, &IPyxEventHandler::onSetLockResult);
}

void PyxEventNotifier::onRemoveLockResult(const LockResult& result) {
  postLockResult("remove", true, result, &IPyxEventHandler::onRemoveLockResult);
}

void PyxEventNotifier::onReleaseLockResult(const LockResult& result) {
  postLockResult("release", false, result, &IPyxEventHandler::onReleaseLockResult);
}

void PyxEventNotifier::onRevokeLockResult(const LockResult& result) {
  postLockResult("revoke", false, result, &IPyxEventHandler::onRevokeLockResult);
}

void PyxEventNotifier::onAcquireLockResult(const std::string& channelKey,
                                           const std::string& lockName, int32_t errorCode,
                                           const std::string& errorDetails, uint64_t requestId) {
  base::log(base::kLogInfo,
            "%s acquire lock result callback, channel: %s, lock: %s,request id: %ld, code: %d",
            kNotifierTag, channelKey.c_str(), lockName.c_str(), asSigned(requestId), errorCode);
  const NamedChannel channel = fromKey(channelKey);
  // Posts directly instead of through postLockResult because its callback takes the error details
  // as an additional text.
  post([=](IPyxEventHandler& handler) {
    handler.onAcquireLockResult(requestId, channel.name.c_str(), channel.type, lockName.c_str(),
                                errorCode, errorDetails.c_str());
  });
}

void PyxEventNotifier::onGetLocksResult(const LockInfoMap& locks, const LockListResult& result) {
  base::log(base::kLogInfo, "%s get lock result callback, channel: %s, code: %d", kNotifierTag,
            result.channelKey.c_str(), result.code);
  const NamedChannel channel = fromKey(result.channelKey);
  // The map is copied into the closure, and the details built in each task point into that copy.
  // An empty map arrives as null with count 0.
  post([=, requestId = result.requestId, code = result.code](IPyxEventHandler& handler) {
    const std::vector<PyxLockDetail> details = toLockDetails(locks);
    handler.onGetLocksResult(requestId, channel.name.c_str(), channel.type, dataOrNull(details),
                             details.size(), code);
  });
}

// ---- presence --------------------------------------------------------------------

void PyxEventNotifier::onWhoNowFailed(uint64_t requestId, PyxUserStateMap users,
                                      const std::string& nextPage, int32_t errorCode,
                                      bool onlineUsers) {
  base::log(base::kLogInfo, "%s whoNow result callback, request id: %ld, error code: %d", kNotifierTag,
            asSigned(requestId), errorCode);
  // Delivers the form of the result that has a user list and a page mark. The error code is passed
  // as given, so this is used for whatever code the caller has.
  post([=, users = std::move(users)](IPyxEventHandler& handler) {
    const PyxUserStateView states = makeUserStateView(users);
    // A null page tells the handler that there is no further page, so an empty text is not passed
    // on as one.
    const char* page = nextPage.empty() ? nullptr : nextPage.c_str();
    // Two callbacks share this code: the flag tells which request was made, and the arguments are
    // the same for both.
    if (onlineUsers) {
      handler.onGetOnlineUsersResult(requestId, dataOrNull(states.states), states.states.size(),
                                     page, errorCode);
    } else {
      handler.onWhoNowResult(requestId, dataOrNull(states.states), states.states.size(), page,
                             errorCode);
    }
  });
}

void PyxEventNotifier::onWhoNowResult(uint64_t requestId, uint64_t count, int32_t errorCode,
                                      bool onlineUsers) {
  base::log(base::kLogInfo, "%s whoNow result callback, request id: %ld", kNotifierTag,
            asSigned(requestId));
  // The form without names: the count is set while the list is null. With a count of 25 the
  // handler gets null and 25, so it must test the pointer before it walks the list.
  post([=](IPyxEventHandler& handler) {
    if (onlineUsers) {
      handler.onGetOnlineUsersResult(requestId, nullptr, count, nullptr, errorCode);
    } else {
      handler.onWhoNowResult(requestId, nullptr, count, nullptr, errorCode);
    }
  });
}

void PyxEventNotifier::onWhereNowResult(uint64_t requestId,
                                        const std::vector<std::string>& channelKeys,
                                        int32_t errorCode, bool userChannels) {
  base::log(base::kLogInfo,
            "%s get user joined channel list callback, request id: %ld, error code: %d", kNotifierTag,
            asSigned(requestId), errorCode);
  std::vector<NamedChannel> channels;
  channels.reserve(channelKeys.size());
  // Keys are decoded here so that it happens once, not once per handler.
  for (const std::string& key : channelKeys) channels.push_back(fromKey(key));
  // The names are owned by the closure, and each task builds its own array of infos pointing at
  // them.
  post([=, channels = std::move(channels)](IPyxEventHandler& handler) {
    std::vector<PyxChannelInfo> infos;
    infos.reserve(channels.size());
    for (const NamedChannel& c : channels) {
      infos.push_back({c.name.c_str(), static_cast<PyxChannelType>(c.type)});
    }
    // As with whoNow, one body serves two requests, and the flag picks the callback.
    if (userChannels) {
      handler.onGetUserChannelsResult(requestId, dataOrNull(infos), infos.size(), errorCode);
    } else {
      handler.onWhereNowResult(requestId, dataOrNull(infos), infos.size(), errorCode);
    }
  });
}

void PyxEventNotifier::onPresenceSetStateResult(uint64_t requestId, int32_t errorCode) {
  base::log(base::kLogInfo, "%s set states callback, request id: %ld, error code: %d", kNotifierTag,
            asSigned(requestId), errorCode);
  post([=](IPyxEventHandler& handler) { handler.onPresenceSetStateResult(requestId, errorCode); });
}

void PyxEventNotifier::onPresenceRemoveStateResult(uint64_t requestId, int32_t errorCode) {
  base::log(base::kLogInfo, "%s remove states callback, request id: %ld, error code: %d", kNotifierTag,
            asSigned(requestId), errorCode);
  post([=](IPyxEventHandler& handler) {
    handler.onPresenceRemoveStateResult(requestId, errorCode);
  });
}

void PyxEventNotifier::onPresenceGetStateResult(uint64_t requestId, const std::string& userId,
                                                const PyxStateMap& states, int32_t errorCode) {
  base::log(base::kLogInfo, "%s get states callback, request id: %ld, error code: %d", kNotifierTag,
            asSigned(requestId), errorCode);
  post([=](IPyxEventHandler& handler) {
    const std::vector<PyxStateItem> items = toStateItems(states);
    // The user id and items are borrowed from the closure, and the struct is a local, so the
    // handler may use the pointer during the call only.
    const PyxUserState state{userId.c_str(), dataOrNull(items), items.size()};
    handler.onPresenceGetStateResult(requestId, &state, errorCode);
  });
}

// ---- history --------------------------------------------------------------------

void PyxEventNotifier::onGetHistoryMessagesResult(uint64_t requestId,
                                                  const PyxHistoryRecords& records,
                                                  int64_t newStart, int32_t errorCode) {
  base::log(base::kLogInfo,
            "%s get history messages callback, request id: %ld, error code: %d, new start: %ld, "
            "message size: %zu",
            kNotifierTag, asSigned(requestId), errorCode, static_cast<long>(newStart), records.size());
  post([=](IPyxEventHandler& handler) {
    std::vector<PyxHistoryMessage> messages;
    messages.reserve(records.size());
    for (const auto& [ts, r] : records) {
      messages.push_back({static_cast<PyxMessageType>(static_cast<int32_t>(r.messageType)),
                          r.publisher.c_str(), r.payload.c_str(), r.payload.size(),
                          r.customType.c_str(), r.timestamp});
    }
    // Turns the order of the records around: entries stored as 1, 2, 3 are handed out as 3, 2, 1.
    // Only the structs move; the texts they point to stay in the captured records, so the pointers
    // remain valid.
    std::reverse(messages.begin(), messages.end());
    handler.onGetHistoryMessagesResult(requestId, dataOrNull(messages), messages.size(), newStart,
                                       errorCode);
  });
}

}  // namespace zorva::pyx
