// Shared by the camera session's tests: a session of the test's own, a
// per-test temporary folder, the simulated devices, and a recorder as the
// session's listener, which tests wait on.
#ifndef TETHER_KELVOR_CAMERA_SESSION_SESSION_TEST_SUPPORT_H_
#define TETHER_KELVOR_CAMERA_SESSION_SESSION_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <thread>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/session/kcs.h"
#include "camera/session/session_internal.h"
#include "platform/clock.h"
#include "testing/clock/manual_clock.h"
#include "testing/simcam/sim_camera.h"

namespace session_test {

// Views of the session's state, each under the lock that guards it.
inline int WatchThreadsCreated(camera_session::SessionState& s) {
  base::MutexLock lock(&s.cameraExchangeLock);
  return s.watchThreadsCreated;
}
inline camera_protocol::KCS_DEVICE_INFO DeviceInfoRecord(camera_session::SessionState& s,
                                                         uint32_t index) {
  camera_session::DiscoveryState& d = s.discovery;
  base::MutexLock lock(&d.discoveryLock);
  return index < camera_session::kDeviceInfoRecords ? d.m_DeviceInfo[index]
                                                    : camera_protocol::KCS_DEVICE_INFO{};
}
inline uint32_t CurrentDeviceInfoIndex(camera_session::SessionState& s) {
  camera_session::DiscoveryState& d = s.discovery;
  base::MutexLock lock(&d.discoveryLock);
  return d.m_CurrentDeviceInfoIndex;
}
inline bool MassStorageCameraSeen(camera_session::SessionState& s) {
  camera_session::DiscoveryState& d = s.discovery;
  base::MutexLock lock(&d.discoveryLock);
  return d.m_blWarningMassStrageCameraFounded;
}

constexpr std::chrono::seconds kWaitBound{20};

struct SavedFile {
  std::string path;
  bool rawAndJpeg;
  uint32_t nBytes;
  bool fileAccessError;
};

// Everything the session reported, in order. Reports come on the watch
// thread (and the discovery ones on the test thread); tests read under the
// lock.
class Recorder final : public camera_session::SessionListener {
 public:
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events.clear();
    statusCalls = 0;
    lastStatus = camera_protocol::KCS_CAMERA_STATUS{};
    capturedHandles.clear();
    created.clear();
    saved.clear();
    removedCalls = 0;
    requestStartCalls = 0;
    notifications.clear();
    acknowledgeSavedFiles = true;
    holdNextStatusCallback = false;
    holdingStatusCallback = false;
    receivesCapturedImages = true;
  }
  template <typename Body>
  void Update(Body body) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body(*this);
    }
    changed_.notify_all();
  }

  template <typename Predicate>
  bool WaitUntil(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return predicate(*this); });
  }
  template <typename Body>
  auto With(Body body) {
    std::lock_guard<std::mutex> lock(mutex_);
    return body(*this);
  }

  // Read only under WaitUntil / With.
  std::vector<std::string> events;  // "captured 3", "created", "saved", "removed", ...
  int statusCalls = 0;
  camera_protocol::KCS_CAMERA_STATUS lastStatus{};
  std::vector<uint32_t> capturedHandles;
  std::vector<SavedFile> created;
  std::vector<SavedFile> saved;
  int removedCalls = 0;
  int requestStartCalls = 0;
  std::vector<camera_session::EKcsNotificationCode> notifications;
  // Acknowledge each file saved without error, as the tether service does.
  bool acknowledgeSavedFiles = true;
  // While set, the next status callback blocks until it is cleared.
  bool holdNextStatusCallback = false;
  bool holdingStatusCallback = false;
  // Without it the session downloads nothing.
  std::atomic<bool> receivesCapturedImages{true};

  void WatchCameraStatusCallback(const camera_protocol::KCS_CAMERA_STATUS& status) override {
    Recorder& r = *this;
    std::unique_lock<std::mutex> lock(r.mutex_);
    ++r.statusCalls;
    r.lastStatus = status;
    r.events.emplace_back("status");
    if (r.holdNextStatusCallback) {
      r.holdingStatusCallback = true;
      r.changed_.notify_all();
      r.changed_.wait(lock, [&] { return !r.holdNextStatusCallback; });
      r.holdingStatusCallback = false;
    }
    lock.unlock();
    r.changed_.notify_all();
  }
  bool ReceivesCapturedImages() const override { return receivesCapturedImages.load(); }
  void CapturedImageCallback(uint32_t PtpObjectHandleID) override {
    Update([&](Recorder& r) {
      r.capturedHandles.push_back(PtpObjectHandleID);
      r.events.push_back("captured " + std::to_string(PtpObjectHandleID));
    });
  }
  void CreatedImageDataCallback(const char* pPath, bool IsSaveRawAndJpegMode,
                                uint32_t NBytes) override {
    Update([&](Recorder& r) {
      r.created.push_back({pPath, IsSaveRawAndJpegMode, NBytes, false});
      r.events.emplace_back("created");
    });
  }
  void SavedImageFileCallback(const char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes,
                              bool FileAccessError,
                              const camera_session::ImageAcknowledgment& acknowledgment) override {
    bool acknowledge = false;
    Update([&](Recorder& r) {
      r.saved.push_back({pPath, IsSaveRawAndJpegMode, NBytes, FileAccessError});
      r.events.emplace_back("saved");
      acknowledge = r.acknowledgeSavedFiles && !FileAccessError;
    });
    if (acknowledge) acknowledgment.Send();
  }
  void ConnectedCameraRemovedCallback() override {
    Update([](Recorder& r) {
      ++r.removedCalls;
      r.events.emplace_back("removed");
    });
  }
  void RequestStartConnectCameraCallback() override {
    Update([](Recorder& r) {
      ++r.requestStartCalls;
      r.events.emplace_back("requestStart");
    });
  }
  void KcsNotificationCallback(camera_session::EKcsNotificationCode eCode) override {
    Update([&](Recorder& r) {
      r.notifications.push_back(eCode);
      r.events.push_back("notify " + std::to_string(static_cast<int>(eCode)));
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Drives a session's watch thread in virtual time: time moves in steps of
// the quick polls, and before each step the thread is let finish what fell
// due (idle says when it has). Real time only bounds the waits.
class VirtualTime {
 public:
  VirtualTime(testing_clock::ManualClock& clock, std::function<bool()> idle)
      : clock_(clock), idle_(std::move(idle)) {}

  void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!idle_() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  void AdvanceAndSettle(std::chrono::milliseconds span) {
    for (std::chrono::milliseconds passed{0}; passed < span; passed += kStep) {
      Settle();
      clock_.Advance(kStep);
    }
    Settle();
  }
  bool Eventually(const std::function<bool()>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      AdvanceAndSettle(kStep);
    }
    return true;
  }
  // Runs call (a pause of the session's, such as its end) on a thread of its
  // own while time moves on, and gives what it returned. Time moves once the
  // caller pauses on the clock (or has not for 50 ms: it may wait otherwise).
  bool WhileAdvancing(const std::function<bool()>& call) {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread caller([&] {
      result = call();
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      const auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (!done.load() && clock_.PausedThreads() == 0 &&
             std::chrono::steady_clock::now() < pause) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (done.load()) break;
      Settle();
      clock_.Advance(kStep);
    }
    caller.join();
    return done.load() && result;
  }

 private:
  static constexpr std::chrono::milliseconds kStep{25};
  testing_clock::ManualClock& clock_;
  std::function<bool()> idle_;
};

// A fresh TMPDIR, a SimDeviceSet and a session over it that reports to
// recorder_.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    hadTmpdir_ = old != nullptr;
    if (hadTmpdir_) oldTmpdir_ = old;
    char pattern[] = "/tmp/tk-session-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    tempFolder_ = root_ + "/tmp/";
    ASSERT_EQ(mkdir(tempFolder_.c_str(), 0755), 0);
    setenv("TMPDIR", tempFolder_.c_str(), 1);
    devices_ = std::make_unique<simcam::SimDeviceSet>();
    NewSession();
  }
  void TearDown() override {
    session_.reset();
    devices_.reset();
    if (hadTmpdir_) {
      setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // Adds a camera (its description is config.product) and returns it.
  std::shared_ptr<simcam::SimCamera> AddCamera(simcam::SimCameraConfig config = {}) {
    auto camera = std::make_shared<simcam::SimCamera>(config);
    devices_->AddCamera(camera);
    return camera;
  }
  // A session of its own, in place of the one before. It sees the devices
  // of whichever set devices_ holds when it enumerates.
  void NewSession(camera_session::SessionSettings settings = {}) {
    session_.reset();
    session_ = std::make_unique<camera_session::KelvorCameraSession>(
        [this] { return devices_->Factory()(); }, *clock_, recorder_, settings);
  }

  // Virtual time from here on: a new session on the manual clock, which
  // moves only in the steps of virtualTime_.
  void UseManualClock() {
    clock_ = &manualClock_;
    NewSession();
  }
  void AdvanceAndSettle(std::chrono::milliseconds span) { virtualTime_.AdvanceAndSettle(span); }
  // Waits until predicate holds, bounded in real time, advancing the manual
  // clock step by step meanwhile (when the session is on it).
  bool Eventually(const std::function<bool()>& predicate) {
    if (clock_ == &manualClock_) return virtualTime_.Eventually(predicate);
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  template <typename Predicate>
  bool EventuallyRecorded(Predicate predicate) {
    return Eventually([&] { return recorder_.With(predicate); });
  }
  bool WhileAdvancing(const std::function<bool()>& call) {
    return virtualTime_.WhileAdvancing(call);
  }
  camera_session::SessionState& State() { return session_->StateForTesting(); }
  // One camera, found and connected.
  std::shared_ptr<simcam::SimCamera> StartWithOneCamera(simcam::SimCameraConfig config = {}) {
    auto camera = AddCamera(config);
    EXPECT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 1u);
    EXPECT_TRUE(session_->KcsStartTethering());
    return camera;
  }
  // Operations of the camera's log with this code.
  static std::vector<simcam::LoggedOperation> Ops(const simcam::SimCamera& camera, uint16_t code) {
    std::vector<simcam::LoggedOperation> ops;
    for (const simcam::LoggedOperation& op : camera.Log()) {
      if (op.code == code) ops.push_back(op);
    }
    return ops;
  }
  static size_t CountOps(const simcam::SimCamera& camera, uint16_t code) {
    return Ops(camera, code).size();
  }
  // The codes of the camera's log, without its status polls.
  static std::vector<uint16_t> CodesWithoutPolls(const simcam::SimCamera& camera) {
    std::vector<uint16_t> codes;
    for (const simcam::LoggedOperation& op : camera.Log()) {
      if (op.code != simcam::kOpGetAllCondition) codes.push_back(op.code);
    }
    return codes;
  }
  // Waits until the camera has logged at least n operations with this code.
  bool WaitForOps(const simcam::SimCamera& camera, uint16_t code, size_t n) {
    return Eventually([&] { return CountOps(camera, code) >= n; });
  }
  bool WaitForMoreStatusCalls(int more) {
    const int target = recorder_.With([](Recorder& r) { return r.statusCalls; }) + more;
    return EventuallyRecorded([target](Recorder& r) { return r.statusCalls >= target; });
  }
  // Every entry below the per-test root, relative to it ("tmp/x.jpg").
  std::vector<std::string> EntriesBelowRoot() const {
    std::vector<std::string> found;
    std::function<void(const std::string&)> walk = [&](const std::string& relative) {
      DIR* dir = opendir((root_ + "/" + relative).c_str());
      if (dir == nullptr) return;
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = relative.empty() ? name : relative + "/" + name;
        found.push_back(child);
        if (entry->d_type == DT_DIR) walk(child);
      }
      closedir(dir);
    };
    walk("");
    return found;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string Bytes(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }

  std::string root_;
  std::string tempFolder_;  // TMPDIR, with its closing '/'
  platform::SystemClock systemClock_;
  testing_clock::ManualClock manualClock_;
  platform::Clock* clock_ = &systemClock_;
  Recorder recorder_;
  // A report the test holds keeps the watch thread busy until it lets go.
  VirtualTime virtualTime_{manualClock_, [this] {
                             return State().requestEvents.Idle() || recorder_.With([](Recorder& r) {
                               return r.holdingStatusCallback;
                             });
                           }};
  std::unique_ptr<simcam::SimDeviceSet> devices_;
  std::unique_ptr<camera_session::KelvorCameraSession> session_;

 private:
  std::string oldTmpdir_;
  bool hadTmpdir_ = false;
};

}  // namespace session_test

#endif  // TETHER_KELVOR_CAMERA_SESSION_SESSION_TEST_SUPPORT_H_
