// Captured image transfer: downloads through the Kcs interface from the
// simulated camera, hostile file names, failures; and the two data-block
// callbacks fed with crafted datasets.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/byte_order.h"
#include "camera/session/session_test_support.h"

namespace session_test {
namespace {

using namespace std::chrono_literals;

// In virtual time, like the session's own tests.
class ImageTransferTest : public SessionTest {
 protected:
  // Once the manual clock is in use, session time passes only as the test helpers move it. That is
  // why calls that wait for the session to wind down, such as KcsEndTethering, are wrapped in
  // WhileAdvancing below.
  void SetUp() override {
    SessionTest::SetUp();
    UseManualClock();
  }
  // Releases and waits until the saved-image callback was called n times.
  bool CaptureAndWaitForSaved(size_t n) {
    // The count n is a total since the recorder was last cleared, not a number of new files, so
    // loops over several shots pass ++n. A failed write that is reported counts too.
    session_->KcsDoCapture();
    return EventuallyRecorded([n](Recorder& r) { return r.saved.size() >= n; });
  }
  // Reads through With and hands back a copy, so a test can compare entries while the session goes
  // on adding others.
  std::vector<SavedFile> Saved() {
    return recorder_.With([](Recorder& r) { return r.saved; });
  }
  std::vector<uint32_t> Captured() {
    return recorder_.With([](Recorder& r) { return r.capturedHandles; });
  }
  // The path the session must use: the folder, one more separator, the name.
  std::string PathFor(const std::string& name) const { return tempFolder_ + "/" + name; }
};

TEST_F(ImageTransferTest, DownloadsACaptureByteForByteAndAcknowledgesIt) {
  auto camera = StartWithOneCamera();
  ASSERT_TRUE(CaptureAndWaitForSaved(1));
  ASSERT_EQ(Captured().size(), 1u);
  const uint32_t handle = Captured()[0];
  const std::vector<uint8_t> bytes = camera->ObjectBytes(handle);
  ASSERT_FALSE(bytes.empty());

  const SavedFile saved = Saved()[0];
  EXPECT_EQ(saved.path, PathFor(camera->ObjectFileName(handle)));
  EXPECT_FALSE(saved.fileAccessError);
  EXPECT_FALSE(saved.rawAndJpeg);
  EXPECT_EQ(saved.nBytes, bytes.size());
  EXPECT_EQ(ReadFile(saved.path), Bytes(bytes));

  const std::vector<SavedFile> created = recorder_.With([](Recorder& r) { return r.created; });
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].path, saved.path);
  EXPECT_EQ(created[0].nBytes, bytes.size());
  // Status callbacks arrive with the polling, in a number that the test does not fix, so they are
  // dropped before the order of the remaining events is compared.
  std::vector<std::string> transfer;
  for (const std::string& e : recorder_.With([](Recorder& r) { return r.events; })) {
    if (e != "status") transfer.push_back(e);
  }
  EXPECT_EQ(transfer,
            (std::vector<std::string>{"captured " + std::to_string(handle), "created", "saved"}));

  // The acknowledgment follows the saved callback, so it has to be waited for. The information and
  // data requests must already be in the log, since the file could not have been saved without
  // them.
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpReceivedKelvorCreatedObject, 1));
  EXPECT_EQ(Ops(*camera, simcam::kOpReceivedKelvorCreatedObject)[0].params,
            std::vector<uint32_t>{handle});
  EXPECT_EQ(Ops(*camera, simcam::kOpGetObjectInfo)[0].params, std::vector<uint32_t>{handle});
  EXPECT_EQ(Ops(*camera, simcam::kOpGetObject)[0].params, std::vector<uint32_t>{handle});
  // The whole listing is compared, so a leftover partial file or a second copy would fail here as
  // well.
  EXPECT_EQ(EntriesBelowRoot(),
            (std::vector<std::string>{"tmp", "tmp/" + camera->ObjectFileName(handle)}));
}

