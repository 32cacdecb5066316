#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"

#include <cstring>
#include <utility>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {
namespace {

constexpr uint8_t kSdesTerminatorType = 0;
constexpr uint8_t kSdesCnameType = 1;
constexpr size_t kSdesChunkBaseLength = 8;  // ssrc and at least the terminator, aligned

// Ssrc, type, length, text, and 1 to 4 zero bytes up to 32 bits.
size_t SdesChunkSize(const Sdes::Chunk& chunk) {
  const size_t n = chunk.cname.size();
  return n + 10 - ((n + 2) % 4);
}

// Where one chunk's CNAME lies in the payload.
struct SdesCnameAt {
  uint32_t ssrc;
  uint32_t offset;
  uint32_t length;
};

}  // namespace

bool Sdes::Parse(const RtcpCommonHeader& packet) {
  const size_t payload_size = packet.payload_size_bytes();
  const uint8_t* const payload = packet.payload();
  if (payload_size % 4 != 0) {
    RTC_LOG(Warning, "Invalid payload size ", payload_size,
            " bytes for a valid Sdes packet. Size should be multiple of 4 bytes");
  }
  // One walk checks the chunks and notes where their CNAMEs lie; the kept
  // chunks change only after it accepted them all, and reuse their memory.
  // The count field has 5 bits, so the notes fit a small fixed array.
  static_assert(kMaxNumberOfChunks == 0x1F);
  SdesCnameAt found[kMaxNumberOfChunks];
  size_t found_count = 0;
  size_t number_of_chunks = packet.count();
  size_t pos = 0;
  for (size_t i = 0; i < number_of_chunks;) {
    if (payload_size - pos < kSdesChunkBaseLength) {
      RTC_LOG(Warning, "Not enough space left for chunk #", i + 1);
      return false;
    }
    const uint32_t ssrc = ReadBe32(payload + pos);
    pos += 4;
    bool cname_found = false;
    // Each item is read only when one more byte follows it, so the type
    // byte read here always lies inside the payload.
    uint8_t item_type;
    while ((item_type = payload[pos++]) != kSdesTerminatorType) {
      if (pos >= payload_size) {
        RTC_LOG(Warning, "Unexpected end of packet while reading chunk #", i + 1,
                ". Expected to find size of the text.");
        return false;
      }
      const uint8_t item_length = payload[pos++];
      if (pos + item_length >= payload_size) {
        RTC_LOG(Warning, "Unexpected end of packet while reading chunk #", i + 1,
                ". Expected to find text of size ", static_cast<int>(item_length));
        return false;
      }
      if (item_type == kSdesCnameType) {
        if (cname_found) {
          RTC_LOG(Warning, "Found extra CNAME for same ssrc in chunk #", i + 1);
          return false;
        }
        cname_found = true;
        found[found_count] = {ssrc, static_cast<uint32_t>(pos), item_length};
      }
      pos += item_length;
    }
    if (cname_found) {
      ++found_count;
      ++i;
    } else {
      RTC_LOG(Warning, "CNAME not found for ssrc ", ssrc);
      --number_of_chunks;
    }
    // The next chunk starts on a 32-bit boundary.
    pos += (payload_size - pos) % 4;
  }
  chunks_.resize(found_count);
  size_t block_length = kHeaderLength;
  for (size_t k = 0; k < found_count; ++k) {
    chunks_[k].ssrc = found[k].ssrc;
    // Sized first and filled by memcpy: assign() of these few bytes
    // compiled to a string copy instruction (rep movs) that cost more than
    // the rest of the parse.
    std::string& cname = chunks_[k].cname;
    cname.resize(found[k].length);
    if (found[k].length > 0) std::memcpy(cname.data(), payload + found[k].offset, found[k].length);
    block_length += SdesChunkSize(chunks_[k]);
  }
  block_length_ = block_length;
  return true;
}

bool Sdes::AddCName(uint32_t ssrc, std::string cname) {
  RTC_CHECK(cname.size() <= 0xFF);
  if (chunks_.size() >= kMaxNumberOfChunks) {
    RTC_LOG(Warning, "Max SDES chunks reached.");
    return false;
  }
  chunks_.push_back(Chunk{ssrc, std::move(cname)});
  block_length_ += SdesChunkSize(chunks_.back());
  return true;
}

bool Sdes::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback callback) const {
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  const size_t index_end = *index + BlockLength();
  CreateHeader(chunks_.size(), kPacketType, HeaderLength(), packet, index);
  for (const Chunk& chunk : chunks_) {
    WriteBe32(&packet[*index + 0], chunk.ssrc);
    packet[*index + 4] = kSdesCnameType;
    packet[*index + 5] = static_cast<uint8_t>(chunk.cname.size());
    if (!chunk.cname.empty()) std::memcpy(&packet[*index + 6], chunk.cname.data(), chunk.cname.size());
    const size_t written = 6 + chunk.cname.size();
    const size_t padding = SdesChunkSize(chunk) - written;
    std::memset(packet + *index + written, 0, padding);
    *index += written + padding;
  }
  RTC_CHECK(*index == index_end);
  return true;
}

}  // namespace webrtc::rtcp
