// The whole service under Wine: tether_kelvor_sim.exe (the real service with
// a simulated camera behind the portable-device interface), driven over the
// named pipes like the plug-in does: list, connect, capture, download,
// shutdown.
#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <memory>
#include <thread>
#include <sstream>
#include <string>

#include "base/byte_order.h"
#include "tests/win32/check.h"
#include "tests/win32/pipe_client.h"
#include "tests/win32/service_process.h"
#include "tests/win32/test_util.h"
#include "values/ag_lua_te.h"

using tkwin::Command;
using tkwin::EncodedNil;
using tkwin::PipeClient;
using tkwin::ReceiveResult;

namespace {

// Runs the simulated service as a child process and checks what a client sees over the named
// pipes, along with the files left in the temporary folder. Each test starts its own service,
// connects the input pipe and then the output pipe, sends numbered commands and waits for answers
// by type through Expect, which decodes them into a Message. Table, Text and Number then read the
// fields and turn a missing or mistyped one into a marker value. Each test ends with a shutdown
// command and waits for exit code 1.
struct Message {
  int32_t id = -1;
  std::string type;
  std::unique_ptr<values::AgLuaTE> data;
};

// A message is a four-byte id followed by two serialized values, the type and then the data. On
// failure m can be half filled, with a new id and data beside the old type, so it counts only when
// this returns true.
bool Decode(const std::string& bytes, Message* m) {
  if (bytes.size() < 4) return false;
  m->id = static_cast<int32_t>(base::DecodeFixed32(bytes.data()));
  values::bytestreambuf buffer(bytes.data() + 4, static_cast<int64_t>(bytes.size() - 4));
  std::istream in(&buffer);
  std::unique_ptr<values::AgLuaTE> type(values::AgLuaTE::createFromStream(in));
  // Both values come off the same stream, so the type has to be read first.
  m->data.reset(values::AgLuaTE::createFromStream(in));
  if (type == nullptr || m->data == nullptr) return false;
  m->type = static_cast<std::string>(*type);
  return true;
}

// The next message of the given type, passing over any others (the
// settings notifications of the poll), within timeoutMs.
bool Expect(PipeClient& plugin, const std::string& type, Message* m, DWORD timeoutMs = 30000) {
  // One deadline covers the whole search, so skipped messages do not lengthen it: if 12000 of
  // 30000 ms have gone when a notification is passed over, the next Receive gets 18000.
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    // Tested before the subtraction below, which is unsigned and would wrap to a huge timeout once
    // the deadline has passed.
    if (now >= deadline) return false;
    std::string bytes;
    if (plugin.Receive(&bytes, static_cast<DWORD>(deadline - now)) != ReceiveResult::kMessage) {
      return false;
    }
    // Messages passed over are dropped, not kept for a later call, so tests must wait for types in
    // the order in which they arrive. One that does not decode is skipped in the same way.
    if (Decode(bytes, m) && m->type == type) return true;
  }
}

// Accepts null and returns null for anything but a table, so lookups can be nested without a check
// at each level. The result still belongs to the Message it came from, and the next Decode into
// that Message destroys it.
values::AgLuaTETable* Table(values::AgLuaTE* value) {
  return value != nullptr && value->getType() == values::kAgLuaTETableType
             ? static_cast<values::AgLuaTETable*>(value)
             : nullptr;
}

// A value of another type, such as a number, also reads as "<missing>", so a comparison fails with
// a readable text instead of a null dereference.
std::string Text(values::AgLuaTETable* table, const char* key) {
  values::AgLuaTE* v = table != nullptr ? table->elementForKey(key) : nullptr;
  return v != nullptr && v->getType() == values::kAgLuaTEStringType ? static_cast<std::string>(*v)
                                                                    : std::string("<missing>");
}

// The marker -1 cannot be mistaken for a real result here, as the sizes, serial numbers and
// capture ids compared are not negative.
double Number(values::AgLuaTETable* table, const char* key) {
  values::AgLuaTE* v = table != nullptr ? table->elementForKey(key) : nullptr;
  return v != nullptr && v->getType() == values::kAgLuaTENumberType ? static_cast<double>(*v) : -1;
}

