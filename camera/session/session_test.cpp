// Sessions through the Kcs interface: start and end with their camera
// exchanges, the watch thread's requests and their order, a lost camera.
#include <thread>

#include "camera/session/session_test_support.h"

namespace session_test {
namespace {

using namespace std::chrono_literals;
using simcam::LoggedOperation;

// In virtual time: a test advances the clock while it waits for the watch
// thread, and proves that nothing happens by advancing it.
class KcsSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    UseManualClock();
  }
  bool WaitForStatusCalls(int n) {
    return EventuallyRecorded([n](Recorder& r) { return r.statusCalls >= n; });
  }
  bool EndTethering() {
    return WhileAdvancing([this] { return session_->KcsEndTethering(); });
  }
};

TEST_F(KcsSessionTest, StartSwitchesIntoVendorModeAndPollsUntilTheEnd) {
  auto camera = StartWithOneCamera();
  EXPECT_TRUE(State().m_Connected.load());
  EXPECT_TRUE(camera->InVendorMode());
  const std::vector<LoggedOperation> on = Ops(*camera, simcam::kOpSetKelvorVendorMode);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].params, (std::vector<uint32_t>{0x0D, 0x13010, 1, 1, 0}));
  EXPECT_EQ(on[0].response, simcam::kRespOk);

  ASSERT_TRUE(WaitForStatusCalls(3));
  const std::vector<LoggedOperation> polls = Ops(*camera, simcam::kOpGetAllCondition);
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0].params, (std::vector<uint32_t>(5, 0)));

  EXPECT_TRUE(EndTethering());
  EXPECT_FALSE(State().m_Connected.load());
  EXPECT_FALSE(camera->InVendorMode());
  const std::vector<LoggedOperation> modes = Ops(*camera, simcam::kOpSetKelvorVendorMode);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[1].params, (std::vector<uint32_t>{0x0D, 0x13010, 0, 1, 0}));
  // Vendor mode was left after the last poll.
  const std::vector<LoggedOperation> log = camera->Log();
  EXPECT_EQ(log.back().code, simcam::kOpSetKelvorVendorMode);

  const size_t pollsAtEnd = CountOps(*camera, simcam::kOpGetAllCondition);
  AdvanceAndSettle(600ms);
  EXPECT_EQ(CountOps(*camera, simcam::kOpGetAllCondition), pollsAtEnd);
}

TEST_F(KcsSessionTest, EndWithoutASessionSendsNothing) {
  auto camera = AddCamera();
  EXPECT_TRUE(EndTethering());
  ASSERT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 1u);
  EXPECT_TRUE(EndTethering());
  EXPECT_TRUE(camera->Log().empty());
}

TEST_F(KcsSessionTest, StartWithoutAnEnumeratedCameraFails) {
  auto camera = AddCamera();
  EXPECT_FALSE(session_->KcsStartTethering());  // nothing enumerated yet
  devices_ = std::make_unique<simcam::SimDeviceSet>();
  devices_->AddOtherDevice("USB Keyboard");
  ASSERT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 0u);
  EXPECT_FALSE(session_->KcsStartTethering());
  EXPECT_FALSE(State().m_Connected.load());
  EXPECT_TRUE(camera->Log().empty());
}

TEST_F(KcsSessionTest, FailedVendorModeFailsTheStart) {
  auto camera = AddCamera();
  ASSERT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 1u);
  camera->FailNext(simcam::kOpSetKelvorVendorMode, simcam::Fault::kPtpError);
  EXPECT_FALSE(session_->KcsStartTethering());
  EXPECT_FALSE(State().m_Connected.load());
  EXPECT_EQ(WatchThreadsCreated(State()), 0);
}

TEST_F(KcsSessionTest, SecondStartWhileOpenAnswersConnectedAndLeavesOneTimer) {
  auto camera = StartWithOneCamera();
  EXPECT_TRUE(session_->KcsStartTethering());
  EXPECT_EQ(CountOps(*camera, simcam::kOpSetKelvorVendorMode), 1u);
  EXPECT_EQ(CountOps(*camera, simcam::kOpOpenSession), 1u);
  ASSERT_TRUE(WaitForStatusCalls(2));

  EXPECT_TRUE(EndTethering());
  const size_t pollsAtEnd = CountOps(*camera, simcam::kOpGetAllCondition);
  AdvanceAndSettle(600ms);
  EXPECT_EQ(CountOps(*camera, simcam::kOpGetAllCondition), pollsAtEnd);
}

TEST_F(KcsSessionTest, ANewSessionReusesTheWatchThreadWithANewTimer) {
  auto camera = StartWithOneCamera();
  ASSERT_TRUE(WaitForStatusCalls(1));
  EXPECT_TRUE(EndTethering());
  ASSERT_TRUE(session_->KcsStartTethering());
  EXPECT_TRUE(camera->InVendorMode());
  const int calls = recorder_.With([](Recorder& r) { return r.statusCalls; });
  ASSERT_TRUE(WaitForStatusCalls(calls + 2));
  EXPECT_EQ(WatchThreadsCreated(State()), 1);
}

