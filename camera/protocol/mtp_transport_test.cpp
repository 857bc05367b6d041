/*
 * Drives the transport functions against a fake device that records the calls it receives, then
 * compares those calls, the bytes handed to callbacks, the statuses and the response codes. The
 * callbacks and allocators are plain functions, so they leave their results in globals, which the
 * fixtures' SetUp resets because they outlive a single test. Dataset reads come first, then a
 * device subclass that notices overlapping exchanges from two threads, and last the streamed
 * reads. Matching allocation and release counts show that the work buffer went back.
 */
#include "camera/protocol/mtp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "camera/protocol/fake_portable_device_for_test.h"

namespace {

using protocol_test::DeviceCall;
using protocol_test::FakePortableDevice;

std::vector<uint8_t> g_received;
uint32_t g_receivedNBytes = 0;
int g_callbacks = 0;

// Copies the bytes, because the block is valid only during the call.
void Keep(uint8_t* pData, uint32_t DataNBytes) {
  g_received.assign(pData, pData + DataNBytes);
  g_receivedNBytes = DataNBytes;
  ++g_callbacks;
}

std::atomic<int> g_allocations{0};
std::atomic<int> g_releases{0};
uint8_t* CountingAllocate(uint32_t n) {
  ++g_allocations;
  return new uint8_t[n > 0 ? n : 1];
}
void CountingRelease(uint8_t* p) {
  ++g_releases;
  delete[] p;
}
uint8_t* FailingAllocate(uint32_t) {
  ++g_allocations;
  return nullptr;
}
// Not constant: the out-of-memory test swaps in FailingAllocate, and SetUp puts the counting pair
// back.
MtcWorkBufferAllocator g_counting = {CountingAllocate, CountingRelease};

std::vector<DeviceCall::Kind> Kinds(FakePortableDevice& device) {
  std::vector<DeviceCall::Kind> kinds;
  for (const DeviceCall& call : device.Calls()) kinds.push_back(call.kind);
  return kinds;
}

class MtpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_counting = {CountingAllocate, CountingRelease};
    g_allocations = g_releases = 0;
    g_received.clear();
    g_receivedNBytes = 0;
    g_callbacks = 0;
  }

  FakePortableDevice device_;
};

TEST_F(MtpTransportTest, CommandCarriesItsParametersAndReturnsTheResponseCode) {
  const uint32_t params[5] = {0xD, 0x13010, 1, 1, 0};
  device_.responseCode = 0x2019;
  const platform::ExchangeResult result =
      MtcSendCommandWithoutDataBlock(&device_, 0x9001, params, 5);
  // ok() speaks of the transfer alone; the response code is passed on without being judged.
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.responseCode, 0x2019);
  // The pointer is not null here; the count of 0 decides that no parameter is sent.
  ASSERT_TRUE((MtcSendCommandWithoutDataBlock(&device_, 0x9003, params, 0)).ok());
  const auto calls = device_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].opCode, 0x9001);
  EXPECT_EQ(calls[0].params, std::vector<uint32_t>(params, params + 5));
  EXPECT_TRUE(calls[1].params.empty());
}

TEST_F(MtpTransportTest, DataBlockReachesTheCallbackWithTheBytesActuallyRead) {
  device_.data = {1, 2, 3, 4, 5, 6, 7, 8};
  device_.responseCode = 0x2001;
  const platform::ExchangeResult result = MtcSendCommandWithReceiveDataBlock(
      &device_, 0x900F, nullptr, 0, Keep, kMtcMaxDataBlockBytes, &g_counting);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(g_received, device_.data);
  EXPECT_EQ(result.responseCode, 0x2001);
  EXPECT_EQ(Kinds(device_), (std::vector<DeviceCall::Kind>{DeviceCall::kCommandWithData,
                                                           DeviceCall::kRead, DeviceCall::kEnd}));
  EXPECT_EQ(device_.Calls()[1].size, 8u) << "one read of the whole reported size";

  // Reported 100, delivered 8: the callback gets 8.
  device_.reportedSize = 100;
  ASSERT_TRUE(MtcSendCommandWithReceiveDataBlock(&device_, 0x1009, nullptr, 0, Keep,
                                                 kMtcMaxDataBlockBytes, &g_counting)
                  .ok());
  EXPECT_EQ(g_receivedNBytes, 8u);

  // A device claiming more than the buffer holds is held to the buffer.
  device_.reportedSize = 4;
  device_.readReturns = 5000;
  ASSERT_TRUE(MtcSendCommandWithReceiveDataBlock(&device_, 0x1009, nullptr, 0, Keep,
                                                 kMtcMaxDataBlockBytes, &g_counting)
                  .ok());
  EXPECT_EQ(g_receivedNBytes, 4u);
  EXPECT_EQ(g_allocations, g_releases);
}