TEST(ListConnectCaptureDownloadAndShutDown) {
  tkwin::ServiceProcess service(tkwin::BesideTests("tether_kelvor_sim.exe"));
  REQUIRE(service.started());
  PipeClient plugin;
  REQUIRE(plugin.ConnectInput());
  REQUIRE(plugin.ConnectOutput());

  Message m;
  REQUIRE(plugin.Send(Command(3, "listDevices", EncodedNil())));
  REQUIRE(Expect(plugin, "ok", &m));
  // A reply repeats the id of its command, whereas the notifications checked in these tests carry
  // 0.
  CHECK_EQ(m.id, 3);
  values::AgLuaTETable* devices =
      Table(Table(m.data.get()) ? Table(m.data.get())->elementForKey("devices") : nullptr);
  // The device list is keyed from 1, so this is its first entry.
  values::AgLuaTETable* camera =
      devices != nullptr ? Table(devices->elementForKey(int32_t{1})) : nullptr;
  CHECK_EQ(Text(camera, "name"), std::string("KELVOR QX90"));
  CHECK_EQ(Text(camera, "device_id"), std::string("KELVOR QX90"));
  CHECK_EQ(Number(camera, "serialNumber"), 999.0);

  REQUIRE(plugin.Send(Command(4, "connectDevice", EncodedNil())));
  REQUIRE(Expect(plugin, "ok", &m));
  CHECK_EQ(m.id, 4);
  CHECK_EQ(Text(Table(m.data.get()), "camera_name"), std::string("KELVOR QX90"));

  REQUIRE(plugin.Send(Command(5, "doCapture", EncodedNil())));
  REQUIRE(Expect(plugin, "objectWasAdded", &m));
  CHECK_EQ(m.id, 0);
  // Copied out now because the next Expect replaces the data these fields live in.
  const double size = Number(Table(m.data.get()), "file_size");
  const std::string name = Text(Table(m.data.get()), "file_name");
  // Each test has a fresh service, so its first capture is number 1.
  CHECK_EQ(Number(Table(m.data.get()), "capture_id"), 1.0);
  REQUIRE(Expect(plugin, "fileDownloadComplete", &m));
  const std::string path = Text(Table(m.data.get()), "file_path");
  CHECK_EQ(Number(Table(m.data.get()), "capture_id"), 1.0);

  char temp[512];
  const DWORD n = GetTempPathA(sizeof temp, temp);
  // GetTempPathA returns the length without the terminator, so exactly the folder prefix is
  // compared. The child inherits this environment and so resolves the same folder.
  CHECK_EQ(path.compare(0, n, temp, n), 0);
  CHECK(path.size() > n && path.find(".JPG") != std::string::npos);
  const std::string bytes = tkwin::ReadFileBytes(path);
  CHECK_EQ(static_cast<double>(bytes.size()), size);
  // FF D8 is the marker that opens a JPEG stream. Together with the size check it shows that the
  // image arrived from its first byte and at full length.
  CHECK(bytes.size() > 2 && bytes[0] == '\xFF' && bytes[1] == '\xD8');
  std::printf("  downloaded %s (%zu bytes), announced as %s\n", path.c_str(), bytes.size(),
              name.c_str());

  REQUIRE(plugin.Send(Command(6, "getCaptureInfo", EncodedNil())));
  REQUIRE(Expect(plugin, "ok", &m));
  CHECK_EQ(m.id, 6);
  CHECK_EQ(Number(Table(m.data.get()), "capture_id"), 1.0);
  CHECK_EQ(Text(Table(m.data.get()), "szFileName"), path);

  REQUIRE(plugin.Send(Command(7, "shutdown", EncodedNil())));
  REQUIRE(Expect(plugin, "shutdownComplete", &m));
  CHECK_EQ(m.id, 7);
  // Code 1 is the service's own ending. WaitForExit would give -1 on a timeout, and a child killed
  // by the destructor would end with 99.
  CHECK_EQ(service.WaitForExit(20000), 1L);
  DeleteFileA(path.c_str());
}

TEST(ADeviceNodesChangedBroadcastAnnouncesTheCamera) {
  tkwin::ServiceProcess service(tkwin::BesideTests("tether_kelvor_sim.exe"));
  REQUIRE(service.started());
  PipeClient plugin;
  REQUIRE(plugin.ConnectInput());
  REQUIRE(plugin.ConnectOutput());
  // The host window exists once the service runs its loop.
  REQUIRE(
      tkwin::WaitFor([] { return FindWindowA("MainForm", "Tether Kelvor") != nullptr; }, 10000));
  DWORD_PTR ignored = 0;
  // The broadcast reaches every top-level window, so hung ones are skipped and the wait is
  // bounded. The result is not used: the proof is the deviceAdded message below, which arrives
  // without a listDevices command.
  SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG,
                      10000, &ignored);
  Message m;
  REQUIRE(Expect(plugin, "deviceAdded", &m));
  CHECK_EQ(m.id, 0);
  CHECK_EQ(Text(Table(m.data.get()), "device_id"), std::string("KELVOR QX90"));
  CHECK_EQ(Number(Table(m.data.get()), "serialNumber"), 999.0);

  REQUIRE(plugin.Send(Command(9, "shutdown", EncodedNil())));
  REQUIRE(Expect(plugin, "shutdownComplete", &m));
  CHECK_EQ(service.WaitForExit(20000), 1L);
}

