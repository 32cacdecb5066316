/*
 * Carries one request for stored messages from the application's call to its result. Checks and
 * the rate limit run on the caller's thread, then the query crosses to the main queue, where the
 * message manager registers it with the request tracker and sends it as a packet. The result comes
 * from one of three places: a refusal posted by getMessages, a response, or a timeout. All three
 * report through the notifier under the request id, which travels inside the packet's request key
 * and is read back from it. A response or timeout clears the tracker entry before it reports.
 */
#include "pyx/message/message_history.h"

#include "base/log/log.h"
#include "commons/clock.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/names.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/core/request_tracker.h"
#include "pyx/message/compression_filter.h"
#include "pyx/message/history_record.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/message_encryptor.h"
#include "pyx/message/message_packets.h"
#include "pyx/message/message_sender.h"
#include "xpal/xpal.h"

namespace zorva::pyx {

namespace {

constexpr char kHistoryTag[] = "[pyx-history]";
constexpr uint32_t kHistoryNameLength = 64;
constexpr int32_t kErrInvalidName = -10008;
constexpr int32_t kErrInvalidChannelType = -10019;
constexpr int32_t kErrNotPermitted = -15004;
constexpr int32_t kErrBadTimeRange = -15002;
// Also returned when the request's task never ran on the main queue, not just when no session is
// attached.
constexpr int32_t kHistoryErrNotLoggedIn = -10002;
// Covers both history turned off on this side and response code 4 from the service.
constexpr int32_t kErrHistoryDisabled = -15005;
constexpr int32_t kErrHistoryFailed = -15001;
constexpr int32_t kErrHistoryTimeout = -15003;
constexpr int32_t kErrRateLimited = -10021;

// Flags bits of a history entry (the message flags layout).
constexpr uint64_t kFlagEncrypted = 1ull << 24;
// Reads the five bits 25 to 29, just above the encrypted bit. Flags 0x0B000000 have bit 24 set and
// give an overhead of 5.
uint8_t overheadOfFlags(uint64_t flags) { return static_cast<uint8_t>((flags >> 25) & 0x1f); }

}  // namespace

// The first failing check decides the code, so an empty name with channel type 1 is an invalid
// name whatever else is wrong.
int32_t checkHistoryRequest(const char* channel, int32_t channelType,
                            const PyxGetMessagesOptions& options, const std::string& localUserId,
                            uint32_t countLimit, uint64_t requestId, PyxHistoryQuery& query) {
  std::string name = channel ? channel : "";
  // Must come before the name check, which would otherwise refuse a user request without a name.
  // The local id put in here then passes the ownership check below.
  if (channelType == kPyxHistoryChannelUser && name.empty()) name = localUserId;
  if (!isValidName(name.c_str(), kHistoryNameLength)) {
    base::log(base::kLogError, "%s invalid channel name", kHistoryTag);
    return kErrInvalidName;
  }
  if (channelType != kPyxHistoryChannelMessage && channelType != kPyxHistoryChannelUser) {
    base::log(base::kLogError, "%s invalid channel type", kHistoryTag);
    return kErrInvalidChannelType;
  }
  if (channelType == kPyxHistoryChannelUser && name != localUserId) {
    base::log(base::kLogError, "%s operation not permit", kHistoryTag);
    return kErrNotPermitted;
  }
  // Start is the newer bound and end the older one. With end 1000, a start of 86401000 is exactly
  // one day and passes, 86401001 is refused, and so is a start of 1000. When either bound is 0 the
  // range is not checked.
  if (options.start != 0 && options.end != 0 &&
      (options.end >= options.start || options.start - options.end > kPyxHistoryMaxSpanMs)) {
    base::log(base::kLogError, "%s invalid start or end time", kHistoryTag);
    return kErrBadTimeRange;
  }
  // Written only once every check has passed, so a refused request leaves the query untouched.
  query.requestId = requestId;
  query.start = options.start;
  query.end = options.end;
  query.channel = std::move(name);
  query.channelType = channelType;
  // With a limit of 100, a count of 0 or 250 becomes 100 and a count of 20 stays 20.
  query.count = options.messageCount == 0 || options.messageCount > countLimit
                    ? countLimit
                    : options.messageCount;
  return 0;
}

PyxHistoryImpl::PyxHistoryImpl(IPyxHistoryHost& host, std::shared_ptr<PyxQpsLimiter> limiter)
    : host_(host), limiter_(std::move(limiter)), ref_(new base::XpalRefObject()) {}

PyxHistoryImpl::~PyxHistoryImpl() { ref_.reset(); }

void PyxHistoryImpl::getMessages(const char* channel, int32_t channelType,
                                 const PyxGetMessagesOptions& options, uint64_t& requestId) {
  // The caller's variable is set before any result can be posted, so a result that arrives early
  // can already be matched. The local copy is what the task captures, since the reference may be
  // gone by the time it runs.
  requestId = nextRequestId();
  const uint64_t id = requestId;
  const int32_t code = getMessagesInternal(channel, channelType, options, id);
  if (code == 0) return;
  IPyxHistoryHost* host = &host_;
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), "onGetMessagesFailed",
                   [host, id, code](uint64_t, void* robj) {
                     // A free-only run exists just to release the task; the host must not be
                     // touched from it.
                     if (base::isFreeOnly(robj)) return;
                     host->notifier().onGetHistoryMessagesResult(id, {}, 0, code);
                   });
}

