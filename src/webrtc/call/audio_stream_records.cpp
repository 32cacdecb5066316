// The stream records' constructors and their one-line text forms.
#include <string>

#include "webrtc/call/audio_receive_stream.h"
#include "webrtc/call/audio_send_stream.h"
#include "webrtc/rtc_base/string_utils.h"

namespace webrtc {

namespace {

// The limit covers a whole record, nested text included, because an inner record is built in its
// own buffer and then copied into the outer one.
constexpr size_t kRecordTextSize = 1024;

// The builder writes into the caller's stack buffer, so the text is copied out by pointer and
// length before that buffer goes away.
std::string FinishRecordText(const rtc::SimpleStringBuilder& sb) { return std::string(sb.str(), sb.size()); }

// The separator goes before each element but the first, so an empty list gives [] and two elements
// give [a, b].
void AppendRecordExtensions(rtc::SimpleStringBuilder& sb, const std::vector<RtpExtension>& extensions) {
  sb << "[";
  for (size_t i = 0; i < extensions.size(); ++i) {
    if (i > 0) sb << ", ";
    sb << extensions[i].ToString();
  }
  sb << "]";
}

// Tells only whether a pointer is set. Taking a void pointer lets both transport kinds share it,
// and nothing is dereferenced.
const char* RecordTransportText(const void* transport) { return transport ? "(Transport)" : "null"; }

}  // namespace

std::string NackConfig::ToString() const {
  char buffer[kRecordTextSize];
  rtc::SimpleStringBuilder sb(buffer, sizeof(buffer));
  sb << "{rtp_history_ms: " << rtp_history_ms << "}";
  return FinishRecordText(sb);
}

// ---- AudioSendStream::Config

AudioSendStream::Config::Config(Transport* send_transport, EncodedAudioTransport* encoded_transport)
    : send_transport(send_transport), encoded_transport(encoded_transport) {}
// A copy holds the same borrowed transport pointers and shares the factories and the audio state
// with its source.
AudioSendStream::Config::Config(const Config&) = default;
AudioSendStream::Config& AudioSendStream::Config::operator=(const Config&) = default;
AudioSendStream::Config::~Config() = default;

AudioSendStream::Config::SendCodecSpec::SendCodecSpec(int payload_type, SdpAudioFormat format)
    : payload_type(payload_type), format(std::move(format)) {}

std::string AudioSendStream::Config::Rtp::ToString() const {
  char buffer[kRecordTextSize];
  rtc::SimpleStringBuilder sb(buffer, sizeof(buffer));
  sb << "{ssrc: " << ssrc << ", extensions: ";
  AppendRecordExtensions(sb, extensions);
  sb << ", nack: " << nack.ToString() << ", c_name: " << c_name << "}";
  return FinishRecordText(sb);
}

std::string AudioSendStream::Config::SendCodecSpec::ToString() const {
  char buffer[kRecordTextSize];
  rtc::SimpleStringBuilder sb(buffer, sizeof(buffer));
  sb << "{nack_enabled: " << (nack_enabled ? "true" : "false");
  sb << ", transport_cc_enabled: " << (transport_cc_enabled ? "true" : "false");
  sb << ", cng_payload_type: ";
  // An absent payload type gets its own text, since 0 is a valid RTP payload type and could not
  // stand for it.
  if (cng_payload_type) {
    sb << *cng_payload_type;
  } else {
    sb << "<unset>";
  }
  sb << ", payload_type: " << payload_type << ", format: " << format.ToString() << "}";
  return FinishRecordText(sb);
}

// Prints a selection: the FEC settings, the allocation cap and the DTX flag are left out, so two
// records with equal text can still differ. An unset bitrate shows as -1.
std::string AudioSendStream::Config::ToString() const {
  char buffer[kRecordTextSize];
  rtc::SimpleStringBuilder sb(buffer, sizeof(buffer));
  sb << "{rtp: " << rtp.ToString() << ", send_transport: " << RecordTransportText(send_transport)
     << ", encoded_transport: " << RecordTransportText(encoded_transport) << ", min_bitrate_bps: " << min_bitrate_bps
     << ", max_bitrate_bps: " << max_bitrate_bps << ", send_codec_spec: ";
  if (send_codec_spec) {
    sb << send_codec_spec->ToString();
  } else {
    sb << "<unset>";
  }
  sb << "}";
  return FinishRecordText(sb);
}

// ---- AudioReceiveStream::Config

AudioReceiveStream::Config::Config() = default;
AudioReceiveStream::Config::Config(const Config&) = default;
AudioReceiveStream::Config& AudioReceiveStream::Config::operator=(const Config&) = default;
AudioReceiveStream::Config::~Config() = default;

// A default record reads {remote_ssrc: 0, local_ssrc: 0, transport_cc: off, nack: {rtp_history_ms:
// 0}, extensions: []}.
std::string AudioReceiveStream::Config::Rtp::ToString() const {
  char buffer[kRecordTextSize];
  rtc::SimpleStringBuilder sb(buffer, sizeof(buffer));
  sb << "{remote_ssrc: " << remote_ssrc << ", local_ssrc: " << local_ssrc
     << ", transport_cc: " << (transport_cc ? "on" : "off") << ", nack: " << nack.ToString() << ", extensions: ";
  AppendRecordExtensions(sb, extensions);
  sb << "}";
  return FinishRecordText(sb);
}

std::string AudioReceiveStream::Config::ToString() const {
  char buffer[kRecordTextSize];
  rtc::SimpleStringBuilder sb(buffer, sizeof(buffer));
  sb << "{rtp: " << rtp.ToString() << ", rtcp_send_transport: " << RecordTransportText(rtcp_send_transport);
  // An empty group drops the whole field, so its absence from the text means that the stream is in
  // no sync group.
  if (!sync_group.empty()) sb << ", sync_group: " << sync_group;
  sb << "}";
  return FinishRecordText(sb);
}

}  // namespace webrtc
