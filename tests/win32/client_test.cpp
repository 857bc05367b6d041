// The client library over named pipes, against a fake service in this
// process (a thread serving a pipe pair of a name of its own): a stuck
// service does not block Send past its time-out and the held message goes
// out whole once it reads; an oversized message is skipped; Wakeup ends a
// wait.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/check.h"
#include "tether_kelvor/client.h"

namespace {

using tether_kelvor::Client;
using tether_kelvor::Message;
using tether_kelvor::Result;
using tether_kelvor::Value;

constexpr int kWaitMs = 20000;

// The service's end: both pipes of a fresh prefix, small buffers so that a
// service that does not read fills them at once.
class FakeService {
 public:
  FakeService()
      : prefix_(R"(\\.\pipe\tk-client-test-)" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++g_count) + "-") {
    input_ = Create("tether_kelvor-plugin-input", PIPE_ACCESS_INBOUND);
    output_ = Create("tether_kelvor-plugin-output", PIPE_ACCESS_OUTBOUND);
  }
  ~FakeService() {
    CloseHandle(input_);
    CloseHandle(output_);
  }
  const std::string& prefix() const { return prefix_; }

  void Accept() {
    ConnectNamedPipe(input_, nullptr);
    ConnectNamedPipe(output_, nullptr);
  }
  bool Read(Message* message) {
    std::vector<char> buffer(tether_kelvor::kMaxMessageBytes);
    DWORD got = 0;
    return ReadFile(input_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           tether_kelvor::DecodeMessage(buffer.data(), got, message);
  }
  void WriteRaw(const std::string& bytes) {
    DWORD written = 0;
    WriteFile(output_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  void Write(int32_t id, const std::string& type, const Value& data) {
    std::string bytes;
    tether_kelvor::EncodeMessage(id, type, data, &bytes);
    WriteRaw(bytes);
  }

 private:
  HANDLE Create(const char* name, DWORD access) {
    return CreateNamedPipeA((prefix_ + name).c_str(), access,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                            nullptr);
  }

  static inline int g_count = 0;
  std::string prefix_;
  HANDLE input_;
  HANDLE output_;
};

TEST(SendToAStuckServiceReturnsAndTheHeldMessageArrivesWhole) {
  FakeService service;
  std::atomic<bool> read{false};
  std::vector<int32_t> received;
  std::thread serving([&] {
    service.Accept();
    while (!read.load()) Sleep(5);
    Message message;
    while (service.Read(&message)) received.push_back(message.id);
  });
  Client client;
  std::string error;
  REQUIRE(client.Connect(service.prefix(), kWaitMs, &error) == Result::kOk);
  const std::string block(1 << 20, 'z');
  std::vector<int32_t> sent;
  Result result = Result::kOk;
  while (result == Result::kOk && sent.size() < 50) {
    int32_t id = 0;
    result = client.Send("startDownload", Value::Data(block.data(), block.size()), 100, &id);
    if (result == Result::kOk) sent.push_back(id);
  }
  CHECK(result == Result::kTimeout);
  read = true;
  CHECK(client.Send("getDeviceInfo", {}, kWaitMs, nullptr) == Result::kOk);
  client.Close();
  serving.join();
  CHECK(received.size() >= sent.size());
  received.resize(sent.size());
  CHECK(received == sent);
}

TEST(OversizedMessageIsSkippedAndWakeupEndsAWait) {
  FakeService service;
  std::thread serving([&] {
    service.Accept();
    service.WriteRaw(std::string(tether_kelvor::kMaxMessageBytes + 1, 'x'));
    Value data;
    data.Set("device_id", "QX90");
    service.Write(0, "deviceAdded", data);
  });
  Client client;
  std::string error;
  REQUIRE(client.Connect(service.prefix(), kWaitMs, &error) == Result::kOk);
  Message note;
  CHECK(client.WaitForNotification("deviceAdded", kWaitMs, &note) == Result::kOk);
  CHECK(note.Text("device_id") == "QX90");
  CHECK_EQ(client.DroppedMessages(), uint64_t{1});
  serving.join();
  std::thread waker([&] {
    Sleep(50);
    client.Wakeup();
  });
  CHECK(client.WaitForNotification("", kWaitMs, &note) == Result::kWoken);
  waker.join();
}

}  // namespace

TEST_MAIN()
