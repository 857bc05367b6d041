// The Windows platform services other than the pipes and WPD, for real under
// Wine: the host window and its device-change hook, the multimedia poll
// timer, the warning message box, the temporary folder, atomic writes and
// code page 932.
#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/main_loop.h"
#include "platform/poll_timer.h"
#include "platform/text_conversion.h"
#include "platform/warnings.h"
#include "tests/win32/check.h"
#include "tests/win32/test_util.h"
#include "ui/host_window.h"

namespace {

using tkwin::ReadFileBytes;
using tkwin::WaitFor;

// The cases call the platform services for real and check the results with plain Win32 calls.
// Where a service blocks its caller, as the host window's loop and the warning box do, a second
// thread inspects the window and then ends the wait, and the case joins it before it goes on. The
// hook and the timer target report through global atomics, since they are read on a different
// thread from the one that writes them or while ticks may still come.
std::atomic<int> g_deviceChanges{0};
std::atomic<DWORD> g_hookThread{0};

void OnDevicesChanged() {
  g_hookThread = GetCurrentThreadId();
  ++g_deviceChanges;
}

// Run keeps this thread busy until the loop quits, so the observer does the looking. It uses CHECK
// and not REQUIRE: an exception would leave the thread function, and QuitMainLoop must be reached
// even if the window never appears, or Run would not return.
TEST(TheHostWindowHasItsSettingsAndCallsTheHookOnlyForDevNodesChanged) {
  const DWORD mainThread = GetCurrentThreadId();
  std::atomic<bool> looking{true};
  std::thread observer([&] {
    HWND window = nullptr;
    CHECK(WaitFor(
        [&] {
          return (window = FindWindowA("MainForm", "Tether Kelvor")) != nullptr &&
                 IsWindowVisible(window);
        },
        10000));
    if (window != nullptr) {
      const LONG_PTR style = GetWindowLongPtrA(window, GWL_STYLE);
      // WS_CAPTION consists of two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared;
      // a test for non-zero would also accept a window with only a border.
      CHECK((style & WS_CAPTION) == WS_CAPTION);
      CHECK((style & WS_SYSMENU) == 0);  // no icon, no close button
      CHECK((style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) == 0);
      CHECK(!IsWindowEnabled(window));
      CHECK(GetParent(window) == nullptr);
      RECT client = {};
      GetClientRect(window, &client);
      CHECK_EQ(client.right - client.left, 116L);
      CHECK_EQ(client.bottom - client.top, 0L);
      HMENU menu = GetSystemMenu(window, FALSE);
      CHECK(menu != nullptr);
      if (menu != nullptr) {
        // GetMenuState gives -1 for an item that does not exist: Close must be gone from the
        // system menu while Move is still there.
        CHECK_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), static_cast<UINT>(-1));
        CHECK(GetMenuState(menu, SC_MOVE, MF_BYCOMMAND) != static_cast<UINT>(-1));
      }

      // Broadcasts, as the system sends them to every top-level window.
      DWORD_PTR ignored = 0;
      const WPARAM others[] = {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE, 0};
      for (WPARAM w : others) {
        SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, w, 0, SMTO_ABORTIFHUNG, 5000,
                            &ignored);
      }
      // SendMessageTimeoutA returns after the window has handled the message, so the count can be
      // read without a further wait. None of the three other events may have raised it.
      CHECK_EQ(g_deviceChanges.load(), 0);
      SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0,
                          SMTO_ABORTIFHUNG, 5000, &ignored);
      CHECK_EQ(g_deviceChanges.load(), 1);
      // wParam is read as a 32-bit value.
      SendMessageTimeoutA(window, WM_DEVICECHANGE,
                          static_cast<WPARAM>(0x100000000ull | DBT_DEVNODES_CHANGED), 0,
                          SMTO_ABORTIFHUNG, 5000, &ignored);
      // This value equals DBT_DEVNODES_CHANGED in its low 32 bits only; a comparison of the full
      // 64-bit wParam would leave the count at 1.
      CHECK_EQ(g_deviceChanges.load(), 2);
      // The user cannot close it: a close request leaves it standing.
      SendMessageTimeoutA(window, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
      CHECK(IsWindow(window));
    }
    // Set before the quit request, so that the check after Run shows the loop did not end before
    // the observer was done.
    looking = false;
    platform::QuitMainLoop();
  });
  const bool terminated = HostWindow(OnDevicesChanged).Run();
  observer.join();
  CHECK(!terminated);
  CHECK(!looking);
  // The messages were sent from the observer thread, yet the hook must run on the thread that
  // called Run.
  CHECK_EQ(g_hookThread.load(), mainThread);
  CHECK(FindWindowA("MainForm", "Tether Kelvor") == nullptr);
}