TEST_F(ImageTransferTest, RawPlusJpegShotGivesTwoFilesEachAcknowledged) {
  auto camera = StartWithOneCamera();
  camera->SetConditionWord(simcam::kCondRecordingFormatA, 3);
  // The shot must wait until the session has seen the new recording format; taken earlier, it
  // could still be handled as a single-file shot.
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.lastStatus.IsSaveRawAndJpegMode; }));
  ASSERT_TRUE(CaptureAndWaitForSaved(2));
  const std::vector<uint32_t> handles = Captured();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_NE(handles[0], handles[1]);
  const std::vector<SavedFile> saved = Saved();
  EXPECT_NE(saved[0].path, saved[1].path);
  // Pairs saved files with handles by index, which also demands that the files are saved in the
  // order in which their objects were announced.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(saved[i].rawAndJpeg);
    EXPECT_FALSE(saved[i].fileAccessError);
    EXPECT_EQ(ReadFile(saved[i].path), Bytes(camera->ObjectBytes(handles[i])));
  }
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpReceivedKelvorCreatedObject, 2));
  const auto acks = Ops(*camera, simcam::kOpReceivedKelvorCreatedObject);
  EXPECT_EQ(acks[0].params, std::vector<uint32_t>{handles[0]});
  EXPECT_EQ(acks[1].params, std::vector<uint32_t>{handles[1]});
}

TEST_F(ImageTransferTest, AHandleAlreadyTransferredIsNotFetchedAgainEvenInANewSession) {
  auto camera = StartWithOneCamera();
  // With the acknowledgment withheld, the object stays on the camera, and only the session's own
  // memory of the handle can keep it from being fetched at each poll.
  recorder_.With([](Recorder& r) { return r.acknowledgeSavedFiles = false; });
  ASSERT_TRUE(CaptureAndWaitForSaved(1));
  ASSERT_TRUE(WaitForMoreStatusCalls(4));  // the camera still shows the object
  EXPECT_TRUE(recorder_.With([](Recorder& r) { return r.lastStatus.IsObjectCreated; }));

  // Tethering ends and starts again on the same session object, so the record of transferred
  // handles has to outlive KcsEndTethering.
  EXPECT_TRUE(WhileAdvancing([this] { return session_->KcsEndTethering(); }));
  ASSERT_TRUE(session_->KcsStartTethering());
  ASSERT_TRUE(WaitForMoreStatusCalls(4));
  EXPECT_EQ(Captured().size(), 1u);
  EXPECT_EQ(CountOps(*camera, simcam::kOpGetObject), 1u);
}

TEST_F(ImageTransferTest, NothingIsDownloadedWithoutACapturedImageCallback) {
  auto camera = StartWithOneCamera();
  recorder_.receivesCapturedImages = false;
  camera->PressShutter();
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.lastStatus.IsObjectCreated; }));
  // The object is already visible at this point; the further status calls give the session several
  // chances to start a download before its absence is checked.
  ASSERT_TRUE(WaitForMoreStatusCalls(3));
  EXPECT_EQ(CountOps(*camera, simcam::kOpGetObjectInfo), 0u);
  EXPECT_EQ(CountOps(*camera, simcam::kOpGetObject), 0u);
}

TEST_F(ImageTransferTest, NoImageReplacesAnotherOrWhatElseHasItsName) {
  auto camera = StartWithOneCamera();
  // Whatever has a name, a folder or a dangling link, keeps it.
  ASSERT_EQ(mkdir(PathFor("SAME-1.JPG").c_str(), 0755), 0);
  // A check that follows links finds nothing at the end of this one and would take the name as
  // free. The name search has to look at the link itself.
  ASSERT_EQ(symlink("/nonexistent", PathFor("SAME-2.JPG").c_str()), 0);
  // The first shot finds SAME.JPG free. The second finds it taken, then the folder at -1 and the
  // link at -2, and lands on -3. The third has to pass that one too and gets -4.
  const char* const expected[] = {"SAME.JPG", "SAME-3.JPG", "SAME-4.JPG"};
  size_t n = 0;
  for (const char* name : expected) {
    SCOPED_TRACE(name);
    camera->SetNextFileName("SAME.JPG");
    // Sizes run 100000, 100001, 100002, because n is raised only in the next statement. Files of
    // different lengths cannot be mistaken for one another in the comparisons.
    camera->SetImageBytes(static_cast<uint32_t>(100000 + n));
    ASSERT_TRUE(CaptureAndWaitForSaved(++n));
    EXPECT_EQ(Saved().back().path, PathFor(name));
    EXPECT_EQ(recorder_.With([](Recorder& r) { return r.created.back().path; }), PathFor(name));
    EXPECT_EQ(ReadFile(PathFor(name)), Bytes(camera->ObjectBytes(Captured().back())));
  }
  EXPECT_EQ(ReadFile(PathFor("SAME.JPG")), Bytes(camera->ObjectBytes(Captured()[0])));
  // lstat describes the link, whereas stat would follow it to a target that does not exist and
  // fail.
  struct stat st {};
  ASSERT_EQ(lstat(PathFor("SAME-2.JPG").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ImageTransferTest, ANameTakenAfterTheAnnouncementGivesTheNextFreeOne) {
  auto camera = StartWithOneCamera();
  camera->SetNextFileName("RACE.JPG");
  ASSERT_EQ(rmdir(tempFolder_.c_str()), 0);  // the first download cannot be written
  session_->KcsDoCapture();
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.saved.size() == 1; }));
  // The created callback comes before the file is written, so the path is on record although this
  // download had nowhere to go.
  const std::string announced = recorder_.With([](Recorder& r) { return r.created[0].path; });
  EXPECT_EQ(announced, PathFor("RACE.JPG"));
  // The folder comes back with the announced name already taken.
  const std::string staging = root_ + "/staging";
  // The folder is prepared beside its final place and moved in with one rename. Made in place, it
  // would be empty for a moment, and a retry in that gap could take RACE.JPG itself. The stream's
  // own block closes the file before the move.
  ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
  { std::ofstream(staging + "/RACE.JPG") << "not the camera's"; }
  ASSERT_EQ(rename(staging.c_str(), tempFolder_.c_str()), 0);
  // One shot gives two saved callbacks here: first the report of the failed write, then the
  // success of a later attempt.
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.saved.size() == 2; }));
  EXPECT_FALSE(Saved()[1].fileAccessError);
  EXPECT_EQ(Saved()[1].path, PathFor("RACE-1.JPG"));
  EXPECT_EQ(ReadFile(announced), "not the camera's");
  EXPECT_EQ(ReadFile(PathFor("RACE-1.JPG")), Bytes(camera->ObjectBytes(Captured()[0])));
}