// Lists and connects; false on any missing reply.
bool ListAndConnect(PipeClient& plugin) {
  Message m;
  // The chain stops at the first failure, so connectDevice is not sent without a listing. Ids 3
  // and 4 are used up here and callers go on from 5.
  return plugin.Send(Command(3, "listDevices", EncodedNil())) && Expect(plugin, "ok", &m) &&
         plugin.Send(Command(4, "connectDevice", EncodedNil())) && Expect(plugin, "ok", &m);
}

// Whether a message of this type arrives within timeoutMs.
bool Arrives(PipeClient& plugin, const std::string& type, DWORD timeoutMs) {
  Message m;
  // Other messages that come in during the wait are consumed. A test that expects nothing spends
  // the full timeout when it passes.
  return Expect(plugin, type, &m, timeoutMs);
}

TEST(AFailedGetObjectIsTriedAgainAndTheImageArrivesOnce) {
  tkwin::ServiceProcess service(tkwin::BesideTests("tether_kelvor_sim.exe"), "--fail-get-object");
  REQUIRE(service.started());
  PipeClient plugin;
  REQUIRE(plugin.ConnectInput());
  REQUIRE(plugin.ConnectOutput());
  REQUIRE(ListAndConnect(plugin));

  Message m;
  REQUIRE(plugin.Send(Command(5, "doCapture", EncodedNil())));
  REQUIRE(Expect(plugin, "objectWasAdded", &m));
  const double size = Number(Table(m.data.get()), "file_size");
  REQUIRE(Expect(plugin, "fileDownloadComplete", &m));
  CHECK_EQ(Number(Table(m.data.get()), "capture_id"), 1.0);
  const std::string path = Text(Table(m.data.get()), "file_path");
  const std::string bytes = tkwin::ReadFileBytes(path);
  // The failed attempt must leave no trace in the file: neither missing bytes nor the same data
  // twice.
  CHECK_EQ(static_cast<double>(bytes.size()), size);
  CHECK(bytes.size() > 2 && bytes[0] == '\xFF' && bytes[1] == '\xD8');
  // Announced once, not once per attempt.
  CHECK(!Arrives(plugin, "objectWasAdded", 1500));

  REQUIRE(plugin.Send(Command(6, "shutdown", EncodedNil())));
  REQUIRE(Expect(plugin, "shutdownComplete", &m));
  CHECK_EQ(service.WaitForExit(20000), 1L);
  DeleteFileA(path.c_str());
}

TEST(AFailedWriteIsTriedAgainUntilTheFileCanBeWritten) {
  char temp[512];
  const DWORD n = GetTempPathA(sizeof temp, temp);
  REQUIRE(n > 0 && n < sizeof temp);
  // The service's temporary folder does not exist until the test makes it.
  const std::string later = std::string(temp) + "tk_later_" + std::to_string(GetCurrentProcessId());
  // Clears an empty folder left by an earlier run with the same process id, since the first writes
  // have to fail.
  RemoveDirectoryA(later.c_str());
  char oldTmp[512] = {};
  const DWORD hadTmp = GetEnvironmentVariableA("TMP", oldTmp, sizeof oldTmp);
  // GetTempPath looks at TMP first, and the child receives a copy of the environment when it is
  // created. The variable must therefore be set before the service starts and can be put back
  // straight after.
  REQUIRE(SetEnvironmentVariableA("TMP", later.c_str()));
  tkwin::ServiceProcess service(tkwin::BesideTests("tether_kelvor_sim.exe"),
                                "--file-name=TK_BLOCKED.JPG");
  // Restored before the REQUIRE below, so a failed start does not leave the changed folder to
  // later tests. A null value removes the variable, which is right when it was not set before.
  SetEnvironmentVariableA("TMP", hadTmp > 0 && hadTmp < sizeof oldTmp ? oldTmp : nullptr);
  REQUIRE(service.started());
  PipeClient plugin;
  REQUIRE(plugin.ConnectInput());
  REQUIRE(plugin.ConnectOutput());
  REQUIRE(ListAndConnect(plugin));

  Message m;
  REQUIRE(plugin.Send(Command(5, "doCapture", EncodedNil())));
  REQUIRE(Expect(plugin, "objectWasAdded", &m));
  const double size = Number(Table(m.data.get()), "file_size");
  // The image is announced although it cannot be written yet; completion has to wait until the
  // folder exists.
  CHECK(!Arrives(plugin, "fileDownloadComplete", 1500));
  REQUIRE(CreateDirectoryA(later.c_str(), nullptr));
  REQUIRE(Expect(plugin, "fileDownloadComplete", &m));
  const std::string path = Text(Table(m.data.get()), "file_path");
  CHECK(path.find("tk_later_") != std::string::npos);
  CHECK(path.find("TK_BLOCKED.JPG") != std::string::npos);
  CHECK_EQ(static_cast<double>(tkwin::ReadFileBytes(path).size()), size);
  CHECK(!Arrives(plugin, "objectWasAdded", 1500));

  REQUIRE(plugin.Send(Command(6, "shutdown", EncodedNil())));
  REQUIRE(Expect(plugin, "shutdownComplete", &m));
  CHECK_EQ(service.WaitForExit(20000), 1L);
  DeleteFileA(path.c_str());
  // Only an empty folder can be removed, so the image is deleted first.
  RemoveDirectoryA(later.c_str());
}

