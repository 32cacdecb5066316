/*
 * Thins out counter samples by report rules and passes the survivors on with an aggregated value.
 * State is kept per space, counter and peer: addCountersInPlace finds the space, filterCounter
 * folds each sample into its peer's aggregates and decides whether it goes, and deliver sends the
 * kept ones to the batching manager or straight to the link. The rules come from the configuration
 * text or the built-in one, and applying them to a space discards that space's send history. A
 * link has to be set with setLink before samples can leave. buildReport stands apart from this
 * path and only packs samples into an enveloped message.
 */
#include "report/counters/counter_collector.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <map>

#include "base/log/log.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "commons/proto/counter.pb-c.h"
#include "report/counter_reporter_mgr.h"
#include "report/counters/counter_definitions.h"
#include "report/report_envelope.h"

namespace zorva::report {

namespace {

constexpr char kCollectorTag[] = "[RCC]";
constexpr int32_t kCollectorGlobalRuleId = ReportRuleBuilder::kGlobalId;

// Aggregates are computed in 64 bits and saturate here, so a long or extreme run stops at the
// int32 limits instead of wrapping.
int32_t clampCounterAggregate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

CounterSample freshCounterSample() {
  CounterSample s;
  s.value = -1;
  s.tagErrorCode = 6;
  return s;
}

// Read afresh at each call, and on when the key is absent.
bool counterOptimizationEnabled() {
  return commons::getConfigBool(CounterCollector::kOptimizationKey).value_or(true);
}

void appendCounterRule(std::string& text, int32_t id, int32_t interval) {
  // The text starts as "{", so a size of 1 means no rule has been written yet and no comma is due.
  if (text.size() > 1) text += ",";
  const std::string n = std::to_string(id);
  text += "\"data.report.counter." + n + "\":{\"id\":" + n +
          ",\"report_count\":1,\"report_interval\":" + std::to_string(interval) +
          ",\"type\":\"counter\"}";
}

}  // namespace

CounterPeerState::CounterPeerState() : last_item(freshCounterSample()) {}

// Starts a new aggregation window only; the send history, last_sent_value and last_item stay.
void CounterPeerState::zeroAggregates() {
  sample_count = 0;
  sum = 0;
  max = 0;
  average = 0;
  last = 0;
}

// The batching manager hands its lists to the collector's link.
class CounterCollector::LinkAdapter final : public ICounterReportSink {
 public:
  explicit LinkAdapter(IReportSink& link) : link_(link) {}
  void reportCounters(const std::vector<CounterItem>& counters) override {
    link_.reportCounters(&counters);
  }

