// The responder, driven with raw containers as a host's USB layer sends them.
#include "base/byte_order.h"
#include "testing/simcam/sim_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "testing/simcam/sim_object.h"

namespace simcam {
namespace {

// Builds a request container: a 12-byte header (length, type 1, code, transaction id), then each
// parameter as a 32-bit word. The length field counts the header too, so OpenSession with one
// parameter gives 12 + 4 = 16 bytes. Nothing here checks the code or the number of parameters,
// which lets tests send requests the camera refuses.
std::vector<uint8_t> CommandContainer(uint16_t code, uint32_t tid, std::vector<uint32_t> params) {
  std::vector<uint8_t> c;
  base::PutFixed32(&c, static_cast<uint32_t>(12 + 4 * params.size()));
  base::PutFixed16(&c, 1);
  base::PutFixed16(&c, code);
  base::PutFixed32(&c, tid);
  for (uint32_t p : params) base::PutFixed32(&c, p);
  return c;
}

// A received container with its 12-byte header taken apart; payload holds only what follows the
// header. The type tells a data phase (2) from a response (3).
struct Container {
  uint16_t type = 0;
  uint16_t code = 0;
  uint32_t tid = 0;
  std::vector<uint8_t> payload;
  std::vector<uint32_t> Params() const {
    std::vector<uint32_t> p;
    // Reads the payload as consecutive 32-bit words. The bound i + 4 <= size drops a tail of fewer
    // than four bytes, so an empty or odd-sized payload is never read past its end.
    for (size_t i = 0; i + 4 <= payload.size(); i += 4)
      p.push_back(base::DecodeFixed32(payload.data() + i));
    return p;
  }
};

// The host side of the pipes, reading as a careful PTP-over-USB layer does:
// the first transfer of a container is packet-sized, the rest of a known
// length is read in one go, a stray zero-length packet is skipped.
class Host {
 public:
  // The camera is borrowed, not owned, and must outlive the host.
  explicit Host(SimCamera* camera) : camera_(camera) {}

  // The id is raised before use, so the first request carries 1 and tid_ stays the id of the
  // latest request, which Run compares with the reply. The ASSERT leaves only this function: after
  // a failed write the caller carries on.
  void Send(uint16_t code, std::vector<uint32_t> params) {
    auto c = CommandContainer(code, ++tid_, std::move(params));
    ASSERT_EQ(camera_->HandleBulkOut(c.data(), c.size()), ptp::TransferStatus::kOk);
  }

  // Reads one container. Any transfer status other than kOk is passed on as it is, while a
  // container that is too short for its header or does not match its own length field gives
  // kError.
  ptp::TransferStatus Read(Container* out) {
    const size_t mps = camera_->config().maxPacketSize;
    std::vector<uint8_t> buf(mps);
    size_t got = 0;
    ptp::TransferStatus st;
    // A container that ends on a packet boundary can leave its zero-length packet for the next
    // read, so empty transfers are passed over. The loop ends because a camera with nothing
    // pending returns kTimeout, not an empty kOk.
    do {
      st = camera_->HandleBulkIn(buf.data(), mps, &got);
      if (st != ptp::TransferStatus::kOk) return st;
    } while (got == 0);
    if (got < 12) return ptp::TransferStatus::kError;
    uint32_t length = base::DecodeFixed32(buf.data());
    out->type = base::DecodeFixed16(buf.data() + 4);
    out->code = base::DecodeFixed16(buf.data() + 6);
    out->tid = base::DecodeFixed32(buf.data() + 8);
    out->payload.assign(buf.begin() + 12, buf.begin() + got);
    size_t have = got;
    // A first transfer shorter than a packet has already ended the container, so more is read only
    // after a full one. A 508-byte container arrives whole in one 512-byte read; one of 100012
    // bytes leaves 99500 for the second read. The check also keeps a false length field on a short
    // packet from sizing the buffer.
    if (have < length && got == mps) {
      size_t rest = length - have;
      size_t start = out->payload.size();
      out->payload.resize(start + rest);
      size_t n = 0;
      // The capacity is exactly what the length field still promises, so this transfer cannot run
      // into the response container. It also means that a closing zero-length packet may stay
      // behind, for the loop above to skip on the next call.
      st = camera_->HandleBulkIn(out->payload.data() + start, rest, &n);
      if (st != ptp::TransferStatus::kOk) return st;
      // Trims the payload to what came, so that a container cut short leaves no zero padding that
      // looks like data.
      out->payload.resize(start + n);
      have += n;
    }
    // Both too few and too many bytes against the length field count as an error.
    return have == length ? ptp::TransferStatus::kOk : ptp::TransferStatus::kError;
  }

  // One operation: optional data phase, then the response.
  uint16_t Run(uint16_t code, std::vector<uint32_t> params, std::vector<uint8_t>* data = nullptr,
               std::vector<uint32_t>* responseParams = nullptr) {
    // Returns the response code, or 0 when a container could not be read, for instance after a
    // time-out. Tests for hangs rely on that 0, which is none of the response codes the camera
    // uses.
    Send(code, std::move(params));
    Container c;
    if (Read(&c) != ptp::TransferStatus::kOk) return 0;
    // The data phase is optional: an operation that is refused or has no data answers with the
    // response at once. In that case *data keeps whatever the caller had in it, so check the
    // returned code before using it.
    if (c.type == 2) {
      EXPECT_EQ(c.code, code);
      EXPECT_EQ(c.tid, tid_);
      if (data) *data = c.payload;
      // The same Container is filled again, now with the response; its payload was copied out just
      // before.
      if (Read(&c) != ptp::TransferStatus::kOk) return 0;
    }
    EXPECT_EQ(c.type, 3);
    EXPECT_EQ(c.tid, tid_);
    if (responseParams) *responseParams = c.Params();
    return c.code;
  }

