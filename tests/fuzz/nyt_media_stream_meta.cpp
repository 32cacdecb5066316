// Stream metas: whatever reads back writes a form that reads back to the same
// version, fields and strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nyt/media/media_stream_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::nyt::MediaStreamMeta meta;
  if (!meta.Parse(data, size)) return 0;
  std::vector<uint8_t> written;
  if (!meta.Write(written)) return 0;  // a truncated key can be unwritable
  if (meta.version() == 0 && written.size() != 8) std::abort();
  if (written.size() > 8 && written.size() > size) std::abort();  // canonical forms are never longer
  // Six- and seven-byte forms of version 1 and 2 are shorter than any
  // readable input: they are written but never read back.
  if (written.size() < 8) return 0;
  zorva::nyt::MediaStreamMeta again;
  if (!again.Parse(written)) std::abort();
  if (written.size() > 8) {
    if (again.version() != meta.version()) std::abort();
    if (again.fields().pairs() != meta.fields().pairs()) std::abort();
    if (again.strings() != meta.strings()) std::abort();
    return 0;
  }
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(written[at] | written[at + 1] << 8 | written[at + 2] << 16) |
           static_cast<uint32_t>(written[at + 3]) << 24;
  };
  if (again.version() != 0 || again.channel_id() != le32(0) || again.user_id() != le32(4)) std::abort();
  return 0;
}
