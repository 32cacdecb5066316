#include "rtc/call/data_stream_handler.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "base/log/log.h"
#include "commons/json_value.h"
#include "service/engine_event_handler.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr char kDshTag[] = "[DSH]";
constexpr char kSimTag[] = "[SIM]";
constexpr uint8_t kSimCombinedVolumeUri = 2;

bool dshSortedByKind(const std::pair<DataStreamReceiver*, int>& a,
                     const std::pair<DataStreamReceiver*, int>& b) {
  return a.second < b.second;
}

}  // namespace

int DataStreamReceiver::onDataStreamPacket(DataStreamPacket& packet) {
  return (packet.streamWord & kStreamWordAccountSync) != 0 ? 1 : 0;
}

int DataStreamReceiver::onLegacyDataStreamPacket(DataStreamPacket& packet) {
  return (packet.streamWord & kStreamWordAccountSync) != 0 ? 1 : 0;
}

int InternalUriHandler::onDataStreamPacket(DataStreamPacket& packet) {
  if ((packet.streamWord & kStreamWordInternal) == 0) return 0;
  const auto uri = static_cast<uint8_t>(packet.streamWord & 0xFF);
  if (uri == kSimCombinedVolumeUri) {
    dealCombinedVolume(packet.payload);
  } else {
    base::log(base::kLogError, "%s datastream internal uri can not process, uri: %u", kSimTag,
              static_cast<unsigned>(uri));
  }
  return 1;
}

int InternalUriHandler::onLegacyDataStreamPacket(DataStreamPacket& packet) {
  return onDataStreamPacket(packet);
}

void InternalUriHandler::dealCombinedVolume(const std::string& text) {
  commons::JsonValue doc(text);
  if (!doc.isValid()) {
    base::log(base::kLogError, "%s combine volume json error, data:%s", kSimTag, text.c_str());
    return;
  }
  const char* service = doc.getString("service", "");
  const commons::JsonValue layout = doc.getArray("uidLayout");
  if (std::string(service) != "cloud_transcoder" || !layout.isValid()) return;
  const int count = layout.arraySize();
  // Nobody speaks in an empty layout: there is no mix to report.
  if (count <= 0) return;
  std::vector<AudioVolumeInfo> speakers(static_cast<size_t>(count));
  int64_t sum = 0;  // 64 bits: the volumes come from the network
  int index = 0;
  for (commons::JsonValue item = layout.children(); item.isValid() && index < count;
       item = item.next(), ++index) {
    if (!item.isObject()) continue;
    AudioVolumeInfo& speaker = speakers[static_cast<size_t>(index)];
    speaker.uid = item.getUint("uid", 0);
    const int volume = item.getInt("volume", 0);
    speaker.volume = static_cast<uint32_t>(volume);
    speaker.vad = 1;
    speaker.voicePitch = 0;
    sum += volume;
  }
  const int64_t mix = sum / count;
  const int mixed = static_cast<int>(std::clamp<int64_t>(mix, INT_MIN, INT_MAX));
  base::log(base::kLogInfo,
            "dealCombinedVolume send onAudioVolumeIndication speakerNumber:%d, mixVolume:%d",
            count, mixed);
  if (IEngineEventHandler* handler = call_.engineEventHandler()) {
    handler->onAudioVolumeIndication(speakers.data(), static_cast<uint32_t>(count), mixed);
  }
}

DataStreamHandler::DataStreamHandler(DataStreamCallView& call,
                                     std::weak_ptr<DataStreamController> controller,
                                     std::unique_ptr<DataStreamReceiver> sent_recorder)
    : call_(call),
      controller_(std::move(controller)),
      timer_factory_(&makeMainQueueTimer),
      sent_recorder_(std::move(sent_recorder)),
      internal_uri_handler_(call) {
  if (DataStreamReceiver* encryption = call_.packetEncryptionReceiver()) addReceiver(encryption, 0);
  if (DataStreamReceiver* local = call_.localUserReceiver()) addReceiver(local, 1);
  addReceiver(&internal_uri_handler_, 0);
  // Outbound runs in ascending kind as well: encryption (1) before the
  // sent-packet record (3), so the record holds what went out and a resend
  // on an encrypted call is never clear text.
  if (sent_recorder_) outbound_.emplace_back(sent_recorder_.get(), 3);
  if (DataStreamReceiver* encryption = call_.packetEncryptionReceiver()) {
    outbound_.emplace_back(encryption, 1);
  }
  std::stable_sort(outbound_.begin(), outbound_.end(), &dshSortedByKind);
}