  // One GetAllCondition round. Each call counts as a poll for the camera, so in tests that count
  // polls an extra call changes when an object shows.
  std::vector<uint8_t> Poll() {
    std::vector<uint8_t> block;
    EXPECT_EQ(Run(kOpGetAllCondition, {0, 0, 0, 0, 0}, &block), kRespOk);
    EXPECT_EQ(block.size(), kConditionBlockBytes);
    // The size check above does not stop the function, so the block is padded with zeros after a
    // failure; callers can then index any word of it, and a failed poll reads as no object.
    block.resize(kConditionBlockBytes);
    return block;
  }

  // Polls until an object is announced; 0 when none shows in `limit` polls.
  uint32_t PollForObject(int limit = 10) {
    for (int i = 0; i < limit; ++i) {
      auto block = Poll();
      // Only the value 1 counts as an announcement; a word set by a test to something else, such
      // as 2, is polled past. An object already on show is returned by the first poll, so the
      // limit matters only while nothing is announced.
      if (base::DecodeFixed32(block.data() + kCondCreatedObject) == 1)
        return base::DecodeFixed32(block.data() + kCondObjectHandle);
    }
    return 0;
  }

  // Vendor mode needs an open session, hence the order. Must be called with the session closed,
  // since a second OpenSession is refused; after a power cycle it can be called again.
  void Open() {
    ASSERT_EQ(Run(kOpOpenSession, {1}), kRespOk);
    ASSERT_EQ(Run(kOpSetKelvorVendorMode, {0xD, 0x13010, 1, 1, 0}), kRespOk);
  }

