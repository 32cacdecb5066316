/*
 * Puts one lock and an optional event dump in front of a jitter buffer of either generation. The
 * constructor picks the implementation from the configuration, and later calls are forwarded to it
 * through neteq_ under crit_. Where a call is recorded, the record is written under the same lock
 * before forwarding, so the dump keeps the order in which calls reach the jitter buffer; GetAudio
 * also records the delays afterwards. The dump writer exists just when the configuration asks for
 * one, so each use tests dump_ first.
 */
#include "webrtc/modules/audio_coding/neteq_wrapper.h"

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/api/neteq/neteq_dump_writer.h"
#include "webrtc/modules/audio_coding/neteq-new/neteq_impl.h"
#include "webrtc/modules/audio_coding/neteq/neteq_impl.h"

namespace webrtc {

// The generation is fixed for the life of the object. Any version other than 1 selects generation
// 0.
NetEqWrapper::NetEqWrapper(const NetEq::Config& config, Clock* clock,
                           std::shared_ptr<AudioDecoderFactory> decoder_factory)
    : controller_factory_(std::make_unique<neteq1::NetEqControllerFactory>()), clock_(clock) {
  rtc::CritScope lock(&crit_);
  if (config.neteq_version == 1) {
    generation_ = 1;
    // Generation 1 receives a plain pointer to the controller factory, which this object goes on
    // owning. Generation 0 gets none.
    neteq1::NetEqImpl::Dependencies deps(config, clock_, decoder_factory,
                                         controller_factory_.get());
    neteq_ = std::make_unique<neteq1::NetEqImpl>(config, std::move(deps));
  } else {
    neteq0::NetEqImpl::Dependencies deps(config, clock_, decoder_factory, nullptr);
    neteq_ = std::make_unique<neteq0::NetEqImpl>(config, std::move(deps));
  }
  // Either setting alone is enough to create the writer. The configuration is written here, ahead
  // of any recorded call.
  if (config.pre_dump > 0 || config.dump_level != 0) {
    dump_ = std::make_unique<NetEqDumpWriter>(config.dump_path, config.dump_level, config.pre_dump);
    dump_->WriteConfig(config.ToJson());
  }
}

// Taking the lock makes destruction wait for a call still inside. No new call may start by then,
// since the lock itself goes away with the object.
NetEqWrapper::~NetEqWrapper() {
  rtc::CritScope lock(&crit_);
  dump_.reset();
  neteq_.reset();
}

// Without a dump writer this does nothing.
void NetEqWrapper::StartPredumpWrite() {
  rtc::CritScope lock(&crit_);
  if (dump_) dump_->StartPredumpWrite();
}

int NetEqWrapper::InsertPacket(const RTPHeader& rtp_header, std::span<const uint8_t> payload, uint32_t receive_timestamp) {
  rtc::CritScope lock(&crit_);
  // Recorded before insertion, so a packet that the jitter buffer rejects is in the dump too. The
  // time is the local clock's; receive_timestamp is not recorded.
  if (dump_) {
    dump_->RecordPacket(static_cast<uint64_t>(clock_->TimeInMilliseconds()), rtp_header.payloadType,
                        rtp_header.sequenceNumber, rtp_header.timestamp, payload);
  }
  return neteq_->InsertPacket(rtp_header, payload, receive_timestamp);
}

void NetEqWrapper::InsertEmptyPacket(const RTPHeader& rtp_header) {
  rtc::CritScope lock(&crit_);
  if (dump_) {
    // An empty payload marks the packet in the dump, while its sequence number and timestamp are
    // kept.
    dump_->RecordPacket(static_cast<uint64_t>(clock_->TimeInMilliseconds()), rtp_header.payloadType,
                        rtp_header.sequenceNumber, rtp_header.timestamp, {});
  }
  neteq_->InsertEmptyPacket(rtp_header);
}

int NetEqWrapper::GetAudio(AudioFrame* audio_frame, bool* muted, int* sample_rate_hz, std::optional<int> operation_override) {
  rtc::CritScope lock(&crit_);
  // The request time is recorded before decoding, so the time spent decoding does not shift it.
  if (dump_) {
    dump_->RecordTime(NetEqDumpWriter::kGetAudio,
                      static_cast<uint64_t>(clock_->TimeInMilliseconds()));
  }
  const int result = neteq_->GetAudio(audio_frame, muted, sample_rate_hz, operation_override);
  if (dump_) {
    // Read after GetAudio so that the values describe the state this frame left behind. They come
    // straight from neteq_, with crit_ already held. The last entry is a constant 0.
    const int32_t delays[5] = {neteq_->last_mode(), neteq_->TargetDelayMs(),
                               neteq_->CurrentDelayMs(), neteq_->FilteredCurrentDelayMs(), 0};
    dump_->RecordInt32s(NetEqDumpWriter::kDelays, delays);
  }
  return result;
}

// Forwarded without a record, so a dump does not show codecs set this way.
void NetEqWrapper::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  rtc::CritScope lock(&crit_);
  neteq_->SetCodecs(codecs);
}

