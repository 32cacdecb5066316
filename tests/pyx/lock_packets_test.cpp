/*
 * Pins the wire format of the lock packets, from whole-packet round trips down to single bytes.
 * The first test fills in one packet of each kind and hands it to the shared codec check; the
 * others compare service and uri numbers, exact body layouts and the encoding of list counts.
 * Expected bytes are built by hand with ByteBuilder, so an encoder and decoder that share the same
 * mistake still fail. The tests keep no state between them; the one shared value is a constant
 * list of two locks.
 */
#include "pyx/lock/lock_packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "packet_test_support.h"
#include "pyx/core/names.h"

namespace zorva::pyx {
namespace {

using ::zorva::pyx::testing::ByteBuilder;
using ::zorva::pyx::testing::Bytes;
using ::zorva::pyx::testing::checkCodec;
using ::zorva::pyx::testing::packed;
using ::zorva::pyx::testing::roundTrip;

// Each element pairs a lock name with its JSON document, carried as plain text. The second
// document has no user key, so both shapes pass through the packets that hold lists.
const PyxLockList kTwoLocks = {{"l1", R"({"_rev":3,"create_ttl":60,"user":"u1"})"},
                               {"l2", R"({"_rev":1,"create_ttl":10})"}};

TEST(PyxLockPacketsTest, EveryPacketRoundTripsAndRejectsPrefixes) {
  PyxLockAcquireRequestPacket acquire;
  acquire.channel = "c1";
  acquire.lockName = "l1";
  acquire.reqUuid = "7_4294967296";
  acquire.flags = kLockRequestFlags | kLockFlagWaitForLock;
  checkCodec(acquire, 51);

  PyxLockReleaseRequestPacket release;
  release.channel = "*s*st";
  release.lockName = "l1";
  release.reqUuid = "8_4294967296";
  release.flags = kLockRequestFlags;
  checkCodec(release, 52);

  PyxLockAcquireResponsePacket acquireResp;
  acquireResp.channel = "c1";
  acquireResp.lockName = "l1";
  acquireResp.reqUuid = "7_4294967296";
  // A nonzero value matters here: with zero, a codec that dropped the field could give the same
  // result as one that carried it.
  acquireResp.unused = 1;
  acquireResp.revision = -2;
  acquireResp.code = kLockCodeAcquireFailed;
  acquireResp.errorDetails = R"({"owner":"u2"})";
  checkCodec(acquireResp, 53);
  // The revision is signed, and a negative value has to come back negative instead of as a large
  // positive number.
  EXPECT_EQ(-2, roundTrip(acquireResp).revision);

  PyxLockNoticePacket notice;
  notice.channel = "c1";
  notice.lockName = "l1";
  notice.code = kLockNoticeWaiting;
  checkCodec(notice, 54);

  PyxLockReleaseResponsePacket releaseResp;
  releaseResp.channel = "c1";
  releaseResp.lockName = "l1";
  releaseResp.reqUuid = "8_1";
  releaseResp.code = 1;
  checkCodec(releaseResp, 55);

  PyxLockRevokeRequestPacket revoke;
  revoke.channel = "c1";
  revoke.lockName = "l1";
  revoke.owner = "u2";
  revoke.reqUuid = "9_1";
  revoke.flags = kLockRequestFlags;
  checkCodec(revoke, 56);

  PyxLockRevokeResponsePacket revokeResp;
  revokeResp.channel = "c1";
  revokeResp.lockName = "l1";
  revokeResp.reqUuid = "9_1";
  revokeResp.code = 60661;
  checkCodec(revokeResp, 57);

  PyxLockSubscribeRequestPacket sub;
  sub.channel = "c1";
  sub.requestId = 10;
  sub.flags = kLockRequestFlags;
  checkCodec(sub, 58);

  PyxLockSubscribeResponsePacket subResp;
  subResp.channel = "c1";
  subResp.requestId = 10;
  subResp.code = 0;
  subResp.unused = 5;
  checkCodec(subResp, 59);

  PyxLockEventPacket event;
  event.channel = "c1";
  event.locks = kTwoLocks;
  event.type = kLockEventSnapshot;
  checkCodec(event, 60);

  PyxLockUnsubscribeRequestPacket unsub;
  unsub.channel = "c1";
  unsub.requestId = 11;
  checkCodec(unsub, 61);

  PyxLockSetRequestPacket set;
  set.channel = "c1";
  set.lockName = "l1";
  set.ttl = 300;
  set.reqUuid = "12_1";
  set.flags = kLockRequestFlags;
  checkCodec(set, 62);

  PyxLockSetResponsePacket setResp;
  setResp.channel = "c1";
  setResp.lockName = "l1";
  setResp.code = kLockCodeAlreadyExists;
  setResp.reqUuid = "12_1";
  checkCodec(setResp, 63);

  PyxLockRemoveRequestPacket remove;
  remove.channel = "c1";
  remove.lockName = "l1";
  remove.reqUuid = "13_1";
  checkCodec(remove, 64);

  PyxLockRemoveResponsePacket removeResp;
  removeResp.channel = "c1";
  removeResp.lockName = "l1";
  removeResp.code = kLockCodeDoesNotExist;
  removeResp.reqUuid = "13_1";
  checkCodec(removeResp, 65);

  PyxGetLocksRequestPacket get;
  get.channel = "c1";
  get.requestId = 14;
  checkCodec(get, 66);

  PyxGetLocksResponsePacket getResp;
  getResp.channel = "c1";
  getResp.requestId = 14;
  getResp.locks = kTwoLocks;
  checkCodec(getResp, 67);
}

TEST(PyxLockPacketsTest, EachClassHasItsUri) {
  struct Row {
    // Rows hold references, so the packets are named locals that outlive the table.
    const ::commons::packet& packet;
    uint16_t uri;
  };
  const PyxLockAcquireRequestPacket p610;
  const PyxLockReleaseRequestPacket p611;
  const PyxLockAcquireResponsePacket p612;
  const PyxLockNoticePacket p613;
  const PyxLockReleaseResponsePacket p614;
  const PyxLockRevokeRequestPacket p615;
  const PyxLockRevokeResponsePacket p616;
  const PyxLockSubscribeRequestPacket p617;
  const PyxLockSubscribeResponsePacket p618;
  const PyxLockEventPacket p619;
  const PyxLockUnsubscribeRequestPacket p620;
  const PyxLockSetRequestPacket p621;
  const PyxLockSetResponsePacket p622;
  const PyxLockRemoveRequestPacket p623;
  const PyxLockRemoveResponsePacket p624;
  const PyxGetLocksRequestPacket p625;
  const PyxGetLocksResponsePacket p626;
  const Row rows[] = {{p610, 610}, {p611, 611}, {p612, 612}, {p613, 613}, {p614, 614}, {p615, 615},
                      {p616, 616}, {p617, 617}, {p618, 618}, {p619, 619}, {p620, 620}, {p621, 621},
                      {p622, 622}, {p623, 623}, {p624, 624}, {p625, 625}, {p626, 626}};
  for (const Row& row : rows) {
    EXPECT_EQ(410, row.packet.service()) << row.uri;
    EXPECT_EQ(row.uri, row.packet.uri());
    const Bytes bytes = packed(row.packet);
    // The uri is little-endian in the last two bytes of the four-byte header, behind a two-byte
    // length prefix. For 610, which is 0x0262, bytes[4] is 0x62 and bytes[5] is 0x02. These
    // offsets hold only while the packet is short enough for the two-byte prefix.
    EXPECT_EQ(row.uri, bytes[4] | (bytes[5] << 8));
  }
}

TEST(PyxLockPacketsTest, SetRequestHasTheExactLayout) {
  // The value is 2^32, one more than 32 bits can hold. An instance id cut to 32 bits would turn
  // the expected "7_4294967296" into "7_0".
  const uint64_t instanceId = 4294967296ull;
  PyxLockSetRequestPacket p;
  p.channel = "c1";
  p.lockName = "l1";
  p.ttl = 60;
  p.reqUuid = joinNumbers(7, instanceId);
  p.flags = kLockRequestFlags;
  ByteBuilder body;
  // Field order is part of the format: ttl sits between the lock name and the request id, and the
  // flags come last as 64 bits.
  body.str("c1").str("l1").u64(60).str("7_4294967296").u64(0x100001);
  EXPECT_EQ(ByteBuilder::framed(410, 621, body), packed(p));

  PyxLockAcquireRequestPacket a;
  a.channel = "c";
  a.lockName = "l";
  a.reqUuid = "1_2";
  a.flags = kLockRequestFlags | kLockFlagWaitForLock;
  ByteBuilder acquireBody;
  // Waiting for the lock adds 0x40000 to the common request flags 0x100001, giving 0x140001. The
  // final zero is a 64-bit field that this test leaves at its default but that still takes its
  // place on the wire.
  acquireBody.str("c").str("l").str("1_2").u64(0x140001).u64(0);
  EXPECT_EQ(ByteBuilder::framed(410, 610, acquireBody), packed(a));
}

TEST(PyxLockPacketsTest, LockListsReadInOrder) {
  ByteBuilder body;
  // The count is in elements, not strings: 2 here is followed by four strings, name and document
  // in turn.
  body.str("c1").u64(14).u32(0).length(2);
  body.str("l1").str("{}").str("l2").str(R"({"user":"u"})");
  body.u64(0);
  ::commons::unpacker up(body.bytes().data(), body.bytes().size());
  PyxGetLocksResponsePacket p;
  // Only the body is read here, so the bytes start at the channel, without length prefix, service
  // or uri.
  p.unmarshallBody(up);
  ASSERT_TRUE(up.ok());
  ASSERT_EQ(2u, p.locks.size());
  EXPECT_EQ((PyxLockListElement{"l1", "{}"}), p.locks[0]);
  EXPECT_EQ((PyxLockListElement{"l2", R"({"user":"u"})"}), p.locks[1]);

  ByteBuilder none;
  // An empty list is just a zero count, with the closing 64-bit field directly behind it.
  none.str("c1").u64(14).u32(0).length(0).u64(0);
  ::commons::unpacker up2(none.bytes().data(), none.bytes().size());
  PyxGetLocksResponsePacket q;
  q.unmarshallBody(up2);
  EXPECT_TRUE(up2.ok());
  EXPECT_TRUE(q.locks.empty());
}

TEST(PyxLockPacketsTest, LargeListsUseTheLongCountAndOversizedCountsFail) {
  PyxLockEventPacket big;
  big.channel = "c";
  // Two bytes carry a count of at most 0x7fff, or 32767, so 40000 elements force the long form.
  // Empty strings keep the packet small while still needing their length fields.
  big.locks.assign(40000, PyxLockListElement{"", ""});
  big.type = kLockEventExpired;
  const Bytes bytes = packed(big);
  // prefix (3), header (4), channel "c" (3), then the count in three bytes.
  ASSERT_EQ(3u, bytes.size() > 0x7fff ? 3u : 2u);
  const size_t at = 3 + 4 + 3;
  // The low 15 bits fill the first two bytes and the rest goes into the third. 40000 is 0x9c40, so
  // the bytes are 0x40, 0x9c and 0x01: 0x1c40 is 7232, and 1 << 15 adds 32768.
  EXPECT_EQ(40000u, (bytes[at] | ((bytes[at + 1] & 0x7f) << 8)) | (bytes[at + 2] << 15));
  // The top bit of the second byte marks that a third one follows, which is why it is masked out
  // of the sum above.
  EXPECT_EQ(0x80, bytes[at + 1] & 0x80);
  EXPECT_EQ(40000u, roundTrip(big).locks.size());

  // A count of 0x7fffff with one element behind it: the read fails, nothing
  // survives of the list, and the fields after it stay zero.
  ByteBuilder body;
  // 0x7fffff is the largest count three bytes can express, 15 bits plus 8.
  body.str("c").length(0x7fffff).str("l").str("d").u8(kLockEventSet).u64(9);
  ::commons::unpacker up(body.bytes().data(), body.bytes().size());
  PyxLockEventPacket p;
  p.unmarshallBody(up);
  EXPECT_FALSE(up.ok());
  EXPECT_TRUE(p.locks.empty());
  EXPECT_EQ(0, p.type);
  // The body ends in a 9, so a zero here shows that the failed read did not go on to store later
  // bytes.
  EXPECT_EQ(0u, p.unused);
}

}  // namespace
}  // namespace zorva::pyx
