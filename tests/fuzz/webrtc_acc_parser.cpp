// Acc feedback messages from the media edge server, fed to the parser
// between frame sends: raw bytes with a chosen header (magic, type, length
// inside or past the end), so wrong magic, short bodies, N = 255 with a
// few bytes, first frames of 0 and near 2^32, redundancy bits all ones and
// hold times above the elapsed time all come from the input.
// Contracts: no read outside the message, no fault, round trips are never
// negative, the client role stays 0..3, fractions stay below 2, and the last
// covered frame never goes negative.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "webrtc/modules/congestion_controller/vos/acc_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  zorva::fuzz::Choices in({data, size});
  webrtc::AccParser parser;
  int64_t now_ms = 1000;
  while (in.rest().size() > 0) {
    const uint8_t op = in.byte();
    switch (op % 4) {
      case 0: {  // frames go out; the numbers may jump anywhere
        int32_t frame = static_cast<int32_t>(uint32_t{in.byte()} << 24 | uint32_t{in.byte()} << 16 |
                                             uint32_t{in.byte()} << 8 | in.byte());
        const size_t count = in.size(32);
        for (size_t i = 0; i < count; ++i) {
          parser.OnFrameSent(frame, now_ms);
          frame = static_cast<int32_t>(static_cast<uint32_t>(frame) + 1);
          now_ms += in.byte() % 40;
        }
        break;
      }
      case 1:  // time passes
        now_ms += int64_t{in.byte()} * (op & 0x80 ? 1000 : 4);
        break;
      default: {  // a message: header from the choices, body from the input
        // The size byte first: argument evaluation order is unspecified.
        const size_t wanted = size_t{in.byte()} + (op & 0x40 ? 256 : 0);
        const size_t body = std::min(in.rest().size(), wanted);
        std::vector<uint8_t> message(5 + body);
        message[0] = (op & 0x20) ? in.byte() : 0xAA;
        message[1] = (op & 0x10) ? in.byte() : 0xAA;
        message[2] = (op & 0x08) ? in.byte() : static_cast<uint8_t>((op & 0x04) ? 8 : 4);
        const uint16_t length = (op & 0x80) ? static_cast<uint16_t>(in.byte() << 8 | in.byte())
                                            : static_cast<uint16_t>(body);
        message[3] = static_cast<uint8_t>(length);
        message[4] = static_cast<uint8_t>(length >> 8);
        for (size_t i = 0; i < body; ++i) message[5 + i] = in.byte();
        // The short header forms, too.
        const size_t cut = (op & 0x01) && (in.byte() % 8 == 0) ? in.byte() % 5 : message.size();
        const webrtc::AccFeedbackInfo info = parser.Parse(
            std::span<const uint8_t>(message).first(std::min(cut, message.size())), now_ms);
        if (info.rtt_ms) check(*info.rtt_ms >= 0, "negative round trip");
        if (info.loss_rate)
          check(*info.loss_rate >= 0 && *info.loss_rate < 2, "loss outside the wire range");
        if (info.dl_loss)
          check(*info.dl_loss >= 0 && *info.dl_loss < 2, "downlink loss outside the wire range");
        check(parser.client_role() >= 0 && parser.client_role() <= 3, "client role outside 0..3");
        check(parser.last_frame() >= 0, "negative last frame");
        check(parser.smoothed_loss_after_fec() >= 0 && parser.smoothed_loss_after_fec() < 2,
              "smoothed loss outside the wire range");
        break;
      }
    }
  }
  return 0;
}