 private:
  IReportSink& link_;
};

// Written in the same JSON form as the configuration, so that applyRules can run both through
// ReportRuleBuilder::build.
std::string CounterCollector::buildDefaultRulesText() {
  std::string text = "{";
  for (int32_t id : defaultRuleIdsInterval0()) appendCounterRule(text, id, 0);
  for (int32_t id : defaultRuleIdsInterval2()) appendCounterRule(text, id, 2);
  for (int32_t id : defaultRuleIdsInterval2Second()) appendCounterRule(text, id, 2);
  if (text.size() > 1) text += ",";
  text += "\"data.report.counter.all\":{\"id\":-1,\"report_count\":1,\"report_interval\":6}";
  text += "}";
  return text;
}

CounterCollector::CounterCollector() : ref_(new base::XpalRefObject()) {
  spaces_.max_load_factor(1.0f);
  defaultRulesText_ = buildDefaultRulesText();
  // The manager must be constructed on the main queue, so this constructor is bound to it too
  // while the optimization is on.
  if (counterOptimizationEnabled()) reporterMgr_ = std::make_unique<CounterReporterMgr>();
  // No space exists yet, so this only stores the text; rules are applied when a space's first
  // samples arrive.
  reloadConfig();
  commons::ConfigObserver::add(
      watches_, {kConfigKey}, ref_->refId(), [this] { reloadConfig(); }, &settleTimer_,
      kReloadSettleMs);
  if (const std::optional<commons::JsonValue> levels = commons::getConfigJson(kLevelKey)) {
    ReportLevelConfig::instance().parse(*levels);
  }
}

CounterCollector::~CounterCollector() {
  commons::ConfigObserver::removeAll(watches_, &settleTimer_);
  ref_.reset();
  // The manager holds a plain pointer to linkAdapter_ as its sink, so it is destroyed first.
  reporterMgr_.reset();
  linkAdapter_.reset();
}

void CounterCollector::setLink(IReportSink* link) {
  link_ = link;
  if (!reporterMgr_) return;
  // Detached before the old adapter is freed, so the manager is not left pointing at it. Records
  // already queued stay and go to the new link.
  reporterMgr_->setSink(nullptr);
  linkAdapter_.reset();
  if (link != nullptr) {
    linkAdapter_ = std::make_unique<LinkAdapter>(*link);
    reporterMgr_->setSink(linkAdapter_.get());
  }
}

void CounterCollector::forceReport() {
  if (reporterMgr_) reporterMgr_->forceReport();
}

// The space's entry itself stays, so its next samples do not run applyRules again; getCounterState
// gives the newly made states globalRule_ instead.
void CounterCollector::clearSpace(uint64_t spaceId) {
  if (const auto it = spaces_.find(spaceId); it != spaces_.end()) it->second.clear();
}

void CounterCollector::reloadConfig() {
  std::string text = commons::readConfigValueAny(kConfigKey);
  // The watch creates the key as an empty JSON string.
  if (text.empty() || text == "\"\"") return;
  configText_ = std::move(text);
  // Reached only with a usable text: an empty read leaves the previous text and rules in force.
  // applyRules adds no space, which keeps this iteration valid.
  for (auto& [spaceId, states] : spaces_) applyRules(spaceId);
}

void CounterCollector::applyRules(uint64_t spaceId) {
  const auto space = spaces_.find(spaceId);
  if (space == spaces_.end()) {
    base::log(base::kLogWarning, "%s: space id not found:%" PRIu64, kCollectorTag, spaceId);
    return;
  }
  ReportRuleMap configured = ReportRuleBuilder::build(configText_, false);
  ReportRuleMap defaults = ReportRuleBuilder::build(defaultRulesText_, false);
  bool defaultsInForce = false;
  // The built-in set is replaced as a whole, not merged: a configuration naming only counter 12
  // gives 12 its own rule, the other defined counters the built-in global rule, and drops the
  // built-in per-counter rules.
  if (configured.empty()) {
    configured = defaults;
    defaultsInForce = true;
  }
  if (configured.count(kCollectorGlobalRuleId) == 0) configured[kCollectorGlobalRuleId] = defaults[kCollectorGlobalRuleId];
  space->second.clear();
  ReportRule global = configured[kCollectorGlobalRuleId];
  global.defaults_in_force = defaultsInForce;
  // The global rule must go first: applyRule clears the space's states for it and writes it to the
  // defined counters, which would wipe per-counter rules applied earlier.
  applyRule(kCollectorGlobalRuleId, global, spaceId);
  for (auto& [id, rule] : configured) {
    if (id == kCollectorGlobalRuleId) continue;
    ReportRule r = rule;
    r.defaults_in_force = defaultsInForce;
    applyRule(id, r, spaceId);
  }
}

void CounterCollector::applyRule(int32_t id, const ReportRule& rule, uint64_t spaceId) {
  // An invalid rule is skipped without touching any state; if it is the global one, globalRule_
  // keeps its former value.
  if (!rule.isValid()) {
    base::log(base::kLogInfo, "%s: invalid config rule, count:%d, interval:%d", kCollectorTag,
              static_cast<int>(rule.report_count), static_cast<int>(rule.report_interval));
    return;
  }
  SpaceStates& states = spaceStates(spaceId);
  if (id != kCollectorGlobalRuleId) {
    setRule(states[id], rule);
    return;
  }
  globalRule_ = rule;
  states.clear();
  for (const auto& [cid, row] : internalCounterDefinitions()) setRule(states[cid], rule);
  for (const auto& [cid, row] : externalCounterDefinitions()) {
    // The fallback counter gets no state here; getCounterState makes it on first use.
    if (cid != kFallbackCounterId) setRule(states[cid], rule);
  }
}

// With the history gone, the next sample of each peer counts as a first one for the window and for
// the change check.
void CounterCollector::setRule(CounterState& state, const ReportRule& rule) {
  state.rule = rule;
  for (auto& [uid, peer] : state.peers) {
    peer.last_sent_value = -1;
    peer.sent_times.clear();
    peer.zeroAggregates();
  }
}

CounterCollector::SpaceStates& CounterCollector::spaceStates(uint64_t spaceId) {
  auto [it, made] = spaces_.try_emplace(spaceId);
  if (made) it->second.max_load_factor(1.0f);
  return it->second;
}

CounterState& CounterCollector::getCounterState(int32_t id, SpaceStates& states) {
  // Ids that convert to the same id share one state, and with it the rule, the peers and the
  // aggregates.
  const int32_t real = convertCounterId(id);
  CounterState& state = states[real];
  if (!state.rule.active && globalRule_.active) setRule(state, globalRule_);
  if (globalRule_.defaults_in_force) {
    bool known = false;
    // The cached flags describe the converted id. When the caller's id differs, the caller's own
    // id has to be looked up, or a mapped counter would pass as known.
    if (id == real) {
      counterDefinition(state, real);
      known = state.internal || state.external;
    } else {
      known = isInternalCounter(id) || isExternalCounter(id);
    }
    // Counters the built-in rules do not know always pass.
    if (id == kFallbackCounterId || !known) setRule(state, ReportRule{true, 1, 0, false});
  }
  return state;
}

void CounterCollector::counterDefinition(CounterState& state, int32_t id) {
  // Filled once per state. A level is therefore not looked up again until the states of the space
  // are cleared, as applyRules does.
  if (state.definition_cached) return;
  const CounterDefinition def = lookupCounterDefinition(id);
  state.level = def.level;
  state.kind = def.kind;
  state.category = def.category;
  state.internal = isInternalCounter(id);
  state.external = isExternalCounter(id);
  const CounterDefinitionMap& internal = internalCounterDefinitions();
  const auto it = internal.find(id);
  // -1 is neither an audio nor a video category, so the peer media flags in filterCounter do not
  // touch such counters.
  state.media_category = it != internal.end() ? it->second.second : -1;
  state.definition_cached = true;
  ReportLevelConfig::instance().getLevel(id, state.level);
}

int32_t CounterCollector::mediaCategory(CounterState& state, int32_t id) {
  const int32_t real = convertCounterId(id);
  if (id == real) {
    counterDefinition(state, real);
    return state.media_category;
  }
  // The state caches the category of the converted id, so a mapped id is looked up under its own
  // number.
  const CounterDefinitionMap& internal = internalCounterDefinitions();
  const auto it = internal.find(id);
  return it != internal.end() ? it->second.second : -1;
}

void CounterCollector::addCounters(std::vector<CounterSample> list, bool bypass_rules) {
  addCountersInPlace(std::span<CounterSample>(list), bypass_rules);
}

void CounterCollector::addCountersInPlace(std::span<CounterSample> list, bool bypass_rules) {
  if (list.empty()) return;
  size_t kept = list.size();
  if (!bypass_rules) {
    // The whole list is judged under the first sample's space, so a list must not mix spaces.
    const uint64_t space = list.front().spaceId;
    auto found = spaces_.find(space);
    if (found == spaces_.end()) {
      base::log(base::kLogInfo, "%s: Create counter rule for space id: %" PRIu64, kCollectorTag, space);
      spaceStates(space);
      applyRules(space);
      found = spaces_.find(space);
    }
    // Nothing below adds or removes a space, so the states stay put.
    SpaceStates& states = found->second;
    kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      CounterState& state = getCounterState(list[i].counterId, states);
      if (filterCounter(state, list[i])) {
        // Kept samples move to the front in their order, refused ones end up behind. With A
        // refused, [A, B, C] becomes [B, A, C], then [B, C, A], and kept is 2. Callers see their
        // list reordered and the kept values overwritten.
        if (kept != i) std::swap(list[kept], list[i]);
        ++kept;
      }
    }
  }
  if (kept != 0) deliverPrefix(list, kept);
}