TEST_F(ImageTransferTest, AFailedWriteIsReportedOnceAndTheFileLandsWhenTheFolderIsBack) {
  auto camera = StartWithOneCamera();
  camera->SetNextFileName("BLOCKED.JPG");
  ASSERT_EQ(rmdir(tempFolder_.c_str()), 0);  // nowhere to write
  ASSERT_TRUE(CaptureAndWaitForSaved(1));
  const SavedFile failed = Saved()[0];
  EXPECT_TRUE(failed.fileAccessError);
  // The failure report carries the full size of the object, though no byte of it reached the disk.
  EXPECT_EQ(failed.nBytes, camera->ObjectBytes(Captured()[0]).size());
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpGetObject, 3));  // retried, and reported once
  EXPECT_EQ(Saved().size(), 1u);
  // The attempts back off: a disk that stays full is not hammered every poll.
  const size_t polls = CountOps(*camera, simcam::kOpGetAllCondition);
  const size_t attempts = CountOps(*camera, simcam::kOpGetObject);
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpGetAllCondition, polls + 20));
  // If each poll fetched again, twenty polls would bring about twenty attempts. The ceiling of ten
  // proves the back-off without tying the test to its exact intervals.
  EXPECT_LE(CountOps(*camera, simcam::kOpGetObject) - attempts, 10u);
  // An object whose file could not be written stays unacknowledged, so the camera keeps the image
  // until a later attempt succeeds.
  EXPECT_EQ(CountOps(*camera, simcam::kOpReceivedKelvorCreatedObject), 0u);

  ASSERT_EQ(mkdir(tempFolder_.c_str(), 0755), 0);
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.saved.size() == 2; }));
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpReceivedKelvorCreatedObject, 1));
  EXPECT_FALSE(Saved()[1].fileAccessError);
  EXPECT_EQ(ReadFile(PathFor("BLOCKED.JPG")), Bytes(camera->ObjectBytes(Captured()[0])));
  // All attempts belong to one announcement: neither the captured nor the created callback is
  // repeated when the write finally works.
  EXPECT_EQ(recorder_.With([](Recorder& r) { return r.created.size(); }), 1u);
  EXPECT_EQ(Captured().size(), 1u);
  EXPECT_EQ(camera->UnacknowledgedObjects(), 0u);
}

// The index of the first logged operation with this code and handle, or the
// log's size.
size_t FirstOp(const std::vector<simcam::LoggedOperation>& log, uint16_t code, uint32_t handle,
               bool answeredOk) {
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].code == code && log[i].params == std::vector<uint32_t>{handle} &&
        (!answeredOk || log[i].response == simcam::kRespOk)) {
      return i;
    }
  }
  // Being past the end, this value is never less than another result on the same log. In the order
  // check below, a missing successful information request therefore fails the test.
  return log.size();
}

