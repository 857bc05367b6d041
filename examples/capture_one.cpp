// capture_one: the smallest plug-in. Finds the tether service (starting it
// when none serves), lists the camera, connects, releases the shutter once and
// prints the path of the downloaded image.
//
//   capture_one [SERVICE]     SERVICE: the service program (default tether_kelvor)
//
// Build against the installed library:
//   c++ -std=c++17 capture_one.cpp $(pkg-config --cflags --libs tether_kelvor_client)
#include <cstdio>
#include <string>

#include <tether_kelvor/client.h>

namespace {

constexpr int kServiceStartMs = 10000;
constexpr int kCameraMs = 30000;

int Fail(const char* what, const tether_kelvor::Client& client) {
  std::fprintf(stderr, "capture_one: %s: %s\n", what, client.LastError().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string service = argc > 1 ? argv[1] : "tether_kelvor";
  tether_kelvor::Client client;
  std::string error;
  // A service already serving answers at once; otherwise start one.
  tether_kelvor::Result result = client.Connect("", 200, &error);
  if (result == tether_kelvor::Result::kTimeout) {
    if (!tether_kelvor::StartService(service, &error)) {
      std::fprintf(stderr, "capture_one: %s\n", error.c_str());
      return 1;
    }
    result = client.Connect("", kServiceStartMs, &error);
  }
  if (result != tether_kelvor::Result::kOk) {
    std::fprintf(stderr, "capture_one: no service: %s\n", error.c_str());
    return 1;
  }

  tether_kelvor::Message reply;
  if (client.Request("listDevices", {}, kCameraMs, &reply) != tether_kelvor::Result::kOk) {
    return Fail("listing the camera", client);
  }
  if (client.Request("connectDevice", {}, kCameraMs, &reply) != tether_kelvor::Result::kOk) {
    return Fail("connecting the camera", client);
  }
  std::printf("connected: %s\n", reply.Text("camera_name").c_str());

  // doCapture has no reply: the image is announced by "objectWasAdded" and
  // is on disk at "fileDownloadComplete".
  if (client.Send("doCapture", {}, kCameraMs, nullptr) != tether_kelvor::Result::kOk) {
    return Fail("releasing the shutter", client);
  }
  tether_kelvor::Message saved;
  if (client.WaitForNotification("fileDownloadComplete", kCameraMs, &saved) !=
      tether_kelvor::Result::kOk) {
    return Fail("waiting for the image", client);
  }
  std::printf("%s\n", saved.Text("file_path").c_str());

  client.Request("shutdown", {}, kCameraMs, &reply);
  return 0;
}
