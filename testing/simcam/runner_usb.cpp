/*
 * Presents simulated USB devices in a umockdev testbed and answers the usbdevfs ioctls that
 * clients send to their nodes. A plug-in creates an incarnation with its own number, node and
 * ioctl handler, and that handler turns submitted URBs into calls on the device's camera. A
 * submitted URB goes to a pending or a reapable queue of its client and is handed back when the
 * client reaps it. The node is a FIFO whose fill level tells poll() whether anything can be
 * reaped. One mutex guards the queues and the current incarnations; plugging takes it only to
 * publish the result, after its umockdev calls.
 */
#include "testing/simcam/runner_usb.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <vector>

#include "base/byte_order.h"
#include "base/mutex.h"

namespace simcam::runner {
namespace {

constexpr uint16_t kVendorId = 0x4B56;
constexpr int kBus = 1;
// Linux moves a pipe write of this size whole or not at all, so one read and one write of a chunk
// cancel out exactly in UpdateSignal.
constexpr size_t kFifoChunk = 4096;  // one pipe buffer page

// usbdevfs capabilities: whole transfers in one URB, ZLP on request.
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

enum class Kind { kHub, kCamera, kMassStorage, kOther };

// Builds the 7-byte endpoint descriptor with the packet size low byte first: (0x81, 2, 512, 0)
// gives 07 05 81 02 00 02 00. Bit 7 of the address marks an IN endpoint; attribute 2 is bulk and 3
// is interrupt.
std::vector<uint8_t> Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                              uint8_t interval) {
  std::vector<uint8_t> e = {7, 5, address, attributes};
  base::PutFixed16(&e, maxPacket);
  e.push_back(interval);
  return e;
}

// Device descriptor followed by the one configuration, as sysfs shows them.
std::vector<uint8_t> Descriptors(Kind kind, uint16_t maxPacket) {
  uint16_t product = 0;
  uint8_t deviceClass = 0;
  std::vector<uint8_t> iface;
  std::vector<std::vector<uint8_t>> endpoints;
  switch (kind) {
    case Kind::kHub:
      product = 0x0002;
      deviceClass = 9;
      iface = {9, 4, 0, 0, 1, 9, 0, 0, 0};
      endpoints.push_back(Endpoint(0x81, 3, 4, 12));
      break;
    case Kind::kCamera:
      product = 0x0090;
      iface = {9, 4, 0, 0, 3, 6, 1, 1, 0};
      endpoints.push_back(Endpoint(0x81, 2, maxPacket, 0));
      endpoints.push_back(Endpoint(0x02, 2, maxPacket, 0));
      endpoints.push_back(Endpoint(0x83, 3, 8, 9));
      break;
    case Kind::kMassStorage:
      product = 0x0800;
      iface = {9, 4, 0, 0, 2, 8, 6, 0x50, 0};
      endpoints.push_back(Endpoint(0x81, 2, 512, 0));
      endpoints.push_back(Endpoint(0x02, 2, 512, 0));
      break;
    case Kind::kOther:
      product = 0x0300;
      iface = {9, 4, 0, 0, 1, 3, 1, 2, 0};
      endpoints.push_back(Endpoint(0x81, 3, 8, 10));
      break;
  }
  // The offsets matter elsewhere: Plug reads the vendor from bytes 8 and 9 and the product from 10
  // and 11, and Control splits the result after byte 18.
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, deviceClass, 0, 0, 64};
  base::PutFixed16(&d, kind == Kind::kHub ? 0x1D6B : kVendorId);
  base::PutFixed16(&d, product);
  base::PutFixed16(&d, 0x0130);
  // String indexes for manufacturer, product and serial number, which Control answers under the
  // same numbers, then the count of configurations.
  d.insert(d.end(), {1, 2, 3, 1});
  // The configuration header carries the length of everything after the device descriptor. For a
  // camera that is 9 + 9 + 3 * 7 = 39 bytes, so the whole vector holds 57.
  size_t total = 9 + iface.size();
  for (auto& e : endpoints) total += e.size();
  std::vector<uint8_t> config = {9, 2};
  base::PutFixed16(&config, static_cast<uint16_t>(total));
  config.insert(config.end(), {1, 1, 0, 0xC0, 1});
  d.insert(d.end(), config.begin(), config.end());
  d.insert(d.end(), iface.begin(), iface.end());
  for (auto& e : endpoints) d.insert(d.end(), e.begin(), e.end());
  return d;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (uint8_t x : bytes) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// Printable ASCII for the udev database text; the exact bytes go into the
// sysfs attribute and the string descriptor.
std::string Printable(const std::string& text) {
  std::string s;
  // The unsigned type makes bytes from 0x80 up fail the range test instead of comparing as
  // negative. A newline becomes an underscore too, so a product name cannot start a new line in
  // the device description.
  for (unsigned char c : text)
    s.push_back(c >= 0x20 && c < 0x7F && c != '\\' ? static_cast<char>(c) : '_');
  return s;
}

// One transfer, held from submission until it is reaped. Copying is disabled because the
// destructor drops both references, and a second copy would drop them again.
struct Urb {
  UMockdevIoctlData* data = nullptr;    // struct usbdevfs_urb, owned reference
  UMockdevIoctlData* buffer = nullptr;  // its transfer buffer, owned reference or null
  Urb() = default;
  Urb(const Urb&) = delete;
  Urb& operator=(const Urb&) = delete;
  ~Urb() {
    if (buffer) g_object_unref(buffer);
    if (data) g_object_unref(data);
  }
  usbdevfs_urb* KernelUrb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
  uint8_t* bytes() const { return buffer ? buffer->data : nullptr; }
  size_t length() const { return buffer ? static_cast<size_t>(buffer->data_len) : 0; }
  // Records the outcome only: zero or a negative errno, and the bytes moved. The caller must still
  // put the URB on the reapable queue, or the client would not learn of it.
  void Finish(int status, size_t actual) {
    KernelUrb()->status = status;
    KernelUrb()->actual_length = static_cast<int>(actual);
  }
};

using UrbQueue = std::deque<std::unique_ptr<Urb>>;

// The transfers of one client of a node. A URB sits in just one of these queues at a time, and
// reapable keeps the order of completion.
struct ClientState {
  UrbQueue pendingIn;         // bulk IN waiting for the device
  UrbQueue pendingInterrupt;  // the camera raises no events
  UrbQueue reapable;
};

// Maps a camera's result to an URB status. A failure after some bytes arrived becomes -EOVERFLOW,
// one with none -EPROTO. ServeIn handles kTimeout before calling this; an OUT transfer passes 0
// received, so a timeout there is -EPROTO.
int ErrnoFor(ptp::TransferStatus status, size_t received) {
  switch (status) {
    case ptp::TransferStatus::kOk:
      return 0;
    case ptp::TransferStatus::kStall:
      return -EPIPE;
    case ptp::TransferStatus::kNoDevice:
      return -ENODEV;
    case ptp::TransferStatus::kTimeout:
    case ptp::TransferStatus::kError:
      break;
  }
  return received > 0 ? -EOVERFLOW : -EPROTO;
}

}  // namespace

