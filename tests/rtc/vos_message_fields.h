// Every field of every edge-server message and record, listed by hand from
// the message tables (independently of the codec's own field lists), and a
// filler that gives each field a distinct non-zero value. The round-trip
// tests compare these lists, so a field that the codec forgets or misreads
// shows up as a difference.
#ifndef ZP_TESTS_RTC_VOS_MESSAGE_FIELDS_H
#define ZP_TESTS_RTC_VOS_MESSAGE_FIELDS_H

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/leave_resender.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_login.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"

namespace zorva::rtc::protocol {

// Records.
inline auto vosFields(VosQualityStats& r) {
  return std::tie(r.word1, r.word2, r.word3, r.word4, r.word5, r.figures, r.values, r.byte1, r.byte2,
                  r.byte3, r.word6);
}
inline auto vosFields(VosPeerStatsEntry& r) { return std::tie(r.word1, r.values, r.byte1, r.word2, r.word3); }
inline auto vosFields(VosUserStreamInfo& r) { return std::tie(r.uid, r.streamType, r.value); }
inline auto vosFields(VosDownlinkUserInfo& r) { return std::tie(r.expectedBitrate, r.currentLevel); }
inline auto vosFields(PublishStatusAttribute& r) { return std::tie(r.key, r.value); }
inline auto vosFields(PublishStatusEntry& r) {
  return std::tie(r.uid, r.account, r.word3, r.word4, r.byte5, r.byte6, r.attributes);
}
inline auto vosFields(PublishStatusOffline& r) { return std::tie(r.uid, r.account, r.byte3); }
inline auto vosFields(FallbackStatusRecord& r) { return std::tie(r.peer, r.src, r.dst, r.reason, r.isVip); }
inline auto vosFields(VosAudioResendEntry& r) { return std::tie(r.reqMs, r.packet); }
inline auto vosFields(VosTokenEntry& r) { return std::tie(r.word1, r.word2, r.word3); }
inline auto vosFields(VosAudio3Frame& r) {
  return std::tie(r.seq, r.ts, r.size, r.kind, r.extra, r.payload);
}

// Session messages.
inline auto vosFields(VosLoginRes& m) { return std::tie(m.result, m.word2, m.word3, m.serverTs, m.detail); }
inline auto vosFields(VosEncryptedLoginRes& m) {
  return std::tie(m.result, m.word2, m.word3, m.serverTs, m.scrambledDetail);
}
inline auto vosFields(VosPing1& m) {
  return std::tie(m.cid, m.uid, m.seq, m.sync, m.optionsA, m.optionsB, m.ts, m.reserved);
}
inline auto vosFields(VosPong1& m) {
  return std::tie(m.cid, m.uid, m.seq, m.sync, m.optionsA, m.optionsB, m.time1, m.time2, m.userValues);
}
inline auto vosFields(VosTimeSyncReq& m) { return std::tie(m.cid, m.uid, m.originSendTs); }
inline auto vosFields(VosTimeSyncRes& m) { return std::tie(m.originSendTs, m.serverReceiveTs, m.word3); }
inline auto vosFields(VosClientRoleReq& m) { return std::tie(m.cid, m.uid, m.ts, m.seq, m.role, m.token); }
inline auto vosFields(VosSecureClientRoleReq& m) {
  return std::tie(m.cid, m.uid, m.ts, m.seq, m.role, m.secureToken);
}
inline auto vosFields(VosClientRoleRes& m) { return std::tie(m.word1, m.word2, m.seq, m.role, m.code); }
inline auto vosFields(VosInstantModeReq& m) { return std::tie(m.cid, m.uid, m.seq, m.mode, m.period); }
inline auto vosFields(VosInstantModeRes& m) { return std::tie(m.word1, m.word2, m.seq, m.code); }
inline auto vosFields(VosRenewTokenReq& m) { return std::tie(m.cid, m.uid, m.token, m.details); }
inline auto vosFields(VosRenewTokenRes& m) {
  return std::tie(m.code, m.word2, m.word3, m.word4, m.value, m.token);
}
inline auto vosFields(VosRefreshTicketReq& m) { return std::tie(m.cid, m.uid, m.ticket, m.cipheredToken); }
inline auto vosFields(VosRefreshTicketRes& m) { return std::tie(m.word1, m.word2, m.ticket, m.code); }
inline auto vosFields(VosUsersStreamInfoReq& m) { return std::tie(m.cid, m.uid); }
inline auto vosFields(VosSync& m) { return std::tie(m.cid, m.uid, m.sync, m.payload); }
inline auto vosFields(VosCapabilitySet& m) { return std::tie(m.seq, m.cid, m.uid, m.capabilities); }
inline auto vosFields(VosCapabilityAck& m) { return std::tie(m.seq, m.cid, m.uid, m.code); }
inline auto vosFields(VosUsePyxReq& m) { return std::tie(m.flags); }
inline auto vosFields(VosUsePyxRes& m) { return std::tie(m.code); }

// Media control, statistics and notifications.
inline auto vosFields(VosQualityReport& m) { return std::tie(m.word1, m.word2, m.stats); }
inline auto vosFields(VosUserStatsList& m) { return std::tie(m.word1, m.word2, m.stats); }
inline auto vosFields(VosPeerStatsList& m) { return std::tie(m.word1, m.word2, m.byte3, m.entries); }
inline auto vosFields(VosKeyFrameReq& m) { return std::tie(m.word1, m.fromUid, m.toUid, m.stream); }
inline auto vosFields(VosStreamConfigList& m) { return std::tie(m.entries); }
inline auto vosFields(VosOptionSyncReq& m) { return std::tie(m.cid, m.uid, m.options); }
inline auto vosFields(VosSyncRemoteSubscribeFallbackOptionRes& m) {
  return std::tie(m.word1, m.word2, m.code, m.options);
}
inline auto vosFields(VosDownlinkInfo& m) {
  return std::tie(m.word1, m.word2, m.bandwidthEstimation, m.queuingMs, m.users, m.maxLevel);
}
inline auto vosFields(VosRemoteNotify173& m) { return std::tie(m.version, m.entries); }
inline auto vosFields(VosRemoteNotify174& m) { return std::tie(m.version, m.updated, m.offline); }
inline auto vosFields(VosRemoteNotify177& m) { return std::tie(m.status); }

// Classic client messages.
inline auto vosFields(VosAudioPacket& m) {
  return std::tie(m.cid, m.uid, m.seq, m.seq2, m.word3, m.flags, m.ts, m.payload);
}
inline auto vosFields(VosAudioRexferReq& m) { return std::tie(m.cid, m.uid, m.value, m.seqs); }
inline auto vosFields(VosAudioRexferReq3& m) { return std::tie(m.cid, m.uid, m.peerUid, m.seqs, m.value); }
inline auto vosFields(VosAudioRexferRes3& m) { return std::tie(m.entries); }
inline auto vosFields(VosDataStreamPacket& m) {
  return std::tie(m.cid, m.uid, m.streamWord, m.seq, m.ts, m.payload, m.echo);
}
inline auto vosFields(VosDataStreamRexferReq& m) {
  return std::tie(m.cid, m.uid, m.value, m.streamWord, m.seqs, m.echo);
}
inline auto vosFields(VosQuitReq& m) { return std::tie(m.cid, m.uid); }
inline auto vosFields(VosQuitReasonReq& m) { return std::tie(m.cid, m.uid, m.reason, m.details); }
inline auto vosFields(VosPing2& m) { return std::tie(m.cid, m.uid, m.seq, m.value); }
inline auto vosFields(VosEncryptedClientRoleReq& m) {
  return std::tie(m.cid, m.uid, m.ts, m.seq, m.role, m.token);
}
inline auto vosFields(VosRenewTokenReq2& m) { return std::tie(m.cid, m.uid, m.token, m.details); }
inline auto vosFields(VosRenewTokenRes2& m) {
  return std::tie(m.code, m.word2, m.word3, m.word4, m.value, m.token);
}
inline auto vosFields(VosMessage115& m) { return std::tie(m.cid, m.uid, m.text); }
inline auto vosFields(VosConnectionReset& m) {
  return std::tie(m.word1, m.word2, m.word3, m.reason, m.details);
}

// Media messages.
inline auto vosFields(VosCommand& m) { return std::tie(m.cid, m.uid, m.command); }
inline auto vosFields(VosUnicastPacket& m) { return std::tie(m.cid, m.uid, m.payload); }
inline auto vosFields(VosRelayPacket& m) { return std::tie(m.cid, m.uid, m.payload); }
inline auto vosFields(VosServerNotification& m) { return std::tie(m.code, m.details); }
inline auto vosFields(VosPublishPacket& m) { return std::tie(m.cid, m.uid, m.payload); }
inline auto vosFields(VosStreamMessage& m) {
  return std::tie(m.cid, m.uid, m.streamWord, m.seq, m.ts, m.payload);
}
inline auto vosFields(VosDataStreamState& m) {
  return std::tie(m.cid, m.uid, m.streamWord, m.seq, m.ts, m.stateValue);
}
inline auto vosFields(VosTokenWillExpire& m) { return std::tie(m.code, m.token, m.entries); }
inline auto vosFields(VosPeerMessage& m) { return std::tie(m.cid, m.uid, m.peerUid, m.type, m.payload); }
inline auto vosFields(VosAudio3Packet& m) {
  return std::tie(m.cid, m.uid, m.codec, m.secondNumber, m.sendTick, m.flags, m.frames);
}

// Login.
inline auto vosFields(VosLoginReq& m) { return std::tie(m.cid, m.uid, m.version, m.ts, m.detail, m.ticket); }
inline auto vosFields(VosEncryptedLoginReq& m) {
  return std::tie(m.cid, m.uid, m.version, m.ts, m.scrambledDetail, m.ticket);
}

// Gives every field a value of its own: numbers differ per field and use
// their high bytes, texts and containers hold two distinct elements. With
// `shortest`, texts and byte strings are empty so that every record takes its
// smallest encoding.
struct VosFieldFiller {
  int n = 0;
  bool shortest = false;