TEST(AnImageNeverReplacesAFileOfItsName) {
  char temp[512];
  const DWORD n = GetTempPathA(sizeof temp, temp);
  REQUIRE(n > 0 && n < sizeof temp);
  const std::string earlier = std::string(temp) + "TK_TWIN.JPG";
  const std::string next = std::string(temp) + "TK_TWIN-1.JPG";
  // A leftover from an earlier run would occupy the name the service is expected to choose.
  DeleteFileA(next.c_str());
  {
    // The file must exist, and its handle be closed, before the service starts. With TK_TWIN.JPG
    // taken, the image should go to TK_TWIN-1.JPG.
    HANDLE file = CreateFileA(earlier.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    CHECK(WriteFile(file, "earlier", 7, &written, nullptr));
    CloseHandle(file);
  }
  tkwin::ServiceProcess service(tkwin::BesideTests("tether_kelvor_sim.exe"),
                                "--file-name=TK_TWIN.JPG");
  REQUIRE(service.started());
  PipeClient plugin;
  REQUIRE(plugin.ConnectInput());
  REQUIRE(plugin.ConnectOutput());
  REQUIRE(ListAndConnect(plugin));

  Message m;
  REQUIRE(plugin.Send(Command(5, "doCapture", EncodedNil())));
  REQUIRE(Expect(plugin, "objectWasAdded", &m));
  const std::string announced = Text(Table(m.data.get()), "file_name");
  const double size = Number(Table(m.data.get()), "file_size");
  REQUIRE(Expect(plugin, "fileDownloadComplete", &m));
  const std::string path = Text(Table(m.data.get()), "file_path");
  // The announcement already carries the final full path, so the free name has to be settled
  // before the download completes.
  CHECK_EQ(path, announced);
  CHECK(path.find("\\\\TK_TWIN-1.JPG") != std::string::npos);
  CHECK_EQ(static_cast<double>(tkwin::ReadFileBytes(next).size()), size);
  CHECK(tkwin::ReadFileBytes(earlier) == "earlier");

  REQUIRE(plugin.Send(Command(6, "shutdown", EncodedNil())));
  REQUIRE(Expect(plugin, "shutdownComplete", &m));
  CHECK_EQ(service.WaitForExit(20000), 1L);
  DeleteFileA(earlier.c_str());
  DeleteFileA(next.c_str());
}

TEST(ACameraInMassStorageModeIsAWarningBoxAndNoReply) {
  const char kCaption[] = "Kelvor Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";
  tkwin::ServiceProcess service(tkwin::BesideTests("tether_kelvor_sim.exe"), "--mass-storage");
  REQUIRE(service.started());
  PipeClient plugin;
  REQUIRE(plugin.ConnectInput());
  REQUIRE(plugin.ConnectOutput());
  REQUIRE(plugin.Send(Command(3, "listDevices", EncodedNil())));

  // The user reads the box and presses OK.
  HWND box = nullptr;
  // The lambda also stores the window handle it finds, which the steps below use. #32770 is the
  // system's dialog class, which message boxes have.
  REQUIRE(
      tkwin::WaitFor([&] { return (box = FindWindowA("#32770", kCaption)) != nullptr; }, 20000));
  char text[256] = {};
  GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
  CHECK_EQ(std::string(text),
           std::string("Please make sure that the Camera USB connection mode is set to PTP."));
  // Posts what a click on OK would send: the button id and BN_CLICKED in wParam, the button's
  // handle in lParam. Posting does not wait for the other process to handle it.
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));

  // No camera in PTP mode: no reply; the next command is served.
  REQUIRE(plugin.Send(Command(4, "getDeviceInfo", EncodedNil())));
  Message m;
  REQUIRE(Expect(plugin, "ok", &m));
  // Expect takes the first "ok", so a late reply to listDevices would show up here as id 3 and
  // fail the check.
  CHECK_EQ(m.id, 4);
  REQUIRE(plugin.Send(Command(5, "shutdown", EncodedNil())));
  REQUIRE(Expect(plugin, "shutdownComplete", &m));
  CHECK_EQ(m.id, 5);
  CHECK_EQ(service.WaitForExit(20000), 1L);
}

}  // namespace

TEST_MAIN()