struct Device;

// One plug-in of a device: its address, node, handler and open clients.
struct Incarnation {
  // The GObject callbacks get only the incarnation as user data and reach the testbed state
  // through this.
  UsbTestbed::Impl* impl = nullptr;
  Device* device = nullptr;
  int devnum = 0;
  std::string devnode;  // /dev/bus/usb/001/NNN
  UMockdevIoctlBase* handler = nullptr;
  int fifo = -1;
  // True while one chunk is missing from the FIFO, which is when poll() reports the node writable.
  bool signalled = false;
  // Turns false once, in Unplug. Replug builds a new incarnation rather than reviving this one, so
  // a client still holding the old node keeps getting ENODEV for new work.
  bool alive = true;
  // An entry appears with a client's first ioctl and goes when umockdev reports the client gone.
  std::map<UMockdevIoctlClient*, ClientState> clients;
};

// What stays the same over unplug and replug: port, descriptors and the camera with its state.
// What changes with each plug-in lives in Incarnation.
struct Device {
  Kind kind = Kind::kOther;
  std::string product;
  std::string syspath;  // /sys/devices/usb1/1-N
  int port = 0;
  // Null for anything but a camera; the transfer code tests this rather than the kind.
  std::shared_ptr<SimCamera> camera;
  std::vector<uint8_t> descriptors;
  Incarnation* current = nullptr;  // null while unplugged
};

struct UsbTestbed::Impl {
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  // Held by every function below that touches the URB state of an
  // incarnation or a device's current incarnation (state of other structs,
  // so the functions, not the fields, carry the rule).
  base::Mutex lock;
  std::unique_ptr<Device> hub;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::unique_ptr<Incarnation>> incarnations;  // kept: old clients may still ask
  // Taken afresh by each Plug. The hub gets 1 and the first device 2; replugging that device when
  // it is the only one gives 3.
  int nextDevnum = 1;
  // Looked up at each logged operation, not copied into the cameras, so devices added earlier also
  // report to an observer set later.
  std::function<void(size_t, const LoggedOperation&)> observer;