int32_t PyxHistoryImpl::getMessagesInternal(const char* channel, int32_t channelType,
                                            const PyxGetMessagesOptions& options,
                                            uint64_t requestId) {
  PyxHistoryQuery query;
  const int32_t code = checkHistoryRequest(channel, channelType, options, host_.localUserId(),
                                           host_.historyCountLimit(), requestId, query);
  if (code != 0) return code;
  // Taken after the checks, so a malformed request does not use up the rate allowance. Without a
  // limiter every request is refused.
  if (!limiter_ || !limiter_->tryAcquire("pyx.qps.get_messages")) {
    base::log(base::kLogError, "%s get messages operation exceed limitation", kHistoryTag);
    return kErrRateLimited;
  }
  base::XpalAres ares;
  bool ran = false;
  // The lambda holds references to query and ran on this stack frame, so the call has to finish
  // with it before this method returns. The host's code comes back as the result.
  const int32_t ret = base::invokeOnMainQueue(
      [this, &query, &ran](xpal_ref_t) {
        ran = true;
        const int32_t r = host_.getHistoryMessages(query);
        base::log(base::kLogInfo,
                  "%s get messages ret: %d, reqId: %ld start: %ld end: %ld count: %d", kHistoryTag,
                  r, static_cast<long>(query.requestId), static_cast<long>(query.start),
                  static_cast<long>(query.end), static_cast<int>(query.count));
        return r;
      },
      "getMessagesInternal", ref_.get(), ares.id());
  // A request that never reached the main queue would otherwise get no
  // result at all.
  if (!ran) {
    base::log(base::kLogError, "%s get messages could not run on the main queue", kHistoryTag);
    return kHistoryErrNotLoggedIn;
  }
  return ret;
}

// Returning 0 means the tracker took the request, not that messages were found. A non-zero code
// goes back through getMessagesInternal, and getMessages turns it into the result.
int32_t PyxMessageManager::getHistoryMessages(const PyxHistoryQuery& query) {
  if (!host_.isSessionAttached()) return kHistoryErrNotLoggedIn;
  if (!host_.isHistoryEnabled()) {
    base::log(base::kLogError, "%s history not enable", "[pyx-msg-mgr]");
    return kErrHistoryDisabled;
  }
  PyxHistoryRequestPacket request;
  // Request 7 on instance 42 gets the key 7_42; the response handler takes the 7 back out of it.
  request.requestKey = joinNumbers(static_cast<int64_t>(query.requestId), host_.instanceId());
  request.start = query.start;
  request.end = query.end;
  request.channel = query.channel;
  request.count = query.count;
  request.channelKind = query.channelType == kPyxHistoryChannelMessage ? 1 : 0;
  const uint64_t requestId = query.requestId;
  // Nothing is sent directly here: the packet leaves from the first callback, which owns a copy
  // because the local is gone by then. Every attempt thus carries the same key. Out of session the
  // callback sends nothing, but it does not end the request.
  host_.requestTracker().add(
      requestId, settings_.historyApiTimeoutMs, settings_.historyApiMaxRetries,
      [this, request] {
        if (inSession_) host_.sendPacket(request);
      },
      [this, requestId] { onHistoryTimeout(requestId); });
  return 0;
}

