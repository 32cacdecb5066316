// Deflate and inflate of whole byte strings (zlib format) and adding a file to
// a zip archive. Stateless; callable from any thread (the zip helper is not
// safe against two writers of the same archive at once).
#ifndef ZP_COMMONS_COMPRESSION_H
#define ZP_COMMONS_COMPRESSION_H

#include <cstddef>
#include <string>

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

}  // namespace zorva::commons

#endif  // ZP_COMMONS_COMPRESSION_H
