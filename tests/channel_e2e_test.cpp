// The plug-in channel end to end: the real service binary, real sockets in
// a channel directory of each test's own, the client library on our side.
//
// "No reply" is shown without timing: a request that must stay unanswered
// is followed by "shutdown", and the very next message has to be its
// completion.
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "platform/posix/plugin_channel_dir.h"
#include "tests/test_support.h"
#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"
#include "values/ag_lua_te.h"

namespace {

using tether_client::PluginClient;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;
using tether_client::ServiceProcess;

// Generous bounds: they only limit how long a broken service can stall us.
constexpr int kConnectMs = 10000;
constexpr int kReplyMs = 10000;
constexpr int kExitMs = 15000;

std::string Hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    if (!hex.empty()) hex.push_back(' ');
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

std::string Le32(uint32_t n) {
  std::string bytes(4, '\0');
  base::EncodeFixed32(bytes.data(), n);
  return bytes;
}

// The 28-byte "listDevices" request with messageId 3 and a nil.
const std::string kListDevicesRequest =
    Hex("03 00 00 00 03 00 00 00 0C 00 00 00 6C 69 73 74 44 65 76 69 63 65 73 00 01 00 00 00");

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tether_client::MakeTempDirectory("tk_channel_e2e_");
    ASSERT_FALSE(dir_.empty());
  }

  void TearDown() override {
    service_.Kill();
    client_.Close();
    // A sanitizer build reports into the service's standard error.
    const std::string errors = service_.Stderr();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    tether_client::RemoveDirectoryTree(dir_);
  }

  void StartService() { ASSERT_TRUE(service_.Start(TK_SERVICE_BINARY, dir_, dir_ + "/service")); }

  void StartAndConnect() {
    StartService();
    ASSERT_TRUE(client_.Connect(dir_, kConnectMs));
  }

  std::string SocketPath(const char* name) const { return dir_ + "/" + name; }

  // Sends "shutdown" with messageId and expects its completion as the very
  // next message, then the end of the process with exit code 1.
  void ExpectShutdownNext(int32_t messageId) {
    ASSERT_TRUE(client_.SendRequest(messageId, "shutdown"));
    ReceivedMessage reply;
    ASSERT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kMessage);
    ASSERT_NE(reply.messageType, nullptr);
    EXPECT_EQ(static_cast<std::string>(*reply.messageType), "shutdownComplete")
        << "an earlier message was answered: " << ToHex(reply.bytes);
    EXPECT_EQ(reply.messageId, messageId);
    int exitCode = -1;
    ASSERT_TRUE(service_.WaitForExit(kExitMs, &exitCode));
    EXPECT_EQ(exitCode, 1);
  }

  std::string dir_;
  ServiceProcess service_;
  PluginClient client_;
};

TEST_F(ChannelTest, ShutdownIsAnsweredWithTheExactCompletionAndExitCodeOne) {
  StartAndConnect();
  ASSERT_TRUE(client_.SendRequest(12, "shutdown"));
  ReceivedMessage reply;
  ASSERT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kMessage);
  EXPECT_EQ(ToHex(reply.bytes),
            "0C 00 00 00 03 00 00 00 11 00 00 00 73 68 75 74 64 6F 77 6E 43 6F 6D 70 6C 65 74 "
            "65 00 01 00 00 00");
  EXPECT_EQ(client_.Receive(kExitMs, &reply), ReceiveResult::kClosed);
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 1);
  // The socket files go with the service.
  struct stat st;
  EXPECT_NE(stat(SocketPath(platform::posix::kPluginInputSocketName).c_str(), &st), 0);
}