// The quit request must be kept until a loop starts; if it were lost, Run would not return and the
// case would hang.
TEST(QuitBeforeTheLoopRunsEndsItAtOnce) {
  platform::QuitMainLoop();
  CHECK(!HostWindow(OnDevicesChanged).Run());
}

std::atomic<int> g_ticks{0};
struct CountTicks final : platform::TimerTarget {
  void Tick() override { ++g_ticks; }
} g_countTicks;

// The case sleeps without pumping messages, so the ticks must arrive without the help of a message
// loop on this thread.
TEST(ThePollTimerTicksEvery200msUntilKilled) {
  g_ticks = 0;
  const uint32_t id = platform::StartPeriodicTimer(200, &g_countTicks);
  REQUIRE(id != 0);
  Sleep(2000);
  platform::KillPeriodicTimer(id);
  const int ticks = g_ticks.load();
  // About 10; generous bounds for a loaded machine.
  CHECK(ticks >= 3);
  CHECK(ticks <= 15);
  // 600 ms is three periods, enough for a timer that is still running to change the count.
  Sleep(600);
  CHECK_EQ(g_ticks.load(), ticks);
  // A null target is refused with id 0, the same value that reports a failed start.
  CHECK_EQ(platform::StartPeriodicTimer(200, nullptr), 0u);
}

TEST(TheWarningIsAModalBoxWithOneOkButtonAndTheStopIcon) {
  const char kText[] = "Please make sure that the Camera USB connection mode is set to PTP.";
  const char kCaption[] = "Kelvor Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";
  std::atomic<bool> dismissed{false};
  // ShowWarning does not return until the box is closed, so this thread has to find the box,
  // inspect it and press OK.
  std::thread user([&] {
    HWND box = nullptr;
    CHECK(WaitFor([&] { return (box = FindWindowA("#32770", kCaption)) != nullptr; }, 10000));
    if (box == nullptr) return;
    char text[256] = {};
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);  // the box's text control
    CHECK_EQ(std::string(text), std::string(kText));
    CHECK(GetDlgItem(box, IDOK) != nullptr);
    CHECK(GetDlgItem(box, IDCANCEL) == nullptr);
    CHECK(GetDlgItem(box, IDYES) == nullptr);
    HWND icon = GetDlgItem(box, 0x0440);
    CHECK(icon != nullptr);
    if (icon != nullptr) {
      HICON shown = reinterpret_cast<HICON>(SendMessageA(icon, STM_GETICON, 0, 0));
      // LoadIcon with a null instance returns the shared system icon, so comparing the handles is
      // enough.
      CHECK(shown == LoadIcon(nullptr, IDI_HAND));
    }
    dismissed = true;
    // Sends the box the same WM_COMMAND that a click on OK would; posting it returns at once and
    // does not wait for the box to close.
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
  });
  platform::ShowWarning(kText, kCaption);
  user.join();
  CHECK(dismissed);
}

TEST(TheTemporaryFolderIsGetTempPathA) {
  char expected[512];
  const DWORD n = GetTempPathA(sizeof expected, expected);
  const std::string folder = platform::GetTempFolderPath();
  // GetTempPathA returns the length without the NUL, so n is exactly the size of the text.
  CHECK_EQ(folder, std::string(expected, n));
  CHECK(!folder.empty() && folder.back() == '\\');
  CHECK_EQ(platform::kPathSeparator, '\\');
}

