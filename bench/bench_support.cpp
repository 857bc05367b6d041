/*
 * Carries a benchmark from its restart under the runner to measurements on an emulated camera.
 * Commands to the runner shape the camera's behaviour, and the camera is then reached by one of
 * three routes: through a started service and its messages, through the platform's device layer,
 * or with plain libusb transfers. On the service route, opening a session is built on the message
 * wait, and the caller's request counter moves on with each awaited reply. On the device route,
 * taking a shot is built on the whole-block read.
 */
#include "bench/bench_support.h"

#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "testing/simcam/runner_client.h"
#include "testing/simcam/sim_camera.h"

namespace bench {

// Sorts its own copy, so the caller's order stays. For 4, 1, 3, 2 the sorted middle pair is 2 and
// 3, giving 2.5.
double Median(std::vector<double> figures) {
  if (figures.empty()) return 0;
  std::sort(figures.begin(), figures.end());
  const size_t n = figures.size();
  return n % 2 != 0 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2;
}

std::string ServiceScratchFolder(const char* prefix) {
  const std::string dir = tether_client::MakeTempDirectory(prefix);
  if (dir.empty()) return dir;
  const std::string images = dir + "/images";
  std::error_code failed;
  if (!std::filesystem::create_directory(images, failed)) return {};
  // This changes the environment of the whole process, so the call belongs before the service is
  // started. The scratch folder itself is made first, while the earlier TMPDIR still holds.
  setenv("TMPDIR", images.c_str(), 1);
  unsetenv("DISPLAY");
  return dir;
}

using Clock = std::chrono::steady_clock;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

int RerunUnderRunner(const char* name, const char* runnerPath, int argc, char** argv) {
  std::vector<char*> args = {const_cast<char*>(runnerPath), const_cast<char*>("--camera"),
                             const_cast<char*>("--polls=0"), const_cast<char*>("--")};
  // Resolved before execv, because afterwards /proc/self/exe names the runner. The string must
  // outlive the call, as args holds only a pointer into it.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  args.push_back(self.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // execv finds the end of the arguments by this null. On success it never returns, so the lines
  // after it run only on failure.
  args.push_back(nullptr);
  execv(runnerPath, args.data());
  std::perror((std::string(name) + ": " + runnerPath).c_str());
  return 2;
}

bool RunnerControl(const char* name, const std::string& command) {
  std::string reply = simcam::runner::Control(command);
  // Looking backwards from position 0 tests for a prefix, so text may follow the "ok".
  if (reply.rfind("ok", 0) == 0) return true;
  std::fprintf(stderr, "%s: %s -> %s\n", name, command.c_str(), reply.c_str());
  return false;
}

long StatusKb(const std::string& process, const std::string& field) {
  std::ifstream in("/proc/" + process + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the whole name match, not just its beginning. For "VmRSS: 1234 kB" the
    // offset is 5 + 1; atol skips the blanks and stops before the unit, giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

void ResetPeakRss(const std::string& process) {
  std::ofstream("/proc/" + process + "/clear_refs") << "5";
}

std::string TypeOf(const ReceivedMessage& m) {
  // The tag is compared before the static_cast, which checks nothing at run time; Field and TextIn
  // do the same.
  if (!m.messageType || m.messageType->getType() != values::kAgLuaTEStringType) return "";
  return static_cast<values::AgLuaTEString*>(m.messageType.get())->getString();
}

values::AgLuaTE* Field(const ReceivedMessage& m, const char* key) {
  if (!m.messageData || m.messageData->getType() != values::kAgLuaTETableType) return nullptr;
  return static_cast<values::AgLuaTETable*>(m.messageData.get())->elementForKey(key);
}

std::string TextIn(const ReceivedMessage& m, const char* key) {
  values::AgLuaTE* e = Field(m, key);
  return e != nullptr && e->getType() == values::kAgLuaTEStringType
             ? static_cast<values::AgLuaTEString*>(e)->getString()
             : "";
}

bool WaitFor(tether_client::PluginClient* client, const std::string& type, int32_t id, int waitMs,
             Clock::time_point* at, ReceivedMessage* out) {
  // A steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (Clock::now() < deadline) {
    ReceivedMessage m;
    ReceiveResult r = client->Receive(1000, &m);
    // One quiet receive is no failure; the loop goes on until the overall deadline.
    if (r == ReceiveResult::kTimeout) continue;
    if (r != ReceiveResult::kMessage) return false;
    // Only "ok" is matched by id, so a late reply to another request can't end the wait. Messages
    // that don't match are dropped, so a caller must wait for types in the order they arrive.
    if (TypeOf(m) == type && (type != "ok" || m.messageId == id)) {
      *at = Clock::now();
      if (out != nullptr) *out = std::move(m);
      return true;
    }
  }
  return false;
}

bool OpenSession(const char* name, const std::string& dir, const char* serviceBinary,
                 tether_client::ServiceProcess* service, tether_client::PluginClient* client,
                 int32_t* nextId, int waitMs, long* rssBeforeConnectKb) {
  if (!service->Start(serviceBinary, dir, dir + "/service") || !client->Connect(dir, 10000)) {
    std::fprintf(stderr, "%s: the service did not start\n", name);
    return false;
  }
  Clock::time_point at;
  client->SendRequest(*nextId, "listDevices");
  // The wait uses the id just sent, and the increment then leaves a fresh one for the next
  // request.
  const bool listed = WaitFor(client, "ok", (*nextId)++, waitMs, &at);
  // Taken after the wait for the listing and before the connect request, so the figure includes
  // the cost of listing but not of the session.
  if (rssBeforeConnectKb != nullptr) {
    *rssBeforeConnectKb = StatusKb(std::to_string(service->pid()), "VmRSS");
  }
  client->SendRequest(*nextId, "connectDevice");
  if (!listed || !WaitFor(client, "ok", (*nextId)++, waitMs, &at)) {
    std::fprintf(stderr, "%s: no camera to connect\n", name);
    return false;
  }
  WaitFor(client, "cameraSettingsChanged", 0, waitMs, &at);
  return true;
}

std::shared_ptr<platform::PortableDevice> OpenCamera() {
  auto manager = platform::CreatePortableDeviceManager();
  if (!manager) return nullptr;
  std::vector<std::wstring> ids;
  if (!manager->GetDevices(&ids).ok()) return nullptr;
  for (const auto& id : ids) {
    std::wstring description;
    if (!manager->GetDeviceDescription(id, &description).ok()) continue;
    if (description != L"KELVOR QX90") continue;
    std::shared_ptr<platform::PortableDevice> device;
    // A matching camera that fails to open doesn't end the search; the next id is tried.
    if (manager->OpenDevice(id, {}, &device).ok()) return device;
  }
  return nullptr;
}

bool ReadAll(platform::PortableDevice* d, uint16_t op, std::vector<uint32_t> params,
             std::vector<uint8_t>* data) {
  std::unique_ptr<platform::DataTransfer> transfer;
  if (!d->ExecuteWithDataIn(op, params.data(), static_cast<uint8_t>(params.size()), &transfer)
           .ok()) {
    return false;
  }
  const uint32_t total = transfer->TotalSize();
  data->resize(total);
  uint32_t have = 0;
  // A read may deliver less than asked, so each one continues at the offset reached. A read of 0
  // bytes leaves the loop, and the size check below then reports the short block.
  while (have < total) {
    uint32_t got = 0;
    if (!transfer->Read(data->data() + have, total - have, &got).ok()) {
      return false;
    }
    if (got == 0) break;
    have += got;
  }
  if (have != total) return false;
  // The response follows the data phase, so a complete block still counts as failed if the camera
  // answers with another code.
  const platform::ExchangeResult ended = transfer->End();
  return ended.ok() && ended.responseCode == simcam::kRespOk;
}

uint32_t Shoot(const char* name, platform::PortableDevice* d, uint64_t bytes) {
  // The size is set before the shutter command so that it applies to this shot.
  if (!RunnerControl(name, "imagebytes 0 " + std::to_string(bytes)) ||
      !RunnerControl(name, "shutter 0")) {
    return 0;
  }
  // Each condition read is also a poll of the camera, and a new object shows up at a poll. At most
  // 20 are made before giving up.
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> block;
    if (!ReadAll(d, simcam::kOpGetAllCondition, {0, 0, 0, 0, 0}, &block)) return 0;
    // The size check comes first, since the flag and the handle are read at fixed offsets in the
    // block.
    if (block.size() >= simcam::kConditionBlockBytes &&
        base::DecodeFixed32(&block[simcam::kCondCreatedObject]) == 1) {
      return base::DecodeFixed32(&block[simcam::kCondObjectHandle]);
    }
  }
  return 0;
}

bool Acknowledge(platform::PortableDevice* d, uint32_t handle) {
  return d->Execute(simcam::kOpReceivedKelvorCreatedObject, &handle, 1).ok();
}

std::vector<uint8_t> CommandContainer(uint16_t code, uint32_t tid,
                                      const std::vector<uint32_t>& params) {
  std::vector<uint8_t> c;
  // The length counts the header too: 4 for itself, 2 for the type, 2 for the code and 4 for the
  // transaction id make 12. One parameter gives 16.
  base::PutFixed32(&c, static_cast<uint32_t>(12 + 4 * params.size()));
  base::PutFixed16(&c, 1);  // command block
  base::PutFixed16(&c, code);
  base::PutFixed32(&c, tid);
  for (uint32_t p : params) base::PutFixed32(&c, p);
  return c;
}

libusb_device_handle* OpenBare(libusb_context* ctx, uint32_t tid) {
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, kVendorId, kProductId);
  if (!h) return nullptr;
  std::vector<uint8_t> open = CommandContainer(simcam::kOpOpenSession, tid, {1});
  uint8_t response[512];
  int actual = 0;
  // The steps run in order and stop at the first failure: claim, send to endpoint 0x02, read from
  // 0x81, where the high bit marks the direction into the host. Reading the response keeps it from
  // being taken for the answer to a later command. Its code is not examined, so an already open
  // session passes.
  if (libusb_claim_interface(h, 0) != 0 ||
      libusb_bulk_transfer(h, 0x02, open.data(), static_cast<int>(open.size()), &actual, 5000) !=
          0 ||
      libusb_bulk_transfer(h, 0x81, response, sizeof response, &actual, 5000) != 0) {
    libusb_close(h);
    return nullptr;
  }
  // The handle goes to the caller with interface 0 still claimed, and the caller has to close it.
  return h;
}

}  // namespace bench