TEST_F(ChannelTest, GetDeviceInfoRepliesWithItsIdEvenWhenSentTwice) {
  StartAndConnect();
  // "ok", then { "camera_name" → "" } before any camera was found.
  const std::string body =
      "03 00 00 00 03 00 00 00 6F 6B 00 "
      "05 00 00 00 01 00 00 00 "
      "03 00 00 00 0C 00 00 00 63 61 6D 65 72 61 5F 6E 61 6D 65 00 "
      "03 00 00 00 01 00 00 00 00";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client_.SendRequest(9, "getDeviceInfo"));
    ReceivedMessage reply;
    ASSERT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kMessage);
    EXPECT_EQ(ToHex(reply.bytes), "09 00 00 00 " + body);
  }
  ExpectShutdownNext(41);
}

// Messages that must be dropped without reply, after which serving goes on.
struct IgnoredCase {
  const char* name;
  std::string raw;  // sent on the input socket as it is, framing included
};

std::string Frame(const std::string& message) { return Le32(message.size()) + message; }

std::string Request(int32_t id, const values::AgLuaTE& type, const values::AgLuaTE* data) {
  return Frame(tether_client::EncodeMessage(id, type, data));
}

std::vector<IgnoredCase> IgnoredCases() {
  values::AgLuaTENumber one(1);
  values::AgLuaTEString miscased("ListDevices");
  values::AgLuaTEString prefix("shutdow");
  values::AgLuaTEString disconnect("disconnectDevice");
  std::vector<IgnoredCase> cases = {
      {"listDevicesWithoutCamera", Frame(kListDevicesRequest)},
      {"emptyMessage", Frame("")},
      {"shorterThanMessageId", Frame(Hex("05 00"))},
      {"messageDataTag9", Frame(Hex("05 00 00 00 03 00 00 00 09 00 00 00 73 68 75 74 64 6F 77 6E "
                                    "00 09 00 00 00"))},
      {"messageDataMissing", Frame(Hex("05 00 00 00 03 00 00 00 09 00 00 00 73 68 75 74 64 6F 77 "
                                       "6E 00"))},
      {"messageTypeCutShort", Frame(Hex("05 00 00 00 03 00 00 00 40 00 00 00 73 68"))},
      {"messageTypeNotString", Request(5, one, nullptr)},
      {"miscasedCommand", Request(5, miscased, nullptr)},
      {"commandPrefix", Request(5, prefix, nullptr)},
      {"disconnectDeviceSendsNothing", Request(5, disconnect, nullptr)},
      // Announces one byte more than the channel carries; the whole frame,
      // a valid-looking "shutdown" inside it, is skipped.
      {"oversizedFrame",
       [] {
         values::AgLuaTEString shutdown("shutdown");
         std::string inner = tether_client::EncodeMessage(6, shutdown, nullptr);
         inner.resize(2097153, '\0');
         return Frame(inner);
       }()},
  };
  return cases;
}

class IgnoredMessageTest : public ChannelTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredMessageTest, IsDroppedAndTheNextRequestIsServed) {
  StartAndConnect();
  ASSERT_TRUE(client_.SendRaw(GetParam().raw.data(), GetParam().raw.size()));
  ExpectShutdownNext(77);
}

INSTANTIATE_TEST_SUITE_P(Channel, IgnoredMessageTest, ::testing::ValuesIn(IgnoredCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, FramesArrivingInPiecesAreAssembled) {
  StartAndConnect();
  std::string bytes =
      Frame(kListDevicesRequest) + Request(8, values::AgLuaTEString("getDeviceInfo"), nullptr);
  for (char c : bytes) {
    ASSERT_TRUE(client_.SendRaw(&c, 1));
    usleep(200);
  }
  ReceivedMessage reply;
  ASSERT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kMessage);
  EXPECT_EQ(reply.messageId, 8);
  ExpectShutdownNext(78);
}

TEST_F(ChannelTest, EitherConnectionOrderServes) {
  for (bool outputFirst : {false, true}) {
    SCOPED_TRACE(outputFirst ? "output first" : "input first");
    StartService();
    ASSERT_TRUE(client_.Connect(dir_, kConnectMs, outputFirst));
    ExpectShutdownNext(3);
    client_.Close();
  }
}