  // Takes the lock itself, so callers must not hold it.
  bool Plug(Device* d, std::string* error);
  gboolean HandleIoctl(Incarnation* inc, UMockdevIoctlClient* client);
  // The URB and control-transfer requests; each completes the client's ioctl.
  void SubmitUrb(Incarnation* inc, ClientState* st, UMockdevIoctlClient* client)
      EXCLUSIVE_LOCKS_REQUIRED(lock);
  void ReapUrb(Incarnation* inc, ClientState* st, UMockdevIoctlClient* client)
      EXCLUSIVE_LOCKS_REQUIRED(lock);
  void DiscardUrb(Incarnation* inc, ClientState* st, UMockdevIoctlClient* client)
      EXCLUSIVE_LOCKS_REQUIRED(lock);
  void ControlTransfer(Incarnation* inc, UMockdevIoctlClient* client)
      EXCLUSIVE_LOCKS_REQUIRED(lock);
  void ClientVanished(Incarnation* inc, UMockdevIoctlClient* client);
  void ServeIn(Incarnation* inc) EXCLUSIVE_LOCKS_REQUIRED(lock);
  void UpdateSignal(Incarnation* inc) EXCLUSIVE_LOCKS_REQUIRED(lock);
  // Returns the number of reply bytes written to data, or a negative errno. Both callers hold the
  // lock.
  int Control(Device* d, const uint8_t* setup, uint8_t* data, size_t capacity);
  void Submit(Incarnation* inc, ClientState* st, std::unique_ptr<Urb> urb)
      EXCLUSIVE_LOCKS_REQUIRED(lock);
};

namespace {

gboolean OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* inc = static_cast<Incarnation*>(user);
  return inc->impl->HandleIoctl(inc, client);
}

void OnClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* inc = static_cast<Incarnation*>(user);
  inc->impl->ClientVanished(inc, client);
}

// The node as a full FIFO: writable, to poll(), only once a chunk is read.
int MakeFifoNode(const std::string& path, std::string* error) {
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0666) != 0) {
    *error = "mkfifo " + path + ": " + std::generic_category().message(errno);
    return -1;
  }
  // Opening for both directions does not wait for a peer and lets one descriptor fill and drain
  // the pipe. Without O_NONBLOCK the filling loop below would hang once the pipe is full.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "open " + path + ": " + std::generic_category().message(errno);
    return -1;
  }
  static const char zeros[kFifoChunk] = {};
  // Stops at the first write that fails, when the pipe has no room left. With a 64 KiB pipe that
  // is after 16 chunks.
  while (::write(fd, zeros, sizeof zeros) > 0) {
  }
  return fd;
}

}  // namespace

// Makes poll() agree with the queues, since usbdevfs reports finished URBs as writability. When
// the first URB becomes reapable a chunk is read and the node turns writable; when the last is
// reaped a chunk is written and it is full again. The FIFO is shared by all clients of the node,
// so one may wake for another's URB and then get EAGAIN from ReapUrb.
void UsbTestbed::Impl::UpdateSignal(Incarnation* inc) {
  bool any = false;
  for (auto& entry : inc->clients) any = any || !entry.second.reapable.empty();
  // Acts on a change only. Reading a second chunk for a second URB would leave the node writable
  // after the single write that follows the last reap.
  if (inc->fifo < 0 || any == inc->signalled) return;
  char chunk[kFifoChunk] = {};
  ssize_t n =
      any ? ::read(inc->fifo, chunk, sizeof chunk) : ::write(inc->fifo, chunk, sizeof chunk);
  // The flag follows only a complete chunk, so a failed read or write is tried again at the next
  // call.
  if (n == static_cast<ssize_t>(kFifoChunk)) inc->signalled = any;
}

// Offers waiting bulk IN transfers to the camera, oldest first within a client. Devices without a
// camera have none waiting, because Submit fails their bulk URBs at once.
void UsbTestbed::Impl::ServeIn(Incarnation* inc) {
  SimCamera* camera = inc->device->camera.get();
  if (!camera) return;
  for (auto& entry : inc->clients) {
    ClientState& st = entry.second;
    while (!st.pendingIn.empty()) {
      Urb& urb = *st.pendingIn.front();
      size_t got = 0;
      ptp::TransferStatus status = camera->HandleBulkIn(urb.bytes(), urb.length(), &got);
      // No data yet: the URB stays at the front for a later pass. The whole pass ends, not just
      // this client's turn, because the clients of a node read from the same camera.
      if (status == ptp::TransferStatus::kTimeout) return;
      urb.Finish(ErrnoFor(status, got), got);
      st.reapable.push_back(std::move(st.pendingIn.front()));
      st.pendingIn.pop_front();
    }
  }
}