void CounterCollector::deliverPrefix(std::span<CounterSample> list, size_t count) {
  // delivery_ is in use by the outer call here; appending to it could move the samples that the
  // sink is still reading.
  if (delivering_) {
    // A sink that reports again from inside a delivery gets its own list.
    std::vector<CounterSample> copy(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
    deliver(copy);
    return;
  }
  delivering_ = true;
  // Moved in and back out: the texts' buffers travel with them and return
  // to the caller's samples, the list keeps its capacity.
  for (size_t i = 0; i < count; ++i) delivery_.push_back(std::move(list[i]));
  deliver(delivery_);
  // The samples leave delivery_ as soon as the sink returns, so a sink that needs them later has
  // to copy them, as CounterReporterMgr::addCounters does.
  for (size_t i = 0; i < count; ++i) list[i] = std::move(delivery_[i]);
  delivery_.clear();
  delivering_ = false;
}

void CounterCollector::deliver(std::vector<CounterSample>& list) {
  if (link_ == nullptr) {
    base::log(base::kLogInfo, "%s: link not set", kCollectorTag);
    return;
  }
  // Switching the optimization off takes effect with the next delivery, while records already
  // queued still leave through the manager. Switching it on later has no effect if the collector
  // was built without a manager.
  if (reporterMgr_ && counterOptimizationEnabled()) {
    reporterMgr_->addCounters(&list);
  } else {
    link_->reportCounters(&list);
  }
  if (base::isLogLevelEnabled(base::kLogDebug)) {
    base::log(base::kLogDebug, "%s", debugDump(list).c_str());
  }
}

std::string CounterCollector::debugDump(const std::vector<CounterSample>& list) {
  std::string text = "OrvidCounters {\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const CounterSample& s = list[i];
    text += "[" + std::to_string(static_cast<uint32_t>(s.counterId)) + "|" +
            std::to_string(s.peer) + "|" + std::to_string(s.value) + "]";
    if (i + 1 < list.size()) {
      text += ", ";
      if ((i + 1) % 10 == 0) text += "\n";
    }
  }
  text += "\n}";
  return text;
}