TEST_F(MtpTransportTest, NullCallbackStillReadsEndsAndReleases) {
  device_.data = {9, 9, 9};
  device_.responseCode = 0x2002;
  const platform::ExchangeResult result = MtcSendCommandWithReceiveDataBlock(
      &device_, 0x1008, nullptr, 0, nullptr, kMtcMaxDataBlockBytes, &g_counting);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.responseCode, 0x2002);
  EXPECT_EQ(Kinds(device_).size(), 3u);
  EXPECT_EQ(g_allocations, 1);
  EXPECT_EQ(g_releases, 1);
}

// A failing step ends the exchange with its status: no later step, no
// callback, no response code, nothing left allocated.
TEST_F(MtpTransportTest, FailingStepsEndTheExchange) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop break a different step of the fake in each case.
    platform::Status FakePortableDevice::*step;
    platform::StatusCode code;
    bool withData;
    // Calls made by the failing exchange, the failing step included: a failed read gives 2, the
    // command and the read.
    size_t callsMade;
  } cases[] = {
      {"command", &FakePortableDevice::commandResult, platform::StatusCode::kTimedOut, false, 1},
      {"data command", &FakePortableDevice::executeResult, platform::StatusCode::kGone, true, 1},
      {"read", &FakePortableDevice::readResult, platform::StatusCode::kProtocol, true, 2},
      {"end", &FakePortableDevice::endResult, platform::StatusCode::kFailed, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortableDevice device;
    device.data = {1, 2, 3};
    device.responseCode = 0x2001;
    // A successful exchange with response code 0x2001 comes first, and the code is then changed to
    // 0x2005. Expecting 0 below shows that neither the earlier code nor the unread one gets into a
    // failed result.
    ASSERT_TRUE((MtcSendCommandWithoutDataBlock(&device, 0x9003, nullptr, 0)).ok());
    device.*(c.step) = platform::Status(c.code, "the fake's");
    device.responseCode = 0x2005;
    g_callbacks = 0;
    g_allocations = g_releases = 0;
    const platform::ExchangeResult result =
        c.withData ? MtcSendCommandWithReceiveDataBlock(&device, 0x1009, nullptr, 0, Keep,
                                                        kMtcMaxDataBlockBytes, &g_counting)
                   : MtcSendCommandWithoutDataBlock(&device, 0x9003, nullptr, 0);
    EXPECT_EQ(result.status.code(), c.code);
    EXPECT_EQ(result.status.message(), "the fake's");  // passed up unchanged
    EXPECT_EQ(result.responseCode, 0);
    // The 1 is the successful exchange above, so the "end" case totals 1 + 3 = 4.
    EXPECT_EQ(device.Calls().size(), 1 + c.callsMade);
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(g_allocations, g_releases);
  }
}

TEST_F(MtpTransportTest, NoDeviceOrABadRequestSendsNothing) {
  // Six elements, so that the over-long request still points at real storage and only its count is
  // wrong.
  const uint32_t params[6] = {};
  struct Case {
    const char* name;
    platform::PortableDevice* device;
    uint32_t opCode;
    uint8_t nParams;
    platform::StatusCode code;
  } cases[] = {
      {"no device", nullptr, 0x9003, 0, platform::StatusCode::kFailed},
      {"operation code over 16 bits", &device_, 0x10001, 0, platform::StatusCode::kInvalidArgument},
      {"six parameters", &device_, 0x9003, 6, platform::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MtcSendCommandWithoutDataBlock(c.device, c.opCode, params, c.nParams).status.code(),
              c.code);
    EXPECT_EQ(MtcSendCommandWithReceiveDataBlock(c.device, c.opCode, params, c.nParams, Keep)
                  .status.code(),
              c.code);
  }
  EXPECT_TRUE(device_.Calls().empty());
}

