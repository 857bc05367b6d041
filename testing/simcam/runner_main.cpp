// simcam-runner: runs a command with simulated USB devices present.
//
//   simcam-runner [options] -- command args...
//     --camera[=PRODUCT[,MODEL[,FIRMWARE[,IMAGEBYTES]]]]  a KELVOR QX90 (repeatable)
//     --mass-storage=PRODUCT      a mass-storage device
//     --other=PRODUCT             an unrelated (HID) device
//     --polls=N                   polls before a shot shows (the cameras after it)
//     --control=SOCKETPATH        the control channel (default: in the testbed)
//     --log=FILE                  one line per operation a camera receives
//     --verbose                   the device table on standard error
//
// Devices are numbered from 0 in command-line order. The command runs with
// LD_PRELOAD=libumockdev-preload.so.0, UMOCKDEV_DIR and SIMCAM_CONTROL set;
// the runner exits with its exit status (128 + signal when killed).
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/mutex.h"
#include "testing/simcam/runner_control.h"
#include "testing/simcam/runner_usb.h"

#if defined(__SANITIZE_THREAD__)
#define TK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TK_UNDER_TSAN 1
#endif
#endif

#ifdef TK_UNDER_TSAN
// umockdev's worker thread and the threads that plug and unplug devices are
// ordered by glib's own locks, which are futexes ThreadSanitizer cannot see.
// The sanitizer runtime looks this name up itself.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libumockdev.so\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n";
}
#endif

namespace {

constexpr char kPreload[] = "libumockdev-preload.so.0";

struct RunnerState {
  volatile sig_atomic_t child = 0;  // the command's process while it runs
};

// Constant-initialised at file scope: the signal handler reads it.
RunnerState g_runnerState;

void ForwardSignal(int sig) {
  if (g_runnerState.child > 0) ::kill(g_runnerState.child, sig);
}

int Usage(const char* message) {
  std::fprintf(stderr,
               "simcam-runner: %s\n"
               "usage: simcam-runner [--camera[=PRODUCT[,MODEL[,FIRMWARE[,IMAGEBYTES]]]]]...\n"
               "                     [--mass-storage=PRODUCT]... [--other=PRODUCT]...\n"
               "                     [--polls=N] [--control=SOCKET] [--log=FILE] [--verbose]\n"
               "                     -- command [args...]\n",
               message);
  return 2;
}

// The testbed process must itself run under the preload library.
void ReexecUnderPreload(char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && std::strstr(preload, "libumockdev-preload")) return;
  std::string value = kPreload;
  if (preload && *preload) value += std::string(":") + preload;
  // Before any thread starts, as the other setenv calls here.
  ::setenv("LD_PRELOAD", value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  // A sanitised build checks that its runtime comes first; the preload
  // library does not disturb it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = asan ? std::string(asan) + ":" : std::string();
  asanOptions += "verify_asan_link_order=0";
  ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ::execv("/proc/self/exe", argv);
  std::perror("simcam-runner: re-exec under the preload library");
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): no thread has started yet
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

struct Options {
  std::vector<simcam::runner::DeviceSpec> devices;
  std::string controlPath;
  std::string logPath;
  bool verbose = false;
  int commandAt = -1;  // argv[commandAt] is the command to run
};

// Reads the options into *options; -1, or the exit status of a usage error.
int ParseOptions(int argc, char** argv, Options* options) {
  using simcam::runner::DeviceKind;
  using simcam::runner::DeviceSpec;

  int polls = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&arg](const char* prefix) -> const char* {
      size_t n = std::strlen(prefix);
      return arg.compare(0, n, prefix) == 0 ? arg.c_str() + n : nullptr;
    };
    if (arg == "--") {
      options->commandAt = i + 1;
      break;
    }
    if (arg == "--camera" || value("--camera=")) {
      DeviceSpec wanted;
      wanted.kind = DeviceKind::kCamera;
      wanted.product = wanted.camera.product;
      if (const char* v = value("--camera=")) {
        std::vector<std::string> fields = Split(v, ',');
        if (!fields[0].empty()) wanted.product = fields[0];
        if (fields.size() > 1 && !fields[1].empty()) wanted.camera.model = fields[1];
        if (fields.size() > 2 && !fields[2].empty()) wanted.camera.firmware = fields[2];
        if (fields.size() > 3 && !fields[3].empty()) {
          char* end = nullptr;
          unsigned long bytes = std::strtoul(fields[3].c_str(), &end, 0);
          if (*end != '\0' || bytes > 0xFFFFFFF0ul) return Usage("bad image size");
          wanted.camera.imageBytes = static_cast<uint32_t>(bytes);
        }
        if (fields.size() > 4) return Usage("too many --camera fields");
      }
      options->devices.push_back(wanted);
    } else if (const char* v = value("--mass-storage=")) {
      options->devices.push_back(DeviceSpec{DeviceKind::kMassStorage, v, {}});
    } else if (const char* v = value("--other=")) {
      options->devices.push_back(DeviceSpec{DeviceKind::kOther, v, {}});
    } else if (const char* v = value("--polls=")) {
      polls = std::atoi(v);
    } else if (const char* v = value("--control=")) {
      options->controlPath = v;
    } else if (const char* v = value("--log=")) {
      options->logPath = v;
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (options->commandAt < 0 || options->commandAt >= argc) return Usage("no command given");
  if (polls >= 0) {
    for (auto& s : options->devices) s.camera.pollsUntilObject = polls;
  }
  return -1;
}

// Runs the command beside the devices; its exit status, or 128 + the signal that ended it.
int RunCommand(char** argv, int commandAt) {
  const pid_t runner = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("simcam-runner: fork");
    return 2;
  }
  if (child == 0) {
    // A runner killed outright (a test driver's hard time-out) takes the
    // command with it rather than leaving it without its devices.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != runner) ::_exit(127);
    ::execvp(argv[commandAt], argv + commandAt);
    std::fprintf(stderr, "simcam-runner: %s: %s\n", argv[commandAt],
                 std::generic_category().message(errno).c_str());
    ::_exit(127);
  }
  g_runnerState.child = child;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_runnerState.child = 0;

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using simcam::runner::DeviceSpec;

