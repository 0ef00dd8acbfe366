// SPDX-License-Identifier: MIT
// Packet buffers: placement inside the heap block, reference counting (also
// across threads) and allocation failure.
#include "vesk_test.h"

#include <cstring>
#include <thread>
#include <vector>

namespace {

using vt::LeakCheckedTest;
using vt::Packet;

// Payload, sender address, descriptor, block pointer and reference count:
// the least the record can hold on a 64-bit machine.
constexpr std::size_t kMinRecord = VESK_PAYLOAD_MAX + 16 + 4 + 8 + 4;
constexpr std::size_t kMargin = 27; // 12 past the boundary plus 15 rounding

std::uintptr_t address(VeskPkt p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

class PacketPlacement : public LeakCheckedTest {};

// Whatever alignment the allocator hands out, the handle lies 12 past a
// 16-byte boundary, 12 to 27 bytes into the block, and the record (the block
// less the margin) ends inside the block. Releasing through the stored block
// start must give back exactly that block, or the interposer's count stays up.
TEST_F(PacketPlacement, HoldsForEveryAllocatorMisalignment) {
  VT_REQUIRE(vt::Call::malloc);
  for (unsigned shift = 0; shift < 16; ++shift) {
    SCOPED_TRACE("allocator misalignment " + std::to_string(shift));
    vt::setLibraryAllocMisalignment(shift);
    Packet p(veskAllocPacket());
    ASSERT_TRUE(p);
    std::uintptr_t block = vt::lastLibraryAllocAddress();
    std::size_t size = vt::lastLibraryAllocSize();
    ASSERT_EQ(block % 16, shift);
    EXPECT_EQ(address(p.get()) % 16, 12u);
    EXPECT_GE(address(p.get()), block + 12);
    EXPECT_LE(address(p.get()), block + kMargin);
    ASSERT_GE(size, kMinRecord + kMargin);
    EXPECT_LE(address(p.get()) + (size - kMargin), block + size)
        << "the record runs past the end of its block";
    EXPECT_EQ(veskBufPtr(p.get()), p.get());
    EXPECT_EQ(veskPktLen(p.get()), -1);
    std::memset(veskBufPtr(p.get()), 0xA5, VESK_PAYLOAD_MAX);
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore() + 1);
  }
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
}

// Without the interposer (sanitizer builds) the real allocator decides the
// alignment; the placement must hold for every packet all the same, and
// writing the whole payload must stay inside the block (the address
// sanitizer checks the bounds there).
TEST_F(PacketPlacement, HoldsForManyLivePackets) {
  std::vector<Packet> packets;
  for (int i = 0; i < 64; ++i) {
    packets.emplace_back(veskAllocPacket());
    ASSERT_TRUE(packets.back());
    EXPECT_EQ(address(packets.back().get()) % 16, 12u);
    std::memset(veskBufPtr(packets.back().get()), i, VESK_PAYLOAD_MAX);
  }
  for (int i = 0; i < 64; ++i) {
    const auto *bytes = packets[static_cast<std::size_t>(i)].bytes();
    EXPECT_EQ(bytes[0], static_cast<char>(i));
    EXPECT_EQ(bytes[VESK_PAYLOAD_MAX - 1], static_cast<char>(i))
        << "a packet's payload overlaps another block or its own record";
  }
}

// Allocation leaves the payload as the allocator gave it.
TEST_F(PacketPlacement, PayloadIsNotInitialised) {
  VT_REQUIRE(vt::Call::malloc);
  vt::setLibraryAllocFill(0x5C);
  Packet p(veskAllocPacket());
  ASSERT_TRUE(p);
  std::vector<char> expected(VESK_PAYLOAD_MAX, 0x5C);
  EXPECT_EQ(std::memcmp(p.bytes(), expected.data(), expected.size()), 0);
}

class PacketRefs : public LeakCheckedTest {};

TEST_F(PacketRefs, SecondFreeAfterOneRefReleases) {
  VeskPkt p = veskAllocPacket();
  ASSERT_NE(p, nullptr);
  veskRefPacket(p);
  veskFreePacket(p);
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore() + 1)
        << "the first of two references released the packet";
  }
  std::memset(veskBufPtr(p), 'x', VESK_PAYLOAD_MAX); // still ours to use
  veskFreePacket(p);
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
}

TEST_F(PacketRefs, FreeOfNullDoesNothing) {
  Packet p(veskAllocPacket());
  ASSERT_TRUE(p);
  veskFreePacket(nullptr);
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore() + 1);
  }
}

// Eight threads each hold a reference, take and give back many more, then
// give theirs back, racing the creator's own release. Lost updates would
// leak the block or release it early (a use after free the sanitizers see).
TEST_F(PacketRefs, ConcurrentRefsAndFreesReleaseExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  VeskPkt p = veskAllocPacket();
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < kThreads; ++i)
    veskRefPacket(p);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([p, t] {
      for (int r = 0; r < kRounds; ++r) {
        veskRefPacket(p);
        static_cast<char *>(veskBufPtr(p))[t] = static_cast<char>(r);
        veskFreePacket(p);
      }
      veskFreePacket(p);
    });
  }
  veskFreePacket(p);
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore())
      << "the last reference given back did not release the packet";
}

class PacketNull : public LeakCheckedTest {};

// A null handle, as an unchecked failed veskAllocPacket leaves, is accepted
// everywhere: nothing is read through it, nothing is sent, nothing changes.
TEST_F(PacketNull, EveryPacketCallAcceptsNull) {
  EXPECT_EQ(veskBufPtr(nullptr), nullptr);
  EXPECT_EQ(veskPktLen(nullptr), -1);
  veskRefPacket(nullptr);
  veskFreePacket(nullptr);
  veskReturnPacket(nullptr, 0);
  veskReturnPacket(nullptr, 4);
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
  if (vt::available(vt::Call::sendmsg)) {
    EXPECT_TRUE(vt::sendLog().empty()) << "a reply went out";
  }
}

class PacketAlloc : public LeakCheckedTest {};

TEST_F(PacketAlloc, FailingAllocatorGivesNull) {
  VT_REQUIRE(vt::Call::malloc);
  vt::failNext(vt::Call::malloc, ENOMEM);
  EXPECT_EQ(veskAllocPacket(), nullptr);
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
  Packet p(veskAllocPacket()); // the next one works again
  EXPECT_TRUE(p);
}

} // namespace
