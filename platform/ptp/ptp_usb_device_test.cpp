/*
 * Runs the PTP device over a scripted pipe and checks the bytes it sends, the transfers it asks
 * for and the results it returns. A test queues replies first; each container the device sends
 * then releases the next reply as packets, which bulk IN transfers consume under USB rules. The
 * script is shared by the test and the pipe, so a test can inspect it after an exchange or after
 * the device is gone. Opening the session uses transaction 0, so the first reply a test adds must
 * carry transaction id 1, the next 2, and so on.
 */
#include "platform/ptp/ptp_usb_device.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "platform/ptp/ptp_container.h"
#include "testing/device_steps.h"

namespace ptp {
namespace {

using platform::Status;
using Bytes = std::vector<uint8_t>;

// One USB packet from the device, or a transfer failure in its place.
struct Packet {
  // Empty bytes with kOk are a zero-length packet. With any other status the bytes are ignored.
  Bytes bytes;
  TransferStatus status = TransferStatus::kOk;
};
using Reply = std::vector<Packet>;

// The arguments of one bulk IN call. The pointer is kept to be compared with a buffer's bounds,
// not to be read through.
struct InCall {
  const uint8_t* data;
  size_t capacity;
  int timeoutMs;
};

// What the fake device does and what it saw. The test keeps it; the pipe
// that the device under test owns points at it.
struct Script {
  // The device asks for this once, in its constructor, so a test that wants another size must set
  // it before opening.
  size_t packetSize = 64;
  std::deque<Reply> replies;   // one per OUT container, in order
  std::deque<Packet> pending;  // packets the device has queued on bulk IN
  std::vector<Bytes> out;      // every OUT transfer
  std::vector<InCall> in;      // every IN transfer
  // Opening a session already clears both endpoints, so a test about later clears has to empty
  // this list first.
  std::vector<Endpoint> clearedHalts;
  // Latched when a kNoDevice packet is consumed; from then on every bulk transfer reports
  // kNoDevice.
  bool gone = false;
};

// USB semantics: an IN transfer ends when full, on a short packet or on a
// zero-length packet; a packet that does not fit is an overflow.
class FakePipe : public BulkPipe {
 public:
  explicit FakePipe(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  TransferStatus BulkOut(const uint8_t* data, size_t n, size_t* sent, int) override {
    if (s_->gone) return TransferStatus::kNoDevice;
    s_->out.emplace_back(data, data + n);
    *sent = n;
    // With no reply left the send still succeeds but nothing is queued, so the next IN transfer
    // times out. That is how a silent camera is played.
    if (!s_->replies.empty()) {
      for (Packet& p : s_->replies.front()) s_->pending.push_back(std::move(p));
      s_->replies.pop_front();
    }
    return TransferStatus::kOk;
  }

  TransferStatus BulkIn(uint8_t* data, size_t capacity, size_t* received, int timeoutMs) override {
    // Recorded before the outcome is known, so drains and timed-out reads are counted too.
    s_->in.push_back({data, capacity, timeoutMs});
    *received = 0;
    if (s_->gone) return TransferStatus::kNoDevice;
    // The time-out is reported at once without waiting, so a drain that finds nothing costs the
    // tests no time.
    if (s_->pending.empty()) return TransferStatus::kTimeout;
    while (!s_->pending.empty()) {
      Packet& p = s_->pending.front();
      // A failure takes its place in the packet order: packets before it are delivered, and the
      // transfer that reaches it returns its status. It is removed first, so the next transfer
      // goes on with what follows.
      if (p.status != TransferStatus::kOk) {
        TransferStatus status = p.status;
        s_->pending.pop_front();
        if (status == TransferStatus::kNoDevice) s_->gone = true;
        return status;
      }
      // The packet that does not fit stays queued, so the same bytes are still there for a later
      // transfer with more room.
      if (p.bytes.size() > capacity - *received) return TransferStatus::kError;
      std::copy(p.bytes.begin(), p.bytes.end(), data + *received);
      *received += p.bytes.size();
      // A zero-length packet is short as well, since 0 is below any packet size.
      const bool shortPacket = p.bytes.size() < s_->packetSize;
      s_->pending.pop_front();
      // A transfer that fills up exactly ends here and leaves a following zero-length packet
      // queued. The device then meets that packet in front of the next container and has to skip
      // it.
      if (shortPacket || *received == capacity) return TransferStatus::kOk;
    }
    // The bytes are consumed but the transfer fails, so a read that asks for more than a container
    // holds is caught when no zero-length packet ends that container.
    return TransferStatus::kTimeout;  // full packets, then nothing more
  }

  TransferStatus InterruptIn(uint8_t*, size_t, size_t* received, int) override {
    *received = 0;
    return TransferStatus::kTimeout;
  }

  TransferStatus ClearHalt(Endpoint endpoint) override {
    // Recorded even when the device is gone, so the list shows attempts, not successes.
    s_->clearedHalts.push_back(endpoint);
    return s_->gone ? TransferStatus::kNoDevice : TransferStatus::kOk;
  }

  size_t MaxPacketSize() const override { return s_->packetSize; }

 private:
  std::shared_ptr<Script> s_;
};

// A container split into packets the way a device sends it.
Reply Packets(const Bytes& container, size_t packetSize, bool zeroLengthPacket = true) {
  Reply packets;
  // The last piece may be shorter: 112 bytes at packet size 64 give packets of 64 and 48.
  for (size_t at = 0; at < container.size(); at += packetSize) {
    const size_t n = std::min(packetSize, container.size() - at);
    packets.push_back({Bytes(container.begin() + static_cast<std::ptrdiff_t>(at),
                             container.begin() + static_cast<std::ptrdiff_t>(at + n))});
  }
  // A 64-byte container at packet size 64 has no short packet to end it, so an empty one is added.
  // Passing false plays a device that leaves it out.
  if (zeroLengthPacket && container.size() % packetSize == 0) packets.push_back({Bytes()});
  return packets;
}

// A length of 0 means the true one, 12 plus the payload. Any other value is written as given,
// which lets a test announce more or less than it sends.
Bytes Container(uint16_t type, uint16_t code, uint32_t tid, const Bytes& payload,
                uint32_t length = 0) {
  Bytes c;
  base::PutFixed32(&c, length != 0 ? length : static_cast<uint32_t>(12 + payload.size()));
  base::PutFixed16(&c, type);
  base::PutFixed16(&c, code);
  base::PutFixed32(&c, tid);
  c.insert(c.end(), payload.begin(), payload.end());
  return c;
}

// Twelve bytes without parameters, which is a single short packet at all packet sizes used here.
Bytes Response(uint32_t tid, uint16_t code = kRespOk) {
  return Container(kContainerResponse, code, tid, {});
}

// The values run 3, 10, 17 and so on, and repeat only every 256 bytes, so payload that is lost,
// doubled or shifted by less than that shows up in a comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// A zero-length packet that ends the first part stays in front of the second, as it would on the
// bus.
Reply Join(Reply a, const Reply& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

uint32_t U32At(const Bytes& b, size_t at) { return base::DecodeFixed32(b.data() + at); }

// Loops that need a fresh device per round replace script_ before calling Open, so no queued reply
// or recorded transfer carries over from the round before.
class PtpUsbDeviceTest : public ::testing::Test {
 protected:
  // Opens session 1 with the given answer to OpenSession.
  std::shared_ptr<PtpUsbDevice> Open(uint16_t openResponse = kRespOk,
                                     platform::Status* result = nullptr) {
    // The reply must be queued before the connection is opened, because opening sends the request
    // and waits for the answer. It carries transaction id 0, the id reserved for OpenSession.
    script_->replies.push_back(Packets(Response(0, openResponse), script_->packetSize));
    platform::Status hr;
    auto device = OpenPtpUsbConnection(std::make_unique<FakePipe>(script_), &hr);
    if (result) *result = hr;
    return device;
  }
  // Only queues a reply and checks nothing. Replies are used up in order, one per request, so this
  // must be called before the request it answers.
  void Expect(const Reply& reply) { script_->replies.push_back(reply); }
  size_t P() const { return script_->packetSize; }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// Both accepted codes must give a device and an ok status. Any other code must give a null device
// and kFailed, although the exchange itself went through.
TEST_F(PtpUsbDeviceTest, OpenSendsOpenSessionOneAndAcceptsSessionAlreadyOpen) {
  struct Case {
    uint16_t response;
    bool opens;
  } cases[] = {{kRespOk, true}, {kRespSessionAlreadyOpen, true}, {0x2002, false}};
  for (const Case& c : cases) {
    script_ = std::make_shared<Script>();
    platform::Status hr;
    auto device = Open(c.response, &hr);
    EXPECT_EQ(device != nullptr, c.opens) << std::hex << c.response;
    EXPECT_EQ(hr.code(), c.opens ? platform::StatusCode::kOk : platform::StatusCode::kFailed);
    ASSERT_EQ(script_->out.size(), 1u);
    // The request is 16 bytes: the header with transaction id 0, then session id 1 as a
    // little-endian 32-bit parameter.
    EXPECT_EQ(script_->out[0], Container(kContainerCommand, kOpOpenSession, 0, {1, 0, 0, 0}));
  }
}

// The request is accepted but no reply exists, so the wait for the response times out. The cleanup
// after the failure must pass that time-out on, not replace it with its own result.
TEST_F(PtpUsbDeviceTest, OpenFailsWhenTheCameraIsSilent) {
  platform::Status hr;
  auto device = OpenPtpUsbConnection(std::make_unique<FakePipe>(script_), &hr);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ((hr).code(), platform::StatusCode::kTimedOut);
}

TEST_F(PtpUsbDeviceTest, CommandFramingAndTransactionIds) {
  auto device = Open();
  ASSERT_TRUE(device);
  const uint32_t params[5] = {0xD, 0x13010, 1, 1, 0};
  Expect(Packets(Response(1, 0x2001), P()));
  // A response may carry parameters.
  Bytes withParams = Container(kContainerResponse, 0x2019, 2, {9, 0, 0, 0, 8, 0, 0, 0});
  // This response is 20 bytes, a header and two parameters. The parameters must be accepted but
  // only the code is handed back.
  Expect(Packets(withParams, P()));

  uint32_t response = 0;
  ASSERT_TRUE((device_steps::Command(*device, 0x9001, params, 5, &response)).ok());
  EXPECT_EQ(response, 0x2001u);
  // A valid pointer with a count of 0 must send no parameters; the count decides, not the pointer.
  ASSERT_TRUE((device_steps::Command(*device, 0x9003, params, 0, &response)).ok());
  EXPECT_EQ(response, 0x2019u);

  ASSERT_EQ(script_->out.size(), 3u);
  const Bytes& request = script_->out[1];
  // 12 bytes of header plus five parameters of 4 bytes.
  ASSERT_EQ(request.size(), 32u);
  EXPECT_EQ(U32At(request, 0), 32u);
  EXPECT_EQ(request[4], kContainerCommand);
  // Code 0x9001 goes out low byte first.
  EXPECT_EQ(request[6], 0x01);
  EXPECT_EQ(request[7], 0x90);
  EXPECT_EQ(U32At(request, 8), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(U32At(request, 12 + 4 * i), params[i]);
  EXPECT_EQ(script_->out[2], Container(kContainerCommand, 0x9003, 2, {}));
  // Each command takes one IN transfer here because its response fits in one packet, so the last
  // two calls are the two responses. Earlier calls include the drain at opening, which uses a
  // shorter time-out.
  for (size_t i = script_->in.size() - 2; i < script_->in.size(); ++i) {
    EXPECT_EQ(script_->in[i].timeoutMs, kTransferTimeoutMs);
  }
}

// Payload sizes around the packet size: containers of a packet-size
// multiple end with a zero-length packet, or with none on devices that skip
// it; 0 is an empty data phase. The response carries five parameters, more
// than one 16-byte packet.
TEST_F(PtpUsbDeviceTest, DataPhaseFramingAtPacketBoundaries) {
  for (size_t packet : {16, 64, 512}) {
    // The 12-byte header shifts the boundaries: a payload of packet - 12 fills one packet exactly,
    // one byte less ends it short and one more spills into a second. The 500 makes a 512-byte
    // container, a multiple of all three packet sizes, while 3000 makes 3012 bytes, which ends
    // short at each of them.
    const size_t sizes[] = {
        0, 1, packet - 13, packet - 12, packet - 11, 2 * packet - 12, 2 * packet - 11, 500, 3000};
    for (bool zeroLengthPacket : {true, false}) {
      for (size_t size : sizes) {
        SCOPED_TRACE(testing::Message()
                     << "packet " << packet << " payload " << size << " zlp " << zeroLengthPacket);
        script_ = std::make_shared<Script>();
        script_->packetSize = packet;
        auto device = Open();
        ASSERT_TRUE(device);
        const Bytes payload = Pattern(size);
        // 12 + 20 = 32 bytes. At packet size 16 that is two full packets, so the device must read
        // the rest of the response with a second transfer.
        const Bytes response = Container(kContainerResponse, kRespOk, 1, Pattern(20));
        Expect(Join(Packets(Container(kContainerData, 0x1009, 1, payload), P(), zeroLengthPacket),
                    Packets(response, P(), zeroLengthPacket)));
        device_steps::Transfer transfer;
        uint32_t total = 0;
        ASSERT_TRUE((device_steps::Begin(*device, 0x1009, nullptr, 0, &transfer, &total)).ok());
        EXPECT_EQ(total, size);
        // The 16 extra bytes are a guard: the read is given only the announced size, so the first
        // byte behind it must keep its 0xEE.
        Bytes buffer(size + 16, 0xEE);
        uint32_t got = 0;
        ASSERT_TRUE((transfer->Read(buffer.data(), total, &got)).ok());
        ASSERT_EQ(got, size);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
        EXPECT_EQ(buffer[size], 0xEE) << "wrote past the requested size";
        uint32_t responseCode = 0;
        ASSERT_TRUE((device_steps::End(transfer, &responseCode)).ok());
        EXPECT_EQ(responseCode, kRespOk);
        // A zero-length packet left after the response does not upset the next exchange.
        Expect(Packets(Response(2), P()));
        EXPECT_TRUE((device_steps::Command(*device, 0x9003, nullptr, 0, &responseCode)).ok());
        // The empty packet after a 32-byte response stays queued until the next command skips it,
        // and the 12-byte answer ends short, so nothing may remain.
        EXPECT_TRUE(script_->pending.empty());
      }
    }
  }
}

TEST_F(PtpUsbDeviceTest, DataReadInPiecesOfAnySize) {
  auto device = Open();
  const Bytes payload = Pattern(1000);
  Expect(
      Join(Packets(Container(kContainerData, 0x1009, 1, payload), P()), Packets(Response(1), P())));
  device_steps::Transfer transfer;
  uint32_t total = 0;
  ASSERT_TRUE((device_steps::Begin(*device, 0x1009, nullptr, 0, &transfer, &total)).ok());
  Bytes buffer;
  // The header's packet carries 52 payload bytes, which serve the 7 and the 1 and leave 44. The
  // 100 then lacks 56, less than a packet, so the device must read a packet aside and keep the 8
  // bytes left over. The first five pieces take 175 bytes; the last asks for 2000 and must get the
  // remaining 825.
  for (uint32_t piece : {7u, 1u, 100u, 64u, 3u, 2000u}) {
    Bytes part(piece);
    uint32_t got = 0;
    ASSERT_TRUE((transfer->Read(part.data(), piece, &got)).ok());
    buffer.insert(buffer.end(), part.begin(), part.begin() + got);
  }
  EXPECT_EQ(buffer, payload);
  uint32_t response = 0;
  EXPECT_TRUE((device_steps::End(transfer, &response)).ok());
}

// Begin took 52 of the 777 payload bytes. Ending must read away the other 725, or they would be
// taken for the response.
TEST_F(PtpUsbDeviceTest, EndWithoutReadingDrainsTheDataPhase) {
  auto device = Open();
  Expect(Join(Packets(Container(kContainerData, 0x1009, 1, Pattern(777)), P()),
              Packets(Response(1, 0x2001), P())));
  Expect(Packets(Response(2), P()));
  device_steps::Transfer transfer;
  uint32_t total = 0;
  ASSERT_TRUE((device_steps::Begin(*device, 0x1009, nullptr, 0, &transfer, &total)).ok());
  uint32_t response = 0;
  ASSERT_TRUE((device_steps::End(transfer, &response)).ok());
  EXPECT_EQ(response, 0x2001u);
  EXPECT_TRUE((device_steps::Command(*device, 0x9003, nullptr, 0, &response)).ok());
}

TEST_F(PtpUsbDeviceTest, TransferLeftOpenIsAbandonedByTheNextExchange) {
  auto device = Open();
  Expect(Join(Packets(Container(kContainerData, 0x1009, 1, Pattern(3000)), P()),
              Packets(Response(1), P())));
  // This reply is not on the pipe until the second request goes out, so draining the old data
  // phase before sending cannot swallow it.
  Expect(Packets(Response(2, 0x2001), P()));
  device_steps::Transfer transfer;
  uint32_t total = 0;
  ASSERT_TRUE((device_steps::Begin(*device, 0x1009, nullptr, 0, &transfer, &total)).ok());
  uint32_t response = 0;
  // The old transfer still has data and its response queued. The command must read both away
  // before it sends its own request.
  ASSERT_TRUE((device_steps::Command(*device, 0x9003, nullptr, 0, &response)).ok());
  EXPECT_EQ(response, 0x2001u);
  uint8_t byte;
  uint32_t got = 0;
  // The command left no exchange open, so the old handle has nothing to read and is refused
  // without a transfer.
  EXPECT_EQ((transfer->Read(&byte, 1, &got)).code(), platform::StatusCode::kInvalidArgument);
}

// The bulk of the data goes straight into the caller's buffer: only the
// payload that shares the first transfer with the header is copied.
TEST_F(PtpUsbDeviceTest, DataIsReadStraightIntoTheCallersBuffer) {
  script_->packetSize = 512;
  auto device = Open();
  const size_t size = 3 * 1024 * 1024 + 123;
  const Bytes payload = Pattern(size);
  Expect(
      Join(Packets(Container(kContainerData, 0x1009, 1, payload), P()), Packets(Response(1), P())));
  device_steps::Transfer transfer;
  uint32_t total = 0;
  ASSERT_TRUE((device_steps::Begin(*device, 0x1009, nullptr, 0, &transfer, &total)).ok());
  // Taken after Begin, because the transfer that holds the header goes into the device's own
  // buffer and must not be measured.
  const size_t callsBefore = script_->in.size();
  Bytes buffer(total);
  uint32_t got = 0;
  ASSERT_TRUE((transfer->Read(buffer.data(), total, &got)).ok());
  ASSERT_EQ(got, size);
  EXPECT_EQ(buffer, payload);
  // Without this the loop below would pass with nothing checked if no transfer had been made.
  ASSERT_GT(script_->in.size(), callsBefore);
  for (size_t i = callsBefore; i < script_->in.size(); ++i) {
    const InCall& call = script_->in[i];
    // The whole capacity of a transfer must lie inside the buffer, not just the bytes that
    // arrived, since the device could fill all of it.
    EXPECT_GE(call.data, buffer.data());
    EXPECT_LE(call.data + call.capacity, buffer.data() + buffer.size());
  }
}

TEST_F(PtpUsbDeviceTest, NoDataPhaseKeepsTheResponseForTheEnd) {
  auto device = Open();
  Expect(Packets(Response(1, 0x2009), P()));  // InvalidObjectHandle, no data
  const size_t callsBefore = script_->in.size();
  device_steps::Transfer transfer;
  // The 99 here and in got below shows that the calls really store a 0.
  uint32_t total = 99;
  ASSERT_TRUE((device_steps::Begin(*device, 0x1008, nullptr, 0, &transfer, &total)).ok());
  EXPECT_EQ(total, 0u);
  uint8_t byte = 0;
  uint32_t got = 99;
  ASSERT_TRUE((transfer->Read(&byte, 0, &got)).ok());
  EXPECT_EQ(got, 0u);
  uint32_t response = 0;
  ASSERT_TRUE((device_steps::End(transfer, &response)).ok());
  EXPECT_EQ(response, 0x2009u);
  // Begin used the one transfer that brought the response, so the read and the end must work from
  // memory.
  EXPECT_EQ(script_->in.size(), callsBefore + 1) << "the kept response is not read again";
}

TEST_F(PtpUsbDeviceTest, ShortDataPhaseGivesTheBytesActuallySent) {
  auto device = Open();
  // Announces 1000 bytes, ends the transfer after 300 with a short packet.
  Bytes container = Container(kContainerData, 0x1009, 1, Pattern(300), 12 + 1000);
  container.push_back(0xAB);  // makes the last packet short
  Expect(Join(Packets(container, P()), Packets(Response(1, 0x2007), P())));
  device_steps::Transfer transfer;
  uint32_t total = 0;
  ASSERT_TRUE((device_steps::Begin(*device, 0x1009, nullptr, 0, &transfer, &total)).ok());
  EXPECT_EQ(total, 1000u);
  Bytes buffer(total);
  uint32_t got = 0;
  ASSERT_TRUE((transfer->Read(buffer.data(), total, &got)).ok());
  // The added byte counts as payload, so 301 bytes arrive: the 313-byte container is four packets
  // of 64 and one of 57. The short one ends the data phase although 1000 were announced.
  EXPECT_EQ(got, 301u);
  uint32_t response = 0;
  // The short packet already closed the data phase, so the end must go straight to the response
  // and not wait for the missing 699 bytes.
  ASSERT_TRUE((device_steps::End(transfer, &response)).ok());
  EXPECT_EQ(response, 0x2007u);
}

// Each bad reply fails its exchange; the exchange after it works.
TEST_F(PtpUsbDeviceTest, BadRepliesFailTheExchangeAndLeaveTheLinkUsable) {
  struct Case {
    const char* name;
    // Chooses the route: true starts a data-in exchange with operation 0x1009, false sends a plain
    // command with 0x9003.
    bool dataPhase;
    Reply reply;  // to transaction 1
  };
  const size_t p = 64;
  // Some cases break one rule by a small margin: a 14-byte response has 2 bytes after its header
  // where parameters need multiples of 4, and one announcing 16 bytes sends 12. The data container
  // announcing 20 payload bytes already has 52 in its first packet. The lone zero-length packet is
  // skipped, and the wait after it times out.
  const Case cases[] = {
      {"response with a wrong transaction id", false, Packets(Response(7), p)},
      {"event instead of response", false, Packets(Container(kContainerEvent, 0x4002, 1, {}), p)},
      {"response length field too long", false,
       Packets(Container(kContainerResponse, 0x2001, 1, {}, 16), p)},
      {"response length not whole parameters", false,
       Packets(Container(kContainerResponse, 0x2001, 1, {1, 2}), p)},
      {"data where none was asked for", false,
       Join(Packets(Container(kContainerData, 0x9003, 1, Pattern(200)), p),
            Packets(Response(1), p))},
      {"zero-length reply", false, {Packet{}}},
      {"fragment shorter than a header", false, {Packet{{1, 2, 3}}}},
      {"data with a wrong transaction id", true,
       Join(Packets(Container(kContainerData, 0x1009, 9, Pattern(300)), p),
            Packets(Response(9), p))},
      {"data of another operation", true,
       Join(Packets(Container(kContainerData, 0x1008, 1, Pattern(10)), p),
            Packets(Response(1), p))},
      {"data length 0xFFFFFFFF", true,
       Packets(Container(kContainerData, 0x1009, 1, Pattern(40), 0xFFFFFFFFu), p)},
      {"data length below a header", true, Packets(Container(kContainerData, 0x1009, 1, {}, 8), p)},
      {"more data than announced", true,
       Join(Packets(Container(kContainerData, 0x1009, 1, Pattern(100), 12 + 20), p),
            Packets(Response(1), p))},
      {"stall", false, {Packet{{}, TransferStatus::kStall}}},
      {"silence", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<Script>();
    auto device = Open();
    ASSERT_TRUE(device);
    Expect(c.reply);
    // The failed exchange has used up id 1, so the follow-up must be answered with id 2.
    Expect(Packets(Response(2, 0x2001), p));

    platform::Status hr;
    uint32_t response = 0;
    if (c.dataPhase) {
      device_steps::Transfer transfer;
      uint32_t total = 0;
      hr = device_steps::Begin(*device, 0x1009, nullptr, 0, &transfer, &total);
      // The first failing step is kept in hr, so a case does not depend on which of the three
      // calls notices the bad reply.
      if (hr.ok()) {
        Bytes buffer(total);
        uint32_t got = 0;
        hr = transfer->Read(buffer.data(), total, &got);
        if (hr.ok()) hr = device_steps::End(transfer, &response);
      }
    } else {
      hr = device_steps::Command(*device, 0x9003, nullptr, 0, &response);
    }
    EXPECT_FALSE((hr).ok());
    // kGone lasts for the life of the connection, so a merely bad reply must not be reported as
    // such.
    EXPECT_NE((hr).code(), platform::StatusCode::kGone);

    // Reset so that the code checked below can only come from the second exchange.
    response = 0;
    EXPECT_TRUE((device_steps::Command(*device, 0x9003, nullptr, 0, &response)).ok());
    EXPECT_EQ(response, 0x2001u);
  }
}

TEST_F(PtpUsbDeviceTest, StallClearsTheHaltedEndpoint) {
  auto device = Open();
  // Drops the clears made while opening, which would satisfy the check below by themselves.
  script_->clearedHalts.clear();
  Expect({Packet{{}, TransferStatus::kStall}});
  uint32_t response = 0;
  EXPECT_EQ((device_steps::Command(*device, 0x9003, nullptr, 0, &response)).code(),
            platform::StatusCode::kFailed);
  EXPECT_NE(
      std::find(script_->clearedHalts.begin(), script_->clearedHalts.end(), Endpoint::kBulkIn),
      script_->clearedHalts.end());
}

TEST_F(PtpUsbDeviceTest, DeviceGoneFailsAtOnceAndForGood) {
  auto device = Open();
  Bytes container = Container(kContainerData, 0x1009, 1, Pattern(5000));
  Reply reply = Packets(container, P());
  // The container would take 79 packets. Ten of them arrive, so Begin succeeds from the first and
  // the loss comes in the middle of the read.
  reply.resize(10);
  reply.push_back({{}, TransferStatus::kNoDevice});
  Expect(reply);
  device_steps::Transfer transfer;
  uint32_t total = 0;
  ASSERT_TRUE((device_steps::Begin(*device, 0x1009, nullptr, 0, &transfer, &total)).ok());
  Bytes buffer(total);
  uint32_t got = 0;
  EXPECT_EQ((transfer->Read(buffer.data(), total, &got)).code(), platform::StatusCode::kGone);

  // Counted after the loss: the calls below must fail from the remembered state without touching
  // the pipe again.
  const size_t transfers = script_->in.size() + script_->out.size();
  uint32_t response = 0;
  EXPECT_EQ((device_steps::Command(*device, 0x9003, nullptr, 0, &response)).code(),
            platform::StatusCode::kGone);
  std::wstring model;
  EXPECT_EQ((device->GetModel(&model)).code(), platform::StatusCode::kGone);
  EXPECT_EQ(script_->in.size() + script_->out.size(), transfers);
}

TEST_F(PtpUsbDeviceTest, DisconnectedDeviceFails) {
  auto device = Open();
  // The device object outlives its pipe, so calls made through it must be refused before they
  // reach for the pipe.
  device->Disconnect();
  uint32_t response = 0;
  EXPECT_EQ((device_steps::Command(*device, 0x9003, nullptr, 0, &response)).code(),
            platform::StatusCode::kGone);
  device_steps::Transfer transfer;
  uint32_t total = 0;
  EXPECT_EQ((device_steps::Begin(*device, 0x1009, nullptr, 0, &transfer, &total)).code(),
            platform::StatusCode::kGone);
}

// A transfer that is over, or that another one has followed, is refused:
// it must not read or end the current data phase.
TEST_F(PtpUsbDeviceTest, AStaleTransferIsRefused) {
  auto device = Open();
  for (uint32_t tid : {1u, 2u}) {
    Expect(Join(Packets(Container(kContainerData, 0x1009, tid, Pattern(10)), P()),
                Packets(Response(tid), P())));
  }
  device_steps::Transfer first;
  uint32_t total = 0;
  ASSERT_TRUE(device_steps::Begin(*device, 0x1009, nullptr, 0, &first, &total).ok());
  uint32_t response = 0;
  // All 10 payload bytes came with the header, so the end needs only the response even though
  // nothing was read.
  ASSERT_TRUE(device_steps::End(first, &response).ok());
  uint8_t buffer[10];
  uint32_t got = 0;
  // No exchange is open at this point, which is one reason for refusal. The read after the second
  // Begin meets the other: a data phase is open but belongs to transaction 2.
  EXPECT_EQ(first->Read(buffer, 10, &got).code(), platform::StatusCode::kInvalidArgument);
  EXPECT_EQ(device_steps::End(first, &response).code(), platform::StatusCode::kInvalidArgument);

  device_steps::Transfer second;
  ASSERT_TRUE(device_steps::Begin(*device, 0x1009, nullptr, 0, &second, &total).ok());
  EXPECT_EQ(first->Read(buffer, 10, &got).code(), platform::StatusCode::kInvalidArgument);
  // Getting all 10 bytes shows that the refused read took nothing from the second transfer.
  ASSERT_TRUE(second->Read(buffer, 10, &got).ok());
  EXPECT_EQ(got, 10u);
  EXPECT_TRUE(device_steps::End(second, &response).ok());
}

Bytes PtpString(const std::u16string& text) {
  Bytes b;
  // An empty string is only a count of 0, without a terminating zero.
  if (text.empty()) {
    b.push_back(0);
    return b;
  }
  // The count includes the terminating zero and has to fit in one byte, so text may have at most
  // 254 code units. "KELVOR QX90" has 11, which gives a count of 12 and 25 bytes in all.
  b.push_back(static_cast<uint8_t>(text.size() + 1));
  for (char16_t c : text) base::PutFixed16(&b, c);
  base::PutFixed16(&b, 0);
  return b;
}

// The values must follow the order of the DeviceInfo field list, because Model can only be found
// by walking over the fields in front of it.
Bytes DeviceInfo(const std::u16string& model) {
  Bytes d;
  base::PutFixed16(&d, 100);
  base::PutFixed32(&d, 6);
  base::PutFixed16(&d, 100);
  Bytes desc = PtpString(u"vendor ext");
  d.insert(d.end(), desc.begin(), desc.end());
  base::PutFixed16(&d, 0);
  // The five arrays from OperationsSupported to ImageFormats, each a 32-bit count of 2 and two
  // 16-bit codes.
  for (int array = 0; array < 5; ++array) {
    base::PutFixed32(&d, 2);
    base::PutFixed16(&d, 0x1001);
    base::PutFixed16(&d, 0x1002);
  }
  for (const std::u16string& s :
       {std::u16string(u"Maker"), model, std::u16string(u"1.30"), std::u16string(u"0001")}) {
    Bytes b = PtpString(s);
    d.insert(d.end(), b.begin(), b.end());
  }
  return d;
}

TEST_F(PtpUsbDeviceTest, ModelComesFromDeviceInfo) {
  auto device = Open();
  Expect(
      Join(Packets(Container(kContainerData, kOpGetDeviceInfo, 1, DeviceInfo(u"KELVOR QX90")), P()),
           Packets(Response(1), P())));
  std::wstring model;
  ASSERT_TRUE((device->GetModel(&model)).ok());
  EXPECT_EQ(model, L"KELVOR QX90");

  // A dataset cut inside the Model string is a protocol error.
  Bytes cut = DeviceInfo(u"KELVOR QX90");
  // The two strings behind Model take 11 bytes each, so cutting 25 removes them and the last 3
  // bytes of Model, whose count still claims 12 units.
  cut.resize(cut.size() - 25);
  Expect(Join(Packets(Container(kContainerData, kOpGetDeviceInfo, 2, cut), P()),
              Packets(Response(2), P())));
  EXPECT_EQ((device->GetModel(&model)).code(), platform::StatusCode::kProtocol);
  // The failed call must leave the caller's string as it was.
  EXPECT_EQ(model, L"KELVOR QX90");
}

}  // namespace
}  // namespace ptp
