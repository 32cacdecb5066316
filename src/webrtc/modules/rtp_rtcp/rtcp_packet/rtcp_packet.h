// The base of every RTCP packet the engine reads or writes.
//
// Writing follows one pattern: Create(buffer, index, max_length, callback)
// appends the packet at buffer + index and advances index. When the packet
// would end past max_length it first hands the bytes written so far to the
// callback (OnBufferFull) and starts again at 0, so the callback only ever
// sees whole packets. Build() drives Create over a local 1500-byte buffer.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_RTCP_PACKET_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_RTCP_PACKET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "webrtc/rtc_base/buffer.h"

namespace webrtc::rtcp {

// A non-owning view of a callable taking (data, length) of one finished
// chunk of whole packets. The data is valid only for the call. The caller
// keeps the callable alive while the view is in use.
class PacketReadyCallback {
 public:
  PacketReadyCallback() = default;
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PacketReadyCallback>>>
  PacketReadyCallback(F&& f)  // NOLINT: implicit, as a callable is passed
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, const uint8_t* data, size_t length) {
          (*static_cast<std::remove_reference_t<F>*>(object))(data, length);
        }) {}

  explicit operator bool() const { return call_ != nullptr; }
  void operator()(const uint8_t* data, size_t length) const { call_(object_, data, length); }

 private:
  void* object_ = nullptr;
  void (*call_)(void*, const uint8_t*, size_t) = nullptr;
};

class RtcpPacket {
 public:
  static constexpr size_t kHeaderLength = 4;
  // The largest chunk Build(max_length, callback) can produce.
  static constexpr size_t kMaxBuildLength = 1500;

  virtual ~RtcpPacket() = default;

  // Bytes this packet takes on the wire, header included.
  virtual size_t BlockLength() const = 0;

  // Appends the packet at packet + *index and advances *index. May hand the
  // bytes before *index to `callback` first to make room below max_length.
  // False when no room can be made (nothing written yet and the packet still
  // does not fit); bytes already handed over stay handed over.
  virtual bool Create(uint8_t* packet, size_t* index, size_t max_length,
                      PacketReadyCallback callback) const = 0;

  // Serialises into a local 1500-byte buffer, handing each chunk that filled
  // up and then the last one to `callback`, each once. max_length above 1500
  // is a fatal error. False when Create fails or writes nothing.
  bool Build(size_t max_length, PacketReadyCallback callback) const;

  // The packet in a buffer of exactly BlockLength() bytes. Bytes that Create
  // leaves unwritten are zero. Empty when Create fails.
  rtc::Buffer Build() const;

 protected:
  RtcpPacket() = default;

  // Hands the bytes written so far to `callback` and rewinds *index. False
  // when there is nothing to hand (index 0) or no callback.
  static bool OnBufferFull(uint8_t* packet, size_t* index, PacketReadyCallback callback);

  // Length field of the header: 32-bit words after the first.
  size_t HeaderLength() const;

  // Writes the header without a padding bit and advances *index by 4.
  static void CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                           uint8_t* buffer, size_t* index);
};

// The common 8 bytes at the front of every RTPFB (205) and PSFB (206)
// payload: sender ssrc, then media ssrc. Both are written as stored.
class FeedbackPacket : public RtcpPacket {
 public:
  static constexpr size_t kCommonFeedbackLength = 8;

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetMediaSsrc(uint32_t ssrc) { media_ssrc_ = ssrc; }
  uint32_t sender_ssrc() const { return sender_ssrc_; }
  uint32_t media_ssrc() const { return media_ssrc_; }

 protected:
  // `payload` holds at least 8 bytes.
  void ParseCommonFeedback(const uint8_t* payload);
  // Writes 8 bytes at `payload`.
  void CreateCommonFeedback(uint8_t* payload) const;

  // The front of every feedback Create: makes room for BlockLength() bytes
  // below max_length (handing earlier packets to `callback` as Create
  // describes), then writes the header and the common feedback and advances
  // *index past them. The caller writes its FCI after them. False when no
  // room can be made; nothing is written then.
  bool CreateFeedbackHeader(uint8_t feedback_message_type, uint8_t packet_type, uint8_t* packet,
                            size_t* index, size_t max_length, PacketReadyCallback callback) const;

 private:
  uint32_t sender_ssrc_ = 0;
  uint32_t media_ssrc_ = 0;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_RTCP_PACKET_H