TEST_F(ImageTransferTest, AFailedExchangeIsTriedAgainAndTheObjectLandsOnce) {
  // Each row spoils one operation once, and the retry has to recover from it. In the
  // acknowledgment rows the file is already saved, so only the acknowledgment may be repeated, not
  // the announcement or the saved callback.
  const struct Case {
    const char* name;
    uint16_t op;
    simcam::Fault fault;
  } cases[] = {
      {"object info fails", simcam::kOpGetObjectInfo, simcam::Fault::kFail},
      {"object info refused", simcam::kOpGetObjectInfo, simcam::Fault::kPtpError},
      {"object info busy", simcam::kOpGetObjectInfo, simcam::Fault::kBusy},
      {"object info stalls", simcam::kOpGetObjectInfo, simcam::Fault::kStall},
      {"object info cut short", simcam::kOpGetObjectInfo, simcam::Fault::kShortData},
      {"object data fails", simcam::kOpGetObject, simcam::Fault::kFail},
      {"object data refused", simcam::kOpGetObject, simcam::Fault::kPtpError},
      {"object data busy", simcam::kOpGetObject, simcam::Fault::kBusy},
      {"object data stalls", simcam::kOpGetObject, simcam::Fault::kStall},
      {"object data cut short", simcam::kOpGetObject, simcam::Fault::kShortData},
      {"acknowledgment refused", simcam::kOpReceivedKelvorCreatedObject, simcam::Fault::kPtpError},
      {"acknowledgment lost", simcam::kOpReceivedKelvorCreatedObject, simcam::Fault::kFail},
  };
  auto camera = StartWithOneCamera();
  ASSERT_TRUE(CaptureAndWaitForSaved(1));
  // This first image is kept as a witness: after each failure its bytes are read again, to show
  // that no retry wrote over an earlier file.
  const std::string first = Saved()[0].path;
  const std::string firstBytes = ReadFile(first);
  ASSERT_FALSE(firstBytes.empty());
  size_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t acks = CountOps(*camera, simcam::kOpReceivedKelvorCreatedObject);
    camera->FailNext(c.op, c.fault);
    ASSERT_TRUE(CaptureAndWaitForSaved(++n));
    ASSERT_TRUE(WaitForOps(*camera, simcam::kOpReceivedKelvorCreatedObject, acks + 1));
    // A refused acknowledgment is logged like an accepted one and may already satisfy the wait
    // above. Only the camera's own count shows that one was accepted. EventuallyRecorded serves as
    // a plain polling wait here, and the recorder is ignored.
    ASSERT_TRUE(
        EventuallyRecorded([&](Recorder&) { return camera->UnacknowledgedObjects() == 0; }));
    const uint32_t handle = Captured().back();
    const SavedFile saved = Saved().back();
    EXPECT_FALSE(saved.fileAccessError);
    EXPECT_EQ(ReadFile(saved.path), Bytes(camera->ObjectBytes(handle)));
    EXPECT_EQ(Captured().size(), n);
    EXPECT_EQ(recorder_.With([](Recorder& r) { return r.created.size(); }), n);
    EXPECT_EQ(Saved().size(), n);
    // The data is fetched only once the object's own information is in.
    const std::vector<simcam::LoggedOperation> log = camera->Log();
    // The first successful information request must come before any data request, even a failed
    // one. Hence the answeredOk flag is true on the left and false on the right.
    EXPECT_LT(FirstOp(log, simcam::kOpGetObjectInfo, handle, true),
              FirstOp(log, simcam::kOpGetObject, handle, false));
    EXPECT_EQ(ReadFile(first), firstBytes);
  }
}

// Operations with this code on this handle.
size_t CountOpsOn(const simcam::SimCamera& camera, uint16_t code, uint32_t handle) {
  size_t n = 0;
  for (const simcam::LoggedOperation& op : camera.Log()) {
    // The comparison adds 1 for a match and 0 otherwise. The parameter list must be exactly the
    // one handle, so an operation with further parameters is not counted.
    n += op.code == code && op.params == std::vector<uint32_t>{handle};
  }
  return n;
}