struct BrokenCase {
  const char* name;
  bool closeInput;
  bool closeOutput;
};

class BrokenPipeTest : public ChannelTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenPipeTest, EndsTheProcessWithExitCodeOne) {
  StartAndConnect();
  // The service is known to be serving once it has answered.
  ASSERT_TRUE(client_.SendRequest(1, "getDeviceInfo"));
  ReceivedMessage reply;
  ASSERT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kMessage);

  if (GetParam().closeInput) client_.CloseInput();
  if (GetParam().closeOutput) client_.CloseOutput();
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 1);
  if (!GetParam().closeOutput) {
    EXPECT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kClosed);
  }
}

INSTANTIATE_TEST_SUITE_P(Channel, BrokenPipeTest,
                         ::testing::Values(BrokenCase{"input", true, false},
                                           BrokenCase{"output", false, true},
                                           BrokenCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, BrokenPipeBeforeAnyMessageEndsTheProcess) {
  StartAndConnect();
  client_.Close();
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 1);
}

TEST_F(ChannelTest, SecondInstanceSaysSoAndExitsWhileTheFirstServesOn) {
  StartService();
  // Wait until the first listens, without connecting to it.
  struct stat st;
  for (int i = 0;
       i < 2000 && stat(SocketPath(platform::posix::kPluginOutputSocketName).c_str(), &st) != 0;
       ++i) {
    usleep(5000);
  }

  ServiceProcess second;
  ASSERT_TRUE(second.Start(TK_SERVICE_BINARY, dir_, dir_ + "/second"));
  int exitCode = -1;
  ASSERT_TRUE(second.WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 1);
  EXPECT_NE(second.Stderr().find("another instance"), std::string::npos) << second.Stderr();

  ASSERT_TRUE(client_.Connect(dir_, kConnectMs));
  ExpectShutdownNext(4);
}

TEST_F(ChannelTest, StaleSocketFilesAreReplaced) {
  for (const char* name :
       {platform::posix::kPluginInputSocketName, platform::posix::kPluginOutputSocketName}) {
    // Bound and closed: the file stays, nobody listens.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = SocketPath(name);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  StartAndConnect();
  ExpectShutdownNext(5);
}

int ConnectRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < 2000; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    usleep(5000);
  }
  close(fd);
  return -1;
}

// Sends each request whole, waiting while the input socket is full; false
// when the service stopped taking input for longer than kReplyMs.
bool SendAll(int input, const std::vector<std::string>& requests) {
  for (const std::string& request : requests) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t rc =
          send(input, request.data() + sent, request.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (rc > 0) {
        sent += static_cast<size_t>(rc);
        continue;
      }
      pollfd writable = {input, POLLOUT, 0};
      if (rc < 0 && errno == EAGAIN && poll(&writable, 1, kReplyMs) == 1) continue;
      return false;
    }
  }
  return true;
}

std::vector<std::string> DeviceInfoRequests(int32_t firstId, int count) {
  std::vector<std::string> requests;
  for (int i = 0; i < count; ++i) {
    requests.push_back(Request(firstId + i, values::AgLuaTEString("getDeviceInfo"), nullptr));
  }
  return requests;
}

class RawPeerTest : public ChannelTest {
 protected:
  // Connects both sockets by hand and hands them to client_, keeping the
  // descriptors for what the client library does not do.
  void ConnectRawPeer() {
    StartService();
    input_ = ConnectRaw(SocketPath(platform::posix::kPluginInputSocketName));
    output_ = ConnectRaw(SocketPath(platform::posix::kPluginOutputSocketName));
    ASSERT_GE(input_, 0);
    ASSERT_GE(output_, 0);
    client_.Attach(input_, output_);
  }

  int input_ = -1;
  int output_ = -1;
};

