// The live viewer as its users meet it: the real tetherctl (under
// UndefinedBehaviorSanitizer) in tether mode with --view, the real service
// and the camera simcam-runner presents; a real headless Chromium on the
// page, and raw sockets for what a browser would never send.
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/browser/devtools_browser.h"
#include "testing/simcam/runner_client.h"
#include "testing/simcam/sim_camera.h"
#include "tests/test_support.h"
#include "tools/client/service_process.h"

namespace {

namespace fs = std::filesystem;

using test_support::Control;
using test_support::Count;
using test_support::ReadFile;

// Bounds only limit how long a broken system can stall a test.
constexpr auto kBound = std::chrono::seconds(60);

// An IPv4 address of this machine other than loopback, or "".
std::string OtherAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  freeifaddrs(list);
  return found;
}

int Connect(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Sends the request and reads the status line: its code, or -1.
int StatusOf(int fd, const std::string& request) {
  if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
  std::string head;
  char c = 0;
  while (head.find("\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  std::smatch m;
  if (!std::regex_search(head, m, std::regex("^HTTP/1\\.[01] (\\d{3})"))) return -1;
  return std::stoi(m[1]);
}

struct Tether {
  pid_t pid = -1;
  std::string url;
  std::string token;
  int port = 0;
};

class ViewerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(simcam::runner::UnderRunner()) << "run this under simcam-runner";
  }

  void SetUp() override {
    dir_ = tether_client::MakeTempDirectory("tk_viewer_");
    ASSERT_FALSE(dir_.empty());
    out_ = dir_ + "/out";
    fs::create_directory(dir_ + "/temp");
    EXPECT_NE(Control("status 0").find("unacknowledged=0"), std::string::npos);
  }

  void TearDown() override {
    if (tether_.pid > 0) {
      kill(tether_.pid, SIGKILL);
      waitpid(tether_.pid, nullptr, 0);
    }
    tether_client::RemoveDirectoryTree(dir_);
  }

  // tetherctl tether --view VIEW, once it has printed the viewer's address
  // and connected the camera.
  void StartTether(const std::string& view) {
    std::vector<std::string> argv = {TK_TETHERCTL_BINARY,
                                     "--timeout",
                                     "120",
                                     "--service",
                                     TK_SERVICE_BINARY,
                                     "--json",
                                     "tether",
                                     "--output-dir",
                                     out_,
                                     "--view",
                                     view};
    tether_.pid = fork();
    if (tether_.pid == 0) {
      setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      setenv("TMPDIR", (dir_ + "/temp").c_str(), 1);
      test_support::ExecWithOutput(argv, dir_ + "/stdout", dir_ + "/stderr");
    }
    ASSERT_TRUE(WaitForOutput("\"type\":\"connected\"", 1)) << Output();
    std::smatch m;
    const std::string out = ReadFile(dir_ + "/stdout");
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("\\{\"type\":\"viewer\",\"url\":\"(http://"
                                             "[0-9.]+:(\\d+)/\\?token=([0-9a-f]{32}))\"\\}")))
        << out;
    tether_.url = m[1];
    tether_.port = std::stoi(m[2]);
    tether_.token = m[3];
  }

  bool WaitForOutput(const std::string& text, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(ReadFile(dir_ + "/stdout"), text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool WaitForSaved(size_t count) { return WaitForOutput(R"("type":"saved")", count); }

  std::string Output() { return ReadFile(dir_ + "/stdout") + ReadFile(dir_ + "/stderr"); }

  // The viewer's TCP connections as the kernel has them: state, bytes queued
  // to send and to read, and whether tetherctl holds the socket (an
  // unaccepted one waits in the listen queue).
  std::string Connections() {
    std::set<std::string> held;
    const std::string fds = "/proc/" + std::to_string(tether_.pid) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
      const std::string target = fs::read_symlink(e.path(), ec).string();
      if (target.rfind("socket:[", 0) == 0) held.insert(target.substr(8, target.size() - 9));
    }
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", tether_.port);
    std::istringstream table(ReadFile("/proc/net/tcp"));
    std::string line;
    std::string out;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (local.find(port) == std::string::npos && remote.find(port) == std::string::npos) continue;
      for (const std::string& part :
           {"  " + local, " " + remote, " state " + state, " tx:rx " + queues,
            std::string(held.count(inode) ? " held by tetherctl" : ""), std::string("\n")}) {
        out += part;
      }
    }
    return out;
  }

  // For a page that did not load: whether the viewer answers its page to a
  // plain request now, and what tetherctl said.
  std::string ServerReport() {
    const std::string connections = Connections();
    const int fd = Connect("127.0.0.1", tether_.port);
    const int status =
        StatusOf(fd, "GET /?token=" + tether_.token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(tether_.port) + "\r\nConnection: close\r\n\r\n");
    if (fd >= 0) close(fd);
    return "the viewer's connections (state 01 established, 0A listening):\n" + connections +
           "the viewer answers a plain request for the page with " + std::to_string(status) +
           "\ntetherctl's output:\n" + Output();
  }

  // Ctrl-C: tetherctl ends the session and exits 130, within the bound.
  void Interrupt() {
    kill(tether_.pid, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    int status = 0;
    while (waitpid(tether_.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "tetherctl did not end\n" << Output();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    tether_.pid = -1;
    EXPECT_EQ(test_support::ExitCode(status), 130) << Output();
    const std::string err = ReadFile(dir_ + "/stderr");
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(Control("vendormode 0"), "ok 0");
  }

  std::string dir_;
  std::string out_;
  Tether tether_;
};

// What a photographer sees: each shot replaces the view live, the strip
// grows, the histogram is drawn; release and rating act; an unplug shows.
TEST_F(ViewerTest, TheBrowserFollowsTheShoot) {
  ASSERT_NE(devtools::FindChromium(), "")
      << "chromium is not installed (scripts/install-deps.sh all)";
  StartTether("127.0.0.1:0");
  devtools::Browser browser;
  ASSERT_TRUE(browser.Start(dir_ + "/profile", dir_ + "/chromium.log")) << browser.Failure();
  ASSERT_TRUE(browser.Open(tether_.url)) << browser.Failure() << "\n" << ServerReport();
  const std::string q = "document.querySelector";
  ASSERT_TRUE(browser.WaitFor(q + "('#camera').textContent === 'connected'", kBound))
      << "the page: " << browser.Eval("document.location + ' ' + document.body.innerText") << "\n"
      << browser.Failure() << "\n"
      << ServerReport();
  browser.Eval("window.tkNotReloaded = 1");

  for (size_t shot = 1; shot <= 3; ++shot) {
    Control("shutter 0");
    ASSERT_TRUE(WaitForSaved(shot)) << Output();
  }
  EXPECT_TRUE(browser.WaitFor(
      q + "('#view').dataset.id === '3' && " + q + "('#view').naturalWidth > 0", kBound));
  EXPECT_TRUE(browser.WaitFor("document.querySelectorAll('#strip .thumb').length === 3", kBound));
  EXPECT_TRUE(browser.WaitFor(q + "('#histogram').dataset.drawn === '3'", kBound));
  EXPECT_EQ(browser.Eval("(() => { const d = " + q +
                         "('#histogram').getContext('2d').getImageData(0, 0, 256, 100).data; "
                         "let lit = 0; for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + "
                         "d[i + 2] > 0) ++lit; return lit > 300; })()"),
            "true");
  EXPECT_EQ(browser.Eval(q + "('#facts').textContent.includes('ISO')"), "true");

  // Z zooms to 100 % from the full-size file and back; ← shows the one
  // before, which the next image does not replace; the white digits are
  // clipped highlights.
  ASSERT_TRUE(browser.Press("z"));
  EXPECT_TRUE(browser.WaitFor(
      "!" + q + "('#zoom').hidden && " + q + "('#full').naturalWidth === 640", kBound));
  ASSERT_TRUE(browser.Press("z"));
  EXPECT_EQ(browser.Eval(q + "('#zoom').hidden"), "true");
  ASSERT_TRUE(browser.Press("ArrowLeft"));
  EXPECT_TRUE(browser.WaitFor(q + "('#view').dataset.id === '2'", kBound));
  ASSERT_TRUE(browser.Click("#clip"));
  EXPECT_EQ(
      browser.Eval("(() => { const m = " + q +
                   "('#clipmask'); const d = m.getContext('2d')"
                   ".getImageData(0, 0, m.width, m.height).data; let marked = 0; for (let i = 3; "
                   "i < d.length; i += 4) if (d[i] > 0) ++marked; return marked > 1000; })()"),
      "true");
  ASSERT_TRUE(browser.Click("#clip"));
  // Back on the latest, the view follows the shoot again.
  ASSERT_TRUE(browser.Press("ArrowRight"));
  EXPECT_TRUE(browser.WaitFor(q + "('#view').dataset.id === '3'", kBound));

  ASSERT_TRUE(browser.Click("#release"));
  ASSERT_TRUE(WaitForSaved(4)) << Output();
  EXPECT_TRUE(browser.WaitFor(q + "('#view').dataset.id === '4'", kBound));

  // The shown (fourth) image rated with the key 3.
  const std::string name = browser.Eval(q + "('#name').textContent");
  ASSERT_TRUE(browser.Press("3"));
  const std::string sidecar = out_ + "/" + name + ".xmp";
  EXPECT_TRUE(browser.WaitFor(
      q + "('#rating .on') !== null && " + q + "All('#rating .on').length === 3", kBound));
  EXPECT_NE(ReadFile(sidecar).find("xmp:Rating=\"3\""), std::string::npos) << sidecar;
  EXPECT_TRUE(fs::exists(out_ + "/" + name));

  fs::create_directories(TK_ARTIFACT_DIR);
  const std::string shot = std::string(TK_ARTIFACT_DIR) + "/viewer_page.png";
  EXPECT_TRUE(browser.Screenshot(shot));
  EXPECT_GT(fs::file_size(shot), 10000u);

  Control("unplug 0");
  EXPECT_TRUE(browser.WaitFor(q + "('#camera').textContent === 'reconnecting'", kBound));
  Control("replug 0");
  EXPECT_TRUE(browser.WaitFor(q + "('#camera').textContent === 'connected'", kBound));
  EXPECT_EQ(browser.Eval("window.tkNotReloaded"), "1");

  // Bound to loopback: another address of this machine does not answer.
  const std::string other = OtherAddress();
  if (!other.empty()) {
    const int fd = Connect(other, tether_.port);
    EXPECT_LT(fd, 0) << "the viewer answers on " << other;
    if (fd >= 0) close(fd);
  }
  browser.Stop();
  Interrupt();
}

// What a browser of another site, another local user or a stalled page
// would do: each refused or bounded, and the shoot goes on; then a
// RAW+JPEG shot rated through the gate.
TEST_F(ViewerTest, StrangersRefusedStalledPagesBoundedPairsRatedTogether) {
  StartTether("0.0.0.0:0");
  const std::string port = std::to_string(tether_.port);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string cookie = "Cookie: tk_view_" + port + "=" + tether_.token + "\r\n";
  const std::string act = "X-Tether-Token: " + tether_.token + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + port + "\r\n";
  const std::string other = OtherAddress();
  struct Case {
    const char* name;
    std::string address;
    std::string request;
    int status;
  } cases[] = {
      {"the page with its token", "127.0.0.1",
       "GET /?token=" + tether_.token + " HTTP/1.1\r\n" + host, 200},
      {"the page by its cookie", "127.0.0.1", "GET / HTTP/1.1\r\n" + host + cookie, 200},
      {"no token on loopback", "127.0.0.1", "GET / HTTP/1.1\r\n" + host, 403},
      {"no token from another address", other,
       "GET / HTTP/1.1\r\nHost: " + other + ":" + port + "\r\n", 403},
      {"a wrong token", "127.0.0.1", "GET /?token=" + std::string(32, '0') + " HTTP/1.1\r\n" + host,
       403},
      {"a rebound name", "127.0.0.1",
       "GET /?token=" + tether_.token + " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n", 403},
      {"another port", "127.0.0.1",
       "GET /?token=" + tether_.token + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n", 403},
      {"a release without token", "127.0.0.1",
       "POST /release HTTP/1.1\r\n" + host + cookie + origin, 403},
      {"a release from another site", "127.0.0.1",
       "POST /release HTTP/1.1\r\n" + host + cookie + act + "Origin: http://evil.example\r\n", 403},
      {"a release without Origin", "127.0.0.1", "POST /release HTTP/1.1\r\n" + host + cookie + act,
       403},
      {"a rating from another site", "127.0.0.1",
       "POST /image/1/rating?value=5 HTTP/1.1\r\n" + host + cookie + act + "Origin: null\r\n", 403},
      {"a path up", "127.0.0.1", "GET /image/../../etc/passwd HTTP/1.1\r\n" + host + cookie, 404},
      {"a path up after an id", "127.0.0.1",
       "GET /image/1/../../../etc/passwd HTTP/1.1\r\n" + host + cookie, 404},
      {"an absolute path", "127.0.0.1", "GET /image//etc/passwd HTTP/1.1\r\n" + host + cookie, 404},
      {"an encoded path up", "127.0.0.1", "GET /image/%2e%2e/view HTTP/1.1\r\n" + host + cookie,
       404},
      {"a file by name", "127.0.0.1", "GET /etc/passwd HTTP/1.1\r\n" + host + cookie, 404},
      {"an image not taken", "127.0.0.1", "GET /image/7/full HTTP/1.1\r\n" + host + cookie, 404},
  };
  for (const Case& c : cases) {
    if (c.address.empty()) continue;  // no address but loopback here
    const int fd = Connect(c.address, tether_.port);
    EXPECT_EQ(StatusOf(fd, c.request + "Connection: close\r\n\r\n"), c.status) << c.name;
    if (fd >= 0) close(fd);
  }

  // Sixteen pages that never read their event streams; a seventeenth is
  // turned away, pages are still served, and the shoot goes on.
  const std::string events = "GET /events HTTP/1.1\r\n" + host + cookie + "\r\n";
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(Connect("127.0.0.1", tether_.port));
    EXPECT_EQ(StatusOf(held.back(), events), 200) << "stream " << i;
  }
  int fd = Connect("127.0.0.1", tether_.port);
  EXPECT_EQ(StatusOf(fd, events), 503);
  close(fd);
  fd = Connect("127.0.0.1", tether_.port);
  EXPECT_EQ(StatusOf(fd, "GET / HTTP/1.1\r\n" + host + cookie + "Connection: close\r\n\r\n"), 200);
  close(fd);
  close(held.back());  // one page leaves; its place is free once noticed
  held.pop_back();
  Control("shutter 0");
  ASSERT_TRUE(WaitForSaved(1)) << Output();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    fd = Connect("127.0.0.1", tether_.port);
    status = StatusOf(fd, events);
    if (status == 200) {
      held.push_back(fd);
    } else {
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_EQ(status, 200);
  // A release that passes the gate still comes through, stalled pages or not.
  fd = Connect("127.0.0.1", tether_.port);
  EXPECT_EQ(StatusOf(fd, "POST /release HTTP/1.1\r\n" + host + cookie + act + origin +
                             "Content-Length: 0\r\nConnection: close\r\n\r\n"),
            200);
  close(fd);
  ASSERT_TRUE(WaitForSaved(2)) << Output();

  // A RAW+JPEG shot: rating one of its files (ids 3 and 4) rates both.
  const std::string format = "set 0 " + std::to_string(simcam::kCondRecordingFormatA);
  Control(format + " 3");
  Control("shutter 0");
  const bool paired = WaitForSaved(4);
  Control(format + " 1");
  ASSERT_TRUE(paired) << Output();
  fd = Connect("127.0.0.1", tether_.port);
  EXPECT_EQ(StatusOf(fd, "POST /image/4/rating?value=-1 HTTP/1.1\r\n" + host + cookie + act +
                             origin + "Connection: close\r\n\r\n"),
            200);
  close(fd);
  int sidecars = 0;
  for (const auto& entry : fs::directory_iterator(out_)) {
    if (entry.path().extension() != ".xmp") continue;
    ++sidecars;
    EXPECT_NE(ReadFile(entry.path()).find("xmp:Rating=\"-1\""), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::path(entry.path()).replace_extension()));
  }
  EXPECT_EQ(sidecars, 2);
  Interrupt();  // with the stalled pages still held
  for (int each : held) close(each);
}

}  // namespace