// Answers a control request from its 8-byte setup packet. The reply is built in full and then cut
// to what the host asked for and has room for. An unknown request returns -EPIPE, the way a device
// stalls it.
int UsbTestbed::Impl::Control(Device* d, const uint8_t* setup, uint8_t* data, size_t capacity) {
  const uint8_t requestType = setup[0], request = setup[1];
  const uint16_t value = base::DecodeFixed16(setup + 2);
  const uint16_t length = base::DecodeFixed16(setup + 6);
  const size_t room = std::min<size_t>(length, capacity);
  std::vector<uint8_t> reply;
  if (requestType == 0x80 && request == 6) {  // GET_DESCRIPTOR
    // The high byte of the value selects the descriptor type and the low byte its index: 0x0302
    // asks for string 2, the product name.
    uint8_t type = static_cast<uint8_t>(value >> 8), index = static_cast<uint8_t>(value);
    if (type == 1) {
      reply.assign(d->descriptors.begin(), d->descriptors.begin() + 18);
    } else if (type == 2 && index == 0) {
      // Hosts usually ask for the first 9 bytes to learn the total length and then for all of it;
      // the cut at the end of this function serves both.
      reply.assign(d->descriptors.begin() + 18, d->descriptors.end());
    } else if (type == 3) {
      std::string text;
      if (index == 0) {
        // String 0 lists the supported languages; 0x0409 is US English.
        reply = {4, 3, 0x09, 0x04};
      } else if (index == 1) {
        text = "Kelvor";
      } else if (index == 2) {
        text = d->product;
      } else if (index == 3) {
        char serial[32];
        // Built from the port, so it survives a replug: port 1 gives KV00000001.
        std::snprintf(serial, sizeof serial, "KV%08d", d->port);
        text = serial;
      } else {
        return -EPIPE;
      }
      if (index != 0) {
        // The length must fit one byte: 126 units give 2 + 252 = 254, while 127 would give 256 and
        // wrap to 0. Each byte of the text becomes one 16-bit unit.
        size_t units = std::min<size_t>(text.size(), 126);
        reply = {static_cast<uint8_t>(2 + 2 * units), 3};
        for (size_t i = 0; i < units; ++i) base::PutFixed16(&reply, static_cast<uint8_t>(text[i]));
      }
    } else {
      return -EPIPE;
    }
  } else if (requestType == 0x80 && request == 0) {  // GET_STATUS
    reply = {1, 0};
  } else if (requestType == 0x80 && request == 8) {  // GET_CONFIGURATION
    reply = {1};
  } else if ((requestType == 0x00 && request == 9) ||   // SET_CONFIGURATION
             (requestType == 0x01 && request == 11)) {  // SET_INTERFACE
  } else if (requestType == 0x02 && request == 1) {     // CLEAR_FEATURE(ENDPOINT_HALT)
    // The low byte of the index field is the endpoint address. Only an IN endpoint clears the
    // camera's stall; for an OUT endpoint the request succeeds without effect.
    if (d->camera && (setup[4] & 0x80)) d->camera->ClearStall();
  } else if (d->camera && requestType == 0x21 && request == 0x64) {
    // Still-image class Cancel Request: the cancellation code, then the transaction.
    if (length != 6 || capacity < 6 || base::DecodeFixed16(data) != 0x4001) return -EPIPE;
    d->camera->CancelRequest();
  } else if (d->camera && requestType == 0x21 && request == 0x66) {
    d->camera->DeviceResetRequest();  // still-image class Device Reset
  } else if (d->camera && requestType == 0xA1 && request == 0x67) {
    reply = {4, 0, 0x01, 0x20};  // Get Device Status: OK
  } else {
    return -EPIPE;
  }
  // Requests without a reply, such as SET_CONFIGURATION, arrive here with an empty vector and
  // return 0 for success. The test below also keeps memcpy away from a null data pointer.
  size_t n = std::min(room, reply.size());
  if (n > 0) std::memcpy(data, reply.data(), n);
  return static_cast<int>(n);
}

// Files the URB in one of the client's queues, finishing it first when its outcome is already
// known. It neither completes the ioctl nor updates the FIFO; SubmitUrb does both afterwards.
void UsbTestbed::Impl::Submit(Incarnation* inc, ClientState* st, std::unique_ptr<Urb> urb) {
  usbdevfs_urb* u = urb->KernelUrb();
  Device* d = inc->device;
  switch (u->type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
      // A control URB's buffer starts with the setup packet and the data follows it. Reading the
      // device descriptor takes 8 + 18 = 26 bytes, and the actual length reported is 18, without
      // the setup part.
      if (urb->length() < 8) {
        urb->Finish(-EINVAL, 0);
      } else {
        int n = Control(d, urb->bytes(), urb->bytes() + 8, urb->length() - 8);
        urb->Finish(n < 0 ? n : 0, n < 0 ? 0 : static_cast<size_t>(n));
      }
      st->reapable.push_back(std::move(urb));
      return;
    }
    case USBDEVFS_URB_TYPE_BULK:
      if (!d->camera) {
        urb->Finish(-EPIPE, 0);
        st->reapable.push_back(std::move(urb));
      } else if (u->endpoint & 0x80) {
        // Queued even if the camera has data ready, so that reads are served in order. SubmitUrb
        // runs ServeIn next, so it may still finish within the same ioctl.
        st->pendingIn.push_back(std::move(urb));
      } else {
        ptp::TransferStatus status = d->camera->HandleBulkOut(urb->bytes(), urb->length());
        // An OUT transfer counts as all or nothing: 512 accepted bytes report 0 and 512, a stall
        // reports -EPIPE and 0.
        urb->Finish(ErrnoFor(status, 0), status == ptp::TransferStatus::kOk ? urb->length() : 0);
        st->reapable.push_back(std::move(urb));
      }
      return;
    case USBDEVFS_URB_TYPE_INTERRUPT:
      // Stays here until the client discards it, the device is unplugged or the client goes away.
      st->pendingInterrupt.push_back(std::move(urb));
      return;
    default:
      urb->Finish(-EINVAL, 0);
      st->reapable.push_back(std::move(urb));
      return;
  }
}

