// The client library against a fake service on real Unix sockets in a
// private temporary folder, a thread playing the service: the encoding of a
// message, requests and their outcomes, where notifications go, the bounds
// that hold against a flooding or stuck service, and whom it trusts.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tether_kelvor/client.h"

namespace tether_kelvor {
namespace {

constexpr int kWaitMs = 20000;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Frame(const std::string& message) {
  const auto size = static_cast<uint32_t>(message.size());
  return std::string(reinterpret_cast<const char*>(&size), 4) + message;
}

TEST(ClientMessage, EncodesAndDecodesTheProtocolExample) {
  Value table;
  table.Set("isoSpeed", 100);
  std::string bytes;
  ASSERT_TRUE(EncodeMessage(7, "ok", table, &bytes));
  EXPECT_EQ(Hex(bytes),
            "07000000"
            "03000000"
            "03000000"
            "6F6B00"
            "05000000"
            "01000000"
            "03000000"
            "09000000"
            "69736F537065656400"
            "02000000"
            "0000000000005940");
  Message message;
  ASSERT_TRUE(DecodeMessage(bytes.data(), bytes.size(), &message));
  EXPECT_EQ(message.id, 7);
  EXPECT_TRUE(message.IsReply());
  EXPECT_EQ(message.Number("isoSpeed"), 100);
  EXPECT_EQ(message.Text("isoSpeed", "none"), "none");
  // Cut anywhere, the message is refused without reading past its end.
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::string cut = bytes.substr(0, size);
    EXPECT_FALSE(DecodeMessage(cut.data(), cut.size(), &message)) << size;
  }
  // A type that is not a string (the number 1 here) is no message of the protocol.
  const char numberType[] = "\x03\0\0\0\x02\0\0\0\0\0\0\0\0\0\xF0\x3F\x01\0\0\0";
  std::string raw(numberType, sizeof(numberType) - 1);
  EXPECT_FALSE(DecodeMessage(raw.data(), raw.size(), &message));
}

TEST(ClientValue, KeysKeepTheProtocolOrderAndCopiesAreIndependent) {
  Value table;
  table.Set("isoSpeed", "first").Set(2, Value::Data("\x01\x00", 2)).Set(Value(), 1);
  table.Set("isoSpeed", "second");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.KeyAt(0).IsNil());
  EXPECT_EQ(table.KeyAt(1).number(), 2);
  EXPECT_EQ(table.ElementAt(1).bytes(), std::string("\x01\x00", 2));
  EXPECT_EQ(table.KeyAt(2).bytes(), "isoSpeed");
  EXPECT_EQ(table.ElementAt(2).bytes(), "second");
  EXPECT_EQ(table.Find(Value("2")), nullptr);             // the text "2" is no number key
  EXPECT_EQ(table.Find(size_t{2}), &table.ElementAt(1));  // any number type is a number key

  Value inner;
  inner.Set(1, table);
  Value copy = inner;
  copy.Set(1, "changed");
  EXPECT_EQ(inner.Find(1)->Find("isoSpeed")->bytes(), "second");

  // Through the encoding and back, nested, with the text cut at its NUL.
  std::string bytes;
  inner.Set("name", std::string("QX\0junk", 7));
  ASSERT_TRUE(EncodeMessage(3, "ok", inner, &bytes));
  Message message;
  ASSERT_TRUE(DecodeMessage(bytes.data(), bytes.size(), &message));
  EXPECT_EQ(message.Text("name"), "QX");
  EXPECT_EQ(message.Field("name")->kind(), Value::Kind::kString);
  EXPECT_EQ(message.data.Find(1)->Find("isoSpeed")->bytes(), "second");
}

// A private folder for the fake service's sockets.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tk_client_test.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int Listen(const std::string& path, int backlog = 4) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  return fd;
}

// The service's end of the channel: listens on the two sockets of a fresh
// folder, accepts one client and speaks whole frames.
class FakeService {
 public:
  FakeService() {
    input_ = Listen(dir_.path() + "/tether_kelvor-plugin-input");
    output_ = Listen(dir_.path() + "/tether_kelvor-plugin-output");
  }
  ~FakeService() {
    for (int fd : {input_, output_, in_, out_}) {
      if (fd >= 0) close(fd);
    }
  }
  const std::string& dir() const { return dir_.path(); }