 private:
  SimCamera* camera_;
  uint32_t tid_ = 0;
};

// Reads a PTP string as a host that keeps each code unit's low byte.
std::string PtpString(const std::vector<uint8_t>& d, size_t* offset) {
  // The count byte includes the closing null, and each unit takes two bytes: "DSC00001.JPG" has a
  // count of 13 and moves the offset by 1 + 2 * 13 = 27. A count of 0 is an empty string of one
  // byte. The at() calls throw on a string that runs past the data instead of reading beyond it.
  uint8_t count = d.at(*offset);
  std::string s;
  for (uint8_t i = 0; i < count; ++i) s.push_back(static_cast<char>(d.at(*offset + 1 + 2 * i)));
  *offset += 1 + 2u * count;
  // Drops the closing null, which the count includes; an empty string has none to drop.
  if (!s.empty()) s.pop_back();
  return s;
}

struct DeviceInfoFields {
  std::vector<uint16_t> operations;
  std::vector<std::string> strings;  // manufacturer, model, device version, serial number
  // True when the walk ended on the last byte, which shows that no array count or string length
  // was off.
  bool consumedExactly = false;
};

DeviceInfoFields WalkDeviceInfo(const std::vector<uint8_t>& d) {
  DeviceInfoFields f;
  // The first 8 bytes are fixed-size fields. After them come strings and arrays of varying length,
  // so each field can be found only by stepping over all those before it.
  size_t off = 8;
  PtpString(d, &off);  // vendor extension description
  // Steps over a single 16-bit field between the description and the operations array.
  off += 2;
  uint32_t nOps = base::DecodeFixed32(d.data() + off);
  for (uint32_t i = 0; i < nOps; ++i)
    f.operations.push_back(base::DecodeFixed16(d.data() + off + 4 + 2 * i));
  off += 4 + 2 * nOps;
  // Four more arrays of 16-bit codes lie before the strings. Each is a 32-bit count and its
  // entries, so an empty one still takes 4 bytes.
  for (int array = 0; array < 4; ++array) off += 4 + 2 * base::DecodeFixed32(d.data() + off);
  for (int i = 0; i < 4; ++i) f.strings.push_back(PtpString(d, &off));
  f.consumedExactly = off == d.size();
  return f;
}

TEST(SimCameraTest, DeviceInfoNamesModelFirmwareAndOperations) {
  SimCameraConfig config;
  config.model = "KELVOR QX90";
  config.firmware = "1.30";
  SimCamera camera(config);
  Host host(&camera);
  std::vector<uint8_t> d;
  // No session has been opened: GetDeviceInfo is answered without one.
  ASSERT_EQ(host.Run(kOpGetDeviceInfo, {}, &d), kRespOk);
  EXPECT_EQ(base::DecodeFixed16(d.data()), 100);
  DeviceInfoFields f = WalkDeviceInfo(d);
  for (uint16_t op : {kOpGetDeviceInfo, kOpOpenSession, kOpCloseSession, kOpGetObjectInfo,
                      kOpGetObject, kOpSetKelvorVendorMode, kOpReceivedKelvorCreatedObject,
                      kOpGetAllCondition, kOpInitiateKelvorCapture, kOpTerminateKelvorCapture}) {
    // Looks for each operation the tests use but does not compare whole lists, so the camera may
    // announce others as well.
    EXPECT_NE(std::find(f.operations.begin(), f.operations.end(), op), f.operations.end())
        << std::hex << op;
  }
  ASSERT_EQ(f.strings.size(), 4u);
  EXPECT_EQ(f.strings[0], "Kelvor");
  EXPECT_EQ(f.strings[1], "KELVOR QX90");
  EXPECT_EQ(f.strings[2], "1.30");
  EXPECT_FALSE(f.strings[3].empty());
  EXPECT_TRUE(f.consumedExactly);

  // The device information reflects the current setting on each request, with no restart or new
  // session.
  camera.SetFirmware("2.00");
  ASSERT_EQ(host.Run(kOpGetDeviceInfo, {}, &d), kRespOk);
  EXPECT_EQ(WalkDeviceInfo(d).strings[2], "2.00");
}

TEST(SimCameraTest, SessionAndVendorMode) {
  SimCamera camera;
  Host host(&camera);
  EXPECT_EQ(host.Run(kOpGetAllCondition, {0, 0, 0, 0, 0}), kRespSessionNotOpen);
  EXPECT_EQ(host.Run(kOpOpenSession, {1}), kRespOk);
  std::vector<uint32_t> rp;
  // The refused second OpenSession must leave the running session as it was, which the next check
  // confirms.
  EXPECT_EQ(host.Run(kOpOpenSession, {1}, nullptr, &rp), kRespSessionAlreadyOpen);
  EXPECT_TRUE(camera.SessionOpen());
  EXPECT_FALSE(camera.InVendorMode());
  EXPECT_EQ(host.Run(kOpSetKelvorVendorMode, {0xD, 0x13010, 1, 1, 0}), kRespOk);
  EXPECT_TRUE(camera.InVendorMode());
  // The third parameter is the switch: 1 enters vendor mode and 0 leaves it. The first has to be
  // 0xD; with 0xE the request is refused further down.
  EXPECT_EQ(host.Run(kOpSetKelvorVendorMode, {0xD, 0x13010, 0, 1, 0}), kRespOk);
  EXPECT_FALSE(camera.InVendorMode());
  EXPECT_EQ(host.Run(kOpSetKelvorVendorMode, {0xE, 0x13010, 1, 1, 0}), kRespInvalidParameter);
  EXPECT_EQ(host.Run(0x9999, {}), kRespOperationNotSupported);
  EXPECT_EQ(host.Run(kOpCloseSession, {}), kRespOk);
  EXPECT_FALSE(camera.SessionOpen());

  // Refused operations are logged like the others, in the order sent: entry 0 is the poll without
  // a session, entry 1 the good OpenSession and entry 2 the repeated one, with 0x201E as its
  // response.
  auto log = camera.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].code, kOpGetAllCondition);
  EXPECT_EQ(log[0].params, (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(log[0].response, kRespSessionNotOpen);
  EXPECT_EQ(FormatLoggedOperation(log[2]), "op 0x1002 params 0x1 -> 0x201E");
}

TEST(SimCameraTest, DefaultConditionBlockIsASensibleJpegCamera) {
  SimCamera camera;
  Host host(&camera);
  host.Open();
  auto b = host.Poll();
  EXPECT_EQ(base::DecodeFixed32(&b[kCondCreatedObject]), 0u);
  EXPECT_EQ(base::DecodeFixed32(&b[kCondIsoSpeed]), 100u);
  EXPECT_EQ(base::DecodeFixed32(&b[kCondShutterNumerator]), 1u);
  EXPECT_EQ(base::DecodeFixed32(&b[kCondShutterDenominator]), 125u);
  EXPECT_EQ(base::DecodeFixed32(&b[kCondAperture]), 56u);
  EXPECT_EQ(base::DecodeFixed32(&b[kCondExposureMode]), 1u);
  EXPECT_EQ(base::DecodeFixed32(&b[kCondDriveMode]), 0u);
  EXPECT_EQ(base::DecodeFixed32(&b[kCondRecordingFormatA]), 1u);
  EXPECT_EQ(base::DecodeFixed32(&b[kCondRecordingFormatB]), 1u);

  camera.SetConditionWord(kCondIsoSpeed, 6400);
  // The created-object word normally belongs to the camera, which rewrites it on every poll. A
  // value set here has to survive the poll until the override is cleared; then the word falls back
  // to 0, as no shot is waiting.
  camera.SetConditionWord(kCondCreatedObject, 2);
  b = host.Poll();
  EXPECT_EQ(base::DecodeFixed32(&b[kCondIsoSpeed]), 6400u);
  EXPECT_EQ(base::DecodeFixed32(&b[kCondCreatedObject]), 2u);
  camera.ClearConditionOverride(kCondCreatedObject);
  b = host.Poll();
  EXPECT_EQ(base::DecodeFixed32(&b[kCondCreatedObject]), 0u);
}

TEST(SimCameraTest, SingleReleaseMakesOneObjectAfterPolls) {
  SimCameraConfig config;
  config.imageBytes = 100000;
  config.pollsUntilObject = 2;
  SimCamera camera(config);
  Host host(&camera);
  host.Open();
  // With the first parameter 0 the release makes a single shot and needs no
  // TerminateKelvorCapture.
  ASSERT_EQ(host.Run(kOpInitiateKelvorCapture, {0, 2, 0, 0}), kRespOk);
  // With pollsUntilObject at 2, two polls after the shot show nothing and the third announces the
  // object. The block is a temporary that lives to the end of the full expression, long enough to
  // decode the word.
  EXPECT_EQ(base::DecodeFixed32(&host.Poll()[kCondCreatedObject]), 0u);
  EXPECT_EQ(base::DecodeFixed32(&host.Poll()[kCondCreatedObject]), 0u);
  auto b = host.Poll();
  ASSERT_EQ(base::DecodeFixed32(&b[kCondCreatedObject]), 1u);
  uint32_t handle = base::DecodeFixed32(&b[kCondObjectHandle]);
  EXPECT_NE(handle, 0u);
  // ConditionWord gives the values of the last poll, so it must agree with the block just read.
  EXPECT_EQ(camera.ConditionWord(kCondCreatedObject), 1u);
  EXPECT_EQ(camera.ConditionWord(kCondObjectHandle), handle);

  std::vector<uint8_t> info;
  ASSERT_EQ(host.Run(kOpGetObjectInfo, {handle}, &info), kRespOk);
  // The file name starts at byte 52 with its count, so more than 53 bytes are needed before the
  // name is worth reading.
  ASSERT_GT(info.size(), 53u);
  EXPECT_EQ(base::DecodeFixed16(&info[4]), kFormatJpeg);
  EXPECT_EQ(base::DecodeFixed32(&info[8]), 100000u);
  size_t off = 52;
  EXPECT_EQ(PtpString(info, &off), "DSC00001.JPG");

  std::vector<uint8_t> object;
  // The object and its header make 100012 bytes, so this also exercises the second, large transfer
  // in Read.
  ASSERT_EQ(host.Run(kOpGetObject, {handle}, &object), kRespOk);
  EXPECT_EQ(object, camera.ObjectBytes(handle));
  ASSERT_EQ(object.size(), 100000u);
  EXPECT_EQ(object[0], 0xFF);
  EXPECT_EQ(object[1], 0xD8);

  // Still announced until acknowledged, then gone.
  EXPECT_EQ(base::DecodeFixed32(&host.Poll()[kCondCreatedObject]), 1u);
  EXPECT_EQ(host.Run(kOpReceivedKelvorCreatedObject, {handle}), kRespOk);
  // Several polls, not one, so that an object that comes back late would be noticed too.
  EXPECT_EQ(host.PollForObject(5), 0u);
  EXPECT_EQ(camera.UnacknowledgedObjects(), 0u);

  EXPECT_EQ(host.Run(kOpGetObject, {0xDEAD}), kRespInvalidObjectHandle);
}

TEST(SimCameraTest, RawPlusJpegShotGivesTwoObjectsOneAfterTheOther) {
  SimCamera camera;
  // The value 3 makes every shot a RAW and JPEG pair. It is set before the session opens and holds
  // from then on.
  camera.SetConditionWord(kCondRecordingFormatA, 3);
  Host host(&camera);
  host.Open();
  ASSERT_EQ(host.Run(kOpInitiateKelvorCapture, {0, 2, 0, 0}), kRespOk);
  uint32_t first = host.PollForObject();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(host.PollForObject(4), first) << "the second object waits for the acknowledgment";
  // Only the acknowledgment frees the announcement for the next object; without it the JPEG would
  // never show.
  EXPECT_EQ(host.Run(kOpReceivedKelvorCreatedObject, {first}), kRespOk);
  uint32_t second = host.PollForObject();
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);

  std::vector<uint8_t> info;
  ASSERT_EQ(host.Run(kOpGetObjectInfo, {first}, &info), kRespOk);
  EXPECT_EQ(base::DecodeFixed16(&info[4]), kFormatRaw);
  size_t off = 52;
  // Both files of one shot share the number and differ only in the extension; the RAW file is
  // announced first.
  EXPECT_EQ(PtpString(info, &off), "DSC00001.KRW");
  ASSERT_EQ(host.Run(kOpGetObjectInfo, {second}, &info), kRespOk);
  EXPECT_EQ(base::DecodeFixed16(&info[4]), kFormatJpeg);
  off = 52;
  EXPECT_EQ(PtpString(info, &off), "DSC00001.JPG");
}

TEST(SimCameraTest, ContinuousAndBulbReleases) {
  SimCameraConfig config;
  // With no wait for an object, the polls drive only the pace of the continuous release.
  config.pollsUntilObject = 0;
  config.pollsBetweenContinuousShots = 2;
  SimCamera camera(config);
  Host host(&camera);
  host.Open();

  ASSERT_EQ(host.Run(kOpInitiateKelvorCapture, {1, 2, 0, 0}), kRespOk);
  // At one shot every two polls, six polls give at least three shots. The test asks for that
  // minimum and keeps the exact number for the checks below.
  for (int i = 0; i < 6; ++i) host.Poll();
  ASSERT_EQ(host.Run(kOpTerminateKelvorCapture, {1}), kRespOk);
  size_t shots = camera.UnacknowledgedObjects();
  EXPECT_GE(shots, 3u);
  // Six more polls would be time for three more shots if the release were still running.
  for (int i = 0; i < 6; ++i) host.Poll();
  EXPECT_EQ(camera.UnacknowledgedObjects(), shots) << "no shots after TerminateKelvorCapture";
  // Each is announced in turn as the previous one is acknowledged.
  std::vector<uint32_t> seen;
  for (size_t i = 0; i < shots; ++i) {
    uint32_t h = host.PollForObject();
    ASSERT_NE(h, 0u);
    seen.push_back(h);
    host.Run(kOpReceivedKelvorCreatedObject, {h});
  }
  // ObjectHandles lists every object made, oldest first, so equality shows that none was lost,
  // repeated or announced out of order.
  EXPECT_EQ(seen, camera.ObjectHandles());

  // Mode 2 is a bulb exposure. Objects show without delay in this setup, so the lack of one in
  // three polls means that no shot exists until Terminate, which is given the same mode number.
  ASSERT_EQ(host.Run(kOpInitiateKelvorCapture, {2, 2, 0, 0}), kRespOk);
  EXPECT_EQ(host.PollForObject(3), 0u) << "a bulb exposure ends only at Terminate";
  ASSERT_EQ(host.Run(kOpTerminateKelvorCapture, {2}), kRespOk);
  EXPECT_NE(host.PollForObject(), 0u);
}

TEST(SimCameraTest, OnTheClockPollsNeitherHurryNorDelayAnObject) {
  // Times far apart from the test's own pace, so no ordering depends on load.
  SimCamera camera;
  // Both times are one hour, 3600000 ms. From here the camera goes by the clock and no longer
  // counts polls.
  camera.SetCaptureTiming(3600 * 1000, 3600 * 1000);
  Host host(&camera);
  host.Open();
  ASSERT_EQ(host.Run(kOpInitiateKelvorCapture, {0, 2, 0, 0}), kRespOk);
  // Twenty polls are far more than the two after which the default setup would show the object.
  EXPECT_EQ(host.PollForObject(20), 0u) << "an hour has not passed";
  ASSERT_EQ(host.Run(kOpInitiateKelvorCapture, {1, 2, 0, 0}), kRespOk);
  for (int i = 0; i < 20; ++i) host.Poll();
  ASSERT_EQ(host.Run(kOpTerminateKelvorCapture, {1}), kRespOk);
  // The two are the single shot and the one a continuous release makes at its start. By the poll
  // count, twenty polls at an interval of three would have made several more.
  EXPECT_EQ(camera.UnacknowledgedObjects(), 2u)
      << "a continuous release's next shot is an hour away";

  // Without a delay, the first poll after the shot shows it, also for a shot
  // made before the change.
  camera.SetCaptureTiming(0, 3600 * 1000);
  // A limit of 1 makes this strict: the object must be there on the very first poll.
  const uint32_t first = host.PollForObject(1);
  ASSERT_NE(first, 0u);
  ASSERT_EQ(host.Run(kOpReceivedKelvorCreatedObject, {first}), kRespOk);
  EXPECT_NE(host.PollForObject(1), 0u);
}

TEST(SimCameraTest, ShutterOnCameraAndHostileFileName) {
  SimCamera camera;
  Host host(&camera);
  host.Open();
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and the letter a is one.
  const std::string hostile(
      "..\\..\x01\xff"
      "a/b\0c",
      10);
  camera.SetNextFileName(hostile);
  // Pressing the button takes the place of InitiateKelvorCapture; the object is announced through
  // the same polls.
  camera.PressShutter();
  uint32_t h = host.PollForObject();
  ASSERT_NE(h, 0u);
  std::vector<uint8_t> info;
  ASSERT_EQ(host.Run(kOpGetObjectInfo, {h}, &info), kRespOk);
  size_t off = 52;
  // The name must come back byte for byte. Even 0xFF survives, as PtpString keeps the low byte of
  // each unit.
  EXPECT_EQ(PtpString(info, &off), hostile);
  EXPECT_EQ(camera.ObjectFileName(h), hostile);
}

TEST(SimCameraTest, AnObjectCanKeepFailingAndObjectInfoCanMisreportItsSize) {
  SimCamera camera;
  Host host(&camera);
  host.Open();
  // Set before the shot because the fault attaches to the next object made. Unlike FailNext it is
  // not used up, so all three attempts below fail.
  camera.FailObject(kOpGetObject, Fault::kGone);
  camera.PressShutter();
  const uint32_t stuck = host.PollForObject();
  ASSERT_NE(stuck, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host.Run(kOpGetObject, {stuck}), kRespInvalidObjectHandle);
  // The fault covers GetObject only, so the acknowledgment still works and clears the way for the
  // next object.
  EXPECT_EQ(host.Run(kOpReceivedKelvorCreatedObject, {stuck}), kRespOk);

  // The next object is served; its ObjectInfo lies about the size, every
  // time or once, and its data phase stays whole.
  const uint32_t real = camera.config().imageBytes;
  // Each row gives the sizes that two ObjectInfo requests in a row should report. With 262144 real
  // bytes, -100 gives 262044 both times, while +100 with once set gives 262244 and then the true
  // size.
  const struct {
    SizeLie lie;
    int64_t offset;
    bool once;
    uint32_t first, second;
  } cases[] = {
      {SizeLie::kOffset, -100, false, real - 100, real - 100},
      {SizeLie::kOffset, 100, true, real + 100, real},
      {SizeLie::kZero, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // A new setting replaces the one before: in the second row the second reading is the real
    // size, not the 262044 of the lasting lie from the first row.
    camera.SetSizeLie(c.lie, c.offset, c.once);
    camera.PressShutter();
    const uint32_t h = host.PollForObject();
    ASSERT_NE(h, stuck);
    std::vector<uint8_t> info, data;
    ASSERT_EQ(host.Run(kOpGetObjectInfo, {h}, &info), kRespOk);
    EXPECT_EQ(base::DecodeFixed32(info.data() + 8), c.first);
    ASSERT_EQ(host.Run(kOpGetObjectInfo, {h}, &info), kRespOk);
    EXPECT_EQ(base::DecodeFixed32(info.data() + 8), c.second);
    ASSERT_EQ(host.Run(kOpGetObject, {h}, &data), kRespOk);
    EXPECT_EQ(data, camera.ObjectBytes(h));
    // Needed for the next row, whose object is announced only after this one is acknowledged.
    EXPECT_EQ(host.Run(kOpReceivedKelvorCreatedObject, {h}), kRespOk);
  }
  camera.SetSizeLie(SizeLie::kNone, 0, false);

  // An acknowledgment answered OK that the camera ignores leaves the object.
  camera.FailNext(kOpReceivedKelvorCreatedObject, Fault::kIgnored);
  camera.PressShutter();
  const uint32_t kept = host.PollForObject();
  EXPECT_EQ(host.Run(kOpReceivedKelvorCreatedObject, {kept}), kRespOk);
  // One poll is enough to tell: had the camera acted on the acknowledgment, nothing would be on
  // show.
  EXPECT_EQ(host.PollForObject(1), kept);
}

TEST(SimCameraTest, APowerCycleClosesTheSessionAndNumbersHandlesAfresh) {
  SimCamera camera;
  Host host(&camera);
  host.Open();
  camera.PressShutter();
  const uint32_t first = host.PollForObject();
  std::vector<uint8_t> before;
  // The name has to be read before the power cycle, which makes the camera forget the object.
  ASSERT_EQ(host.Run(kOpGetObjectInfo, {first}, &before), kRespOk);
  EXPECT_EQ(host.Run(kOpReceivedKelvorCreatedObject, {first}), kRespOk);
  camera.PowerCycle();
  EXPECT_FALSE(camera.InVendorMode());
  EXPECT_EQ(host.Run(kOpGetAllCondition, {0, 0, 0, 0, 0}), kRespSessionNotOpen);
  host.Open();
  // Must come before the next shot, as the new object takes over this same handle and the request
  // would then succeed.
  EXPECT_EQ(host.Run(kOpGetObjectInfo, {first}), kRespInvalidObjectHandle);
  camera.PressShutter();
  EXPECT_EQ(host.PollForObject(), first);
  std::vector<uint8_t> after;
  ASSERT_EQ(host.Run(kOpGetObjectInfo, {first}, &after), kRespOk);
  size_t a = 52, b = 52;
  EXPECT_NE(PtpString(after, &a), PtpString(before, &b)) << "file numbering goes on";
}

TEST(SimCameraTest, FaultsApplyToTheNextOperationOfTheirCodeOnly) {
  SimCamera camera;
  Host host(&camera);
  host.Open();
  // As large as the camera's default packet, so a read never overflows.
  std::vector<uint8_t> buf(512);
  size_t got = 0;

  camera.FailNext(kOpGetAllCondition, Fault::kPtpError);
  EXPECT_EQ(host.Run(kOpGetAllCondition, {0, 0, 0, 0, 0}), kRespGeneralError);
  EXPECT_EQ(host.Run(kOpGetAllCondition, {0, 0, 0, 0, 0}), kRespOk);

  camera.FailNext(kOpGetObjectInfo, Fault::kFail);
  // No shot has been made, so handle 1 is unknown; the fault still wins over the
  // InvalidObjectHandle answer.
  host.Send(kOpGetObjectInfo, {1});
  EXPECT_EQ(camera.HandleBulkIn(buf.data(), buf.size(), &got), ptp::TransferStatus::kError);
  // The failed transfer uses up the fault and leaves no response behind it.
  EXPECT_EQ(camera.HandleBulkIn(buf.data(), buf.size(), &got), ptp::TransferStatus::kTimeout);

  camera.FailNext(kOpGetAllCondition, Fault::kStall);
  host.Send(kOpGetAllCondition, {0, 0, 0, 0, 0});
  EXPECT_EQ(camera.HandleBulkIn(buf.data(), buf.size(), &got), ptp::TransferStatus::kStall);
  // A stall is not used up by reading: it stays until ClearStall, after which operations are
  // answered normally.
  EXPECT_EQ(camera.HandleBulkIn(buf.data(), buf.size(), &got), ptp::TransferStatus::kStall);
  camera.ClearStall();
  EXPECT_EQ(host.Run(kOpGetAllCondition, {0, 0, 0, 0, 0}), kRespOk);

  camera.FailNext(kOpInitiateKelvorCapture, Fault::kSilent);
  host.Send(kOpInitiateKelvorCapture, {0, 2, 0, 0});
  EXPECT_EQ(camera.HandleBulkIn(buf.data(), buf.size(), &got), ptp::TransferStatus::kTimeout);
  EXPECT_EQ(camera.UnacknowledgedObjects(), 0u) << "a silent operation has no effect";

  auto log = camera.Log();
  EXPECT_EQ(log.back().code, kOpInitiateKelvorCapture);
  // A response of 0 marks an operation that was received and logged but never answered.
  EXPECT_EQ(log.back().response, 0);
}

TEST(SimCameraTest, DataFaultsSpoilTheDataContainerAndHangsLastUntilAReset) {
  SimCamera camera;
  Host host(&camera);
  host.Open();
  std::vector<uint8_t> buf(512);
  size_t got = 0;
  // 12 + 496 = 508 bytes, which fits in one 512-byte packet, so each data container below arrives
  // in a single transfer.
  const uint32_t blockContainer = 12 + kConditionBlockBytes;

  camera.FailNext(kOpGetAllCondition, Fault::kBusy);
  EXPECT_EQ(host.Run(kOpGetAllCondition, {0, 0, 0, 0, 0}), kRespDeviceBusy);

  // A short data phase and a lying length field: the header's length is not
  // what arrives; the response follows as usual.
  const struct {
    // The length field and the bytes that arrive are checked apart. Short data announces 508 but
    // delivers 12 + 248 = 260; the lying length delivers all 508 under a false header.
    Fault fault;
    uint32_t lengthField;
    size_t arrives;
  } spoiled[] = {{Fault::kShortData, blockContainer, 12 + kConditionBlockBytes / 2},
                 {Fault::kLyingLength, 0xFFFFFFF0u, blockContainer}};
  for (const auto& c : spoiled) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    camera.FailNext(kOpGetAllCondition, c.fault);
    host.Send(kOpGetAllCondition, {0, 0, 0, 0, 0});
    // Reads the pipe directly, since Host::Read would turn either mismatch into a plain kError.
    ASSERT_EQ(camera.HandleBulkIn(buf.data(), buf.size(), &got), ptp::TransferStatus::kOk);
    EXPECT_EQ(base::DecodeFixed32(buf.data()), c.lengthField);
    EXPECT_EQ(got, c.arrives);
    ASSERT_EQ(camera.HandleBulkIn(buf.data(), buf.size(), &got), ptp::TransferStatus::kOk);
    EXPECT_EQ(base::DecodeFixed16(buf.data() + 4), 3);  // the response container
  }

  // Endless data: full packets for as long as the host reads.
  camera.FailNext(kOpGetAllCondition, Fault::kEndlessData);
  host.Send(kOpGetAllCondition, {0, 0, 0, 0, 0});
  // Eight full packets make 4096 bytes, well past the 508 of a normal reply.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(camera.HandleBulkIn(buf.data(), buf.size(), &got), ptp::TransferStatus::kOk);
    EXPECT_EQ(got, buf.size());
  }
  // The stream has no end of its own, so it must be dropped before the next operation can be
  // answered.
  camera.ResetTransport();

