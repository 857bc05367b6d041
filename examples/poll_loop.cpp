// poll_loop: a plug-in driven by an event loop, as a GUI plug-in is. The
// client's NativeHandle() sits in the loop's poll(2) set beside the loop's
// own descriptors (here standard input); whenever it is readable, Poll(0)
// hands on what arrived: replies to their callbacks, notifications to the
// notification callback. Nothing blocks. In GLib the same is
// g_unix_fd_add(client.NativeHandle(), G_IO_IN, ...), in Qt a
// QSocketNotifier on it.
//
//   poll_loop [SERVICE]   lists, connects, then releases the shutter on every
//                         line typed; end of input shuts the service down.
//
// Build against the installed library:
//   c++ -std=c++17 poll_loop.cpp $(pkg-config --cflags --libs tether_kelvor_client)
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <tether_kelvor/client.h>

namespace {

using tether_kelvor::Client;
using tether_kelvor::Message;
using tether_kelvor::Result;

// The steps of the session, each started by the outcome of the one before.
void Connect(Client& client, bool* running) {
  client.RequestAsync("connectDevice", {}, [&client, running](Result result, const Message& m) {
    if (result != Result::kOk) {
      std::fprintf(stderr, "poll_loop: connecting: %s\n", client.LastError().c_str());
      *running = false;
      return;
    }
    std::printf("connected: %s (a line releases the shutter)\n", m.Text("camera_name").c_str());
    std::fflush(stdout);
  });
}

void List(Client& client, bool* running) {
  client.RequestAsync("listDevices", {}, [&client, running](Result result, const Message&) {
    if (result != Result::kOk) {
      std::fprintf(stderr, "poll_loop: no camera: %s\n", client.LastError().c_str());
      *running = false;
      return;
    }
    Connect(client, running);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string service = argc > 1 ? argv[1] : "tether_kelvor";
  Client client;
  std::string error;
  Result result = client.Connect("", 200, &error);
  if (result == Result::kTimeout && tether_kelvor::StartService(service, &error)) {
    result = client.Connect("", 10000, &error);
  }
  if (result != Result::kOk) {
    std::fprintf(stderr, "poll_loop: no service: %s\n", error.c_str());
    return 1;
  }
  client.SetNotificationCallback([](const Message& note) {
    if (note.type == "fileDownloadComplete") std::printf("%s\n", note.Text("file_path").c_str());
    std::fflush(stdout);
  });

  bool running = true;
  List(client, &running);
  pollfd fds[2] = {{client.NativeHandle(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (running) {
    if (poll(fds, 2, -1) < 0) break;
    if (fds[0].revents != 0) {
      const Result polled = client.Poll(0);
      if (polled != Result::kOk && polled != Result::kTimeout) {
        std::fprintf(stderr, "poll_loop: %s\n", client.LastError().c_str());
        return 1;
      }
    }
    if (fds[1].revents != 0) {
      char line[256];
      if (read(STDIN_FILENO, line, sizeof(line)) <= 0) break;
      client.Send("doCapture", {}, 0, nullptr);
    }
  }
  Message reply;
  client.Request("shutdown", {}, 30000, &reply);
  return running ? 0 : 1;
}