TEST_F(KcsSessionTest, OneFailedPollIsPolledAgainAndTheSessionGoesOn) {
  const simcam::Fault faults[] = {simcam::Fault::kFail, simcam::Fault::kStall,
                                  simcam::Fault::kSilent};
  auto camera = StartWithOneCamera();
  for (simcam::Fault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    const size_t polls = CountOps(*camera, simcam::kOpGetAllCondition);
    camera->FailNext(simcam::kOpGetAllCondition, fault);
    ASSERT_TRUE(WaitForOps(*camera, simcam::kOpGetAllCondition, polls + 4));
    ASSERT_TRUE(WaitForMoreStatusCalls(2));
    EXPECT_TRUE(State().m_Connected.load());
  }
  recorder_.With([](Recorder& r) {
    EXPECT_EQ(r.removedCalls, 0);
    return 0;
  });
}

TEST_F(KcsSessionTest, HungCameraEndsTheSessionOnceAndIsAnnouncedAgainAfterAReset) {
  // The poll and the one after clearing the halt both time out; a Device
  // Reset, or failing that a port reset, brings the camera back, which
  // counts as a device change.
  const simcam::Fault hangs[] = {simcam::Fault::kHang, simcam::Fault::kDeepHang};
  auto camera = StartWithOneCamera();
  camera->SetConditionWord(simcam::kCondIsoSpeed, 800);
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.lastStatus.IsoSpeed == 800u; }));
  int losses = 0;
  for (simcam::Fault hang : hangs) {
    SCOPED_TRACE(static_cast<int>(hang));
    ++losses;
    camera->FailNext(simcam::kOpGetAllCondition, hang);
    ASSERT_TRUE(
        EventuallyRecorded([losses](Recorder& r) { return r.requestStartCalls == losses; }));
    recorder_.With([losses](Recorder& r) {
      EXPECT_EQ(r.removedCalls, losses);
      // The step that lost the camera still reports the last good status.
      EXPECT_EQ(r.lastStatus.IsoSpeed, 800u);
      return 0;
    });
    EXPECT_FALSE(State().m_Connected.load());

    const size_t opsAtLoss = camera->Log().size();
    AdvanceAndSettle(600ms);
    EXPECT_EQ(camera->Log().size(), opsAtLoss);  // polling stopped
    EXPECT_TRUE(EndTethering());
    EXPECT_EQ(camera->Log().size(), opsAtLoss);  // and the end sends nothing
    ASSERT_TRUE(session_->KcsStartTethering());
    ASSERT_TRUE(WaitForMoreStatusCalls(3));
    recorder_.With([losses](Recorder& r) {
      EXPECT_EQ(r.removedCalls, losses);
      return 0;
    });
  }
}

TEST_F(KcsSessionTest, UnpluggedCameraIsReportedRemovedOnce) {
  auto camera = StartWithOneCamera();
  ASSERT_TRUE(WaitForStatusCalls(1));
  camera->Unplug();
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.removedCalls == 1; }));
  EXPECT_FALSE(State().m_Connected.load());
  AdvanceAndSettle(600ms);
  recorder_.With([](Recorder& r) {
    EXPECT_EQ(r.removedCalls, 1);
    return 0;
  });
}

TEST_F(KcsSessionTest, CaptureReleasesAndAContinuousReleaseIsEndedByTheNextCapture) {
  auto camera = StartWithOneCamera();
  camera->SetConditionWord(simcam::kCondReleaseOption, 7);
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.lastStatus.ReleaseOption == 7u; }));
  EXPECT_TRUE(session_->KcsDoCapture());
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpInitiateKelvorCapture, 1));
  EXPECT_EQ(Ops(*camera, simcam::kOpInitiateKelvorCapture)[0].params,
            (std::vector<uint32_t>{0, 3, 0, 0}));

  camera->SetConditionWord(simcam::kCondReleaseOption, 0);
  camera->SetConditionWord(simcam::kCondDriveMode, 5);
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.lastStatus.DriveMode == 5u; }));
  EXPECT_TRUE(session_->KcsDoCapture());
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpInitiateKelvorCapture, 2));
  EXPECT_EQ(Ops(*camera, simcam::kOpInitiateKelvorCapture)[1].params,
            (std::vector<uint32_t>{1, 2, 0, 0}));
  ASSERT_TRUE(WaitForStatusCalls(recorder_.With([](Recorder& r) { return r.statusCalls; }) + 1));
  EXPECT_TRUE(session_->KcsDoCapture());  // the continuous release is running: this one ends it
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpTerminateKelvorCapture, 1));
  EXPECT_EQ(Ops(*camera, simcam::kOpTerminateKelvorCapture)[0].params, std::vector<uint32_t>{1});
  EXPECT_EQ(CountOps(*camera, simcam::kOpInitiateKelvorCapture), 2u);
}

