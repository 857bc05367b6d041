/*
 * Checks ShowWarning by capturing standard error and by putting recording scripts in place of the
 * real dialog programs. Each test sets the display variables it needs, and those that expect a
 * dialog search also point PATH at a fresh temporary directory, so only a script installed there
 * can be found. The scripts leave their arguments and standard input in files that the test
 * compares afterwards.
 */
#include "platform/warnings.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Sets a variable, or unsets it when value is null, and puts the earlier state back at the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  // Tells a variable that was unset from one that was set but empty; old_ is empty in both cases.
  bool had_ = false;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WarningsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/warnings_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A stand-in dialog program that records its arguments, one per line.
  void InstallRecordingDialog(const std::string& name) {
    auto path = dir_ / name;
    std::ofstream script(path);
    // cat is named by its full path since PATH will hold only the test directory.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
           << (dir_ / "argv").string() << "'\n/bin/cat > '" << (dir_ / "stdin").string() << "'\n";
    // Flushes the script and ends the write access; Linux refuses to execute a file that is still
    // open for writing.
    script.close();
    chmod(path.c_str(), 0755);
  }

  std::filesystem::path dir_;
};

TEST_F(WarningsTest, HeadlessWritesOneLineToStandardErrorAndReturns) {
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  testing::internal::CaptureStderr();
  platform::ShowWarning("Please check the camera.", "Caption");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Caption: Please check the camera.\n");
}

TEST_F(WarningsTest, WithADisplayTheDialogGetsTheTextVerbatimWithoutAShell) {
  InstallRecordingDialog("zenity");
  ScopedEnv display("DISPLAY", ":97");
  ScopedEnv path("PATH", dir_.c_str());
  const std::string text = "It's \"$(touch pwned)\"; `id` & *";
  testing::internal::CaptureStderr();
  platform::ShowWarning(text.c_str(), "Kelvor caption");
  testing::internal::GetCapturedStderr();
  // The files are complete by now, because ShowWarning waits for the dialog to exit.
  EXPECT_EQ(ReadFile(dir_ / "argv"),
            "--error\n--no-markup\n--title\nKelvor caption\n--text\n" + text + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(WarningsTest, FallsBackToXmessageWhenNoOtherDialogIsInstalled) {
  // zenity and kdialog are tried first and fail to start, as neither is in the directory on PATH.
  InstallRecordingDialog("xmessage");
  ScopedEnv display("DISPLAY", ":97");
  ScopedEnv path("PATH", dir_.c_str());
  testing::internal::CaptureStderr();
  platform::ShowWarning("-text that looks like an option", "Cap");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(dir_ / "argv"),
            "-center\n-title\nCap\n-buttons\nOK\n-default\nOK\n-file\n-\n");
  // The text travels through the pipe, with a newline added, so its leading dash is never taken
  // for an option.
  EXPECT_EQ(ReadFile(dir_ / "stdin"), "-text that looks like an option\n");
}

TEST_F(WarningsTest, NoDialogProgramStillReturns) {
  ScopedEnv display("DISPLAY", ":97");
  ScopedEnv path("PATH", dir_.c_str());
  testing::internal::CaptureStderr();
  platform::ShowWarning("text", "cap");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "cap: text\n");
}

}  // namespace