bool CounterCollector::filterCounter(CounterState& state, CounterSample& sample) {
  // Done before any refusal, so samples that are held back still count in the value sent later.
  CounterPeerState& peer = updatePeerAggregates(state, sample);
  PeerMediaFlags flags;
  if (const auto it = peerMediaFlags_.find(sample.peer); it != peerMediaFlags_.end()) {
    flags = it->second;
  }
  // Categories 0 and 2 are treated as audio, 1 and 3 as video; a peer flagged as lacking that
  // medium has those counters held back.
  const int32_t category = mediaCategory(state, sample.counterId);
  const bool audio = category == 0 || category == 2;
  const bool video = category == 1 || category == 3;
  if (state.rule.active && !isWindowOpen(state, peer)) return false;
  const bool worthy = isReportWorthy(state, peer);
  if (video && flags.no_video) return false;
  if (!worthy) return false;
  if (audio && flags.no_audio) return false;
  // The sample leaves with the window's aggregate, not its own reading. It must be taken before
  // recordSend, which zeroes the aggregates.
  sample.value = aggregatedValue(state, peer);
  recordSend(peer, sample.lts, sample.value, state.rule);
  return true;
}

CounterPeerState& CounterCollector::updatePeerAggregates(CounterState& state,
                                                        const CounterSample& sample) {
  state.current_peer = sample.peer;
  CounterPeerState& peer = state.peers[sample.peer];
  // Samples come every 2 s: a window of half the interval in samples.
  if (peer.sample_count >= state.rule.halfInterval()) peer.zeroAggregates();
  const int32_t v = sample.value;
  // The texts of the sample are never read back: only its numbers and
  // marks are kept.
  CounterSample& last = peer.last_item;
  last.counterId = sample.counterId;
  last.lts = sample.lts;
  last.value = sample.value;
  last.peer = sample.peer;
  last.spaceId = sample.spaceId;
  last.streamId = sample.streamId;
  last.tagErrorCode = sample.tagErrorCode;
  last.contextFlag = sample.contextFlag;
  last.minuteFlag = sample.minuteFlag;
  last.startupFlag = sample.startupFlag;
  peer.last = v;
  peer.sum = clampCounterAggregate(static_cast<int64_t>(peer.sum == -1 ? 0 : peer.sum) + v);
  peer.max = std::max(peer.max, v);
  const int64_t total = static_cast<int64_t>(peer.average) * peer.sample_count + v;
  // A running integer average, truncated at each step: 5, 6, 6 gives 5, then 11 / 2 = 5, then 16 /
  // 3 = 5, although the exact mean is about 5.67.
  peer.average = clampCounterAggregate(total / (static_cast<int64_t>(peer.sample_count) + 1));
  peer.sample_count += 1;
  return peer;
}

