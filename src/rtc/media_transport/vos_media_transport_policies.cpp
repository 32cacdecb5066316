// The stream policies of the media transport: retransmission limits by
// direction and role, receive FEC for video, bitrate and padding bounds,
// and the token-expiry notices.
#include <algorithm>
#include <cjson/cJSON.h>
#include <cmath>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "nyt/network/session.h"
#include "nyt/stream/stream_base.h"
#include "rtc/call/call_signals.h"
#include "rtc/media_transport/vos_media_transport.h"
#include "rtc/signaling/vos_cipher.h"

namespace zorva::rtc {
namespace {

// Turns call parameters and the current role into per-stream settings on the attached session, and
// filters token notices before they reach the call. Receive FEC runs in a fixed order: a decision
// sets rxVideoFecEnabled_, setRxVideoFec builds the stored option and limits from it, and
// applyRxVideoFec sends them on each FEC video stream the session still has. Retransmission limits
// are set per stream and again when the role changes. Token notices share lastTokenNotice_, which
// holds the last one passed on, so that a repeat is dropped.
constexpr const char* kVmtPolicy = "[VMT]";
constexpr int32_t kAudienceRole = 2;
constexpr int32_t kBroadcasterRole = 1;

// A whole number from 0 to 65535 under `name`; anything else is no value.
bool vmtFecLimit(const commons::JsonValue& config, const char* name, uint16_t& out) {
  // False leaves `out` untouched, so the caller's initial value survives a missing or bad field.
  if (!config.isObject()) return false;
  const cJSON* item = config.findItem(name);
  if (item == nullptr || !cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  // Written as a negated range test so that NaN, which fails both comparisons, is refused as well.
  // 65535 passes; 65536, -1 and 2.5 do not.
  if (!(v >= 0 && v <= 65535) || std::floor(v) != v) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool vmtIsFecVideo(uint16_t type) { return type == kVosFecVideoStream || type == kVosFecFlaggedVideoStream; }

}  // namespace

// ---- retransmission limits --------------------------------------------------------------

void VosMediaTransport::applyDownlinkRetries(nyt::StreamBase* stream, uint8_t type) {
  static const std::string kRetries = "rtc.video.downlink_max_retry_times";
  static const std::string kAudienceRetries = "rtc.video.downlink_max_retry_times_auidence";
  // The connection parameter gives the starting value and the global configuration, when it has
  // the key, overrides it. With neither set, an audience gets max(8, 16) = 16 retries and a
  // broadcaster 8.
  int32_t retries = call_.readParamInt(kRetries, 8);
  int32_t global = 0;
  if (call_.configInt32(kRetries, global)) retries = global;
  int32_t audienceRetries = call_.readParamInt(kAudienceRetries, 16);
  if (call_.configInt32(kAudienceRetries, global)) audienceRetries = global;
  // Taking the larger value means an audience never gets fewer retries than the plain limit. If
  // both are negative, neither branch below runs and the stream keeps the limit it has.
  const int32_t best = std::max(retries, audienceRetries);
  const unsigned id = stream->GetId();
  // "Remote": the limit goes to the sending peer as the stream's option.
  if (best >= 0 && call_.clientRole() == kAudienceRole) {
    stream->SetMaxRetransmitTimes(static_cast<uint8_t>(best), false);
    base::log(base::kLogInfo, "%s%s audience set retrys: %d(streamId: %u, type: %d)", tag().c_str(), kVmtPolicy,
              best, id, static_cast<int>(type));
  } else if (retries >= 0) {
    stream->SetMaxRetransmitTimes(static_cast<uint8_t>(retries), false);
    base::log(base::kLogInfo, "%s%s set retrys: %d(streamId: %u, type: %d)", tag().c_str(), kVmtPolicy, retries, id,
              static_cast<int>(type));
  }
}

// The default of -1 means no limit is sent and the stream stays as it is; 0 is a real value and is
// sent.
void VosMediaTransport::applyAudioDownlinkRetries(nyt::StreamBase* stream) {
  const int32_t retries = call_.readParamInt("che.audio.downlink_max_retry_times", -1);
  if (retries >= 0) stream->SetMaxRetransmitTimes(static_cast<uint8_t>(retries), false);
}

void VosMediaTransport::onClientRoleChanged(int32_t oldRole, int32_t newRole) {
  (void)oldRole;
  // The FEC decision depends on the role, but it asks the call's clientRole() and not `newRole`,
  // so the call must already report the new role when this runs. Unforced, it does nothing if the
  // decision stays the same.
  if (call_.readParamInt("rtc.nyt_rx_video_fec_mode", 0) == 1) updateRxVideoFec(false);
  if (session_ == nullptr || peerStreamKinds_.empty()) return;
  const int32_t retries = call_.readParamInt("rtc.video.downlink_max_retry_times", 8);
  const int32_t audienceRetries = call_.readParamInt("rtc.video.downlink_max_retry_times_auidence", 16);
  const int32_t best = std::max(retries, audienceRetries);
  for (const auto& [uid, entry] : peerStreamKinds_) {
    for (const auto& [id, kind] : entry.kinds) {
      // Only the two video kinds follow the role; audio streams (kind 1) keep their own limit.
      if (kind != 2 && kind != 3) continue;
      nyt::Stream* stream = session_->GetStream(id);
      // A recorded id can outlast its stream in the session, so a failed lookup is skipped.
      if (stream == nullptr) continue;
      // "Local": the stream itself keeps to the limit.
      if (best >= 0 && newRole == kAudienceRole) {
        stream->SetMaxRetransmitTimes(static_cast<uint8_t>(best), true);
        base::log(base::kLogInfo, "%s%s audience set retrys: %d(peer: %u, streamId: %u, type: %d)", tag().c_str(),
                  kVmtPolicy, best, uid, static_cast<unsigned>(id), static_cast<int>(kind));
      } else if (retries >= 0) {
        stream->SetMaxRetransmitTimes(static_cast<uint8_t>(retries), true);
        base::log(base::kLogInfo, "%s%s client role[%d] set retrys: %d(peer: %u, streamId: %u, type: %d)",
                  tag().c_str(), kVmtPolicy, newRole, retries, uid, static_cast<unsigned>(id),
                  static_cast<int>(kind));
      }
    }
  }
}

// ---- receive FEC ------------------------------------------------------------------------

bool VosMediaTransport::shouldEnableRxVideoFec() {
  // FEC needs mode 1, a role that is allowed it, and few enough remote users with FEC video. By
  // default a broadcaster is refused, because the audience-only parameter defaults to true.
  if (call_.readParamInt("rtc.nyt_rx_video_fec_mode", 0) != 1) return false;
  if (call_.clientRole() == kBroadcasterRole && call_.readParamBool("rtc.nyt_rx_video_fec_audience_only", true)) {
    return false;
  }
  int32_t users = 0;
  if (session_ != nullptr) {
    for (const auto& [uid, ids] : peerStreams_) {
      for (const uint16_t id : ids) {
        nyt::Stream* stream = session_->GetStream(id);
        if (stream != nullptr && vmtIsFecVideo(stream->GetType())) {
          ++users;
          // Users are counted, not streams: one FEC stream is enough, and leaving the inner loop
          // keeps a user with several from counting twice.
          break;
        }
      }
    }
  }
  // The limit is inclusive. With the default of 1, one FEC user keeps FEC on and a second turns it
  // off for all of them.
  return call_.readParamInt("rtc.nyt_rx_video_fec_stream_limit", 1) >= users;
}

bool VosMediaTransport::updateRxVideoFec(bool force) {
  const bool decision = shouldEnableRxVideoFec();
  // `force` rebuilds and resends the settings even when the decision has not changed. The result
  // tells whether that was done, not whether a stream received anything.
  if (!force && decision == rxVideoFecEnabled_) return false;
  // Must be stored before the next call, which reads this flag to choose between the enabled and
  // the disabled option.
  rxVideoFecEnabled_ = decision;
  setRxVideoFec(call_.readParamJson("rtc.nyt_rx_video_fec_config"));
  applyRxVideoFec();
  return true;
}

void VosMediaTransport::setRxVideoFec(const commons::JsonValue& config) {
  // Cleared first on every path, so limits from an earlier configuration are not sent along with a
  // disabled or adaptive option.
  rxVideoFecLimitsSet_ = false;
  if (!rxVideoFecEnabled_) {
    rxVideoFecOption_ = RxFecOption{1, false};
    base::log(base::kLogInfo, "%s%s set rx video fec disabled", tag().c_str(), kVmtPolicy);
    return;
  }
  rxVideoFecOption_ = RxFecOption{1, true};
  uint16_t unique = 0;
  uint16_t redundant = 0;
  // Values outside 0-65535 would shift into the other half of the word:
  // they count as no value, which leaves the adaptive setting.
  if (vmtFecLimit(config, "unique", unique) && vmtFecLimit(config, "redundant", redundant)) {
    // Both limits share one word, redundant in the high half and unique in the low half: unique 10
    // and redundant 5 give 5 * 65536 + 10 = 327690. sendFecOption splits it the same way, so
    // change the two together.
    rxVideoFecLimits_ = static_cast<uint32_t>(redundant) << 16 | unique;
    rxVideoFecLimitsSet_ = true;
    base::log(base::kLogInfo, "%s%s set rx video fec, max unique: %d, max redundant: %d", tag().c_str(),
              kVmtPolicy, static_cast<int>(unique), static_cast<int>(redundant));
  } else {
    base::log(base::kLogInfo, "%s%s set rx video fec adaptive", tag().c_str(), kVmtPolicy);
  }
}

void VosMediaTransport::sendFecOption(nyt::Stream& stream) {
  // Empty until setRxVideoFec has run once; before that the stream keeps its own FEC parameters.
  if (!rxVideoFecOption_) return;
  // The first option entry {a = mode, b = 0, flag = enabled} is the
  // stream's FEC parameters sent to the peer.
  nyt::FecParameters p;
  p.has_fec = true;
  p.num_unique = static_cast<uint16_t>(rxVideoFecOption_->mode);
  p.num_redundancy = 0;
  p.adaptive = rxVideoFecOption_->enabled;
  stream.SetFecParameters(p, false);
  if (rxVideoFecLimitsSet_) {
    nyt::FecParametersEx limits;
    limits.num_unique = static_cast<uint16_t>(rxVideoFecLimits_ & 0xFFFF);
    limits.num_redundancy = static_cast<uint16_t>(rxVideoFecLimits_ >> 16);
    stream.SetFecParametersEx(limits, false);
  }
}

void VosMediaTransport::applyRxVideoFec() {
  if (session_ == nullptr) return;
  for (const auto& [uid, ids] : peerStreams_) {
    for (const uint16_t id : ids) {
      nyt::Stream* stream = session_->GetStream(id);
      if (stream != nullptr && vmtIsFecVideo(stream->GetType())) sendFecOption(*stream);
    }
  }
}

void VosMediaTransport::onRxVideoFecConfig(const commons::JsonValue& config) {
  // Does not decide again whether FEC is on: while rxVideoFecEnabled_ is false, a new
  // configuration only resends the disabled option and its limits are ignored.
  setRxVideoFec(config);
  applyRxVideoFec();
}

// ---- bitrate bounds ---------------------------------------------------------------------

void VosMediaTransport::setBitrates(int32_t minBps, int32_t maxBps) {
  if (session_ == nullptr) return;
  owner_.setSendBitrateLimits(std::max(minBps, 0), std::max(maxBps, 0));
  const int32_t maxPadding = call_.readParamInt("rtc.max_padding_bitrate", -1);
  const int32_t minPadding = call_.readParamInt("rtc.min_padding_bitrate", -1);
  // A negative parameter counts as unset: the upper bound then follows `maxBps` and the lower one
  // falls to 0.
  const int32_t paddingMax = maxPadding >= 0 ? maxPadding : maxBps;
  int32_t paddingMin = minPadding >= 0 ? minPadding : 0;
  // Keeps the range from inverting. With a minimum of 500000, no maximum parameter and `maxBps`
  // 300000, both bounds become 300000.
  paddingMin = std::min(paddingMin, paddingMax);
  owner_.setPaddingBitrateLimits(std::max(paddingMin, 0), std::max(paddingMax, 0));
}

// ---- token-expiry notices ---------------------------------------------------------------

bool VosMediaTransport::isRepeatNotice(const protocol::VosTokenWillExpire& notice) const {
  const protocol::VosTokenWillExpire& last = lastTokenNotice_;
  // An empty token on either side never matches, so the first notice always gets through.
  if (notice.token.empty() || last.token.empty() || notice.token != last.token) return false;
  if (notice.entries.size() != last.entries.size()) return false;
  // Entries are compared by position, so the same entries in another order count as a new notice.
  for (size_t i = 0; i < notice.entries.size(); ++i) {
    // The u32 takes no part: it changes as the expiry nears.
    if (notice.entries[i].word1 != last.entries[i].word1 || notice.entries[i].word3 != last.entries[i].word3) {
      return false;
    }
  }
  return true;
}

void VosMediaTransport::onTokenWillExpire(const protocol::VosTokenWillExpire& notice) {
  base::log(base::kLogWarning, "%s%s[ch%d] token will expire notification %d from server", tag().c_str(),
            kVmtPolicy, channelIndex_, static_cast<int>(notice.code));
  if (notice.token.empty()) {
    base::log(base::kLogWarning, "%s%s[ch%d] notified token is empty", tag().c_str(), kVmtPolicy, channelIndex_);
    return;
  }
  if (isRepeatNotice(notice)) {
    base::log(base::kLogWarning, "%s%s[ch%d] notification is already received, discard, %s", tag().c_str(),
              kVmtPolicy, channelIndex_, base::maskString(notice.token).c_str());
    return;
  }
  // Recorded before anyone is told, so the same notice arriving again during the signal below is
  // already seen as a repeat.
  lastTokenNotice_.code = notice.code;
  lastTokenNotice_.token = notice.token;
  lastTokenNotice_.entries = notice.entries;
  // A local copy of the shared flag outlives the transport. A slot of the signal may destroy the
  // transport, and after that no member, `call_` included, may be touched.
  const std::shared_ptr<bool> alive = alive_;
  if (CallSignals* signals = call_.signals()) {
    PrivilegeRecord record;
    record.token = notice.token;
    record.privileges.reserve(notice.entries.size());
    for (const protocol::VosTokenEntry& e : notice.entries) {
      record.privileges.push_back(PrivilegeEntry{static_cast<int16_t>(e.word1), static_cast<int32_t>(e.word2),
                                                 static_cast<int64_t>(e.word3)});
    }
    signals->privilegeWillExpire.emit(record);
    if (!*alive) return;
  }
  call_.onTokenPrivilegeWillExpire(notice.token);
}

void VosMediaTransport::onTokenWillExpire2(const protocol::VosTokenWillExpire& notice) {
  std::vector<uint8_t> plain;
  // An empty scrambled token stays empty and is refused as such below.
  VosCipher::decrypt(notice.token, plain);
  // The notice is rebuilt with the plain token and takes the common path, so repeats are
  // recognised on decrypted text, whichever of the two notice forms brought the token.
  protocol::VosTokenWillExpire clear;
  clear.code = notice.code;
  clear.token.assign(plain.begin(), plain.end());
  clear.entries = notice.entries;
  onTokenWillExpire(clear);
}

}  // namespace zorva::rtc