void PyxMessageManager::onHistoryResponse(const PyxHistoryResponsePacket& response) {
  const uint64_t requestId = requestIdFromKey(response.requestKey);
  PyxRequestTracker& tracker = host_.requestTracker();
  // Drops a response whose request was already answered or timed out, for example the second
  // answer to a resent request, so the application does not get another result.
  if (!tracker.isPending(requestId)) return;
  tracker.clearTimeout(requestId);
  base::log(base::kLogInfo,
            "%s on get history message response, target: %s request id: %ld, server code: %u",
            "[pyx-msg-mgr]", response.channel.c_str(), static_cast<long>(requestId), response.code);

  int32_t errorCode = 0;
  if (response.code == 4) {
    errorCode = kErrHistoryDisabled;
  } else if (response.code != 0) {
    errorCode = kErrHistoryFailed;
  }
  PyxHistoryRecords records;
  bool decodeFailed = false;
  if (errorCode == 0) {
    // Stored entries travel as they were published: inflate, then decrypt
    // with the session's key. An entry that does not decode fails the page
    // rather than reaching the application as an empty message.
    PyxCompressionFilter inflater(settings_.minZipLength);
    PyxEncryptionFilter decrypter(host_.encryptionMode(), host_.encryptor());
    for (const PyxHistoryEntry& entry : response.entries) {
      PyxMessage m;
      m.kind = kindOfFlags(entry.flags);
      m.compression = compressionOfFlags(entry.flags);
      m.encrypted = (entry.flags & kFlagEncrypted) != 0 ? 1 : 0;
      m.overhead = overheadOfFlags(entry.flags);
      // The payload goes into the field that matches its state; after the filters the readable
      // bytes are taken from payload in both cases.
      if (m.compression != kPyxCompressionNone) {
        m.compressedPayload = entry.payload;
      } else {
        m.payload = entry.payload;
      }
      // The order matters: an unknown compression value is refused before the inflater sees it,
      // and decryption works on inflated bytes. Entries without the encrypted bit skip decryption.
      const bool decoded = m.compression <= kPyxCompressionZlib && inflater.onReceive(m) == 0 &&
                           (m.encrypted == 0 || decrypter.onReceive(m) == 0);
      if (!decoded) {
        base::log(base::kLogError, "%s history entry of %s at %lu does not decode", "[pyx-msg-mgr]",
                  response.channel.c_str(), static_cast<unsigned long>(entry.timestamp));
        errorCode = kErrHistoryFailed;
        decodeFailed = true;
        // Entries decoded earlier are dropped too, so the application gets either the whole page
        // or an error with no records.
        records.clear();
        break;
      }
      PyxHistoryRecord record;
      // Binary messages are type 0, everything else type 1.
      record.messageType =
          (m.kind == kPyxKindUserBinary || m.kind == kPyxKindChannelBinary) ? 0 : 1;
      record.publisher = entry.publisher;
      record.payload = std::move(m.payload);
      auto custom = entry.properties.find("customType");
      if (custom != entry.properties.end()) record.customType = custom->second;
      record.timestamp = entry.timestamp;
      records.emplace(static_cast<int64_t>(entry.timestamp), std::move(record));
    }
  }
  // The start for the next page, or 0 when there is none. A page that failed to decode also gives
  // 0, even if the service has more.
  const int64_t newStart =
      !decodeFailed && response.hasMore != 0 ? static_cast<int64_t>(response.newStart) : 0;
  host_.notifier().onGetHistoryMessagesResult(requestId, records, newStart, errorCode);
}

void PyxMessageManager::onHistoryTimeout(uint64_t requestId) {
  base::log(base::kLogInfo, "[pyx-msg] get history messages timeout, requestId %lu",
            static_cast<unsigned long>(requestId));
  // Cleared before reporting, so a response that arrives later fails the pending test and is
  // ignored.
  host_.requestTracker().clearTimeout(requestId);
  host_.notifier().onGetHistoryMessagesResult(requestId, {}, 0, kErrHistoryTimeout);
}

}  // namespace zorva::pyx
