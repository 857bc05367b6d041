// What the benchmarks under simcam-runner have in common: re-running under
// the runner, reading a process's memory, waiting for the service's
// messages, and driving the emulated camera through the platform layer or
// with libusb alone.
#ifndef TETHER_KELVOR_BENCH_BENCH_SUPPORT_H_
#define TETHER_KELVOR_BENCH_BENCH_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/portable_devices.h"
#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"

struct libusb_context;
struct libusb_device_handle;

namespace bench {

// The middle of the figures (the mean of the two middle ones for an even
// count); 0 for none.
double Median(std::vector<double> figures);

// A scratch folder for one run of the service: made under the system's
// temporary folder, with an "images" folder inside that TMPDIR names, so the
// service's downloads land there; DISPLAY unset, so no dialog can open.
// The folder's path, or empty when it cannot be made.
std::string ServiceScratchFolder(const char* prefix);

// Runs this program again under the runner at runnerPath, with a camera that
// shows each shot's object at its next poll, and the same arguments. Returns
// only when that failed: the exit code 2, the cause on stderr after name.
int RerunUnderRunner(const char* name, const char* runnerPath, int argc, char** argv);

// Sends a command to the runner; false, with the reply on stderr after name,
// when it did not answer "ok".
bool RunnerControl(const char* name, const std::string& command);

// A field of /proc/PROCESS/status in kB ("VmHWM", "VmRSS"); process is a pid
// or "self". -1 when there is no such field.
long StatusKb(const std::string& process, const std::string& field);
// Sets the process's peak resident size (VmHWM) to its resident size now.
void ResetPeakRss(const std::string& process);

// The message's type, or "" when it is not a string.
std::string TypeOf(const tether_client::ReceivedMessage& m);
// The element of the message's data table under key, or null.
values::AgLuaTE* Field(const tether_client::ReceivedMessage& m, const char* key);
// The text under key in the message's data, or "".
std::string TextIn(const tether_client::ReceivedMessage& m, const char* key);

// Receives until a message of this type (and, for "ok", this id) comes,
// for at most waitMs; its arrival time in *at, the message in *out when not
// null. False when the service went away or nothing came.
bool WaitFor(tether_client::PluginClient* client, const std::string& type, int32_t id, int waitMs,
             std::chrono::steady_clock::time_point* at,
             tether_client::ReceivedMessage* out = nullptr);

// Starts the service binary with its channel in dir, connects client, and
// opens a session on the camera ("listDevices", "connectDevice"), waiting at
// most waitMs for each reply and for the first report, which marks a session
// that polls steadily. *nextId is the next request id. False, the cause on
// stderr after name, when the service did not start or no camera connected.
// *rssBeforeConnectKb, when given: the service's resident size just before
// "connectDevice".
bool OpenSession(const char* name, const std::string& dir, const char* serviceBinary,
                 tether_client::ServiceProcess* service, tether_client::PluginClient* client,
                 int32_t* nextId, int waitMs, long* rssBeforeConnectKb = nullptr);

// The emulated camera's USB vendor and product ids.
constexpr uint16_t kVendorId = 0x4B56;
constexpr uint16_t kProductId = 0x0090;

// The camera ("KELVOR QX90") opened through the platform's manager, or null.
std::shared_ptr<platform::PortableDevice> OpenCamera();

// An operation with a data phase read whole into *data; false unless the
// camera answered OK.
bool ReadAll(platform::PortableDevice* d, uint16_t op, std::vector<uint32_t> params,
             std::vector<uint8_t>* data);

// A new shot of `bytes` bytes, announced; returns its handle (0 on failure,
// a refused runner command on stderr after name).
uint32_t Shoot(const char* name, platform::PortableDevice* d, uint64_t bytes);

// Tells the camera the shot's object was received.
bool Acknowledge(platform::PortableDevice* d, uint32_t handle);

// A PTP command container: operation code, transaction id, parameters.
std::vector<uint8_t> CommandContainer(uint16_t code, uint32_t tid,
                                      const std::vector<uint32_t>& params);

// Opens and claims the camera with libusb alone and makes sure its session
// is open (SessionAlreadyOpen is fine); null on failure.
libusb_device_handle* OpenBare(libusb_context* ctx, uint32_t tid);

}  // namespace bench

#endif  // TETHER_KELVOR_BENCH_BENCH_SUPPORT_H_