DataStreamHandler::~DataStreamHandler() = default;

void DataStreamHandler::addReceiver(DataStreamReceiver* receiver, int kind) {
  if (receiver == nullptr) return;
  inbound_.emplace_back(receiver, kind);
  std::stable_sort(inbound_.begin(), inbound_.end(), &dshSortedByKind);
}

void DataStreamHandler::removeReceiver(DataStreamReceiver* receiver) {
  std::erase_if(inbound_, [receiver](const auto& entry) { return entry.first == receiver; });
}

template <typename Offer>
void DataStreamHandler::deliverWith(DataStreamPacket& packet, Offer offer) {
  packet.length = static_cast<uint16_t>(packet.payload.size());
  for (const auto& [receiver, kind] : inbound_) {
    if (offer(*receiver, packet) == 1) return;
  }
  if (IEngineEventHandler* handler = call_.engineEventHandler()) {
    handler->onDataStreamMessage(packet.uid, packet.streamWord, packet.payload.data(),
                                 packet.length, packet.sentTime);
  }
}

void DataStreamHandler::deliver(DataStreamPacket& packet) {
  deliverWith(packet, [](DataStreamReceiver& r, DataStreamPacket& p) {
    return r.onDataStreamPacket(p);
  });
}

void DataStreamHandler::deliverLegacy(DataStreamPacket& packet) {
  deliverWith(packet, [](DataStreamReceiver& r, DataStreamPacket& p) {
    return r.onLegacyDataStreamPacket(p);
  });
}

int DataStreamHandler::sendStreamMessage(uint16_t stream_word, int32_t seq, std::string& payload) {
  if (!state_timer_ && timer_factory_) {
    state_timer_ = timer_factory_([this] { reportStreamStates(); }, kStateReportMs);
  }
  if (!first_message_reported_) {
    first_message_reported_ = true;
    base::log(base::kLogInfo, "%s onFirstLocalDataStream streamId %d elapsed %d", kDshTag,
              static_cast<int>(stream_word), call_.elapsedSinceJoinMs());
    call_.firstLocalDataStreamSignal().emit(stream_word);
  }
  DataStreamPacket packet;
  packet.sentTime = xpal_tick_now();
  packet.seq = static_cast<uint32_t>(seq);
  packet.streamWord = stream_word;
  packet.payload = std::move(payload);
  packet.length = static_cast<uint16_t>(packet.payload.size());
  int result = 0;
  bool taken = false;
  for (const auto& [handler, kind] : outbound_) {
    const int r = handler->onDataStreamPacket(packet);
    if (r != 0) {
      // Only a failed step (encryption) answers non-zero: the message is not
      // sent and the caller learns why.
      result = r;
      taken = true;
      break;
    }
  }
  if (!taken) {
    packet.sentTime = xpal_tick_now();
    result = sendPacket(packet);
  }
  payload = std::move(packet.payload);
  return result;
}

int DataStreamHandler::sendPacket(DataStreamPacket& packet) {
  auto controller = controller_.lock();
  if (!controller) return -1;
  controller->sendStreamMessage(packet);
  return 0;
}

void DataStreamHandler::reportStreamStates() {
  LocalDataStreamTable* streams = call_.localDataStreams();
  if (streams == nullptr) return;
  for (auto& [word, stream] : *streams) {
    if ((word & kStreamWordFirstFlag) == 0) continue;
    ++stream.reportCounter;
    auto controller = controller_.lock();
    if (!controller) continue;
    VosDataStreamState state;
    state.streamWord = word;
    state.seq = stream.reportCounter;
    state.sentTime = xpal_tick_now();
    state.reportValue = stream.reportValue;
    controller->sendDataStreamState(state);
  }
}

std::pair<uint32_t, uint32_t> tickSecondsAndMillis() {
  const uint64_t now = xpal_tick_now();
  return {static_cast<uint32_t>(now / 1000), static_cast<uint32_t>(now % 1000)};
}

}  // namespace zorva::rtc
