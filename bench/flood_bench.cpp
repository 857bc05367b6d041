// A plug-in that sends "getDeviceInfo" requests as fast as it can and never
// reads a reply, for 30 s (--seconds N): the real service's resident memory
// over its base, against a bare socket writer in another process that does
// the same work (reads each request, writes a reply of the same size onto a
// socket nobody reads, blocking when it is full). The target is at most
// 64 MiB over the base for the service.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "bench/bare_peer.h"
#include "platform/posix/plugin_channel_dir.h"
#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using tether_client::PluginClient;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

constexpr int kTimeoutMs = 10000;
constexpr double kTargetMiB = 64;

// Resident memory of pid in bytes; 0 once it is gone.
size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

struct Figures {
  size_t baseBytes = 0;
  size_t peakBytes = 0;
  size_t sentBytes = 0;  // of requests the peer took off the socket
};

// Sends request frames on input for the given time without reading, while
// sampling pid's memory; the sending blocks when the peer stops taking them.
Figures Flood(pid_t pid, int input, const std::string& frame, std::chrono::seconds length) {
  Figures figures;
  figures.baseBytes = ResidentBytes(pid);
  figures.peakBytes = figures.baseBytes;
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += frame;
  std::thread sender([&] {
    while (!stop) {
      ssize_t rc = send(input, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (rc > 0) {
        sent += static_cast<size_t>(rc);
        // Keep the frames whole: send the rest of this burst blocking.
        auto done = static_cast<size_t>(rc);
        while (done < burst.size() && !stop) {
          ssize_t more =
              send(input, burst.data() + done, burst.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (more > 0) {
            done += static_cast<size_t>(more);
            sent += static_cast<size_t>(more);
          } else if (more < 0 && errno != EAGAIN) {
            return;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      } else if (rc < 0 && errno != EAGAIN) {
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  const Clock::time_point end = Clock::now() + length;
  while (Clock::now() < end) {
    size_t now = ResidentBytes(pid);
    if (now > figures.peakBytes) figures.peakBytes = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  sender.join();
  figures.sentBytes = sent;
  return figures;
}

// One of the service's sockets, retried while it is not yet listening.
int ConnectSocket(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < 2000; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    close(fd);
    usleep(5000);
  }
  return -1;
}

void Print(const char* name, const Figures& f) {
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf(
      "  %-22s base %7.1f MiB  peak %7.1f MiB  over base %7.1f MiB  requests taken %.1f MiB\n",
      name, f.baseBytes / kMiB, f.peakBytes / kMiB,
      (static_cast<double>(f.peakBytes) - static_cast<double>(f.baseBytes)) / kMiB,
      f.sentBytes / kMiB);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) seconds = std::atoi(argv[2]);
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: flood_bench [--seconds N]\n");
    return 2;
  }
  values::AgLuaTEString command("getDeviceInfo");
  const std::string message = tether_client::EncodeMessage(9, command, nullptr);
  std::string frame(4, '\0');
  base::EncodeFixed32(frame.data(), static_cast<uint32_t>(message.size()));
  frame += message;

  std::string dir = tether_client::MakeTempDirectory("tk_flood_bench_");
  tether_client::ServiceProcess service;
  PluginClient client;
  ReceivedMessage first;
  if (dir.empty() || !service.Start(TK_SERVICE_BINARY, dir, dir + "/service")) {
    std::fprintf(stderr, "flood_bench: the service did not start\n");
    return 1;
  }
  const int input = ConnectSocket(dir + "/" + platform::posix::kPluginInputSocketName);
  const int output = ConnectSocket(dir + "/" + platform::posix::kPluginOutputSocketName);
  client.Attach(input, output);
  if (input < 0 || output < 0 || !client.SendFrame(message) ||
      client.Receive(kTimeoutMs, &first) != ReceiveResult::kMessage) {
    std::fprintf(stderr, "flood_bench: the service did not answer\n");
    return 1;
  }
  const size_t replySize = first.bytes.size();
  Figures serviceFigures = Flood(service.pid(), input, frame, std::chrono::seconds(seconds));
  const bool survived = service.Running();
  client.Close();
  service.Kill();
  tether_client::RemoveDirectoryTree(dir);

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
  Figures bareFigures = Flood(peer, in[0], frame, std::chrono::seconds(seconds));
  close(in[0]);
  close(out[0]);
  waitpid(peer, nullptr, 0);

  std::printf(
      "a plug-in that sends %zu-byte requests for %d s and reads none of the %zu-byte "
      "replies\n",
      frame.size(), seconds, replySize);
  Print("service", serviceFigures);
  Print("bare socket writer", bareFigures);
  const double overMiB = (static_cast<double>(serviceFigures.peakBytes) -
                          static_cast<double>(serviceFigures.baseBytes)) /
                         (1024.0 * 1024.0);
  std::printf("  service over base %.1f MiB (target <= %.0f MiB): %s; service %s\n", overMiB,
              kTargetMiB, overMiB <= kTargetMiB ? "met" : "MISSED",
              survived ? "still serving" : "GONE");
  return overMiB <= kTargetMiB && survived ? 0 : 1;
}