TEST_F(MtpTransportTest, WorkBufferOutOfMemorySendsNoReadOrEnd) {
  g_counting = {FailingAllocate, CountingRelease};
  device_.data = {1, 2, 3};
  EXPECT_EQ(MtcSendCommandWithReceiveDataBlock(&device_, 0x1009, nullptr, 0, Keep,
                                               kMtcMaxDataBlockBytes, &g_counting)
                .status.code(),
            platform::StatusCode::kOutOfMemory);
  // The buffer's size comes from the announced length, so the command has already gone out when
  // the allocation fails.
  EXPECT_EQ(Kinds(device_), std::vector<DeviceCall::Kind>{DeviceCall::kCommandWithData});
  EXPECT_EQ(g_callbacks, 0);
  // The null pointer is not handed to the release function.
  EXPECT_EQ(g_releases, 0);
}

TEST_F(MtpTransportTest, WorkBufferHasTheReportedSize) {
  device_.data = std::vector<uint8_t>(10, 7);
  device_.reportedSize = 123456;
  ASSERT_TRUE(MtcSendCommandWithReceiveDataBlock(&device_, 0x1009, nullptr, 0, Keep,
                                                 kMtcMaxDataBlockBytes, &g_counting)
                  .ok());
  // Call 0 is the command and call 1 the first read. Its size follows the 123456 bytes announced,
  // not the 10 that exist, and lies below the cap of 262144.
  EXPECT_EQ(device_.Calls()[1].size, 123456u);
}

// Exchanges from two threads never overlap, callbacks included.
std::atomic<int> g_inside{0};
std::atomic<bool> g_overlap{false};

// Counts the exchanges in progress. A plain command is left when Execute returns, but a data
// exchange is left only in its callback, so the counted span covers the read, the end and the
// callback. A data exchange that never reached its callback would keep the count raised and make
// the next one look like an overlap.
class OverlapDetectingDevice : public FakePortableDevice {
 public:
  platform::ExchangeResult Execute(uint16_t op, const uint32_t* p, uint8_t n) override {
    Enter();
    auto result = FakePortableDevice::Execute(op, p, n);
    Leave();
    return result;
  }
  platform::Status ExecuteWithDataIn(uint16_t op, const uint32_t* p, uint8_t n,
                                     std::unique_ptr<platform::DataTransfer>* t) override {
    Enter();  // left in the callback
    return FakePortableDevice::ExecuteWithDataIn(op, p, n, t);
  }
  // fetch_add returns the count before the addition, so anything but 0 means another exchange is
  // inside. The yield gives the other thread a chance to run at that moment.
  static void Enter() {
    if (g_inside.fetch_add(1) != 0) g_overlap = true;
    std::this_thread::yield();
  }
  static void Leave() { g_inside.fetch_sub(1); }
};

// Yields before leaving, so that an exchange let in during the callback would be noticed. Leave is
// static because the callback gets no pointer to the device.
void LeaveInCallback(uint8_t*, uint32_t) {
  std::this_thread::yield();
  OverlapDetectingDevice::Leave();
}

TEST_F(MtpTransportTest, ExchangesFromTwoThreadsDoNotOverlap) {
  OverlapDetectingDevice device;
  device.data = std::vector<uint8_t>(64, 1);
  std::thread watch([&] {
    for (int i = 0; i < 2000; ++i) {
      MtcSendCommandWithReceiveDataBlock(&device, 0x900F, nullptr, 0, LeaveInCallback,
                                         kMtcMaxDataBlockBytes, &g_counting);
    }
  });
  for (int i = 0; i < 2000; ++i) MtcSendCommandWithoutDataBlock(&device, 0x9001, nullptr, 0);
  // Joined before the flag is read and before the device, which the thread uses by reference, is
  // destroyed.
  watch.join();
  EXPECT_FALSE(g_overlap);
}

}  // namespace