// The plug-in reads nothing for a while; its commands are still taken and
// every reply arrives afterwards, in order.
TEST_F(RawPeerTest, ABusyPlugInLosesNoReply) {
  ConnectRawPeer();
  constexpr int32_t kFirstId = 1000;
  constexpr int kReplies = 1000;
  ASSERT_TRUE(SendAll(input_, DeviceInfoRequests(kFirstId, kReplies)))
      << "the service stopped taking commands while its replies waited";
  sleep(15);
  ASSERT_TRUE(service_.Running());
  for (int i = 0; i < kReplies; ++i) {
    ReceivedMessage reply;
    ASSERT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kMessage) << "reply " << i;
    ASSERT_EQ(reply.messageId, kFirstId + i);
  }
  ExpectShutdownNext(9);
  EXPECT_EQ(service_.Stdout().find("Writing to server failed"), std::string::npos);
}

// A plug-in that writes far more than its replies' worth without reading:
// once 2 MiB of replies wait, the service takes no more input, so the
// plug-in's writes block instead of the service growing. Once it reads,
// every reply arrives, in order, and its writes go on.
TEST_F(RawPeerTest, AFloodOfRequestsIsHeldBackAndEveryReplyArrivesInOrder) {
  ConnectRawPeer();
  constexpr int32_t kFirstId = 1;
  constexpr int kRequests = 200000;  // about 12 MB of replies
  std::atomic<bool> allSent{false};
  std::atomic<bool> sendFailed{false};
  std::thread flood([&] {
    const std::vector<std::string> requests = DeviceInfoRequests(kFirstId, kRequests);
    std::string bytes;
    for (const std::string& request : requests) bytes += request;
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t rc = send(input_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (rc <= 0) {
        sendFailed = true;
        return;
      }
      sent += static_cast<size_t>(rc);
    }
    allSent = true;
  });
  sleep(5);
  const bool sentWithoutReading = allSent.load();
  const bool running = service_.Running();
  for (int i = 0; i < kRequests; ++i) {
    ReceivedMessage reply;
    if (client_.Receive(kReplyMs, &reply) != ReceiveResult::kMessage) {
      ADD_FAILURE() << "reply " << i << " did not arrive";
      break;
    }
    if (reply.messageId != kFirstId + i) {
      ADD_FAILURE() << "reply " << i << " carries id " << reply.messageId;
      break;
    }
  }
  flood.join();
  EXPECT_TRUE(running);
  EXPECT_FALSE(sentWithoutReading) << "the service took every request while nobody read";
  EXPECT_TRUE(allSent && !sendFailed);
  ExpectShutdownNext(kFirstId + kRequests);
}

// Held to the address space it has, the service fails its next large
// allocation and ends in order with exit code 1 instead of aborting.
TEST_F(RawPeerTest, RunningOutOfMemoryEndsTheServiceInOrder) {
#ifdef TK_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator reports a failed allocation itself";
#endif
  setenv("MALLOC_ARENA_MAX", "1", 1);
  ConnectRawPeer();
  unsetenv("MALLOC_ARENA_MAX");
  ASSERT_TRUE(client_.SendRequest(1, "getDeviceInfo"));
  ReceivedMessage reply;
  ASSERT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kMessage);
  ASSERT_TRUE(test_support::HoldToItsAddressSpace(service_.pid()));
  // Decoding a long text needs a block of its own. Another thread's
  // allocation may fail first and end the service before it is sent.
  const values::AgLuaTEString text(std::string(1 << 20, 'x'));
  client_.SendRequest(2, "getDeviceInfo", &text);
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 1) << service_.Stderr();
  EXPECT_NE(service_.Stderr().find("out of memory"), std::string::npos) << service_.Stderr();
}