// The camera keeps failing one object: after twice "gone", or after both
// the time and the attempt bound (shortened here), it is acknowledged
// without a file so that the next shot comes. A refused acknowledgment of
// it is sent again; one the camera ignores shows it again in the next
// session, where it stays skipped.
TEST_F(ImageTransferTest, AnObjectTheCameraKeepsFailingIsGivenUpAndStaysSkipped) {
  using std::chrono::milliseconds;
  // A time bound of zero is met at once, so the third failure decides. The long bound of an hour
  // and 100 attempts is out of reach in these cases, so giving up after two failures there can
  // only come from the "gone" answer.
  const camera_session::GiveUpBound shortBound{milliseconds(0), 3};
  const camera_session::GiveUpBound longBound{std::chrono::hours(1), 100};
  const struct Case {
    const char* name;
    uint16_t op;
    simcam::Fault fault;
    camera_session::GiveUpBound bound;
    size_t attempts;  // failed operations before it is given up
    // The created callback needs the object's information. It is therefore expected when only the
    // data fails, and not when the information itself never arrives.
    bool announced;
    simcam::Fault ackFault;
  } cases[] = {
      {"data refused", simcam::kOpGetObject, simcam::Fault::kPtpError, shortBound, 3, true,
       simcam::Fault::kIgnored},
      {"information fails", simcam::kOpGetObjectInfo, simcam::Fault::kFail, shortBound, 3, false,
       simcam::Fault::kPtpError},
      {"data gone", simcam::kOpGetObject, simcam::Fault::kGone, longBound, 2, true,
       simcam::Fault::kPtpError},
      {"information gone", simcam::kOpGetObjectInfo, simcam::Fault::kGone, longBound, 2, false,
       simcam::Fault::kIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old session goes first, so that none of its late callbacks can land in the cleared
    // recorder and it is not left working with a device set that has been replaced.
    session_.reset();
    recorder_.Clear();
    devices_ = std::make_unique<simcam::SimDeviceSet>();
    NewSession({.giveUpAfter = c.bound.after, .giveUpAttempts = c.bound.attempts});
    auto camera = StartWithOneCamera();
    // FailObject keeps failing the operation for one object, while FailNext spoils a single
    // exchange. Both are set before the shutter is pressed, so the first attempt already meets
    // them.
    camera->FailObject(c.op, c.fault);
    camera->FailNext(simcam::kOpReceivedKelvorCreatedObject, c.ackFault);
    camera->PressShutter();
    const bool ignored = c.ackFault == simcam::Fault::kIgnored;
    // A refused acknowledgment is sent again, which makes two in the log. An ignored one looks
    // accepted to the session, so there is only one and the object stays on the camera.
    ASSERT_TRUE(EventuallyRecorded([&](Recorder&) {
      return camera->ObjectHandles().size() == 1 &&
             CountOps(*camera, simcam::kOpReceivedKelvorCreatedObject) == (ignored ? 1u : 2u);
    }));
    const uint32_t skipped = camera->ObjectHandles().back();
    EXPECT_EQ(CountOpsOn(*camera, c.op, skipped), c.attempts);
    EXPECT_EQ(recorder_.With([](Recorder& r) { return r.created.size(); }), c.announced ? 1u : 0u);
    if (ignored) {
      EXPECT_EQ(camera->UnacknowledgedObjects(), 1u);
      ASSERT_TRUE(WhileAdvancing([this] { return session_->KcsEndTethering(); }));
      ASSERT_TRUE(session_->KcsStartTethering());
    }
    ASSERT_TRUE(
        EventuallyRecorded([&](Recorder&) { return camera->UnacknowledgedObjects() == 0; }));
    // For the data rows the total must still equal the attempts made before giving up, so the
    // second session added none. For the information rows no data request was ever due.
    EXPECT_EQ(CountOpsOn(*camera, simcam::kOpGetObject, skipped),
              c.op == simcam::kOpGetObject ? c.attempts : 0u)
        << "never fetched again";
    EXPECT_EQ(recorder_.With([](Recorder& r) { return r.created.size(); }), c.announced ? 1u : 0u);

    // The next shot comes through.
    ASSERT_TRUE(CaptureAndWaitForSaved(1));
    const uint32_t next = Captured().back();
    EXPECT_NE(next, skipped);
    EXPECT_EQ(ReadFile(Saved()[0].path), Bytes(camera->ObjectBytes(next)));
    // One saved callback in all: the object that was given up got none, not even one reporting an
    // error.
    EXPECT_EQ(Saved().size(), 1u);
    for (const std::string& entry : EntriesBelowRoot()) {
      EXPECT_EQ(entry.find(".tk-partial"), std::string::npos) << entry;
    }
    WhileAdvancing([this] { return session_->KcsEndTethering(); });
  }
}

// Camera-side failures that reach only one of the two bounds, time or
// attempts, are still tried.
TEST_F(ImageTransferTest, AnObjectIsNotGivenUpBeforeBothBoundsAreReached) {
  const camera_session::GiveUpBound bounds[] = {
      {std::chrono::milliseconds(0), 1000},  // long enough, too few attempts
      {std::chrono::hours(1), 2},            // attempts enough, not long enough
  };
  for (const camera_session::GiveUpBound& bound : bounds) {
    SCOPED_TRACE(bound.attempts);
    session_.reset();
    recorder_.Clear();
    devices_ = std::make_unique<simcam::SimDeviceSet>();
    NewSession({.giveUpAfter = bound.after, .giveUpAttempts = bound.attempts});
    auto camera = StartWithOneCamera();
    camera->FailObject(simcam::kOpGetObject, simcam::Fault::kPtpError);
    camera->PressShutter();
    // Giving up on either bound alone would have ended the fetching by the second attempt in both
    // rows. A fourth request shows that both bounds are needed.
    ASSERT_TRUE(WaitForOps(*camera, simcam::kOpGetObject, 4));
    EXPECT_EQ(CountOps(*camera, simcam::kOpReceivedKelvorCreatedObject), 0u);
    EXPECT_EQ(camera->UnacknowledgedObjects(), 1u);
    WhileAdvancing([this] { return session_->KcsEndTethering(); });
  }
}

// A camera switched off and on forgets the image being fetched and numbers
// its handles afresh: the next session takes the new object under the old
// handle for what it is, announced and fetched as a new image.
TEST_F(ImageTransferTest, AnotherObjectUnderTheHandleOfOneInProgressIsANewImage) {
  // Bounds this wide keep the object in progress until tethering ends; given up earlier, it would
  // be a skipped handle and a different case.
  NewSession({.giveUpAfter = std::chrono::hours(1), .giveUpAttempts = 1000});
  auto camera = StartWithOneCamera();
  camera->FailObject(simcam::kOpGetObject, simcam::Fault::kPtpError);
  camera->PressShutter();
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.created.size() == 1; }));
  const uint32_t handle = Captured()[0];
  ASSERT_TRUE(WhileAdvancing([this] { return session_->KcsEndTethering(); }));
  camera->PowerCycle();
  camera->PressShutter();
  // The test rests on this: after the power cycle the new object must really get the old handle,
  // or nothing would be proved about telling the two apart.
  ASSERT_EQ(camera->ObjectHandles().back(), handle);
  ASSERT_TRUE(session_->KcsStartTethering());
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.saved.size() == 1; }));
  EXPECT_EQ(Captured(), (std::vector<uint32_t>{handle, handle}));
  const std::vector<SavedFile> created = recorder_.With([](Recorder& r) { return r.created; });
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[1].path, created[0].path);
  // The only saved file belongs to the second announcement; the first path was announced but never
  // completed.
  EXPECT_EQ(Saved()[0].path, created[1].path);
  EXPECT_EQ(ReadFile(Saved()[0].path), Bytes(camera->ObjectBytes(handle)));
}