namespace {

std::vector<uint8_t> g_streamed;
std::vector<size_t> g_pieces;
size_t g_refuseAfter = SIZE_MAX;  // pieces accepted before the callback refuses

// Records the piece before judging it, so a refused piece is counted too. With g_refuseAfter at 0
// the first piece makes 1 <= 0 false; at 2 the third piece is refused.
bool KeepPiece(const uint8_t* pData, uint32_t DataNBytes) {
  g_streamed.insert(g_streamed.end(), pData, pData + DataNBytes);
  g_pieces.push_back(DataNBytes);
  return g_pieces.size() <= g_refuseAfter;
}

class MtpStreamTest : public MtpTransportTest {
 protected:
  void SetUp() override {
    MtpTransportTest::SetUp();
    g_streamed.clear();
    g_pieces.clear();
    g_refuseAfter = SIZE_MAX;
  }
};

// i * 7 alone repeats after 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256 is 1.
// Swapped pieces therefore show up in a comparison: the second 256 KiB start with 20, not 0.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

TEST_F(MtpStreamTest, ADataPhaseArrivesInOrderInPiecesOfBoundedMemory) {
  // These 614400 bytes need at least three pieces of up to 262144. The bound passed below is
  // exactly this size, which is still allowed.
  device_.data = Pattern(600u << 10);
  const uint32_t handle = 9;
  const platform::ExchangeResult result = MtcSendCommandWithReceiveDataStream(
      &device_, 0x1009, &handle, 1, device_.data.size(), KeepPiece, &g_counting);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(g_streamed, device_.data);
  for (size_t piece : g_pieces) EXPECT_LE(piece, kMtcWorkBufferBytes);
  EXPECT_EQ(g_allocations, 1);
  EXPECT_EQ(g_releases, 1);
  EXPECT_EQ(Kinds(device_).back(), DeviceCall::kEnd);
  EXPECT_EQ(result.responseCode, 0x2001);
}

// The camera's announcement is judged before any memory is taken for it.
TEST_F(MtpStreamTest, AnAnnouncementLongerThanTheBoundFailsBeforeAnythingIsRead) {
  device_.data = Pattern(133);
  device_.reportedSize = 0xFFFFFFF0u;
  const uint32_t handle = 9;
  EXPECT_EQ((MtcSendCommandWithReceiveDataStream(&device_, 0x1009, &handle, 1, 1000, KeepPiece,
                                                 &g_counting))
                .status.code(),
            platform::StatusCode::kProtocol);
  EXPECT_EQ((MtcSendCommandWithReceiveDataBlock(&device_, 0x1001, nullptr, 0, Keep,
                                                kMtcMaxDataBlockBytes, &g_counting))
                .status.code(),
            platform::StatusCode::kProtocol);
  EXPECT_EQ(
      (MtcSendCommandWithReceiveDataBlock(&device_, 0x900F, nullptr, 0, Keep, 132, &g_counting))
          .status.code(),
      platform::StatusCode::kProtocol);
  EXPECT_EQ(g_allocations, 0);
  EXPECT_EQ(g_callbacks, 0);
  EXPECT_TRUE(g_pieces.empty());
  using K = DeviceCall::Kind;
  // Each rejected announcement still ends its transfer, with no kRead in between.
  EXPECT_EQ(Kinds(device_), (std::vector<K>{K::kCommandWithData, K::kEnd, K::kCommandWithData,
                                            K::kEnd, K::kCommandWithData, K::kEnd}));
}

// A container that announced more than it held is no whole object, even
// with an OK response behind it.
TEST_F(MtpStreamTest, ADataPhaseEndingBeforeItsAnnouncedLengthFailsTheExchange) {
  device_.data = Pattern(5000);
  // Equal to the bound passed below, so the length check passes and only the 5000 missing bytes
  // can fail the exchange.
  device_.reportedSize = 10000;
  const uint32_t handle = 9;
  EXPECT_EQ((MtcSendCommandWithReceiveDataStream(&device_, 0x1009, &handle, 1, 10000, KeepPiece,
                                                 &g_counting))
                .status.code(),
            platform::StatusCode::kProtocol);
  // The pieces were delivered before the failure was known, so a receiver must not take what it
  // holds as whole until the status is ok.
  EXPECT_EQ(g_streamed, device_.data);
  EXPECT_EQ(Kinds(device_).back(), DeviceCall::kEnd);
  EXPECT_EQ(g_releases, g_allocations);
}

TEST_F(MtpStreamTest, ARefusedPieceReadsTheRestAwayAndFailsTheExchange) {
  device_.data = Pattern(700u << 10);
  g_refuseAfter = 0;
  const uint32_t handle = 9;
  EXPECT_EQ((MtcSendCommandWithReceiveDataStream(&device_, 0x1009, &handle, 1, device_.data.size(),
                                                 KeepPiece, &g_counting))
                .status.code(),
            platform::StatusCode::kFailed);
  EXPECT_EQ(g_pieces.size(), 1u);  // nothing more handed to a callback that refused
  std::vector<DeviceCall> calls = device_.Calls();
  // 700 KiB through a 256 KiB buffer takes reads of 256, 256 and 188 KiB; the refusal stops the
  // deliveries, not the reads.
  ASSERT_EQ(calls.size(), 5u);  // the command, three reads, the end
  EXPECT_EQ(calls.back().kind, DeviceCall::kEnd);
}

}  // namespace