  void Accept() {
    in_ = accept(input_, nullptr, nullptr);
    out_ = accept(output_, nullptr, nullptr);
  }

  // The next request.
  bool Read(Message* message) {
    uint32_t size = 0;
    if (!ReadAll(&size, 4)) return false;
    std::string bytes(size, '\0');
    return ReadAll(bytes.data(), size) && DecodeMessage(bytes.data(), size, message);
  }
  // The next request's id, expecting command.
  int32_t Expect(const std::string& command) {
    Message message;
    EXPECT_TRUE(Read(&message));
    EXPECT_EQ(message.type, command);
    return message.id;
  }

  // False once the client has gone.
  bool Write(int32_t id, const std::string& type, const char* key = nullptr,
             const Value& value = Value()) {
    Value table = Value::Table();
    if (key != nullptr) table.Set(key, value);
    std::string bytes;
    EncodeMessage(id, type, table, &bytes);
    return WriteRaw(Frame(bytes));
  }
  bool WriteRaw(const std::string& bytes) {
    return send(out_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  void CloseOutput() {
    close(out_);
    out_ = -1;
  }

 private:
  bool ReadAll(void* to, size_t size) {
    auto* p = static_cast<char*>(to);
    while (size > 0) {
      ssize_t got = recv(in_, p, size, 0);
      if (got <= 0) return false;
      p += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  TempDir dir_;
  int input_ = -1, output_ = -1, in_ = -1, out_ = -1;
};

class ClientTest : public ::testing::Test {
 protected:
  // Runs script as the service while the test body drives the client.
  void Serve(std::function<void(FakeService&)> script) {
    serviceThread_ = std::thread([this, script] {
      service_.Accept();
      script(service_);
    });
    std::string error;
    ASSERT_EQ(client_.Connect(service_.dir(), kWaitMs, &error), Result::kOk) << error;
  }
  void TearDown() override {
    go_ = true;
    client_.Close();
    if (serviceThread_.joinable()) serviceThread_.join();
  }

  FakeService service_;
  Client client_;
  // The body's word to a script that waits or loops on it. A member, and
  // set by TearDown, so a body that ends or fails early neither leaves the
  // script reading a dead variable nor waiting for ever.
  std::atomic<bool> go_{false};
  std::thread serviceThread_;
};

TEST_F(ClientTest, RequestTakesItsReplyByIdAndQueuesNotificationsMet) {
  Serve([](FakeService& s) {
    const int32_t id = s.Expect("listDevices");
    const int32_t probe = s.Expect("getDeviceInfo");
    EXPECT_NE(id, 0);
    s.Write(0, "deviceRemoved", "device_id", "QX90");
    s.Write(0, "objectWasAdded", "file_name", "/tmp/KQX00001.JPG");
    s.Write(id, "ok", "name", "QX90");
    s.Write(probe, "ok", "camera_name", "QX90");
    s.Write(0, "fileDownloadComplete", "file_path", "/tmp/KQX00001.JPG");
  });
  Message reply;
  ASSERT_EQ(client_.Request("listDevices", {}, kWaitMs, &reply), Result::kOk);
  EXPECT_EQ(reply.Text("name"), "QX90");
  // Named waits skip the others, which stay queued in their order; the
  // probe's answer is never handed out.
  Message note;
  ASSERT_EQ(client_.WaitForNotification("fileDownloadComplete", kWaitMs, &note), Result::kOk);
  EXPECT_EQ(note.Text("file_path"), "/tmp/KQX00001.JPG");
  ASSERT_EQ(client_.WaitForNotification("", kWaitMs, &note), Result::kOk);
  EXPECT_EQ(note.type, "deviceRemoved");
  ASSERT_EQ(client_.WaitForNotification("", kWaitMs, &note), Result::kOk);
  EXPECT_EQ(note.type, "objectWasAdded");
  EXPECT_EQ(client_.WaitForNotification("", 50, &note), Result::kTimeout);
}

TEST_F(ClientTest, RequestWithoutAnswerIsNoReplyWithItsReason) {
  Serve([](FakeService& s) {
    s.Expect("connectDevice");
    const int32_t probe = s.Expect("getDeviceInfo");
    s.Write(0, "deviceAdded", "device_id", "QX90");
    s.Write(probe, "ok", "camera_name", "");
    s.CloseOutput();
  });
  std::vector<std::string> seen;
  client_.SetNotificationCallback([&](const Message& m) { seen.push_back(m.type); });
  Message reply;
  EXPECT_EQ(client_.Request("connectDevice", {}, kWaitMs, &reply), Result::kNoReply);
  EXPECT_NE(client_.LastError().find("connectDevice"), std::string::npos) << client_.LastError();
  EXPECT_EQ(seen, std::vector<std::string>{"deviceAdded"});
  EXPECT_EQ(client_.Poll(kWaitMs), Result::kClosed);
  EXPECT_FALSE(client_.connected());
  EXPECT_EQ(client_.Send("doCapture", {}, 0, nullptr), Result::kClosed);
}

// An event loop's way: RequestAsync, the descriptor, Poll(0), callbacks;
// a short wait does not lose the reply; Wakeup ends a wait from another
// thread.
TEST_F(ClientTest, AsyncRequestsThroughTheDescriptorAndWaits) {
  Serve([&](FakeService& s) {
    const int32_t first = s.Expect("getCameraSettings");
    const int32_t firstProbe = s.Expect("getDeviceInfo");
    s.Write(first, "ok", "isoSpeed", 200);
    s.Write(firstProbe, "ok");
    const int32_t second = s.Expect("disconnectDevice");
    const int32_t secondProbe = s.Expect("getDeviceInfo");
    while (!go_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.Write(second, "ok", "camera_name", "QX90");  // as if it answered late
    s.Write(secondProbe, "ok");
  });
  const int fd = client_.NativeHandle();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(client_.Poll(0), Result::kTimeout);

  double iso = 0;
  int calls = 0;
  const int32_t id = client_.RequestAsync("getCameraSettings", {}, [&](Result r, const Message& m) {
    EXPECT_EQ(r, Result::kOk);
    iso = m.Number("isoSpeed");
    ++calls;
    // A callback may send, but not wait.
    EXPECT_EQ(client_.Poll(0), Result::kError);
  });
  ASSERT_NE(id, 0);
  while (calls == 0) {
    pollfd ready = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, kWaitMs), 1);
    const Result polled = client_.Poll(0);
    ASSERT_TRUE(polled == Result::kOk || polled == Result::kTimeout) << ResultName(polled);
  }
  EXPECT_EQ(iso, 200);
  EXPECT_EQ(calls, 1);

  const int32_t slow = client_.RequestAsync("disconnectDevice", {});
  Message reply;
  EXPECT_EQ(client_.WaitForReply(slow, 50, &reply), Result::kTimeout);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client_.Wakeup();
  });
  EXPECT_EQ(client_.WaitForReply(slow, kWaitMs, &reply), Result::kWoken);
  waker.join();
  go_ = true;
  ASSERT_EQ(client_.WaitForReply(slow, kWaitMs, &reply), Result::kOk);
  EXPECT_EQ(reply.Text("camera_name"), "QX90");
}

// A service that floods: the request's deadline holds, the queue stays
// bounded (oldest dropped, counted), and after the flood the newest are
// there.
TEST_F(ClientTest, FloodKeepsTheDeadlineAndBoundsTheQueue) {
  Serve([this](FakeService& s) {
    s.Expect("getCaptureInfo");
    s.Expect("getDeviceInfo");
    for (int i = 0; !go_.load(); ++i) {
      if (!s.Write(0, "cameraSettingsChanged", "seq", i)) break;
      if (i % 3 == 0 && !s.Write(9999, "ok")) break;  // a reply nobody asked for
    }
  });
  Message reply;
  EXPECT_EQ(client_.Request("getCaptureInfo", {}, 300, &reply), Result::kTimeout);
  // Keep reading until the bounds must have dropped some.
  while (client_.DroppedNotifications() == 0 || client_.DroppedReplies() == 0) {
    ASSERT_EQ(client_.Poll(kWaitMs), Result::kOk);
  }
  go_ = true;
  Message note;
  ASSERT_EQ(client_.WaitForNotification("", 0, &note), Result::kOk);
  EXPECT_GT(note.Number("seq"), 0);  // the oldest gave way
}

TEST_F(ClientTest, OversizedAndUndecodableFramesAreSkipped) {
  Serve([](FakeService& s) {
    const uint32_t tooLong = kMaxMessageBytes + 1;
    std::string frame(reinterpret_cast<const char*>(&tooLong), 4);
    frame += std::string(tooLong, 'x');
    s.WriteRaw(frame);
    s.WriteRaw(Frame("\x01\0\0\0\x09\0\0\0"));  // tag 9: no value
    s.Write(0, "deviceAdded", "device_id", "QX90");
    std::string largest;
    Value data = Value::Data(std::string(kMaxMessageBytes - 64, 'y').data(), kMaxMessageBytes - 64);
    EncodeMessage(0, "deviceRemoved", data, &largest);
    s.WriteRaw(Frame(largest));
  });
  Message note;
  ASSERT_EQ(client_.WaitForNotification("deviceAdded", kWaitMs, &note), Result::kOk);
  EXPECT_EQ(note.Text("device_id"), "QX90");
  EXPECT_EQ(client_.DroppedMessages(), 2u);
  ASSERT_EQ(client_.WaitForNotification("deviceRemoved", kWaitMs, &note), Result::kOk);
  EXPECT_EQ(note.data.bytes().size(), kMaxMessageBytes - 64);
}

// A service that stops reading: Send never blocks past its time-out, holds
// at most one message's rest, and the stream stays whole once it reads.
TEST_F(ClientTest, SendToAStuckServiceHoldsOneMessageAndKeepsTheStreamWhole) {
  std::atomic<bool> read{false};
  std::vector<int32_t> received;
  Serve([&](FakeService& s) {
    while (!read.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Message message;
    while (s.Read(&message)) {
      received.push_back(message.id);
      EXPECT_EQ(message.data.bytes().size(), 1u << 20);
    }
  });
  const std::string block(1 << 20, 'z');
  std::vector<int32_t> sent;
  Result result = Result::kOk;
  while (result == Result::kOk && sent.size() < 200) {
    int32_t id = 0;
    result = client_.Send("startDownload", Value::Data(block.data(), block.size()), 100, &id);
    if (result == Result::kOk) sent.push_back(id);
  }
  EXPECT_EQ(result, Result::kTimeout);
  read = true;
  // Poll sends the held rest as the service takes it.
  for (int i = 0; i < 1000 && client_.Send("startDownload", Value::Data(block.data(), block.size()),
                                           kWaitMs, nullptr) != Result::kOk;
       ++i) {
  }
  client_.Close();
  serviceThread_.join();
  ASSERT_GE(received.size(), sent.size());
  received.resize(sent.size());
  EXPECT_EQ(received, sent);
}

TEST(ClientConnect, NoServiceTimesOutAndUnusedClientRefuses) {
  Client client;
  std::string error;
  EXPECT_EQ(client.Connect("/nonexistent-tk-dir", 50, &error), Result::kTimeout);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(client.Send("listDevices", {}, 0, nullptr), Result::kError);
  EXPECT_EQ(client.Poll(0), Result::kError);
}

TEST(ClientConnect, FullListenQueueTimesOut) {
  TempDir dir;
  const int input = Listen(dir.path() + "/tether_kelvor-plugin-input", 0);
  // Fill the queue of a service that never accepts.
  std::vector<int> queued;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir.path() + "/tether_kelvor-plugin-input").c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  Client client;
  std::string error;
  EXPECT_EQ(client.Connect(dir.path(), 200, &error), Result::kTimeout);
  EXPECT_NE(error.find("listen queue"), std::string::npos) << error;
  for (int fd : queued) close(fd);
  close(input);
}

// Folders the client must not trust, and the default location's choice,
// which must be the service's.
TEST(ClientConnect, RefusesChannelFoldersOthersControl) {
  TempDir dir;
  const std::string open = dir.path() + "/open";
  const std::string good = dir.path() + "/good";
  const std::string ownLink = dir.path() + "/own-link";
  const std::string foreignLink = dir.path() + "/foreign-link";
  const std::string foreign = dir.path() + "/foreign";
  mkdir(open.c_str(), 0755);
  chmod(open.c_str(), 0755);
  mkdir(good.c_str(), 0700);
  mkdir(foreign.c_str(), 0700);
  ASSERT_EQ(symlink(good.c_str(), ownLink.c_str()), 0);
  ASSERT_EQ(symlink(good.c_str(), foreignLink.c_str()), 0);
  struct Case {
    std::string dir;
    const char* why;
  };
  std::vector<Case> cases = {{open, "open to group or others"}};
  // Another owner needs root to arrange.
  if (geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0 &&
      lchown(foreignLink.c_str(), 65534, 65534) == 0) {
    cases.push_back({foreign, "owned by uid 65534"});
    cases.push_back({foreignLink, "symbolic link of uid 65534"});
  }
  for (const Case& c : cases) {
    Client client;
    std::string error;
    EXPECT_EQ(client.Connect(c.dir, 200, &error), Result::kError) << c.dir;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }

  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved != nullptr ? saved : "";
  const std::string fallback = "/tmp/tether_kelvor-" + std::to_string(geteuid());
  std::string error;
  for (const Case& c : cases) {
    setenv("XDG_RUNTIME_DIR", c.dir.c_str(), 1);
    EXPECT_EQ(DefaultLocation(&error), fallback) << c.dir;
  }
  for (const std::string& usable : {good, ownLink}) {
    setenv("XDG_RUNTIME_DIR", usable.c_str(), 1);
    EXPECT_EQ(DefaultLocation(&error), usable);
  }
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

// A service of another user, even in our own folder, is refused.
TEST(ClientConnect, RefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t peer = fork();
  if (peer == 0) {
    // Bound as root in the private folder, listening as nobody: the peer's
    // credentials are the listener's.
    int fds[2];
    const char* names[2] = {"/tether_kelvor-plugin-input", "/tether_kelvor-plugin-output"};
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, (dir.path() + names[i]).c_str());
      if (bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(1);
    }
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    for (int fd : fds) listen(fd, 4);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  Client client;
  std::string error;
  EXPECT_EQ(client.Connect(dir.path(), 2000, &error), Result::kError);
  EXPECT_NE(error.find("runs as uid 65534"), std::string::npos) << error;
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ClientStartService, EnvironmentAndStandardErrorAsAsked) {
  TempDir dir;
  const std::string program = dir.path() + "/service.sh";
  std::ofstream(program) << "#!/bin/sh\necho \"TMPDIR=$TMPDIR HOME=${HOME-unset}\" >&2\n";
  chmod(program.c_str(), 0700);
  const std::string log = dir.path() + "/stderr.log";
  ServiceOptions options;
  options.SetEnvironment("TMPDIR", "/srv/images").UnsetEnvironment("HOME");
  options.SetStandardErrorFile(log);
  std::string error;
  ASSERT_TRUE(StartService(program, options, &error)) << error;
  // The service is detached: wait for its line.
  for (int i = 0; i < 4000 && ReadWhole(log).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadWhole(log), "TMPDIR=/srv/images HOME=unset\n");

  // The reasons name what failed.
  EXPECT_FALSE(StartService(dir.path() + "/missing", &error));
  EXPECT_NE(error.find("/missing"), std::string::npos) << error;
  options.SetStandardErrorFile(dir.path() + "/no/such/folder/log");
  EXPECT_FALSE(StartService(program, options, &error));
  EXPECT_NE(error.find("/no/such/folder/log"), std::string::npos) << error;
}

}  // namespace
}  // namespace tether_kelvor
