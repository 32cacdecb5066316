// Deflate and inflate of whole byte strings (zlib format) and adding a file to
// a zip archive. The free functions are stateless and callable from any thread
// (the zip helper is not safe against two writers of the same archive at
// once); ZlibDeflater and ZlibInflater keep one zlib stream for many calls.
#ifndef ZP_COMMONS_COMPRESSION_H
#define ZP_COMMONS_COMPRESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorva::commons {

// The most bytes uncompressBuffer produces; larger results are refused.
inline constexpr size_t kMaxUncompressedSize = 65536;

// Replaces `output` with the zlib-format deflate (default level) of `input`
// and returns 0; -1 for an empty input or on failure, `output` unchanged.
int compressBuffer(const std::string& input, std::string& output);

// Replaces `output` with the inflated bytes of the zlib stream `input` and
// returns 0; -1 for an empty input, a corrupt or truncated stream, or a result
// larger than kMaxUncompressedSize, `output` unchanged. Bytes after the end of
// the stream are ignored.
int uncompressBuffer(const std::string& input, std::string& output);

// Adds the whole file at `filePath` as entry `entryName` (deflated at level 9)
// to the zip archive at `archivePath`, creating the archive when it does not
// exist; an entry of the same name is replaced. 0 on success; -1 for an empty
// argument, a missing, unreadable or empty file, or an archive that cannot be
// opened or written (the archive is then left as it was).
int addFileToZip(const std::string& archivePath, const std::string& entryName,
                 const std::string& filePath);

// compressBuffer with a zlib stream kept across calls: the deflate state
// (about 256 KiB) is allocated on the first call and reset for each later
// one, so that a stream of messages does not allocate and free it per
// message. The output is byte for byte what compressBuffer produces.
// Single-thread object: one caller at a time.
class ZlibDeflater {
 public:
  ZlibDeflater();
  ~ZlibDeflater();
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

  // Same contract as compressBuffer. `output` keeps its storage when it is
  // already large enough.
  int compress(const std::string& input, std::string& output);

  // How many blocks zlib asked this object's allocator for, over its life.
  uint64_t allocationsForTest() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// uncompressBuffer with a zlib stream and a kMaxUncompressedSize output room
// kept across calls: neither the inflate state nor the room is allocated or
// cleared per call. Single-thread object: one caller at a time.
class ZlibInflater {
 public:
  ZlibInflater();
  ~ZlibInflater();
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  // Same contract as uncompressBuffer. `output` keeps its storage when it is
  // already large enough.
  int uncompress(const std::string& input, std::string& output);
  // The same for the `length` bytes at `data`, pointing `out` at the result
  // in this object's room: valid until the next call or the object's end
  // (`out` unchanged on failure).
  int uncompress(const uint8_t* data, size_t length, std::string_view& out);

  // How many blocks zlib asked this object's allocator for, over its life.
  uint64_t allocationsForTest() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_COMPRESSION_H
