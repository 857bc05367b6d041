// poll_loop: a plug-in driven by an event loop, as a GUI plug-in is. The
// client's NativeHandle() sits in the loop's poll(2) set beside the loop's
// own descriptors (here standard input); whenever it is readable, Poll(0)
// hands on what arrived: replies to their callbacks, notifications to the
// notification callback. Nothing blocks. In GLib the same is
// g_unix_fd_add(client.NativeHandle(), G_IO_IN, ...), in Qt a
// QSocketNotifier on it.
//
//   poll_loop [SERVICE [COUNT]]   lists, connects and releases the shutter
//                                 COUNT times (default 1), each after the
//                                 image before has landed, printing each
//                                 path; a line on standard input releases
//                                 once more.
//
// Build against the installed library:
//   c++ -std=c++17 poll_loop.cpp $(pkg-config --cflags --libs tether_kelvor_client)
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <tether_kelvor/client.h>

namespace {

using tether_kelvor::Client;
using tether_kelvor::Message;
using tether_kelvor::Result;

struct Session {
  Client client;
  int wanted = 1;
  int saved = 0;
  bool running = true;

  void Stop(const char* what) {
    std::fprintf(stderr, "poll_loop: %s: %s\n", what, client.LastError().c_str());
    running = false;
  }
  void Release() {
    if (client.Send("doCapture", {}, 0, nullptr) != Result::kOk) Stop("releasing the shutter");
  }

  // Each step starts from the outcome of the one before, in a callback.
  void Start() {
    client.SetNotificationCallback([this](const Message& note) {
      if (note.type != "fileDownloadComplete") return;
      std::printf("%s\n", note.Text("file_path").c_str());
      std::fflush(stdout);
      if (++saved < wanted) {
        Release();
      } else {
        running = false;
      }
    });
    client.RequestAsync("listDevices", {}, [this](Result listed, const Message&) {
      if (listed != Result::kOk) return Stop("no camera");
      client.RequestAsync("connectDevice", {}, [this](Result connected, const Message& m) {
        if (connected != Result::kOk) return Stop("connecting");
        std::printf("connected: %s\n", m.Text("camera_name").c_str());
        Release();
      });
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string service = argc > 1 ? argv[1] : "tether_kelvor";
  Session session;
  session.wanted = argc > 2 ? std::atoi(argv[2]) : 1;
  Client& client = session.client;
  std::string error;
  Result result = client.Connect("", 200, &error);
  if (result == Result::kTimeout && tether_kelvor::StartService(service, &error)) {
    result = client.Connect("", 10000, &error);
  }
  if (result != Result::kOk) {
    std::fprintf(stderr, "poll_loop: no service: %s\n", error.c_str());
    return 1;
  }

  session.Start();
  pollfd fds[2] = {{client.NativeHandle(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (session.running) {
    if (poll(fds, 2, -1) < 0) break;
    if (fds[0].revents != 0) {
      const Result polled = client.Poll(0);
      if (polled != Result::kOk && polled != Result::kTimeout) session.Stop("the service");
    }
    if (fds[1].revents != 0) {
      char line[256];
      if (read(STDIN_FILENO, line, sizeof(line)) > 0) {
        session.Release();
      } else {
        fds[1].fd = -1;  // end of input: poll(2) skips it from now on
      }
    }
  }
  Message reply;
  client.Request("shutdown", {}, 30000, &reply);
  return session.saved >= session.wanted ? 0 : 1;
}
