// One side of a two-sided voice test: the device side with the engine's
// codec factories, and a voice-engine call over its audio state whose
// transport is up.
#ifndef ZP_TESTS_AUDIO_VOICE_CALL_SIDE_H
#define ZP_TESTS_AUDIO_VOICE_CALL_SIDE_H

#include <memory>
#include <utility>

#include "audio/audio_state.h"
#include "audio/congestion_control_sender.h"
#include "audio/engine_codec_factories.h"
#include "device_side_doubles.h"
#include "webrtc/call/call.h"
#include "webrtc/call/rtp_transport_controller_send.h"

namespace zorva::audio::device_doubles {

struct VoiceCallSide {
  VoiceCallSide() {
    AudioStateConfig config = makeDeviceSideConfig();
    config.encoder_factory = std::make_shared<EngineAudioEncoderFactory>();
    config.decoder_factory = std::make_shared<EngineAudioDecoderFactory>();
    // Copied here because config is moved from below.
    mixer = config.mixer;
    zorva_refptr<AudioState> created = AudioState::create(std::move(config));
    // The local reference pointer gives up its own reference when the constructor ends. This extra
    // one belongs to the shared_ptr, whose deleter gives it back with Release.
    created->AddRef();
    state = std::shared_ptr<AudioState>(created.get(), [](AudioState* s) { s->Release(); });
    CongestionControlSettings settings;
    settings.call_config.audio_state = state->internal_audio_state();
    std::shared_ptr<CongestionControlSender> sender = createCongestionControlSender(settings);
    webrtc::NetworkRoute route;
    route.connected = true;
    sender->call().GetTransportControllerSend()->OnNetworkRouteChanged("audio", route);
    sender->setNetworkState(1, 0);
    // Points at the sender's call but shares ownership of the sender, so the sender lives until
    // the last copy of call is gone.
    call = std::shared_ptr<webrtc::Call>(sender, &sender->call());
  }
  // Recording stops first, then the call goes before the audio state that its configuration refers
  // to. A test that copied call or state must drop the copy before this side ends, or that order
  // no longer holds.
  ~VoiceCallSide() {
    state->SetRecording(false);
    call.reset();
    state.reset();
  }
  VoiceCallSide(const VoiceCallSide&) = delete;
  VoiceCallSide& operator=(const VoiceCallSide&) = delete;

  std::shared_ptr<AudioState> state;
  std::shared_ptr<webrtc::AudioMixerImpl> mixer;
  std::shared_ptr<webrtc::Call> call;
};

}  // namespace zorva::audio::device_doubles

#endif  // ZP_TESTS_AUDIO_VOICE_CALL_SIDE_H