bool CounterCollector::isWindowOpen(const CounterState& state, CounterPeerState& peer) {
  const ReportRule& rule = state.rule;
  if (rule.active) {
    // A count of 0 silences the counter; an interval of 0 leaves the window open for each sample.
    if (rule.report_count == 0) return false;
    if (rule.report_interval == 0) return true;
  }
  if (peer.sent_times.empty()) return true;
  const int64_t t = peer.last_item.lts;
  const int64_t newest = peer.sent_times.back();
  if (t < newest) {
    // Far older than the window is the wall clock stepping back, not a late
    // sample: against the old history the counter would stay silent until
    // the clock caught up.
    const uint64_t back = static_cast<uint64_t>(newest) - static_cast<uint64_t>(t);
    // With an interval of 6 and a newest send at 100000, a sample at 97000 is 3000 back and
    // refused, while one at 90000 is 10000 back, clears the history and passes.
    if (back > static_cast<uint64_t>(rule.report_interval) * 1000u) {
      peer.sent_times.clear();
      return true;
    }
    base::log(base::kLogInfo, "%s: unordered timestamp found for id:%d", kCollectorTag,
              peer.last_item.counterId);
    return false;
  }
  // Measured from the oldest send kept, since the rule limits the number of sends over the
  // interval. The subtraction is unsigned so that extreme timestamps cannot overflow a signed
  // type.
  const auto elapsed =
      static_cast<uint32_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(peer.sent_times.front()));
  if (!rule.isWindowFull(static_cast<uint32_t>(peer.sent_times.size()), elapsed)) return true;
  // Under the built-in rules a full window still lets minute and startup samples through;
  // configured rules make no such exception.
  if (!rule.defaults_in_force) return false;
  return peer.last_item.minuteFlag || peer.last_item.startupFlag;
}

bool CounterCollector::isReportWorthy(CounterState& state, const CounterPeerState& peer) {
  const int32_t id = peer.last_item.counterId;
  const int32_t real = convertCounterId(id);
  counterDefinition(state, real);
  const int32_t level = state.level;
  // The order of these checks decides: critical passes whatever follows, obsolete is refused
  // before the marks or a missing history could let it through. Higher numbers mean less important
  // levels.
  if (level == kCounterLevelCritical) return true;
  if (level == kCounterLevelObsolete) {
    base::log(base::kLogInfo, "%s: get report value failed for counter:%d", kCollectorTag, id);
    return false;
  }
  if (id < 200 && level > kCounterLevelNormal) return false;
  if (!peer.last_item.contextFlag && (peer.last_item.minuteFlag || peer.last_item.startupFlag)) {
    return true;
  }
  if (peer.sent_times.empty()) return true;
  if (!state.internal && (!state.external || real == kFallbackCounterId)) return true;
  // Counters ranked below high go out on their first send, or earlier in this method through the
  // marks; otherwise they stay silent while a send history exists.
  if (level > kCounterLevelHigh) return false;
  // Only a changed aggregate is worth another send: after sending 30, a window that again gives 30
  // is held back.
  return aggregatedValue(state, peer) != peer.last_sent_value;
}