namespace {

// len bytes of the ioctl's argument, resolved into this process; null when they cannot be.
UMockdevIoctlData* ResolveArg(UMockdevIoctlClient* client, size_t len) {
  // The caller owns the returned reference. The reason for a failure is dropped, and callers
  // answer EFAULT.
  return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, len, nullptr);
}

// Takes a positive errno, which goes with a result of -1. URB statuses use negative ones, so the
// sign changes between the two.
void Complete(UMockdevIoctlClient* client, long result, int err) {
  umockdev_ioctl_client_complete(client, result, err);
}

}  // namespace

void UsbTestbed::Impl::SubmitUrb(Incarnation* inc, ClientState* st, UMockdevIoctlClient* client) {
  if (!inc->alive) {
    Complete(client, -1, ENODEV);
    return;
  }
  auto urb = std::make_unique<Urb>();
  urb->data = ResolveArg(client, sizeof(usbdevfs_urb));
  if (!urb->data) {
    Complete(client, -1, EFAULT);
    return;
  }
  // A zero-length transfer has no buffer, and bytes() is then null with length() 0.
  if (urb->KernelUrb()->buffer_length > 0) {
    urb->buffer =
        umockdev_ioctl_data_resolve(urb->data, offsetof(usbdevfs_urb, buffer),
                                    static_cast<gsize>(urb->KernelUrb()->buffer_length), nullptr);
    if (!urb->buffer) {
      Complete(client, -1, EFAULT);
      return;
    }
  }
  // Set before Submit, which may finish the URB at once and would otherwise have its result
  // overwritten.
  urb->KernelUrb()->status = -EINPROGRESS;
  urb->KernelUrb()->actual_length = 0;
  Submit(inc, st, std::move(urb));
  // The ioctl succeeds even when the transfer failed; that error is in the URB's status and
  // reaches the client when it reaps.
  Complete(client, 0, 0);
  // Runs after any kind of submission, because a command just sent OUT can give the camera data
  // for an IN transfer queued earlier.
  ServeIn(inc);
  UpdateSignal(inc);
}

// Serves the blocking and the non-blocking request alike and does not wait. Finished URBs can
// still be collected after an unplug; ENODEV comes only once the queue is empty, which is what
// USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises.
void UsbTestbed::Impl::ReapUrb(Incarnation* inc, ClientState* st, UMockdevIoctlClient* client) {
  if (st->reapable.empty()) {
    Complete(client, -1, inc->alive ? EAGAIN : ENODEV);
    return;
  }
  std::unique_ptr<Urb> urb = std::move(st->reapable.front());
  st->reapable.pop_front();
  UMockdevIoctlData* slot = ResolveArg(client, sizeof(void*));
  if (!slot) {
    Complete(client, -1, EFAULT);
    return;
  }
  // Points the client's result at its own URB. This must precede Complete, which sends the changes
  // back to the client.
  umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
  Complete(client, 0, 0);
  g_object_unref(slot);
  UpdateSignal(inc);
}