  Options options;
  if (int status = ParseOptions(argc, argv, &options); status >= 0) return status;
  std::string& controlPath = options.controlPath;
  const bool verbose = options.verbose;
  ReexecUnderPreload(argv);

  std::string error;
  auto testbed = simcam::runner::UsbTestbed::Create(&error);
  if (!testbed) {
    std::fprintf(stderr, "simcam-runner: %s\n", error.c_str());
    return 2;
  }

  FILE* log = nullptr;
  base::Mutex logLock;  // one line at a time into the log
  if (!options.logPath.empty()) {
    log = std::fopen(options.logPath.c_str(), "w");
    if (!log) {
      std::perror(("simcam-runner: " + options.logPath).c_str());
      return 2;
    }
    testbed->SetOperationObserver([log, &logLock](size_t index, const simcam::LoggedOperation& op) {
      base::MutexLock guard(&logLock);
      std::fprintf(log, "device %zu %s\n", index, simcam::FormatLoggedOperation(op).c_str());
      std::fflush(log);
    });
  }
  for (const DeviceSpec& wanted : options.devices) testbed->AddDevice(wanted);
  if (verbose) {
    for (size_t i = 0; i < testbed->DeviceCount(); ++i) {
      std::fprintf(stderr, "simcam-runner: device %s\n", testbed->Describe(i).c_str());
    }
  }

  if (controlPath.empty()) controlPath = testbed->RootDir() + "/simcam-control";
  auto control = simcam::runner::ControlServer::Start(testbed.get(), controlPath, &error);
  if (!control) {
    std::fprintf(stderr, "simcam-runner: %s\n", error.c_str());
    return 2;
  }
  ::setenv("SIMCAM_CONTROL", controlPath.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  if (verbose) std::fprintf(stderr, "simcam-runner: control %s\n", controlPath.c_str());

  struct sigaction sa {};
  sa.sa_handler = ForwardSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  const int status = RunCommand(argv, options.commandAt);
  control.reset();
  testbed.reset();
  if (log) std::fclose(log);
  return status;
}
