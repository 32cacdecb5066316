// The GStreamer side of the RTP anchors: one packet written into a new
// GstRTPBuffer with its header fields, the work an RTP packet builder does.
// Only for benchmarks built with ZP_HAVE_GST_RTP.
#ifndef ZP_BENCH_GST_RTP_ANCHOR_H
#define ZP_BENCH_GST_RTP_ANCHOR_H

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstdint>
#include <cstring>

namespace bench_gst_rtp {

// A new buffer holding `size` bytes of `payload` behind a header with the
// given fields and no CSRC; the caller unrefs it.
inline GstBuffer* newRtpBuffer(const uint8_t* payload, guint size, guint8 payload_type, guint16 seq,
                               guint32 timestamp, guint32 ssrc) {
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(size, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp);
  gst_rtp_buffer_set_payload_type(&rtp, payload_type);
  gst_rtp_buffer_set_seq(&rtp, seq);
  gst_rtp_buffer_set_timestamp(&rtp, timestamp);
  gst_rtp_buffer_set_ssrc(&rtp, ssrc);
  std::memcpy(gst_rtp_buffer_get_payload(&rtp), payload, size);
  gst_rtp_buffer_unmap(&rtp);
  return buffer;
}

}  // namespace bench_gst_rtp

#endif  // ZP_BENCH_GST_RTP_ANCHOR_H
