/*
 * Serves text commands that steer simulated cameras over a Unix socket. Serve accepts connections
 * and gives each its own thread; ServeClient cuts the bytes into lines and passes them to
 * RunControlCommand, which picks the device and tries the setting, fault and query handlers in
 * turn. A handler returns an empty string for a verb that is not its own, so a verb it does handle
 * must produce a non-empty reply. commandLock lets one command run at a time, and stopPipe is the
 * shared signal that ends the threads.
 */
#include "testing/simcam/runner_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace simcam::runner {
namespace {

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8.
// *value is written only on success.
bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a leftover value would
  // look like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// Separators are dropped before the digits are paired, so "41 42", "41:42" and "4142" all give the
// two bytes "AB". An odd digit count is refused, empty text gives no bytes, and *bytes keeps its
// old value on failure.
bool ParseHexBytes(const std::string& text, std::string* bytes) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// In the order the usage text lists them.
constexpr struct {
  const char* name;
  Fault fault;
} kFaults[] = {{"fail", Fault::kFail},
               {"stall", Fault::kStall},
               {"ptperror", Fault::kPtpError},
               {"busy", Fault::kBusy},
               {"short", Fault::kShortData},
               {"lying", Fault::kLyingLength},
               {"endless", Fault::kEndlessData},
               {"hang", Fault::kHang},
               {"deephang", Fault::kDeepHang},
               {"silent", Fault::kSilent},
               {"gone", Fault::kGone},
               {"ignored", Fault::kIgnored},
               {"none", Fault::kNone}};

// Reads the same table that ParseFault searches, so a new row is both accepted and listed in the
// usage errors.
std::string FaultNames() {
  std::string names;
  for (const auto& f : kFaults) names += (names.empty() ? "" : "|") + std::string(f.name);
  return names;
}

bool ParseFault(const std::string& text, Fault* fault) {
  for (const auto& f : kFaults) {
    if (text == f.name) {
      *fault = f.fault;
      return true;
    }
  }
  return false;
}

// Hex is tried only when the text does not parse as it stands: "100A" becomes 0x100A, but "1001"
// is decimal 1001 and needs a 0x prefix to mean hex. The 0xFFFF limit lets callers narrow the code
// to uint16_t without loss.
bool ParseOpCode(const std::string& text, uint64_t* code) {
  return (ParseNumber(text, code) || ParseNumber("0x" + text, code)) && *code <= 0xFFFF;
}

// The commands that arm the camera's faults: their reply, or empty for any
// other verb.
std::string RunFaultCommand(SimCamera* camera, const std::string& verb, const std::string& a,
                            const std::string& b) {
  uint64_t code = 0;
  Fault fault = Fault::kNone;
  if (verb == "fail") {
    if (!ParseOpCode(a, &code) || !ParseFault(b, &fault)) {
      return "error usage: fail N OPCODE " + FaultNames();
    }
    camera->FailNext(static_cast<uint16_t>(code), fault);
    return "ok";
  }
  if (verb == "failobject") {
    if (!ParseOpCode(a, &code) || !ParseFault(b, &fault)) {
      return "error usage: failobject N OPCODE " + FaultNames();
    }
    camera->FailObject(static_cast<uint16_t>(code), fault);
    return "ok";
  }
  if (verb == "sizelie") {
    const char* usage = "error usage: sizelie N OFFSET|zero|none [once]";
    const bool once = b == "once";
    if ((!b.empty() && !once) || a.empty()) return usage;
    if (a == "none" || a == "zero") {
      camera->SetSizeLie(a == "zero" ? SizeLie::kZero : SizeLie::kNone, 0, once);
      return "ok";
    }
    char* end = nullptr;
    errno = 0;
    // Signed, so an offset can shrink the size as well as enlarge it: "-0x10" gives -16.
    const long long offset = std::strtoll(a.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return usage;
    camera->SetSizeLie(SizeLie::kOffset, offset, once);
    return "ok";
  }
  if (verb == "powercycle") {
    camera->PowerCycle();
    return "ok";
  }
  return "";
}

// The commands that change what the camera does or reports; "" for another verb.
std::string RunSettingCommand(SimCamera* camera, const std::string& verb, const std::string& rest,
                              const std::string& a, const std::string& b) {
  uint64_t x = 0, y = 0;
  if (verb == "set") {
    // The word takes four bytes and must end inside the block, so the last offset accepted is
    // kConditionBlockBytes - 4. The usage text spells that out as 492 and must follow a change of
    // the constant.
    if (!ParseNumber(a, &x) || !ParseNumber(b, &y) || x + 4 > kConditionBlockBytes ||
        y > 0xFFFFFFFFu) {
      return "error usage: set N OFFSET VALUE (OFFSET at most 492)";
    }
    camera->SetConditionWord(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    return "ok";
  }
  if (verb == "unset") {
    if (!ParseNumber(a, &x)) return "error usage: unset N OFFSET";
    camera->ClearConditionOverride(static_cast<uint32_t>(x));
    return "ok";
  }
  if (verb == "name") {
    std::string bytes;
    // Parses rest rather than a, since the bytes may be separated by spaces.
    if (!ParseHexBytes(rest, &bytes)) return "error usage: name N HEXBYTES";
    camera->SetNextFileName(bytes);
    return "ok";
  }
  if (verb == "restart") {
    camera->Restart();
    return "ok";
  }
  if (verb == "shutter") {
    camera->PressShutter();
    return "ok";
  }
  if (verb == "firmware") {
    camera->SetFirmware(rest);
    return "ok";
  }
  if (verb == "imagebytes") {
    // Keeps x + 12 within 32 bits; the largest size accepted is 4294967283.
    if (!ParseNumber(a, &x) || x > 0xFFFFFFFFu - 12) return "error usage: imagebytes N BYTES";
    camera->SetImageBytes(static_cast<uint32_t>(x));
    return "ok";
  }
  if (verb == "timing") {
    long delay = 0, interval = 0;
    char* end = nullptr;
    delay = std::strtol(a.c_str(), &end, 10);
    // Saved before the second strtol reuses end. The empty check is needed because strtol leaves
    // end at the terminator of empty text, as if a number had been read.
    const bool delayOk = !a.empty() && *end == '\0';
    interval = std::strtol(b.c_str(), &end, 10);
    // Only the upper side is bounded, so that "-1 -1" gets through.
    if (!delayOk || b.empty() || *end != '\0' || delay > 600000 || interval > 600000) {
      return "error usage: timing N DELAY_MS INTERVAL_MS";
    }
    camera->SetCaptureTiming(static_cast<int>(delay), static_cast<int>(interval));
    return "ok";
  }
  return "";
}

// The commands that read the camera's state; "" for another verb.
std::string RunQueryCommand(SimCamera* camera, const std::string& verb) {
  if (verb == "log") {
    std::string out = "ok";
    bool first = true;
    for (const LoggedOperation& op : camera->Log()) {
      out += (first ? " " : "; ") + FormatLoggedOperation(op);
      first = false;
    }
    return out;
  }
  if (verb == "vendormode") return camera->InVendorMode() ? "ok 1" : "ok 0";
  if (verb == "status") {
    return std::string("ok plugged=") + (camera->Plugged() ? "1" : "0") +
           " session=" + (camera->SessionOpen() ? "1" : "0") +
           " vendormode=" + (camera->InVendorMode() ? "1" : "0") +
           " unacknowledged=" + std::to_string(camera->UnacknowledgedObjects()) +
           " objects=" + std::to_string(camera->ObjectHandles().size());
  }
  return "";
}

}  // namespace

std::string RunControlCommand(UsbTestbed* testbed, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb.empty()) return "error empty command";
  if (verb == "list") {
    std::string out = "ok";
    for (size_t i = 0; i < testbed->DeviceCount(); ++i) {
      out += (i ? "; " : " ") + testbed->Describe(i);
    }
    return out;
  }
  std::string indexText;
  in >> indexText;
  uint64_t index = 0;
  if (!ParseNumber(indexText, &index) || index >= testbed->DeviceCount()) {
    return "error no device '" + indexText + "'";
  }
  std::string rest;
  std::getline(in, rest);
  // Only the one separating space goes: firmware takes the remainder as its text, inner spaces
  // included.
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  std::string error;
  // Plugging needs only the index, so it comes before the camera lookup and also reaches devices
  // that are not cameras.
  if (verb == "unplug") {
    return testbed->Unplug(index, &error) ? "ok unplugged " + indexText : "error " + error;
  }
  if (verb == "replug") {
    return testbed->Replug(index, &error) ? "ok replugged " + indexText : "error " + error;
  }

  std::shared_ptr<SimCamera> camera = testbed->Camera(index);
  if (!camera) return "error device " + indexText + " is not a camera";
  std::istringstream args(rest);
  std::string a, b, c;
  args >> a >> b >> c;
  if (std::string reply = RunSettingCommand(camera.get(), verb, rest, a, b); !reply.empty()) {
    return reply;
  }
  if (std::string reply = RunFaultCommand(camera.get(), verb, a, b); !reply.empty()) return reply;
  if (std::string reply = RunQueryCommand(camera.get(), verb); !reply.empty()) return reply;
  return "error unknown command '" + verb + "'";
}

struct ControlServer::Impl {
  UsbTestbed* testbed = nullptr;
  std::string path;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  base::Mutex commandLock;  // one command at a time, across connections
  std::thread thread;