int32_t CounterCollector::aggregatedValue(CounterState& state, const CounterPeerState& peer) {
  counterDefinition(state, convertCounterId(peer.last_item.counterId));
  switch (state.kind) {
    case kCounterKindLast:
      return peer.last;
    case kCounterKindMax:
      return peer.max;
    case kCounterKindSum:
      return peer.sum;
    default:
      return peer.average;
  }
}

void CounterCollector::recordSend(CounterPeerState& peer, int64_t lts, int32_t value,
                                  const ReportRule& rule) {
  // The sample is still sent, but nothing is recorded: the aggregates run on and the window does
  // not count this send.
  if (lts == 0) {
    base::log(base::kLogInfo, "%s: invalid send timestamp found, it should not be 0", kCollectorTag);
    return;
  }
  peer.last_sent_value = value;
  peer.zeroAggregates();
  // With one send allowed per interval only the newest time matters, so the history stays at a
  // single entry.
  if (!peer.sent_times.empty() && rule.report_count == 1) {
    peer.sent_times.back() = lts;
    return;
  }
  const uint32_t intervalMs = rule.report_interval * 1000u;
  // Drops sends older than the interval. With an interval of 6 and sends at 1000 and 4000, a send
  // at 8000 removes 1000 (7000 < 8000) and keeps 4000. One exactly an interval old stays.
  while (!peer.sent_times.empty() && peer.sent_times.front() + intervalMs < lts) {
    peer.sent_times.pop_front();
  }
  peer.sent_times.push_back(lts);
}

std::string CounterCollector::buildReport(std::span<const CounterSample> samples) {
  // Reused per thread: a report of 55 counters allocates only its bytes.
  thread_local std::vector<Zorva__Pb__Counter__CounterItem> items;
  thread_local std::vector<Zorva__Pb__Counter__CounterItem*> pointers;
  thread_local std::string inner;
  items.resize(samples.size());
  // Both vectors get their final size before any address is taken; growing items later would leave
  // pointers dangling.
  pointers.resize(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const CounterSample& s = samples[i];
    Zorva__Pb__Counter__CounterItem& item = items[i];
    item = ZORVA__PB__COUNTER__COUNTER_ITEM__INIT;
    item.lts = s.lts;
    item.id = s.counterId;
    item.value = s.value;
    item.tagerrorcode = s.tagErrorCode;
    item.streamid = s.streamId;
    pointers[i] = &item;
  }
  Zorva__Pb__Counter__Counter counter = ZORVA__PB__COUNTER__COUNTER__INIT;
  if (samples.empty()) {
    base::log(base::kLogInfo, "%s: counter list to report is empty", kCollectorTag);
  } else {
    // The message has one sid and one peer, both taken from the first sample, so the samples must
    // share them. The cast is needed because the generated struct has a non-const char*; packing
    // only reads the text.
    counter.sid = const_cast<char*>(samples.front().keyText.c_str());
    counter.peer = samples.front().peer;
    counter.n_items = samples.size();
    counter.items = pointers.data();
  }
  // Packing writes exactly the computed size without a bounds check, so counter must not change
  // between the two calls. An empty sample list still yields an envelope, around a message with
  // default fields.
  inner.resize(zorva__pb__counter__counter__get_packed_size(&counter));
  if (!inner.empty()) {
    zorva__pb__counter__counter__pack(&counter, reinterpret_cast<uint8_t*>(inner.data()));
  }
  std::string out;
  packEnvelope(kCounterReportId, inner, out);
  return out;
}

// The id is used as given, without convertCounterId, so a mapped id has to be converted by the
// caller. The pointer is valid until the space's states are cleared.
const CounterState* CounterCollector::stateForTest(uint64_t spaceId, int32_t id) const {
  const auto space = spaces_.find(spaceId);
  if (space == spaces_.end()) return nullptr;
  const auto it = space->second.find(id);
  return it == space->second.end() ? nullptr : &it->second;
}

// An unknown space and a cleared one both give 0.
size_t CounterCollector::stateCountForTest(uint64_t spaceId) const {
  const auto space = spaces_.find(spaceId);
  return space == spaces_.end() ? 0 : space->second.size();
}

}  // namespace zorva::report
