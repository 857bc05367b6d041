#include "bench/bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "testing/simcam/runner_client.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

int RerunUnderRunner(const char* name, const char* runnerPath, int argc, char** argv) {
  std::vector<char*> args = {const_cast<char*>(runnerPath), const_cast<char*>("--camera"),
                             const_cast<char*>("--polls=0"), const_cast<char*>("--")};
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  args.push_back(self.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(runnerPath, args.data());
  std::perror((std::string(name) + ": " + runnerPath).c_str());
  return 2;
}

bool RunnerControl(const char* name, const std::string& command) {
  std::string reply = simcam::runner::Control(command);
  if (reply.rfind("ok", 0) == 0) return true;
  std::fprintf(stderr, "%s: %s -> %s\n", name, command.c_str(), reply.c_str());
  return false;
}

long StatusKb(const std::string& process, const std::string& field) {
  std::ifstream in("/proc/" + process + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

void ResetPeakRss(const std::string& process) {
  std::ofstream("/proc/" + process + "/clear_refs") << "5";
}

std::string TypeOf(const ReceivedMessage& m) {
  if (!m.messageType || m.messageType->getType() != AgLuaTEStringType) return "";
  return static_cast<AgLuaTEString*>(m.messageType.get())->getString();
}

AgLuaTE* Field(const ReceivedMessage& m, const char* key) {
  if (!m.messageData || m.messageData->getType() != AgLuaTETableType) return nullptr;
  return static_cast<AgLuaTETable*>(m.messageData.get())->elementForKey(key);
}

std::string TextIn(const ReceivedMessage& m, const char* key) {
  AgLuaTE* e = Field(m, key);
  return e != nullptr && e->getType() == AgLuaTEStringType
             ? static_cast<AgLuaTEString*>(e)->getString()
             : "";
}

bool WaitFor(tether_client::PluginClient* client, const std::string& type, int32_t id, int waitMs,
             Clock::time_point* at, ReceivedMessage* out) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (Clock::now() < deadline) {
    ReceivedMessage m;
    ReceiveResult r = client->Receive(1000, &m);
    if (r == ReceiveResult::kTimeout) continue;
    if (r != ReceiveResult::kMessage) return false;
    if (TypeOf(m) == type && (type != "ok" || m.messageId == id)) {
      *at = Clock::now();
      if (out != nullptr) *out = std::move(m);
      return true;
    }
  }
  return false;
}

bool OpenSession(const char* name, const std::string& dir, const char* serviceBinary,
                 tether_client::ServiceProcess* service, tether_client::PluginClient* client,
                 int32_t* nextId, int waitMs) {
  if (!service->Start(serviceBinary, dir, dir + "/service") || !client->Connect(dir, 10000)) {
    std::fprintf(stderr, "%s: the service did not start\n", name);
    return false;
  }
  Clock::time_point at;
  client->SendRequest(*nextId, "listDevices");
  const bool listed = WaitFor(client, "ok", (*nextId)++, waitMs, &at);
  client->SendRequest(*nextId, "connectDevice");
  if (!listed || !WaitFor(client, "ok", (*nextId)++, waitMs, &at)) {
    std::fprintf(stderr, "%s: no camera to connect\n", name);
    return false;
  }
  WaitFor(client, "cameraSettingsChanged", 0, waitMs, &at);
  return true;
}

}  // namespace bench