// Cancels a transfer that is still waiting. One that already finished is not searched for and
// gives EINVAL; it stays reapable with its own result.
void UsbTestbed::Impl::DiscardUrb(Incarnation* inc, ClientState* st, UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong address = 0;
  // For this request the argument is the URB's address in the client, so its value is copied out
  // and later compared with client_addr.
  std::memcpy(&address, arg->data,
              std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
  for (UrbQueue* q : {&st->pendingIn, &st->pendingInterrupt}) {
    for (auto it = q->begin(); it != q->end(); ++it) {
      if ((*it)->data->client_addr != address) continue;
      (*it)->Finish(-ENOENT, 0);
      // A cancelled URB must still be reaped, and shows -ENOENT there. The erase below invalidates
      // the iterator, so the loop is left right after it.
      st->reapable.push_back(std::move(*it));
      q->erase(it);
      Complete(client, 0, 0);
      UpdateSignal(inc);
      return;
    }
  }
  Complete(client, -1, EINVAL);
}

void UsbTestbed::Impl::ControlTransfer(Incarnation* inc, UMockdevIoctlClient* client) {
  Device* d = inc->device;
  UMockdevIoctlData* ct = ResolveArg(client, sizeof(usbdevfs_ctrltransfer));
  if (!ct) {
    Complete(client, -1, EFAULT);
    return;
  }
  auto* c = reinterpret_cast<usbdevfs_ctrltransfer*>(ct->data);
  // Rebuilds the wire form of the setup packet from the ioctl's fields, low byte first, so that
  // Control serves this path and control URBs alike.
  uint8_t setup[8] = {c->bRequestType, c->bRequest};
  base::EncodeFixed16(setup + 2, c->wValue);
  base::EncodeFixed16(setup + 4, c->wIndex);
  base::EncodeFixed16(setup + 6, c->wLength);
  UMockdevIoctlData* buf = nullptr;
  if (c->wLength > 0) {
    buf =
        umockdev_ioctl_data_resolve(ct, offsetof(usbdevfs_ctrltransfer, data), c->wLength, nullptr);
  }
  // A missing buffer is passed as capacity 0, so Control does not touch the null pointer.
  int n = inc->alive ? Control(d, setup, buf ? buf->data : nullptr, buf ? c->wLength : 0) : -ENODEV;
  if (buf) g_object_unref(buf);
  g_object_unref(ct);
  // Control's single value is split for the ioctl: 18 becomes result 18 with errno 0, and -EPIPE
  // becomes result -1 with EPIPE.
  Complete(client, n < 0 ? -1 : n, n < 0 ? -n : 0);
}

// Handles one request with the lock held throughout. Each branch completes the ioctl once and
// returns TRUE, which tells umockdev that it was handled.
gboolean UsbTestbed::Impl::HandleIoctl(Incarnation* inc, UMockdevIoctlClient* client) {
  base::MutexLock guard(&lock);
  const gulong request = umockdev_ioctl_client_get_request(client);
  Device* d = inc->device;
  // Creates the entry on first use. Other clients coming and going do not move it, since map
  // elements stay in place.
  ClientState& st = inc->clients[client];

  switch (request) {
    case USBDEVFS_SUBMITURB:
      SubmitUrb(inc, &st, client);
      return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      ReapUrb(inc, &st, client);
      return TRUE;
    case USBDEVFS_DISCARDURB:
      DiscardUrb(inc, &st, client);
      return TRUE;
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = ResolveArg(client, sizeof(uint32_t));
      if (caps) {
        std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
        g_object_unref(caps);
      }
      Complete(client, caps ? 0 : -1, caps ? 0 : EFAULT);
      return TRUE;
    }
    case USBDEVFS_CONNECTINFO: {
      UMockdevIoctlData* info = ResolveArg(client, sizeof(usbdevfs_connectinfo));
      if (info) {
        usbdevfs_connectinfo ci{};
        ci.devnum = static_cast<unsigned>(inc->devnum);
        std::memcpy(info->data, &ci, sizeof ci);
        g_object_unref(info);
      }
      Complete(client, info ? 0 : -1, info ? 0 : EFAULT);
      return TRUE;
    }
    case USBDEVFS_GET_SPEED:
      Complete(client, 3, 0);  // USB_SPEED_HIGH
      return TRUE;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
      UMockdevIoctlData* ep = ResolveArg(client, sizeof(unsigned int));
      unsigned int endpoint = 0;
      if (ep) {
        std::memcpy(&endpoint, ep->data, sizeof endpoint);
        g_object_unref(ep);
      }
      if (!inc->alive) {
        Complete(client, -1, ENODEV);
      } else {
        // Same rule as CLEAR_FEATURE in Control: 0x81 clears the stall, 0x02 does not.
        if (d->camera && (endpoint & 0x80)) d->camera->ClearStall();
        Complete(client, 0, 0);
      }
      return TRUE;
    }
    case USBDEVFS_RESET:
      // A reset keeps the incarnation, so the node and device number do not change and queued URBs
      // stay queued.
      if (d->camera && inc->alive) d->camera->ResetTransport();
      Complete(client, inc->alive ? 0 : -1, inc->alive ? 0 : ENODEV);
      return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_FORBID_SUSPEND:
    case USBDEVFS_ALLOW_SUSPEND:
      // Claims, alternate settings and configurations are not recorded; the answer depends only on
      // whether the device is still plugged in.
      Complete(client, inc->alive ? 0 : -1, inc->alive ? 0 : ENODEV);
      return TRUE;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      Complete(client, -1, ENODATA);  // no kernel driver is bound
      return TRUE;
    case USBDEVFS_CONTROL:
      ControlTransfer(inc, client);
      return TRUE;
    default:
      Complete(client, -1, ENOTTY);
      return TRUE;
  }
}

void UsbTestbed::Impl::ClientVanished(Incarnation* inc, UMockdevIoctlClient* client) {
  base::MutexLock guard(&lock);
  inc->clients.erase(client);
  // The erased client may have held the only reapable URB, and the FIFO must then be filled again.
  UpdateSignal(inc);
}