  void Serve();
  void ServeClient(int fd);
};

// Runs until the client closes, a read or send fails, or the server stops. It leaves fd open; the
// lambda in Serve closes it.
void ControlServer::Impl::ServeClient(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // A read may end in mid-line or hold several lines: "list\nlog 0" runs list and keeps "log 0"
    // until its newline arrives.
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply;
      {
        // Released before the reply is sent, so a client slow to read does not hold up commands on
        // other connections.
        base::MutexLock guard(&commandLock);
        reply = RunControlCommand(testbed, line) + "\n";
      }
      const char* p = reply.data();
      size_t left = reply.size();
      while (left > 0) {
        ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
  }
}

void ControlServer::Impl::Serve() {
  std::vector<std::thread> clients;
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    clients.emplace_back([this, fd] {
      ServeClient(fd);
      ::close(fd);
    });
  }
  // The client threads use this Impl, so Serve must not return before they end; they watch
  // stopPipe themselves. Threads of closed connections also stay in the vector until here.
  for (auto& t : clients) t.join();
}

std::unique_ptr<ControlServer> ControlServer::Start(UsbTestbed* testbed, const std::string& path,
                                                    std::string* error) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    *error = "control socket path too long: " + path;
    return nullptr;
  }
  std::unique_ptr<ControlServer> server(new ControlServer());
  server->impl_ = std::make_unique<Impl>();
  Impl& impl = *server->impl_;
  impl.testbed = testbed;
  impl.path = path;
  impl.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  if (impl.listenFd < 0 ||
      ::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listenFd, 8) != 0 || ::pipe2(impl.stopPipe, O_CLOEXEC) != 0) {
    *error = "control socket " + path + ": " + std::generic_category().message(errno);
    // Dropping server runs the destructor, which closes the descriptors that are no longer -1 and
    // finds no thread to join.
    return nullptr;
  }
  // The reference stays valid after the return: Impl lives on the heap, so moving server does not
  // move it.
  impl.thread = std::thread([&impl] { impl.Serve(); });
  return server;
}

ControlServer::~ControlServer() {
  if (!impl_) return;
  if (impl_->stopPipe[1] >= 0) {
    // One byte stops every thread: nobody reads it, so the pipe stays readable for each poll, even
    // one that begins later.
    char c = 0;
    (void)!::write(impl_->stopPipe[1], &c, 1);
  }
  // The join must come before the closes, since the threads poll these descriptors until they end.
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : {impl_->listenFd, impl_->stopPipe[0], impl_->stopPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  ::unlink(impl_->path.c_str());
}

}  // namespace simcam::runner