TEST_F(KcsSessionTest, PendingRequestsAreServedInWaitOrderOnePerStep) {
  auto camera = StartWithOneCamera();
  Recorder& recorder = recorder_;
  // A saved file left unacknowledged, so that the acknowledgment has an
  // object on disk to name.
  recorder.Update([](Recorder& r) { r.acknowledgeSavedFiles = false; });
  session_->KcsDoCapture();
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.saved.size() == 1; }));
  recorder.Update([](Recorder& r) { r.holdNextStatusCallback = true; });
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.holdingStatusCallback; }));
  // The watch thread is held inside a step: queue an acknowledgment and a
  // release, and let the timer leave a poll pending.
  session_->KcsClearCurrentCapturedImageFile();
  session_->KcsClearCurrentCapturedImageFile();  // collapses into one request
  session_->KcsDoCapture();
  manualClock_.Advance(500ms);
  camera->ClearLog();
  recorder.Update([](Recorder& r) { r.holdNextStatusCallback = false; });

  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpGetAllCondition, 1));
  const std::vector<LoggedOperation> log = camera->Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].code, simcam::kOpInitiateKelvorCapture);
  EXPECT_EQ(log[1].code, simcam::kOpReceivedKelvorCreatedObject);
  EXPECT_EQ(log[2].code, simcam::kOpGetAllCondition);
  EXPECT_EQ(CountOps(*camera, simcam::kOpReceivedKelvorCreatedObject), 1u);
}

TEST_F(KcsSessionTest, AroundACaptureTheThreadPollsOnItsOwnAndReportsOnlyRegularPolls) {
  // No regular poll comes within the test: every poll seen is one of the
  // watch thread's own.
  NewSession({.pollPeriod = std::chrono::hours(1)});
  simcam::SimCameraConfig config;
  config.objectDelayMs = 0;
  auto camera = StartWithOneCamera(config);
  camera->SetConditionWord(simcam::kCondRecordingFormatA, 3);  // RAW+JPEG: two objects a shot
  Recorder& recorder = recorder_;

  // Polls after the release find the RAW; the poll right after its
  // acknowledgment finds the JPEG.
  ASSERT_TRUE(session_->KcsDoCapture());
  ASSERT_TRUE(EventuallyRecorded([](Recorder& r) { return r.saved.size() == 2; }));
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpReceivedKelvorCreatedObject, 2));
  EXPECT_EQ(camera->UnacknowledgedObjects(), 0u);
  const std::vector<uint16_t> codes = CodesWithoutPolls(*camera);
  const std::vector<uint16_t> expected = {
      simcam::kOpInitiateKelvorCapture,       simcam::kOpGetObjectInfo, simcam::kOpGetObject,
      simcam::kOpReceivedKelvorCreatedObject, simcam::kOpGetObjectInfo, simcam::kOpGetObject,
      simcam::kOpReceivedKelvorCreatedObject};
  EXPECT_EQ(std::vector<uint16_t>(codes.end() - 7, codes.end()), expected);
  // Only regular polls are reported: none of these.
  EXPECT_EQ(recorder.With([](Recorder& r) { return r.statusCalls; }), 0);

  // An object that does not show: the quick polls end after their window.
  camera->SetCaptureTiming(3600 * 1000, -1);
  const size_t pollsBefore = CountOps(*camera, simcam::kOpGetAllCondition);
  ASSERT_TRUE(session_->KcsDoCapture());
  ASSERT_TRUE(WaitForOps(*camera, simcam::kOpGetAllCondition, pollsBefore + 3));
  AdvanceAndSettle(3s);
  const size_t pollsAfterWindow = CountOps(*camera, simcam::kOpGetAllCondition);
  AdvanceAndSettle(600ms);
  EXPECT_EQ(CountOps(*camera, simcam::kOpGetAllCondition), pollsAfterWindow);
  EXPECT_EQ(recorder.With([](Recorder& r) { return r.statusCalls; }), 0);
}

TEST_F(KcsSessionTest, RequestsBeforeTheFirstSessionHaveNoEffect) {
  auto camera = AddCamera();
  session_->KcsDoCapture();
  session_->KcsClearCurrentCapturedImageFile();
  ASSERT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 1u);
  ASSERT_TRUE(session_->KcsStartTethering());
  ASSERT_TRUE(WaitForStatusCalls(3));
  EXPECT_EQ(CountOps(*camera, simcam::kOpInitiateKelvorCapture), 0u);
  EXPECT_EQ(CountOps(*camera, simcam::kOpReceivedKelvorCreatedObject), 0u);
}

TEST_F(KcsSessionTest, ShutdownEndsTheSessionAndStopsTheThread) {
  auto camera = StartWithOneCamera();
  ASSERT_TRUE(WaitForStatusCalls(1));
  WhileAdvancing([this] {
    session_->KcsShutdown();
    return true;
  });
  EXPECT_FALSE(camera->InVendorMode());
  EXPECT_FALSE(session_->KcsStartTethering());  // no session after shutdown
  session_->KcsDoCapture();
  AdvanceAndSettle(300ms);
  EXPECT_EQ(CountOps(*camera, simcam::kOpInitiateKelvorCapture), 0u);
}

}  // namespace
}  // namespace session_test