int NetEqWrapper::RegisterPayloadType(NetEqDecoder codec, const std::string& codec_name, uint8_t rtp_payload_type) {
  rtc::CritScope lock(&crit_);
  if (dump_) {
    // The codec and payload type are recorded; the codec name is not.
    const int32_t values[2] = {static_cast<int32_t>(codec), rtp_payload_type};
    dump_->RecordInt32s(NetEqDumpWriter::kRegisterPayloadType, values);
  }
  return neteq_->RegisterPayloadType(codec, codec_name, rtp_payload_type);
}

// Writes the same two values as RegisterPayloadType but under its own kind, so the dump tells
// external decoders apart.
int NetEqWrapper::RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec, const std::string& codec_name, uint8_t rtp_payload_type) {
  rtc::CritScope lock(&crit_);
  if (dump_) {
    const int32_t values[2] = {static_cast<int32_t>(codec), rtp_payload_type};
    dump_->RecordInt32s(NetEqDumpWriter::kRegisterExternalDecoder, values);
  }
  return neteq_->RegisterExternalDecoder(decoder, codec, codec_name, rtp_payload_type);
}

bool NetEqWrapper::RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) {
  rtc::CritScope lock(&crit_);
  if (dump_) {
    // The format is flattened into its name and plain integers for the record.
    dump_->RecordFormat(rtp_payload_type, audio_format.name, audio_format.clockrate_hz,
                        static_cast<int32_t>(audio_format.num_channels),
                        static_cast<int32_t>(static_cast<uint32_t>(audio_format.bitrate)));
  }
  return neteq_->RegisterPayloadType(rtp_payload_type, audio_format);
}

int NetEqWrapper::RemovePayloadType(uint8_t rtp_payload_type) {
  rtc::CritScope lock(&crit_);
  if (dump_) dump_->RecordU8(NetEqDumpWriter::kRemovePayloadType, rtp_payload_type);
  return neteq_->RemovePayloadType(rtp_payload_type);
}

void NetEqWrapper::RemoveAllPayloadTypes() {
  rtc::CritScope lock(&crit_);
  if (dump_) dump_->RecordKindOnly(NetEqDumpWriter::kRemoveAllPayloadTypes);
  neteq_->RemoveAllPayloadTypes();
}

bool NetEqWrapper::SetMinimumDelay(int delay_ms, bool from_external, bool check) {
  rtc::CritScope lock(&crit_);
  if (dump_) {
    const int32_t value = delay_ms;
    // The record holds the delay alone, not from_external or check. The span points at a local,
    // which lives until the call returns.
    dump_->RecordInt32s(NetEqDumpWriter::kMinimumDelay, {&value, 1});
  }
  return neteq_->SetMinimumDelay(delay_ms, from_external, check);
}

// This setter and the four that follow it change playout without leaving a record in the dump.
int NetEqWrapper::SetMaximumTargetDelay(int delay_ms) {
  rtc::CritScope lock(&crit_);
  return neteq_->SetMaximumTargetDelay(delay_ms);
}

