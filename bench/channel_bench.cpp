// Round trip of a small request ("getDeviceInfo", 30 bytes in, a 52-byte
// reply out) through the real service binary, against a bare Unix-socket
// ping-pong of the same sizes in another process, in the same run. The
// channel adds decoding, dispatch, the queue and its wake-up; the target is
// a median no more than twice the bare one.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bare_peer.h"
#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using tether_client::PluginClient;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

constexpr int kWarmUp = 200;
constexpr int kRounds = 5000;
constexpr int kTimeoutMs = 10000;

struct Figures {
  double medianUs = 0;
  double p99Us = 0;
};

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Times kRounds request/reply pairs; false when a reply went missing.
bool Measure(PluginClient& client, const std::string& request, std::vector<double>* us) {
  ReceivedMessage reply;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    Clock::time_point start = Clock::now();
    if (!client.SendFrame(request) ||
        client.Receive(kTimeoutMs, &reply) != ReceiveResult::kMessage) {
      return false;
    }
    double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= kWarmUp) us->push_back(elapsed);
  }
  return true;
}

}  // namespace

int main() {
  values::AgLuaTEString command("getDeviceInfo");
  const std::string request = tether_client::EncodeMessage(9, command, nullptr);

  // The service.
  std::string dir = tether_client::MakeTempDirectory("tk_channel_bench_");
  tether_client::ServiceProcess service;
  PluginClient client;
  if (dir.empty() || !service.Start(TK_SERVICE_BINARY, dir, dir + "/service") ||
      !client.Connect(dir, kTimeoutMs)) {
    std::fprintf(stderr, "channel_bench: the service did not start\n");
    return 1;
  }
  ReceivedMessage first;
  if (!client.SendFrame(request) || client.Receive(kTimeoutMs, &first) != ReceiveResult::kMessage) {
    std::fprintf(stderr, "channel_bench: no reply to getDeviceInfo\n");
    return 1;
  }
  const size_t replySize = first.bytes.size();
  std::vector<double> serviceUs;
  bool serviceOk = Measure(client, request, &serviceUs);
  client.SendRequest(1, "shutdown");
  client.Receive(kTimeoutMs, &first);
  client.Close();
  int exitCode;
  service.WaitForExit(kTimeoutMs, &exitCode);
  tether_client::RemoveDirectoryTree(dir);

  // The bare ping-pong.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0) {
    return 1;
  }
  pid_t peer = fork();
  if (peer == 0) {
    close(in[0]);
    close(out[0]);
    bench::ServeBarePeer(in[1], out[1], replySize);
  }
  close(in[1]);
  close(out[1]);
  PluginClient bare;
  bare.Attach(in[0], out[0]);
  std::vector<double> bareUs;
  bool bareOk = Measure(bare, request, &bareUs);
  bare.Close();
  waitpid(peer, nullptr, 0);

  if (!serviceOk || !bareOk) {
    std::fprintf(stderr, "channel_bench: a reply went missing\n");
    return 1;
  }
  Figures s = Summarise(serviceUs);
  Figures b = Summarise(bareUs);
  std::printf("round trip of %zu-byte request / %zu-byte reply, %d rounds\n", request.size(),
              replySize, kRounds);
  std::printf("  service (getDeviceInfo)  median %8.1f us   p99 %8.1f us\n", s.medianUs, s.p99Us);
  std::printf("  bare socket ping-pong    median %8.1f us   p99 %8.1f us\n", b.medianUs, b.p99Us);
  std::printf("  ratio (median)           %.2fx   (target <= 2x)\n", s.medianUs / b.medianUs);
  return 0;
}
