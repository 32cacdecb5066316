#include "commons/compression.h"

#include <zip.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zorva::commons {
namespace {

// Reads the whole regular file at `path`. False when it cannot be opened, is
// empty, or a read comes up short.
bool readWholeFile(const std::string& path, std::vector<unsigned char>& out) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (f == nullptr) return false;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(f.get());
  if (size <= 0) return false;
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
  out.resize(static_cast<size_t>(size));
  return std::fread(out.data(), 1, out.size(), f.get()) == out.size();
}

// zlib allocator that counts the blocks it hands out; `opaque` is the
// counter.
voidpf countingZlibAlloc(voidpf opaque, uInt items, uInt size) {
  ++*static_cast<uint64_t*>(opaque);
  return std::calloc(items, size);
}

void countingZlibFree(voidpf, voidpf address) { std::free(address); }

}  // namespace

struct ZlibDeflater::Stream {
  z_stream z{};
  bool ready = false;
  uint64_t allocations = 0;
  // Output room, grown to the largest bound seen and kept.
  std::string room;
};

ZlibDeflater::ZlibDeflater() : stream_(std::make_unique<Stream>()) {}

ZlibDeflater::~ZlibDeflater() {
  if (stream_->ready) deflateEnd(&stream_->z);
}

uint64_t ZlibDeflater::allocationsForTest() const { return stream_->allocations; }

int ZlibDeflater::compress(const std::string& input, std::string& output) {
  if (input.empty() || input.size() > UINT_MAX) return -1;
  z_stream& z = stream_->z;
  if (!stream_->ready) {
    z.zalloc = &countingZlibAlloc;
    z.zfree = &countingZlibFree;
    z.opaque = &stream_->allocations;
    // The same parameters compress2 uses, so that the bytes match.
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return -1;
    stream_->ready = true;
  } else if (deflateReset(&z) != Z_OK) {
    return -1;
  }
  const uLong bound = deflateBound(&z, static_cast<uLong>(input.size()));
  std::string& room = stream_->room;
  if (room.size() < bound) room.resize(bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(room.data());
  z.avail_out = static_cast<uInt>(bound);
  // The room is the bound, so one call finishes the stream.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return -1;
  output.assign(room.data(), z.total_out);
  return 0;
}

struct ZlibInflater::Stream {
  z_stream z{};
  bool ready = false;
  uint64_t allocations = 0;
  // Written by inflate before it is read; never cleared.
  std::unique_ptr<Bytef[]> room;
};

ZlibInflater::ZlibInflater() : stream_(std::make_unique<Stream>()) {}

ZlibInflater::~ZlibInflater() {
  if (stream_->ready) inflateEnd(&stream_->z);
}

uint64_t ZlibInflater::allocationsForTest() const { return stream_->allocations; }

int ZlibInflater::uncompress(const uint8_t* data, size_t length, std::string_view& out) {
  if (data == nullptr || length == 0 || length > UINT_MAX) return -1;
  z_stream& z = stream_->z;
  if (!stream_->ready) {
    z.zalloc = &countingZlibAlloc;
    z.zfree = &countingZlibFree;
    z.opaque = &stream_->allocations;
    z.next_in = Z_NULL;
    z.avail_in = 0;
    if (inflateInit(&z) != Z_OK) return -1;
    stream_->room.reset(new Bytef[kMaxUncompressedSize]);
    stream_->ready = true;
  } else if (inflateReset(&z) != Z_OK) {
    return -1;
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = stream_->room.get();
  z.avail_out = static_cast<uInt>(kMaxUncompressedSize);
  // Everything is in and the room is the cap: anything short of the stream's
  // end is a stream that is truncated, corrupt or too large.
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) return -1;
  out = std::string_view(reinterpret_cast<const char*>(stream_->room.get()), z.total_out);
  return 0;
}

int ZlibInflater::uncompress(const std::string& input, std::string& output) {
  std::string_view out;
  if (uncompress(reinterpret_cast<const uint8_t*>(input.data()), input.size(), out) != 0) return -1;
  output.assign(out.data(), out.size());
  return 0;
}

int compressBuffer(const std::string& input, std::string& output) {
  if (input.empty()) return -1;
  uLongf size = compressBound(static_cast<uLong>(input.size()));
  std::string buf(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(buf.data()), &size,
                           reinterpret_cast<const Bytef*>(input.data()),
                           static_cast<uLong>(input.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return -1;
  buf.resize(size);
  output = std::move(buf);
  return 0;
}

int uncompressBuffer(const std::string& input, std::string& output) {
  if (input.empty()) return -1;
  std::string buf(kMaxUncompressedSize, '\0');
  uLongf size = static_cast<uLongf>(buf.size());
  // One attempt at full capacity: a stream that needs more room fails with
  // Z_BUF_ERROR, as does a truncated one; corrupt bytes give Z_DATA_ERROR.
  const int rc =
      uncompress(reinterpret_cast<Bytef*>(buf.data()), &size,
                 reinterpret_cast<const Bytef*>(input.data()), static_cast<uLong>(input.size()));
  if (rc != Z_OK) return -1;
  buf.resize(size);
  output = std::move(buf);
  return 0;
}

int addFileToZip(const std::string& archivePath, const std::string& entryName,
                 const std::string& filePath) {
  if (archivePath.empty() || entryName.empty() || filePath.empty()) return -1;
  std::vector<unsigned char> data;
  if (!readWholeFile(filePath, data)) return -1;

  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE, &error);
  if (archive == nullptr) return -1;
  // The source borrows `data`, which lives until zip_close has written it.
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (source == nullptr) {
    zip_discard(archive);
    return -1;
  }
  const zip_int64_t index =
      zip_file_add(archive, entryName.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    zip_discard(archive);
    return -1;
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0 ||
      zip_close(archive) != 0) {
    zip_discard(archive);
    return -1;
  }
  return 0;
}

}  // namespace zorva::commons