// Makes the device appear: first the ioctl handler, then the node, then the device description
// that announces it. A client reacting to the announcement thus finds a node that already answers.
// On failure *error is set and the device's current incarnation stays null.
bool UsbTestbed::Impl::Plug(Device* d, std::string* error) {
  auto inc = std::make_unique<Incarnation>();
  inc->impl = this;
  inc->device = d;
  inc->devnum = nextDevnum++;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBus, inc->devnum);
  inc->devnode = node;

  inc->handler = umockdev_ioctl_base_new();
  g_signal_connect(inc->handler, "handle-ioctl", G_CALLBACK(OnHandleIoctl), inc.get());
  g_signal_connect(inc->handler, "client-vanished", G_CALLBACK(OnClientVanished), inc.get());
  GError* gerror = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, inc->devnode.c_str(), inc->handler, &gerror)) {
    *error = std::string("attach ioctl: ") + (gerror ? gerror->message : "?");
    if (gerror) g_error_free(gerror);
    return false;
  }

  const bool isHub = d->kind == Kind::kHub;
  std::string sysname = isHub ? "usb1" : "1-" + std::to_string(d->port);
  // Devices sit below the hub in the sysfs tree, for example /devices/usb1/1-2 for port 2, so the
  // hub has to be added first.
  std::string devpath = isHub ? "/devices/usb1" : "/devices/usb1/" + sysname;
  char text[4096];
  // In the attribute lines the escaped backslash-n belongs to the value, as sysfs values end in a
  // newline, and the real newline ends the line. The vendor and product bytes are swapped because
  // the descriptor stores the low byte first.
  std::snprintf(text, sizeof text,
                "P: %s\n"
                "E: SUBSYSTEM=usb\n"
                "E: DEVTYPE=usb_device\n"
                "E: DRIVER=usb\n"
                "E: BUSNUM=%03d\n"
                "E: DEVNUM=%03d\n"
                "E: DEVNAME=%s\n"
                "E: ID_MODEL=%s\n"
                "A: busnum=%d\\n\n"
                "A: devnum=%d\\n\n"
                "A: devpath=%s\\n\n"
                "A: speed=480\\n\n"
                "A: bConfigurationValue=1\\n\n"
                "A: bNumConfigurations=1\\n\n"
                "A: bNumInterfaces= 1\\n\n"
                "A: idVendor=%02x%02x\\n\n"
                "A: idProduct=%02x%02x\\n\n"
                "A: manufacturer=Kelvor\\n\n"
                "H: descriptors=%s\n",
                devpath.c_str(), kBus, inc->devnum, inc->devnode.c_str(),
                Printable(d->product).c_str(), kBus, inc->devnum,
                isHub ? "0" : std::to_string(d->port).c_str(), d->descriptors[9], d->descriptors[8],
                d->descriptors[11], d->descriptors[10], Hex(d->descriptors).c_str());
  // The node is ours alone: the description names no node ("N:"), so
  // umockdev neither makes one nor replaces this FIFO once the device is
  // visible. It exists before the add uevent, so a client that reacts at once
  // opens the FIFO this incarnation signals, and no other.
  std::string nodePath = root + inc->devnode;
  std::string dir = nodePath.substr(0, nodePath.rfind('/'));
  g_mkdir_with_parents(dir.c_str(), 0755);
  inc->fifo = MakeFifoNode(nodePath, error);
  if (inc->fifo < 0) return false;
  if (!umockdev_testbed_add_from_string(testbed, text, &gerror)) {
    *error = std::string("add device: ") + (gerror ? gerror->message : "?");
    if (gerror) g_error_free(gerror);
    return false;
  }
  struct stat st {};
  // Uses lstat so that a symbolic link put in place of the FIFO is noticed rather than followed.
  if (::lstat(nodePath.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    *error = "umockdev replaced the node " + inc->devnode;
    return false;
  }
  d->syspath = "/sys" + devpath;
  std::string product = d->product + "\n";
  umockdev_testbed_set_attribute(testbed, d->syspath.c_str(), "product", product.c_str());
  {
    // Handlers may already be running for this node and take the same lock, so it is held only to
    // publish the incarnation.
    base::MutexLock guard(&lock);
    // Must come before the move below, which leaves inc null.
    d->current = inc.get();
    incarnations.push_back(std::move(inc));
  }
  return true;
}

std::unique_ptr<UsbTestbed> UsbTestbed::Create(std::string* error) {
  const char* preload = std::getenv("LD_PRELOAD");
  // Without the preload library, opens of /dev and /sys would reach the real system instead of the
  // testbed.
  if (!preload || !std::strstr(preload, "libumockdev-preload")) {
    *error = "not running under libumockdev-preload";
    return nullptr;
  }
  std::unique_ptr<UsbTestbed> tb(new UsbTestbed());
  tb->impl_ = std::make_unique<Impl>();
  Impl& impl = *tb->impl_;
  impl.testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(impl.testbed);
  impl.root = root;
  g_free(root);
  impl.hub = std::make_unique<Device>();
  impl.hub->kind = Kind::kHub;
  impl.hub->product = "EHCI Host Controller";
  impl.hub->descriptors = Descriptors(Kind::kHub, 64);
  // The hub goes first: it is the parent of the later devices and takes device number 1.
  if (!impl.Plug(impl.hub.get(), error)) return nullptr;
  return tb;
}

UsbTestbed::~UsbTestbed() {
  if (!impl_) return;
  if (impl_->testbed) g_object_unref(impl_->testbed);
  // Includes the incarnations of past plug-ins, which keep their FIFO and handler open until here.
  for (auto& inc : impl_->incarnations) {
    if (inc->fifo >= 0) ::close(inc->fifo);
    if (inc->handler) g_object_unref(inc->handler);
  }
}