// ObjectInfo that misreports the size: two whole data phases of one length
// are the image, and the size reported is the file's.
TEST_F(ImageTransferTest, AnImageWhoseSizeObjectInfoMisreportsIsSavedAsSent) {
  const struct Case {
    const char* name;
    simcam::SizeLie lie;
    int64_t offset;
    bool once;
    // The first fetch does not match the announced size and cannot be told from a cut transfer. A
    // second one of the same length settles it, so two fetches are expected, also when the wrong
    // size is given only once.
    size_t fetches;
  } cases[] = {
      {"short", simcam::SizeLie::kOffset, -100, false, 2},
      {"long", simcam::SizeLie::kOffset, 100, false, 2},
      {"zero", simcam::SizeLie::kZero, 0, false, 2},
      {"half", simcam::SizeLie::kOffset, -(256 * 1024 / 2), false, 2},
      {"short once", simcam::SizeLie::kOffset, -100, true, 2},
  };
  auto camera = StartWithOneCamera();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera->SetSizeLie(c.lie, c.offset, c.once);
    ASSERT_TRUE(CaptureAndWaitForSaved(++n));
    const uint32_t handle = Captured().back();
    const SavedFile saved = Saved().back();
    EXPECT_FALSE(saved.fileAccessError);
    EXPECT_EQ(ReadFile(saved.path), Bytes(camera->ObjectBytes(handle)));
    EXPECT_EQ(saved.nBytes, camera->ObjectBytes(handle).size());
    EXPECT_EQ(CountOpsOn(*camera, simcam::kOpGetObject, handle), c.fetches);
    EXPECT_EQ(recorder_.With([](Recorder& r) { return r.created.size(); }), n);
  }
}