int NetEqWrapper::EnableStablePlayout(bool enable) {
  rtc::CritScope lock(&crit_);
  return neteq_->EnableStablePlayout(enable);
}

int NetEqWrapper::MuteRemoteFromTimestamp(uint32_t timestamp) {
  rtc::CritScope lock(&crit_);
  return neteq_->MuteRemoteFromTimestamp(timestamp);
}

int NetEqWrapper::UnmuteRemoteFromTimestamp(uint32_t timestamp) {
  rtc::CritScope lock(&crit_);
  return neteq_->UnmuteRemoteFromTimestamp(timestamp);
}

bool NetEqWrapper::AdjustAudioAcceleration(int percent) {
  rtc::CritScope lock(&crit_);
  return neteq_->AdjustAudioAcceleration(percent);
}

bool NetEqWrapper::AdjustAudioDeceleration(int percent) {
  rtc::CritScope lock(&crit_);
  return neteq_->AdjustAudioDeceleration(percent);
}

bool NetEqWrapper::SetMaximumDelay(int delay_ms) {
  rtc::CritScope lock(&crit_);
  if (dump_) {
    const int32_t value = delay_ms;
    dump_->RecordInt32s(NetEqDumpWriter::kMaximumDelay, {&value, 1});
  }
  return neteq_->SetMaximumDelay(delay_ms);
}

void NetEqWrapper::SetRemotePaused(bool paused) {
  rtc::CritScope lock(&crit_);
  // The flag is stored as one byte, 1 for paused and 0 for resumed.
  if (dump_) dump_->RecordU8(NetEqDumpWriter::kRemotePaused, paused ? 1 : 0);
  neteq_->SetRemotePaused(paused);
}

bool NetEqWrapper::SetBaseMinimumDelayMs(int delay_ms) {
  rtc::CritScope lock(&crit_);
  return neteq_->SetBaseMinimumDelayMs(delay_ms);
}

// Const methods take the lock as well, because another thread may be changing the jitter buffer
// during the read.
int NetEqWrapper::GetBaseMinimumDelayMs() const {
  rtc::CritScope lock(&crit_);
  return neteq_->GetBaseMinimumDelayMs();
}

// This and the next two getters return the same delays that GetAudio writes to the dump, but taken
// at the time of the call.
int NetEqWrapper::TargetDelayMs() const {
  rtc::CritScope lock(&crit_);
  return neteq_->TargetDelayMs();
}

int NetEqWrapper::CurrentDelayMs() const {
  rtc::CritScope lock(&crit_);
  return neteq_->CurrentDelayMs();
}

int NetEqWrapper::FilteredCurrentDelayMs() const {
  rtc::CritScope lock(&crit_);
  return neteq_->FilteredCurrentDelayMs();
}

int NetEqWrapper::NetworkStatistics(NetEqNetworkStatistics* stats) {
  rtc::CritScope lock(&crit_);
  return neteq_->NetworkStatistics(stats);
}

// Returned by value, so the caller's copy stays unchanged once the lock is released.
NetEqLifetimeStatistics NetEqWrapper::GetLifetimeStatistics() const {
  rtc::CritScope lock(&crit_);
  return neteq_->GetLifetimeStatistics();
}

NetEqNetworkStatistics NetEqWrapper::CurrentNetworkStatistics() const {
  rtc::CritScope lock(&crit_);
  return neteq_->CurrentNetworkStatistics();
}

NetEqOperationsAndState NetEqWrapper::GetOperationsAndState() const {
  rtc::CritScope lock(&crit_);
  return neteq_->GetOperationsAndState();
}

// The result is filled in while the lock is held, so stats must point to storage that no other
// thread is using.
void NetEqWrapper::GetRtcpStatistics(RtcpStatistics* stats) {
  rtc::CritScope lock(&crit_);
  neteq_->GetRtcpStatistics(stats);
}

void NetEqWrapper::GetRtcpStatisticsNoReset(RtcpStatistics* stats) {
  rtc::CritScope lock(&crit_);
  neteq_->GetRtcpStatisticsNoReset(stats);
}