TEST_F(RawPeerTest, HalfClosedOutputKeepsServing) {
  ConnectRawPeer();
  ASSERT_EQ(shutdown(output_, SHUT_WR), 0);
  for (int32_t id : {21, 22}) {
    ASSERT_TRUE(client_.SendRequest(id, "getDeviceInfo"));
    ReceivedMessage reply;
    ASSERT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kMessage);
    EXPECT_EQ(reply.messageId, id);
    // Long enough for the service's idle probe to have looked at the socket.
    sleep(2);
  }
  ExpectShutdownNext(23);
}

TEST_F(RawPeerTest, PlugInThatStopsReadingDoesNotHangTheExit) {
  ConnectRawPeer();
  // Fewer replies than hold the input back, so the shutdown is read.
  std::vector<std::string> requests = DeviceInfoRequests(2, 20000);
  requests.push_back(Request(3, values::AgLuaTEString("shutdown"), nullptr));
  ASSERT_TRUE(SendAll(input_, requests));
  // The close sequence's flush gives up on a plug-in that reads nothing.
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 1);
}

TEST_F(RawPeerTest, HangUpWhileRepliesWaitEndsTheProcess) {
  ConnectRawPeer();
  ASSERT_TRUE(SendAll(input_, DeviceInfoRequests(2, 20000)));
  client_.CloseOutput();
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 1);
}

// Run in a child that has become another user: tries both sockets and says
// whether the service closed each connection on it.
bool RefusedAsOtherUser(const std::string& dir, uid_t uid) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    int refused = 0;
    for (const char* name :
         {platform::posix::kPluginInputSocketName, platform::posix::kPluginOutputSocketName}) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      std::string path = dir + "/" + name;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
      // A command that would end the service if it were taken.
      std::string shutdown = Request(66, values::AgLuaTEString("shutdown"), nullptr);
      send(fd, shutdown.data(), shutdown.size(), MSG_NOSIGNAL);
      timeval bound = {kReplyMs / 1000, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
      char byte;
      ssize_t got = recv(fd, &byte, 1, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) ++refused;
      close(fd);
    }
    _exit(refused == 2 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ChannelTest, PeerOfAnotherUserIsRefusedAndTheRealClientServed) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a peer as another user (uid 65534)";
  }
  StartService();
  const std::string input = SocketPath(platform::posix::kPluginInputSocketName);
  const std::string output = SocketPath(platform::posix::kPluginOutputSocketName);
  struct stat st;
  for (int i = 0; i < 2000 && stat(output.c_str(), &st) != 0; ++i) usleep(5000);
  // Open the directory and sockets up, as a careless setup might; the peer
  // check must hold on its own.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(input.c_str(), 0666), 0);
  ASSERT_EQ(chmod(output.c_str(), 0666), 0);

  EXPECT_TRUE(RefusedAsOtherUser(dir_, 65534));
  ASSERT_TRUE(service_.Running());
  ASSERT_TRUE(client_.Connect(dir_, kConnectMs));
  ExpectShutdownNext(7);
}

// Another process that connected only the input first is no half of our
// pair: we are served, and its connection is closed once it has waited.
TEST_F(ChannelTest, ALoneHalfOfAnotherProcessIsNotPairedAndIsClosed) {
  StartService();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    int input = ConnectRaw(SocketPath(platform::posix::kPluginInputSocketName));
    if (input < 0) _exit(2);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    timeval bound = {kExitMs / 1000, 0};
    setsockopt(input, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    ssize_t got = recv(input, &byte, 1, 0);
    _exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  ASSERT_TRUE(client_.Connect(dir_, kConnectMs));
  ASSERT_TRUE(client_.SendRequest(2, "getDeviceInfo"));
  ReceivedMessage reply;
  ASSERT_EQ(client_.Receive(kReplyMs, &reply), ReceiveResult::kMessage);
  EXPECT_EQ(reply.messageId, 2);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lone input stayed open";
  ExpectShutdownNext(3);
}

TEST_F(ChannelTest, TerminationSignalEndsTheProcess) {
  StartAndConnect();
  service_.Signal(SIGTERM);
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