// Returns the new index even when plugging fails. The device is then listed as unplugged, and
// Replug can try again.
size_t UsbTestbed::AddDevice(const DeviceSpec& wanted) {
  auto d = std::make_unique<Device>();
  d->kind = wanted.kind == DeviceKind::kCamera        ? Kind::kCamera
            : wanted.kind == DeviceKind::kMassStorage ? Kind::kMassStorage
                                                      : Kind::kOther;
  d->product = wanted.product;
  // Ports count from 1 while indexes count from 0, so device 0 is 1-1. Port 0 is left to the hub.
  d->port = static_cast<int>(impl_->devices.size()) + 1;
  size_t index = impl_->devices.size();
  uint16_t maxPacket = 512;
  if (d->kind == Kind::kCamera) {
    SimCameraConfig config = wanted.camera;
    config.product = wanted.product;
    maxPacket = config.maxPacketSize;
    d->camera = std::make_shared<SimCamera>(config);
    Impl* impl = impl_.get();
    d->camera->SetLogSink([impl, index](const LoggedOperation& op) {
      if (impl->observer) impl->observer(index, op);
    });
  }
  d->descriptors = Descriptors(d->kind, maxPacket);
  Device* raw = d.get();
  impl_->devices.push_back(std::move(d));
  std::string error;
  if (!impl_->Plug(raw, &error)) std::fprintf(stderr, "simcam-runner: %s\n", error.c_str());
  return index;
}

// Removes the device in two stages: first its waiting transfers fail under the lock, then the
// removal is announced. The incarnation is kept, so clients with the node open can still reap.
bool UsbTestbed::Unplug(size_t index, std::string* error) {
  if (index >= impl_->devices.size()) {
    *error = "no device " + std::to_string(index);
    return false;
  }
  Device* d = impl_->devices[index].get();
  {
    base::MutexLock guard(&impl_->lock);
    Incarnation* inc = d->current;
    if (!inc) {
      *error = "device " + std::to_string(index) + " is not plugged in";
      return false;
    }
    // Set under the lock, so no URB can be queued after the queues are emptied below.
    inc->alive = false;
    d->current = nullptr;
    if (d->camera) d->camera->Unplug();
    for (auto& entry : inc->clients) {
      ClientState& st = entry.second;
      for (UrbQueue* q : {&st.pendingIn, &st.pendingInterrupt}) {
        while (!q->empty()) {
          q->front()->Finish(-ENODEV, 0);
          st.reapable.push_back(std::move(q->front()));
          q->pop_front();
        }
      }
    }
    // Wakes clients in poll(), which then reap their failed URBs and learn that the device is
    // gone.
    impl_->UpdateSignal(inc);
  }
  // Sent after the lock is released and before the sysfs entry goes, so a listener can still look
  // the device up.
  umockdev_testbed_uevent(impl_->testbed, d->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, d->syspath.c_str());
  return true;
}

bool UsbTestbed::Replug(size_t index, std::string* error) {
  if (index >= impl_->devices.size()) {
    *error = "no device " + std::to_string(index);
    return false;
  }
  Device* d = impl_->devices[index].get();
  {
    base::MutexLock guard(&impl_->lock);
    if (d->current) {
      *error = "device " + std::to_string(index) + " is plugged in";
      return false;
    }
  }
  // The camera comes back before Plug announces the device, so a client that connects at once
  // finds it working. The lock was released above because Plug takes it.
  if (d->camera) d->camera->Replug();
  return impl_->Plug(d, error);
}

size_t UsbTestbed::DeviceCount() const { return impl_->devices.size(); }

// Null for an index out of range and for a device that is not a camera.
std::shared_ptr<SimCamera> UsbTestbed::Camera(size_t index) const {
  return index < impl_->devices.size() ? impl_->devices[index]->camera : nullptr;
}

std::string UsbTestbed::Describe(size_t index) const {
  if (index >= impl_->devices.size()) return "";
  Device* d = impl_->devices[index].get();
  // Needed for current, which Unplug and Plug change. A plugged camera reads like "0 camera port
  // 1-1 at /dev/bus/usb/001/002", followed by its product.
  base::MutexLock guard(&impl_->lock);
  const char* kind = d->kind == Kind::kCamera        ? "camera"
                     : d->kind == Kind::kMassStorage ? "mass-storage"
                                                     : "other";
  std::string s = std::to_string(index) + " " + kind + " port 1-" + std::to_string(d->port);
  s += d->current ? " at " + d->current->devnode : " unplugged";
  return s + " product " + Printable(d->product);
}

std::string UsbTestbed::RootDir() const { return impl_->root; }

void UsbTestbed::SetOperationObserver(
    std::function<void(size_t, const LoggedOperation&)> observer) {
  impl_->observer = std::move(observer);
}

}  // namespace simcam::runner
