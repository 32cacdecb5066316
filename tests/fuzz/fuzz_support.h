// Small helpers shared by the fuzz targets: a contract check that aborts
// (so that libFuzzer and the replay main both report it) and a reader of the
// input as a stream of choices.
#ifndef ZP_TESTS_FUZZ_FUZZ_SUPPORT_H
#define ZP_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/packer.h"

namespace zorva::fuzz {

// Aborts with `what` when a contract of the code under test does not hold.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz contract broken: %s\n", what);
  std::abort();
}

// Takes choices from the front of the input; yields 0 once it is used up.
class Choices {
 public:
  explicit Choices(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint8_t byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
  // A size in 1..max.
  size_t size(size_t max) { return 1 + byte() % max; }
  // The bytes not taken yet.
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }
  size_t used() const { return pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Reads a message of class T (service id and uri first, as the dispatcher
// hands it over) from `body`. Contracts: reading stays within the bytes; a
// message that reads packs into a frame whose header names the service and
// uri it was read with, which reads again whole and packs to the same length.
template <typename T>
void packetRoundTrip(std::span<const uint8_t> body) {
  ::commons::unpacker up(body.data(), body.size());
  T first;
  first.unmarshall(up);
  check(up.position() <= up.size(), "read past the end");
  if (!up.ok()) return;
  ::commons::packer pk;
  first.pack(pk);
  if (!pk.ok()) return;  // beyond the length form
  const std::vector<uint8_t> once(pk.message(), pk.message() + pk.length());

  ::commons::unpacker again(once.data(), once.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  check(again.readHeader(service, uri), "packed message has no readable header");
  // The class may report its own constant uri; the frame carries the one read.
  const uint16_t readUri = static_cast<uint16_t>(body[2] | (body[3] << 8));
  check(service == first.service() && uri == readUri, "header disagrees with the message");
  T second;
  second.unmarshall(again);
  check(again.ok(), "packed message does not read again");
  check(again.remaining() == 0, "packed message leaves bytes unread");
  ::commons::packer pk2;
  second.pack(pk2);
  check(pk2.ok() && pk2.length() == once.size(), "second pack differs in length");
}

// The arguments of a fuzzing program with -entropic=0 put first, so that
// an explicit -entropic=1 on the command line still wins.
inline int plainScheduleArguments(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char entropic[] = "-entropic=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, entropic);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

}  // namespace zorva::fuzz

// The fuzzing engine's default schedule looks up every feature an input sets
// among the rarest it has seen. An input that runs a whole session, a sync
// exchange or signal processing sets tens of thousands, and that lookup took
// most of such a target's time (most of all while the corpus is read in)
// without finding more. A target that states ZP_FUZZ_PLAIN_SCHEDULE() once
// runs the plain schedule in its own fuzzing program; the replay program,
// which includes every harness with the entry renamed as a macro, gets
// nothing.
#ifndef LLVMFuzzerTestOneInput
#define ZP_FUZZ_PLAIN_SCHEDULE()                                 \
  extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { \
    return ::zorva::fuzz::plainScheduleArguments(argc, argv);    \
  }                                                              \
  static_assert(true, "a statement after the macro")
#else
#define ZP_FUZZ_PLAIN_SCHEDULE() static_assert(true, "a statement after the macro")
#endif

#endif  // ZP_TESTS_FUZZ_FUZZ_SUPPORT_H