  template <class X>
    requires std::is_integral_v<X>
  void operator()(X& v) {
    ++n;
    v = static_cast<X>(0x9E3779B97F4A7C15ull * static_cast<uint64_t>(n) + static_cast<uint64_t>(n));
    if (v == 0) v = 1;
  }
  void operator()(std::string& s) {
    ++n;
    s = shortest ? std::string() : "f" + std::to_string(n) + "-text";
  }
  void operator()(std::vector<uint8_t>& b) {
    ++n;
    if (shortest) {
      b.clear();
    } else {
      b = {static_cast<uint8_t>(n), 0x00, 0xff, 0x80};
    }
  }
  template <class T, size_t N>
  void operator()(std::array<T, N>& a) {
    for (T& e : a) (*this)(e);
  }
  template <class T>
  void operator()(std::vector<T>& v) {
    v.assign(2, T{});
    for (T& e : v) (*this)(e);
  }
  template <class T>
  void operator()(std::set<T>& s) {
    ++n;
    s = {static_cast<T>(n), static_cast<T>(n + 1000)};
  }
  template <class K, class V>
  void operator()(std::map<K, V>& m) {
    m.clear();
    while (m.size() < 2) {
      K k{};
      V v{};
      (*this)(k);
      (*this)(v);
      m.emplace(k, std::move(v));
    }
  }
  template <class R>
    requires requires { R::kMinWireSize; }
  void operator()(R& r) {
    fill(r);
  }
  template <class T>
  void fill(T& message) {
    std::apply([this](auto&... f) { ((*this)(f), ...); }, vosFields(message));
  }
};

}  // namespace zorva::rtc::protocol

#endif  // ZP_TESTS_RTC_VOS_MESSAGE_FIELDS_H