TEST(AtomicWritesReplaceTheFileOrLeaveItUntouched) {
  const std::string path = platform::GetTempFolderPath() + "tk_win32_atomic.bin";
  // Removes what an earlier run may have left, so that the first write creates the file and the
  // second one replaces it.
  DeleteFileA(path.c_str());
  const std::string first(100000, 'a');
  CHECK(platform::WriteFileAtomically(path, reinterpret_cast<const uint8_t*>(first.data()),
                                      first.size()));
  CHECK(ReadFileBytes(path) == first);
  const std::string second = "second";
  CHECK(platform::WriteFileAtomically(path, reinterpret_cast<const uint8_t*>(second.data()),
                                      second.size()));
  CHECK(ReadFileBytes(path) == second);
  // Null data with size 0 is a valid write and replaces the old content with an empty file.
  CHECK(platform::WriteFileAtomically(path, nullptr, 0));
  CHECK(ReadFileBytes(path).empty());

  // The target is busy (open without sharing): the write fails and the old
  // content stays; no partial file is left behind.
  HANDLE busy = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(busy != INVALID_HANDLE_VALUE);
  CHECK(!platform::WriteFileAtomically(path, reinterpret_cast<const uint8_t*>(second.data()),
                                       second.size()));
  CloseHandle(busy);
  CHECK(ReadFileBytes(path).empty());
  // The partial file has the target's name with the prefix before it, in the same folder.
  const std::string partial =
      platform::GetTempFolderPath() + platform::kPartialFilePrefix + "tk_win32_atomic.bin";
  CHECK_EQ(GetFileAttributesA(partial.c_str()), INVALID_FILE_ATTRIBUTES);

  const std::string missingFolder = platform::GetTempFolderPath() + "tk_no_such_dir\\x.bin";
  CHECK(!platform::WriteFileAtomically(
      missingFolder, reinterpret_cast<const uint8_t*>(second.data()), second.size()));
  DeleteFileA(path.c_str());
}

// The name itself is taken by a file and "-1" by a folder, so the commit has to move on to "-2". A
// search that looked at files only would stop at the folder's name.
TEST(ACommitAsNewNeverReplacesAFileOrAFolder) {
  const std::string folder = platform::GetTempFolderPath();
  const std::string path = folder + "tk_win32_new.bin";
  const std::string taken = folder + "tk_win32_new-1.bin";
  DeleteFileA(path.c_str());
  DeleteFileA((folder + "tk_win32_new-2.bin").c_str());
  RemoveDirectoryA(taken.c_str());
  const std::string first = "first";
  CHECK(platform::WriteFileAtomically(path, reinterpret_cast<const uint8_t*>(first.data()),
                                      first.size()));
  CHECK(CreateDirectoryA(taken.c_str(), nullptr));
  std::unique_ptr<platform::AtomicFile> file = platform::CreateAtomicFile(path);
  CHECK(file != nullptr);
  const std::string second = "second";
  CHECK(file->Append(reinterpret_cast<const uint8_t*>(second.data()), second.size()));
  std::string placed;
  CHECK(file->CommitAsNew(0, &placed));
  CHECK_EQ(placed, folder + "tk_win32_new-2.bin");
  CHECK(ReadFileBytes(path) == first);
  CHECK(ReadFileBytes(placed) == second);
  DeleteFileA(path.c_str());
  DeleteFileA(placed.c_str());
  RemoveDirectoryA(taken.c_str());
}

TEST(WideTextBecomesCodePage932WithoutBestFitOrSplitCharacters) {
  // outSize counts the closing NUL. The text "a" plus one two-byte character needs 1 + 2 + 1 = 4
  // bytes; with 3 the character no longer fits and only "a" is written.
  const struct {
    const wchar_t* text;
    size_t outSize;
    const char* expected;
  } cases[] = {
      {L"KELVOR QX90", 32, "KELVOR QX90"},
      {L"\x3042", 32, "\x82\xa0"},  // hiragana a: two bytes
      {L"a\x3042", 3, "a"},         // never half a character
      {L"a\x3042", 4, "a\x82\xa0"},
      {L"\x00e9t\x00e9", 32, "?t?"},  // no best fit to 'e'
      {L"abcdef", 4, "abc"},
      {L"", 8, ""},
  };
  for (const auto& c : cases) {
    char out[64];
    // The filler shows whether the conversion writes its own NUL: without one, the text read back
    // would run on into the 'Z' bytes.
    std::memset(out, 'Z', sizeof out);
    const size_t n = platform::WideToCp932(c.text, out, c.outSize);
    CHECK_EQ(std::string(out), std::string(c.expected));
    CHECK_EQ(n, std::strlen(c.expected));
  }
  CHECK_EQ(platform::Utf16ToAnsi(u"Tether Kelvor"), std::string("Tether Kelvor"));
  // The '?' stands for a character the target code page lacks. Code page 932 does have U+4E00, so
  // this result holds only for a different ANSI code page.
  CHECK_EQ(platform::Utf16ToAnsi(u"\x4e00"), std::string("?"));
  CHECK_EQ(platform::Utf16ToAnsi(u""), std::string());
}

}  // namespace

TEST_MAIN()