TEST_F(ImageTransferTest, HostileFileNamesStayInsideTheTemporaryFolder) {
  // Separators become underscores while dots may stay: "../../etc/passwd" turns into
  // ".._.._etc_passwd", which is one plain name. The long row has 254 characters and is cut to
  // 200, 196 from the stem and 4 for ".JPG". The name with an embedded zero gives its length of 9,
  // since a plain literal would end at the zero.
  const struct Case {
    std::string cameraName;
    std::string expected;  // "" when a name is made up
  } cases[] = {
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a/b.JPG", "a_b.JPG"},
      {"a\\c.JPG", "a_c.JPG"},
      {".", ""},
      {"..", ""},
      {"...", ""},
      {"\x01"
       "evil\x7f.JPG",
       "_evil_.JPG"},
      {std::string("abc\0/../x", 9), "abc"},
      {"C:evil.JPG", "C_evil.JPG"},
      {"CON.JPG", "_CON.JPG"},
      {"trailing. . ", "trailing"},
      {std::string(250, 'L') + ".JPG", std::string(196, 'L') + ".JPG"},
  };
  auto camera = StartWithOneCamera();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cameraName));
    camera->SetNextFileName(c.cameraName);
    ASSERT_TRUE(CaptureAndWaitForSaved(++n));
    const SavedFile saved = Saved().back();
    EXPECT_FALSE(saved.fileAccessError);
    const std::string prefix = tempFolder_ + "/";
    // This has to stop the test on failure, because the name is cut out by the length of the
    // prefix.
    ASSERT_EQ(saved.path.compare(0, prefix.size(), prefix), 0);
    const std::string name = saved.path.substr(prefix.size());
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    if (!c.expected.empty()) {
      EXPECT_EQ(name, c.expected);
    } else {
      // Only the start of a made-up name is checked; the rest depends on the handle.
      EXPECT_EQ(name.compare(0, 3, "KCS"), 0);
    }
    EXPECT_EQ(ReadFile(saved.path), Bytes(camera->ObjectBytes(Captured().back())));
  }
  // Every file is directly in the temporary folder and nothing else appeared.
  for (const std::string& entry : EntriesBelowRoot()) {
    EXPECT_TRUE(entry == "tmp" ||
                (entry.compare(0, 4, "tmp/") == 0 && entry.find('/', 4) == std::string::npos))
        << entry;
  }
  // One entry is the folder itself, and each case adds exactly one file, so no two cases may end
  // up under the same name.
  EXPECT_EQ(EntriesBelowRoot().size(), 1 + std::size(cases));
}

// An ObjectInfo dataset: format, size and a file name of raw UTF-16 units.
std::vector<uint8_t> ObjectInfo(uint16_t format, uint32_t size, std::vector<uint16_t> units,
                                int countByte = -1) {
  // The fixed part is 52 zero bytes with the format at offset 4 and the size at offset 8; the
  // count byte follows at index 52, then two bytes per unit. "DSC00001.JPG" with its terminator
  // has 13 units, which makes 52 + 1 + 26 = 79 bytes. A countByte of zero or more replaces the
  // true count, so a dataset can claim units that it does not hold.
  std::vector<uint8_t> d(52, 0);
  base::EncodeFixed16(&d[4], format);
  base::EncodeFixed32(&d[8], size);
  d.push_back(static_cast<uint8_t>(countByte >= 0 ? countByte : units.size()));
  for (uint16_t u : units) base::PutFixed16(&d, u);
  return d;
}

std::vector<uint16_t> Units(const std::string& text, bool terminate = true) {
  std::vector<uint16_t> units(text.begin(), text.end());
  if (terminate) units.push_back(0);
  return units;
}

