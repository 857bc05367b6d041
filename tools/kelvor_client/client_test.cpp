// The client library against a scripted service on real Unix sockets: the
// encoding of a message, request and reply by id, the "no reply" probe, and
// where notifications go.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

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

TEST(ClientMessage, EncodesAndDecodesTheProtocolExample) {
  AgLuaTETable table;
  table.Set("isoSpeed", new AgLuaTENumber(100));
  std::string bytes;
  ASSERT_TRUE(EncodeMessage(7, "ok", &table, &bytes));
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
  // A type that is not a string is no message of the protocol.
  AgLuaTENumber type(1);
  ASSERT_TRUE(::EncodeMessage(3, type, nullptr, &bytes));
  EXPECT_FALSE(DecodeMessage(bytes.data(), bytes.size(), &message));
}

// The service's end of the channel: listens on the two sockets of a fresh
// directory, accepts one client and speaks whole frames.
class FakeService {
 public:
  FakeService() {
    char pattern[] = "/tmp/tk_client_test.XXXXXX";
    dir_ = mkdtemp(pattern);
    input_ = Listen("/tether_kelvor-plugin-input");
    output_ = Listen("/tether_kelvor-plugin-output");
  }
  ~FakeService() {
    for (int fd : {input_, output_, in_, out_}) {
      if (fd >= 0) close(fd);
    }
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

  void Accept() {
    in_ = accept(input_, nullptr, nullptr);
    out_ = accept(output_, nullptr, nullptr);
  }

  // The next request's id and command.
  bool Read(int32_t* id, std::string* command) {
    uint32_t size = 0;
    if (!ReadAll(&size, 4)) return false;
    std::string bytes(size, '\0');
    Message message;
    if (!ReadAll(bytes.data(), size) || !DecodeMessage(bytes.data(), size, &message)) return false;
    *id = message.id;
    *command = message.type;
    return true;
  }

  void Write(int32_t id, const std::string& type, const char* key = nullptr,
             const char* text = nullptr) {
    AgLuaTETable table;
    if (key != nullptr) table.Set(key, new AgLuaTEString(text));
    std::string bytes;
    EncodeMessage(id, type, &table, &bytes);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    std::string frame(reinterpret_cast<const char*>(&size), 4);
    frame += bytes;
    ASSERT_EQ(send(out_, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }

  void CloseOutput() {
    close(out_);
    out_ = -1;
  }

 private:
  int Listen(const char* name) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ + name).c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
  }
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

  std::string dir_;
  int input_ = -1, output_ = -1, in_ = -1, out_ = -1;
};

class ClientTest : public ::testing::Test {
 protected:
  // Runs script as the service while the test body drives the client.
  void Serve(std::function<void(FakeService&)> script) {
    service_thread_ = std::thread([this, script] {
      service_.Accept();
      script(service_);
    });
    std::string error;
    ASSERT_EQ(client_.Connect(service_.dir(), kWaitMs, &error), Result::kOk) << error;
  }
  void TearDown() override {
    if (service_thread_.joinable()) service_thread_.join();
  }

  FakeService service_;
  Client client_;
  std::thread service_thread_;
};

TEST_F(ClientTest, RequestTakesItsReplyByIdAndQueuesNotificationsMet) {
  Serve([](FakeService& s) {
    int32_t id, probe;
    std::string command, probeCommand;
    ASSERT_TRUE(s.Read(&id, &command));
    ASSERT_TRUE(s.Read(&probe, &probeCommand));
    EXPECT_EQ(command, "listDevices");
    EXPECT_EQ(probeCommand, "getDeviceInfo");
    EXPECT_NE(id, 0);
    s.Write(0, "deviceRemoved", "device_id", "QX90");
    s.Write(0, "objectWasAdded", "file_name", "/tmp/KQX00001.JPG");
    s.Write(id, "ok", "name", "QX90");
    s.Write(probe, "ok", "camera_name", "QX90");
    s.Write(0, "fileDownloadComplete", "file_path", "/tmp/KQX00001.JPG");
  });
  Message reply;
  ASSERT_EQ(client_.Request("listDevices", nullptr, kWaitMs, &reply), Result::kOk);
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

TEST_F(ClientTest, RequestWithoutAnswerIsNoReplyAndCallbackSeesNotifications) {
  Serve([](FakeService& s) {
    int32_t id, probe;
    std::string command;
    ASSERT_TRUE(s.Read(&id, &command));
    ASSERT_TRUE(s.Read(&probe, &command));
    s.Write(0, "deviceAdded", "device_id", "QX90");
    s.Write(probe, "ok", "camera_name", "");
    s.CloseOutput();
  });
  std::vector<std::string> seen;
  client_.SetNotificationCallback([&](const Message& m) { seen.push_back(m.type); });
  Message reply;
  EXPECT_EQ(client_.Request("connectDevice", nullptr, kWaitMs, &reply), Result::kNoReply);
  EXPECT_EQ(seen, std::vector<std::string>{"deviceAdded"});
  EXPECT_EQ(client_.Poll(kWaitMs), Result::kClosed);
}

TEST(ClientConnect, NoServiceTimesOutAndUnusedClientRefuses) {
  Client client;
  std::string error;
  EXPECT_EQ(client.Connect("/nonexistent-tk-dir", 50, &error), Result::kTimeout);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(client.Send("listDevices", nullptr, nullptr), Result::kError);
  EXPECT_FALSE(StartService("/nonexistent-tk-dir/tether_kelvor", &error));
}

}  // namespace
}  // namespace tether_kelvor