  // A hang ends with a Device Reset request; a deep hang only with a port reset.
  camera.FailNext(kOpGetAllCondition, Fault::kHang);
  EXPECT_EQ(host.Run(kOpGetAllCondition, {0, 0, 0, 0, 0}), 0);
  // A hang is not tied to the code that set it off: GetDeviceInfo goes unanswered as well.
  EXPECT_EQ(host.Run(kOpGetDeviceInfo, {}), 0);
  camera.DeviceResetRequest();
  // GetDeviceInfo is used to see whether the camera is back because it needs no session.
  EXPECT_EQ(host.Run(kOpGetDeviceInfo, {}), kRespOk);
  camera.FailNext(kOpGetAllCondition, Fault::kDeepHang);
  EXPECT_EQ(host.Run(kOpGetAllCondition, {0, 0, 0, 0, 0}), 0);
  camera.DeviceResetRequest();
  EXPECT_EQ(host.Run(kOpGetDeviceInfo, {}), 0);
  camera.ResetTransport();
  EXPECT_EQ(host.Run(kOpGetDeviceInfo, {}), kRespOk);
}

// How the reply stream is cut into IN transfers, for a 512-byte packet.
TEST(SimCameraTest, InTransfersEndAsOnRealUsb) {
  SimCameraConfig config;
  // 1012 bytes of image and the 12-byte header make 1024, the case in which a zero-length packet
  // has to mark the end.
  config.imageBytes = 1024 - 12;  // the data container is exactly two packets
  SimCamera camera(config);
  camera.PressShutter();
  Host host(&camera);
  host.Open();
  uint32_t h = host.PollForObject();
  ASSERT_NE(h, 0u);
  std::vector<uint8_t> buf(4096);
  size_t got = 0;

  struct Case {
    const char* what;
    size_t capacity;
    ptp::TransferStatus status;
    size_t received;
  };
  // A big read ends at the packet-multiple end of the data container (ZLP).
  host.Send(kOpGetObject, {h});
  // The 4096-byte read has room left after 1024 bytes, so it takes in the zero-length packet and
  // ends there. The response is never joined to it, though it would fit.
  const Case big[] = {{"data, ended by ZLP", 4096, ptp::TransferStatus::kOk, 1024},
                      {"response, short packet", 4096, ptp::TransferStatus::kOk, 12},
                      {"nothing pending", 4096, ptp::TransferStatus::kTimeout, 0}};
  for (const Case& c : big) {
    EXPECT_EQ(camera.HandleBulkIn(buf.data(), c.capacity, &got), c.status) << c.what;
    EXPECT_EQ(got, c.received) << c.what;
  }
  // Reads that end exactly at the container's end leave its ZLP behind.
  host.Send(kOpGetObject, {h});
  // Each read is full after one packet, so the second cannot yet see the end; the zero-length
  // packet comes as a transfer of its own, before the response.
  const Case exact[] = {{"first packet", 512, ptp::TransferStatus::kOk, 512},
                        {"second packet", 512, ptp::TransferStatus::kOk, 512},
                        {"the ZLP", 512, ptp::TransferStatus::kOk, 0},
                        {"response", 512, ptp::TransferStatus::kOk, 12}};
  for (const Case& c : exact) {
    EXPECT_EQ(camera.HandleBulkIn(buf.data(), c.capacity, &got), c.status) << c.what;
    EXPECT_EQ(got, c.received) << c.what;
  }
  // A buffer that is not a packet multiple and too small overflows.
  host.Send(kOpGetObject, {h});
  // 100 bytes are no multiple of 512 and far fewer than the 1024 waiting, so the first packet does
  // not fit.
  EXPECT_EQ(camera.HandleBulkIn(buf.data(), 100, &got), ptp::TransferStatus::kError);
  camera.ResetTransport();
  EXPECT_EQ(camera.PendingInBytes(), 0u);
}