TEST_F(ImageTransferTest, ObjectInfoCallbackNamesTheFileSafelyFromAnyDataset) {
  // Units are cut to their low byte before the name is made safe: 0x012E becomes a dot and 0x012F
  // a slash, so that row reads "../x" and ends as ".._x". Likewise 0x2F00 becomes zero and ends
  // the name after "a". A check made on the wide units would miss both.
  const struct Case {
    const char* name;
    std::vector<uint8_t> dataset;
    std::string expectedName;  // "" when the info must be refused
  } cases[] = {
      {"plain", ObjectInfo(0x3801, 10, Units("DSC00001.JPG")), "DSC00001.JPG"},
      {"units above 0xFF narrow to a separator",
       ObjectInfo(0x3801, 10, {0x012E, 0x012E, 0x012F, 'x', 0}), ".._x"},
      {"a zero unit ends the name", ObjectInfo(0x3801, 10, {'a', 0x2F00, 'b', 0}), "a"},
      {"empty string", ObjectInfo(0x3801, 10, {}, 0), "KCS00000007.JPG"},
      {"count beyond the block", ObjectInfo(0x3000, 10, Units("abc", false), 40),
       "KCS00000007.DAT"},
      {"dataset ends at the count byte", ObjectInfo(0x3801, 10, {}, 5), "KCS00000007.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case keeps a path left by the previous one from passing as this
    // one's result.
    NewSession();
    // The handle goes into made-up names as eight hex digits, here 00000007, and the format
    // chooses the extension: .JPG for 0x3801, .DAT for 0x3000.
    State().m_CameraStatus.PtpObjectHandleID = 7;
    std::vector<uint8_t> dataset = c.dataset;
    State().ReceivedGetObjectInfoDataBlockCallback(dataset.data(),
                                                   static_cast<uint32_t>(dataset.size()));
    EXPECT_EQ(std::string(State().transfer.m_SavedImageFilePath), PathFor(c.expectedName));
  }

  // Shorter than the fields read: refused, the previous path stays.
  std::vector<uint8_t> good = ObjectInfo(0x3801, 10, Units("KEEP.JPG"));
  State().ReceivedGetObjectInfoDataBlockCallback(good.data(), static_cast<uint32_t>(good.size()));
  // These 52 bytes stop just before the count byte. One byte more is enough to be accepted, as the
  // row that ends at the count byte shows.
  std::vector<uint8_t> tiny(52, 0);
  State().ReceivedGetObjectInfoDataBlockCallback(tiny.data(), static_cast<uint32_t>(tiny.size()));
  State().ReceivedGetObjectInfoDataBlockCallback(nullptr, 0);
  EXPECT_EQ(std::string(State().transfer.m_SavedImageFilePath), PathFor("KEEP.JPG"));
}

TEST(SafeImageFileNameTest, ReducesAnyNameToOneBoundedName) {
  // Device names are matched on the stem before the extension, whatever the case: "com1" gets an
  // underscore, while "COM10" and "CONSOLE" are ordinary names. The check has to follow the
  // shortening: "aux9.JPG" in 8 bytes is cut to "aux.JPG", becomes a device name, gets its
  // underscore and is cut again to "_au.JPG".
  const struct Case {
    std::string in;
    uint16_t format;
    // The size includes the terminating zero, so 5 leaves room for "abcd". With 9,
    // "abcdefghij.JPG" keeps its extension and four characters of the stem, but ".LONGEXTENSION"
    // does not fit and the name is simply cut to eight. A larger buffer does not lift the limit of
    // 200 characters.
    uint32_t outSize;
    std::string out;
  } cases[] = {
      {"DSC00001.JPG", 0x3801, 64, "DSC00001.JPG"},
      {"", 0x3801, 64, "KCS0000ABCD.JPG"},
      {" ", 0x380D, 64, "KCS0000ABCD.TIF"},
      {"..", 0x3000, 64, "KCS0000ABCD.DAT"},
      {"lpt9.txt", 0x3801, 64, "_lpt9.txt"},
      {"com1", 0x3801, 64, "_com1"},
      {"COM10.JPG", 0x3801, 64, "COM10.JPG"},
      {"nul .JPG", 0x3801, 64, "_nul .JPG"},
      {"CONSOLE.JPG", 0x3801, 64, "CONSOLE.JPG"},
      // Shortened into a device name, then made safe.
      {"CONIN$  abcdefghijk.abcdefg", 0x3801, 17, "_CONIN$ .abcdefg"},
      {"aux9.JPG", 0x3801, 8, "_au.JPG"},
      {"a<b>c|d?e*f\"g", 0x3801, 64, "a_b_c_d_e_f_g"},
      {"abcdefghij.JPG", 0x3801, 9, "abcd.JPG"},
      {"abcdefghij", 0x3801, 5, "abcd"},
      {"abcdefghij.LONGEXTENSION", 0x3801, 9, "abcdefgh"},
      {"\xE9t\xE9.JPG", 0x3801, 64, "\xE9t\xE9.JPG"},
      {std::string(300, 'n'), 0x3801, 512, std::string(200, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // The array is as large as the biggest outSize in the table; the smaller rows check that the
    // passed size is obeyed. It starts uninitialized, so reading it as a string relies on the
    // function ending the name with a zero.
    char out[512];
    camera_session::MakeSafeImageFileName(c.in.c_str(), c.format, 0xABCD, out, c.outSize);
    EXPECT_EQ(std::string(out), c.out);
  }
}

}  // namespace
}  // namespace session_test