void NetEqWrapper::EnableVad() {
  rtc::CritScope lock(&crit_);
  neteq_->EnableVad();
}

void NetEqWrapper::DisableVad() {
  rtc::CritScope lock(&crit_);
  neteq_->DisableVad();
}

std::optional<uint32_t> NetEqWrapper::GetPlayoutTimestamp() const {
  rtc::CritScope lock(&crit_);
  return neteq_->GetPlayoutTimestamp();
}

int NetEqWrapper::last_output_sample_rate_hz() const {
  rtc::CritScope lock(&crit_);
  return neteq_->last_output_sample_rate_hz();
}

std::optional<NetEqCodecInfo> NetEqWrapper::GetDecoder(int payload_type) const {
  rtc::CritScope lock(&crit_);
  return neteq_->GetDecoder(payload_type);
}

std::optional<SdpAudioFormat> NetEqWrapper::GetDecoderFormat(int payload_type) const {
  rtc::CritScope lock(&crit_);
  return neteq_->GetDecoderFormat(payload_type);
}

void NetEqWrapper::FlushBuffers() {
  rtc::CritScope lock(&crit_);
  // The event has no argument, so the byte is a fixed 0.
  if (dump_) dump_->RecordU8(NetEqDumpWriter::kFlushBuffers, 0);
  neteq_->FlushBuffers();
}

// Both counts come from one locked call, so they belong to the same moment. Two separate getters
// could not promise that.
void NetEqWrapper::PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const {
  rtc::CritScope lock(&crit_);
  neteq_->PacketBufferStatistics(current_num_packets, max_num_packets);
}

void NetEqWrapper::EnableNack(size_t max_nack_list_size) {
  rtc::CritScope lock(&crit_);
  if (dump_) {
    // The first value is the on flag and the second the list size. DisableNack writes the same
    // kind with a single 0, so the first value tells the two apart.
    const int32_t values[2] = {1, static_cast<int32_t>(max_nack_list_size)};
    dump_->RecordInt32s(NetEqDumpWriter::kNack, values);
  }
  neteq_->EnableNack(max_nack_list_size);
}

void NetEqWrapper::DisableNack() {
  rtc::CritScope lock(&crit_);
  if (dump_) {
    const int32_t value = 0;
    dump_->RecordInt32s(NetEqDumpWriter::kNack, {&value, 1});
  }
  neteq_->DisableNack();
}

// The list is a copy made under the lock, and packets arriving later do not change it.
std::vector<uint16_t> NetEqWrapper::GetNackList(int64_t round_trip_time_ms) const {
  rtc::CritScope lock(&crit_);
  return neteq_->GetNackList(round_trip_time_ms);
}

std::vector<uint32_t> NetEqWrapper::LastDecodedTimestamps() const {
  rtc::CritScope lock(&crit_);
  return neteq_->LastDecodedTimestamps();
}

int NetEqWrapper::SyncBufferSizeMs() const {
  rtc::CritScope lock(&crit_);
  return neteq_->SyncBufferSizeMs();
}

// The callback is moved on to the jitter buffer, and this object keeps no copy.
void NetEqWrapper::SetFirstDecodedCallback(std::function<void()> callback) {
  rtc::CritScope lock(&crit_);
  neteq_->SetFirstDecodedCallback(std::move(callback));
}

void NetEqWrapper::SetDelayManagerOption(int value) {
  rtc::CritScope lock(&crit_);
  if (dump_) {
    // The option goes in the first slot; the second is a fixed 0.
    const int32_t values[2] = {value, 0};
    dump_->RecordInt32s(NetEqDumpWriter::kDelayManagerOption, values);
  }
  neteq_->SetDelayManagerOption(value);
}

// The same value that GetAudio puts first in its delay record.
int NetEqWrapper::last_mode() const {
  rtc::CritScope lock(&crit_);
  return neteq_->last_mode();
}

NetEqState NetEqWrapper::GetOperationsAndStateInternal() const {
  rtc::CritScope lock(&crit_);
  return neteq_->GetOperationsAndStateInternal();
}
}  // namespace webrtc
