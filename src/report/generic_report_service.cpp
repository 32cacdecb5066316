/*
 * Drives the life of a report item from its number to its acknowledgement. New items and resends
 * both pass through sendItem, which builds the packet, keeps the cache up to date, arms the idle
 * check and hands the packet to the link group. When a link connects, one cursor per cache queue
 * marks the numbers to resend, and sendSlice moves both forward, at once and then on timer ticks,
 * until they are done. Acknowledgements take items out of the cache, which the optional HTTP
 * manager shares. The constructors end with start(), which must run before any send because it
 * creates the timers and sets the first number.
 */
#include "report/generic_report_service.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"

namespace zorva::report {
namespace {

// The raw level of the slice-range error line.
constexpr int kReportLogLevelSliceError = 3;

}  // namespace

GenericReportService::GenericReportService(std::unique_ptr<IReportLinkGroup> links,
                                           ReportClock& clock, IReportCacheStore* store,
                                           ReportLogSink& log)
    : links_(std::move(links)),
      clock_(clock),
      store_(store),
      log_(log),
      cache_(GenericReportConfig{}.cacheCapacity) {
  start();
}

GenericReportService::GenericReportService(ReportTransportHelper& helper, ReportClock& clock,
                                           IReportCacheStore* store, ReportLogSink& log,
                                           IReportDomainChecker* domainChecker)
    : clock_(clock), store_(store), log_(log), cache_(GenericReportConfig{}.cacheCapacity) {
  // Made in the body because links_ is declared before config_: the initializer list would hand
  // the group a configuration not yet constructed.
  links_ = std::make_unique<ReportLinkGroup>(helper, config_, clock_, log_, domainChecker);
  start();
}

// Second half of both constructors; links_ must be set by now.
void GenericReportService::start() {
  links_->setCallbacks([this] { onLinkConnected(); },
                       [this](const ReportPacketHeader& h) { onAck(h); });
  sliceTimer_ = clock_.createTimer();
  statsTimer_ = clock_.createTimer();
  idleTimer_ = clock_.createTimer();
  statsTimer_->start([this] { dumpStats(); }, config_.statsDumpIntervalMs);

  cache_.setCapacity(config_.cacheCapacity);
  if (store_) {
    // Trades an empty map for the persisted items, so the store holds none of them until the
    // destructor hands the cache back.
    for (auto& [seq, item] : store_->exchange({})) cache_.insert(seq, std::move(item));
  }
  // Numbering goes on after the restored items, so that a new item can't take the key of a cached
  // one: with 41 as the largest, the next is 42; with an empty cache it is 0.
  nextSeq_ = cache_.largestSeq() ? *cache_.largestSeq() + 1 : 0;
}

GenericReportService::~GenericReportService() {
  // Saved first, while the cache is whole. The HTTP manager and the timers then go before links_,
  // because their callbacks use the cache, this service and the links.
  if (store_) store_->exchange(cache_.all());
  http_.reset();
  idleTimer_.reset();
  statsTimer_.reset();
  sliceTimer_.reset();
  links_.reset();
}

bool GenericReportService::applyCacheSize(int64_t size) {
  if (size < 1) {
    log_.line(base::kLogWarning, "[RS] ignore report cache size:", size,
              "keep:", config_.cacheCapacity);
    return false;
  }
  // Clamped before the narrowing cast: 4294967296 becomes 4294967295, where a bare cast would give
  // 0.
  config_.cacheCapacity = static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
  cache_.setCapacity(config_.cacheCapacity);
  return true;
}

void GenericReportService::refreshServers(const std::vector<ReportServerAddress>& servers,
                                          int32_t source) {
  links_->refreshServers(servers, source);
  if (observer_) observer_->onReportServersRefreshed(servers, source);
}

int GenericReportService::enableHttpReport(const HttpReportConfig& config) {
  // A second call keeps the manager and only gives it the new configuration. If that is refused,
  // the manager stays with the configuration it had.
  if (!http_) http_ = std::make_unique<HttpReportManager>(cache_, config, clock_, log_);
  const bool applied = http_->setHttpReportConfig(config);
  if (applied) {
    // The observer is looked up at each post, so one set after this call is told too.
    http_->setResultCallback([this](uint64_t seq) {
      if (observer_) observer_->onHttpReportPosted(seq);
    });
  }
  log_.line(base::kLogInfo, "[rs] http report enable resend interval:", config.resendIntervalMs);
  return applied ? 0 : -1;
}

void GenericReportService::disableHttpReport() {
  if (!http_) return;
  http_->deactivate();
  http_.reset();
  log_.line(base::kLogInfo, "[rs] http report disable");
}

void GenericReportService::setObserver(IReportServiceObserver* observer) {
  if (observer) observer_ = observer;
}

void GenericReportService::addProtectedClasses(const std::vector<uint32_t>& reportIds) {
  for (uint32_t id : reportIds) cache_.addProtectedId(id);
}

int GenericReportService::sendReport(ReportItem item) {
  // The number is used up even if no link can take the packet; the cached item keeps it for the
  // resend.
  const uint64_t seq = nextSeq_++;
  return sendItem(seq, item, true);
}

// `fresh` is true for a new item and false for one resent from the cache. It decides whether the
// item is stored, kept or dropped here.
int GenericReportService::sendItem(uint64_t seq, const ReportItem& item, bool fresh) {
  // Resends count as activity too, so they also put off the idle shutdown.
  lastActivityMs_ = clock_.nowMs();
  ReportPacketHeader header;
  header.type = item.kind == kReportKindCompressedEvent
                    ? ReportPacketHeader::kTypeCompressedEvent
                    : static_cast<uint8_t>(config_.reportType);
  header.seq = static_cast<uint32_t>(seq);
  // Taken at each send, so a resent item carries the time of the resend, not of its creation.
  header.sentTime = static_cast<uint32_t>(clock_.wallSeconds());
  header.vendorId = item.vendorId;
  header.channelId = item.channelId;
  // The cache may drop the item below: the packet keeps its own copy.
  const int32_t kind = item.kind;
  const std::string payload = item.payload;
  if (config_.networkType == kReportNetwork2G) {
    log_.line(base::kLogWarning, "[RS] force to set report packet qos to 0 due to 2G network");
    header.qos = 0;
    // On 2G a cached item gets one resend at most, as the resend removes it. A new item is stored
    // only while fewer than 20 are cached: with 19 it becomes the twentieth, with 20 it is sent
    // without being kept.
    if (cache_.size() > 19 || !fresh) {
      cache_.remove(seq);
    } else {
      cache_.insert(seq, item);
    }
  } else {
    // The override is read only on this branch; on 2G the byte stays 0 whatever it says.
    header.qos = qosOverride_ != -1 ? static_cast<uint8_t>(qosOverride_) : reportQosByte(item.qos);
    if (fresh) cache_.insert(seq, item);
  }
  // Must follow the update of lastActivityMs_ above, which becomes the origin of a newly started
  // period.
  restartIdleCheck();
  // Wakes HTTP reporting again after an idle shutdown; while it is active this does nothing.
  if (http_) http_->activate();
  return links_->send(kind, header, payload);
}

void GenericReportService::onLinkConnected() {
  if (observer_) observer_->onReportLinkConnected();
  log_.line(base::kLogInfo, "[RS] ResendReportItems report item map size:", cache_.size());
  if (cache_.empty()) return;
  // Fixes the range at the moment of connection, both ends included. Items added later have higher
  // numbers and go out through sendReport, so the slices need not reach them.
  const auto setCursor = [](Cursor& c, const ReportItemCache::Queue& q) {
    c.done = q.empty();
    c.next = q.empty() ? 0 : q.begin()->first;
    c.last = q.empty() ? 0 : q.rbegin()->first;
  };
  setCursor(protectedCursor_, cache_.protectedQueue());
  setCursor(normalCursor_, cache_.normalQueue());
  if (cache_.size() > config_.resendSliceSize) {
    sendSlice();
    if (!protectedCursor_.done || !normalCursor_.done) {
      sliceTimer_->start([this] { sendSlice(); }, config_.resendSliceIntervalMs);
    }
    return;
  }
  // Works on copies and marks the cursors done before sending, so a slice timer still running from
  // an earlier connection finds nothing left and stops at its next tick.
  const Cursor p = protectedCursor_;
  const Cursor n = normalCursor_;
  protectedCursor_.done = true;
  normalCursor_.done = true;
  if (!p.done) sendRange(cache_.protectedQueue(), p.next, p.last);
  if (!n.done) sendRange(cache_.normalQueue(), n.next, n.last);
}

// Covers up to `budget` sequence numbers, counting those with no item. With next 10, last 50 and
// budget 20 it sends 10 to 29, sets next to 30 and returns 20; from next 40 it stops at 50,
// returns 11 and is done. `budget` must be at least 1, since 1 is subtracted from it.
uint64_t GenericReportService::advanceCursor(Cursor& cursor, const ReportItemCache::Queue& queue,
                                             uint64_t budget) {
  const uint64_t end = std::min(cursor.last, cursor.next + budget - 1);
  const uint64_t begin = cursor.next;
  const uint64_t covered = end >= begin ? end - begin + 1 : 0;
  cursor.next = end + 1;
  if (cursor.next > cursor.last) cursor.done = true;
  sendRange(queue, begin, end);
  return covered;
}

// Protected items go first and normal ones get what is left of the slice: if the protected range
// covers 11 of 50 numbers, the normal queue gets 39.
void GenericReportService::sendSlice() {
  uint64_t budget = config_.resendSliceSize;
  if (!protectedCursor_.done && budget > 0) {
    budget -= std::min(budget, advanceCursor(protectedCursor_, cache_.protectedQueue(), budget));
  }
  if (!normalCursor_.done && budget > 0) {
    advanceCursor(normalCursor_, cache_.normalQueue(), budget);
  }
  if (protectedCursor_.done && normalCursor_.done) sliceTimer_->stop();
}

void GenericReportService::sendRange(const ReportItemCache::Queue& queue, uint64_t begin,
                                     uint64_t end) {
  if (end < begin) {
    log_.line(kReportLogLevelSliceError, "[rs] send cache slice error, end:", end, "begin:", begin);
    return;
  }
  // Only the numbers the queue holds: a sparse cache (seq 0 and 10^7) must
  // not walk every number between them. Sending may drop items (2G, stale
  // items), so the numbers are taken first.
  std::vector<uint64_t> seqs;
  for (auto it = queue.lower_bound(begin); it != queue.end() && it->first <= end; ++it) {
    seqs.push_back(it->first);
  }
  for (uint64_t seq : seqs) {
    // Looked up again because an earlier send in this loop may have removed it.
    const ReportItem* item = cache_.get(seq);
    if (item == nullptr) continue;
    if (stillValid(*item)) {
      // sendItem takes a reference and may erase this very entry on 2G, so it gets a copy.
      const ReportItem copy = *item;
      sendItem(seq, copy, false);
    } else {
      cache_.remove(seq);
    }
  }
}

// Decides whether a cached item is still worth a resend; sendRange drops it for good on false.
bool GenericReportService::stillValid(const ReportItem& item) {
  if (item.payload.empty() || item.payload.size() > config_.maxItemLength) return false;
  const uint64_t now = clock_.wallSeconds();
  // The first comparison keeps the unsigned subtraction from wrapping: an item stamped later than
  // the present clock counts as new, not as very old.
  if (now > item.time && now - item.time > config_.maxItemAgeS) return false;
  // Accepts values up to 20, and 50; 21 and 49 are refused.
  if (!(item.qos < 21 || item.qos == 50)) return false;
  if (item.kind >= 4) {
    log_.line(base::kLogWarning, "[RS] Invalid cache report type:", item.kind);
    return false;
  }
  return true;
}

void GenericReportService::onAck(const ReportPacketHeader& header) {
  cache_.remove(header.seq);
  if (http_) http_->onLinkAck();
  if (observer_) observer_->onReportAck(header);
}

// The idle check counts its period from the last send. Re-arming its timer
// at every send would wake the timer thread once per report, so a running
// check is left alone here and moves itself on at its tick instead, which
// gives the same ticks.
void GenericReportService::restartIdleCheck() {
  if (idleTimer_->isRunning()) return;
  idleOriginMs_ = lastActivityMs_;
  idleShortened_ = false;
  idleTimer_->start([this] { onIdleTick(); }, config_.idleCheckIntervalMs);
}

// Example with a period of 60 s: the check starts at 0 and another send comes at 20 s. The tick at
// 60 s moves the origin to 20 s and sets the timer to the 20 s left. The tick at 80 s finds no
// later send, restores the full period and runs the check.
void GenericReportService::onIdleTick() {
  const uint64_t now = clock_.nowMs();
  if (lastActivityMs_ != idleOriginMs_) {
    // A send came after the period began: the tick belongs one period after
    // that send.
    idleOriginMs_ = lastActivityMs_;
    const uint64_t due = lastActivityMs_ + config_.idleCheckIntervalMs;
    if (due > now) {
      idleTimer_->start([this] { onIdleTick(); }, static_cast<uint32_t>(due - now));
      idleShortened_ = true;
      return;
    }
  }
  // The full period is restored before the check, because onIdleCheck may stop the timer and a
  // start after that would revive it.
  if (idleShortened_) {
    idleTimer_->start([this] { onIdleTick(); }, config_.idleCheckIntervalMs);
    idleShortened_ = false;
  }
  onIdleCheck();
}

// Anything still cached keeps the links up, however long ago the last send was.
void GenericReportService::onIdleCheck() {
  if (!cache_.empty()) return;
  const uint64_t now = clock_.nowMs();
  // With an idle time of 120 s and a last send at 10 s, the links stay up through 130 s and go
  // down at the first check after it.
  if (lastActivityMs_ + config_.idleTimeMs >= now) return;
  log_.line(base::kLogInfo, "[RS] deactive report service since no report activity in",
            config_.idleTimeMs / 1000, "seconds.");
  links_->deactivate();
  // With the timer stopped, the next send finds it idle and starts a fresh period.
  idleTimer_->stop();
  if (http_) http_->deactivate();
}

void GenericReportService::dumpStats() {
  // This is the next number to be given out, not the last one used.
  log_.line(base::kLogInfo, "[RS] report stats: seq:", nextSeq_);
  log_.line(base::kLogInfo, "[RS] report stats: report item map size:", cache_.size());
  log_.line(base::kLogInfo, "[RS] report stats: tx bytes:", links_->txBytes());
  log_.line(base::kLogInfo, "[RS] report stats: rx bytes:", links_->rxBytes());
  links_->logRemoteServer();
}

}  // namespace zorva::report