TEST(SimCameraTest, BulkOutAcceptsAnySplitOfContainers) {
  SimCamera camera;
  Host host(&camera);
  std::vector<uint8_t> stream;
  for (auto c :
       {CommandContainer(kOpOpenSession, 1, {1}), CommandContainer(kOpGetDeviceInfo, 2, {}),
        CommandContainer(kOpGetAllCondition, 3, {0, 0, 0, 0, 0})}) {
    stream.insert(stream.end(), c.begin(), c.end());
  }
  // A host data phase the camera does not want is skipped whole.
  std::vector<uint8_t> data = {20, 0, 0, 0, 2, 0, 0x0F, 0x90, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Offset 16 is the end of the OpenSession container (12 + 4 bytes), so the data phase lands
  // between two requests. If the camera lost its place in it, the two requests that follow would
  // not be found.
  stream.insert(stream.begin() + 16, data.begin(), data.end());
  // Three bytes at a time cut through length fields and headers; the 80 bytes take 27 writes, the
  // last of only two bytes.
  for (size_t i = 0; i < stream.size(); i += 3) {
    size_t n = std::min<size_t>(3, stream.size() - i);
    ASSERT_EQ(camera.HandleBulkOut(stream.data() + i, n), ptp::TransferStatus::kOk);
  }
  auto log = camera.Log();
  // Three entries for four containers: the data phase is not logged as an operation. The requests
  // are carried out as they arrive, although no reply has been read.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].code, kOpOpenSession);
  EXPECT_EQ(log[1].code, kOpGetDeviceInfo);
  EXPECT_TRUE(log[1].params.empty());
  EXPECT_EQ(log[2].code, kOpGetAllCondition);
  // The poll succeeds because OpenSession came earlier in the same stream; it does not need vendor
  // mode.
  EXPECT_EQ(log[2].response, kRespOk);
}

TEST(SimCameraTest, UnplugFailsTransfersAndClosesTheSession) {
  auto camera = std::make_shared<SimCamera>();
  SimBulkPipe pipe(camera);
  auto c = CommandContainer(kOpOpenSession, 1, {1});
  size_t n = 0;
  ASSERT_EQ(pipe.BulkOut(c.data(), c.size(), &n, 1000), ptp::TransferStatus::kOk);
  EXPECT_EQ(n, c.size());
  camera->Unplug();
  EXPECT_FALSE(camera->SessionOpen());
  std::vector<uint8_t> buf(512);
  // The answer to OpenSession was still unread when the cable came out; the pipe reports kNoDevice
  // and does not deliver it.
  EXPECT_EQ(pipe.BulkIn(buf.data(), buf.size(), &n, 1000), ptp::TransferStatus::kNoDevice);
  camera->Replug();
  EXPECT_EQ(pipe.BulkOut(c.data(), c.size(), &n, 1000), ptp::TransferStatus::kNoDevice)
      << "a pipe from before the unplug stays dead";
  // A pipe belongs to the plug generation it was made in, so only one created after the replug can
  // reach the camera.
  SimBulkPipe fresh(camera);
  EXPECT_EQ(fresh.BulkOut(c.data(), c.size(), &n, 1000), ptp::TransferStatus::kOk);
  EXPECT_EQ(fresh.BulkIn(buf.data(), buf.size(), &n, 1000), ptp::TransferStatus::kOk);
  // A response without parameters is just the 12-byte header.
  EXPECT_EQ(n, 12u);
}

}  // namespace
}  // namespace simcam
