// Decoding of change chunks. The body of a change, after the chunk header:
//
// | # | field            | form                                        |
// |---|------------------|---------------------------------------------|
// | 1 | dependency count | unsigned LEB128 n                           |
// | 2 | dependencies     | n x 32-byte change hashes                   |
// | 3 | actor            | bytes (LEB128 length, bytes)                |
// | 4 | seq              | unsigned LEB128                             |
// | 5 | start op         | unsigned LEB128                             |
// | 6 | time             | signed LEB128, ms since the Unix epoch      |
// | 7 | message          | bytes; written empty, skipped when read     |
// | 8 | other actors     | unsigned LEB128 m, then m x bytes           |
// | 9 | column table     | LEB128 c, then c x (ColumnSpec, length)     |
// |10 | column data      | the columns back to back, in table order    |
//
// The op part (fields 8 to 10) starts at Change::opsOffset. Actor numbers in
// the columns are change-local: 0 the change's actor, i other actor i - 1.
#ifndef ZP_CRDT_CHANGE_DECODER_H
#define ZP_CRDT_CHANGE_DECODER_H

#include <cstdint>
#include <optional>
#include <vector>

#include "crdt/types.h"

namespace zorva::crdt {

struct CodecSettings {
  // Entries one column of a change may produce. A run of a few bytes can
  // claim up to 2^63 entries; past this bound the decode fails before the
  // run is expanded.
  uint64_t maxOpsPerChange = 1000000;
};

struct DecodedChange {
  std::vector<ActorId> otherActors;
  std::vector<ChangeOp> ops;
};

// A Change from a chunk whose header readChunkHeader returned. On success
// the bytes are moved into the result, cut to header and body; on failure
// they are left alone. Fails silently on a truncated or malformed header
// part, or a header that does not describe the bytes.
std::optional<Change> decodeChangeHeader(std::vector<uint8_t>&& bytes, const ChunkHeader& header);

// The other actors and the ops of a change. Nothing on failure, with the
// log lines (level error) "columns out of order", "op field count does not
// match", "invalid op action: N" and "decode ops failed" as they apply.
// An explicit counter of 0 reads as implicit (start op + position).
std::optional<DecodedChange> decodeChange(const Change& change, const CodecSettings& settings = {});

// The action for an action number and its value; nothing when the number is
// unknown or the value does not fit it (TextRun needs a Str, Increment an
// Int or a Uint read as signed).
std::optional<OpAction> makeOpAction(uint64_t number, ScalarValue&& value);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_CHANGE_DECODER_H
