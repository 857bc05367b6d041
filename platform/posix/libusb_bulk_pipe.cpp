#include "platform/posix/libusb_bulk_pipe.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "ptp/codes.h"

namespace platform::posix {
namespace {

constexpr uint8_t kClassStillImage = 6;
constexpr uint8_t kSubclassStillImage = 1;
constexpr uint8_t kProtocolPtp = 1;
constexpr uint8_t kClassMassStorage = 8;

struct UsbInterfaceInfo {
  bool stillImage = false;
  bool massStorage = false;
  int number = 0;
  int altSetting = 0;
  uint8_t bulkOut = 0;
  uint8_t bulkIn = 0;
  uint8_t interruptIn = 0;
  size_t maxPacketSize = 512;
};

void ScanInterfaces(libusb_device* device, UsbInterfaceInfo* info) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0) {
    return;
  }
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      if (alt.bInterfaceClass == kClassMassStorage) info->massStorage = true;
      if (info->stillImage || alt.bInterfaceClass != kClassStillImage ||
          alt.bInterfaceSubClass != kSubclassStillImage || alt.bInterfaceProtocol != kProtocolPtp) {
        continue;
      }
      UsbInterfaceInfo found;
      found.number = alt.bInterfaceNumber;
      found.altSetting = alt.bAlternateSetting;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
        if (type == LIBUSB_TRANSFER_TYPE_BULK && in && found.bulkIn == 0) {
          found.bulkIn = ep.bEndpointAddress;
          found.maxPacketSize = ep.wMaxPacketSize & 0x7FF;
        } else if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && found.bulkOut == 0) {
          found.bulkOut = ep.bEndpointAddress;
        } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && found.interruptIn == 0) {
          found.interruptIn = ep.bEndpointAddress;
        }
      }
      if (found.bulkIn == 0 || found.bulkOut == 0) continue;
      if (found.maxPacketSize == 0) found.maxPacketSize = 512;
      found.stillImage = true;
      found.massStorage = info->massStorage;
      *info = found;
    }
  }
  libusb_free_config_descriptor(config);
}

// "<bus>-<port>.<port>..." as the kernel names the device in sysfs.
std::string PortPath(libusb_device* device) {
  uint8_t ports[8];
  int n = libusb_get_port_numbers(device, ports, sizeof ports);
  std::string path = std::to_string(libusb_get_bus_number(device)) + "-";
  if (n <= 0) return path + "a" + std::to_string(libusb_get_device_address(device));
  for (int i = 0; i < n; ++i) {
    if (i > 0) path += ".";
    path += std::to_string(ports[i]);
  }
  return path;
}

std::wstring WidenAscii(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring Utf8ToWide(const std::string& s) {
  std::wstring out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    bool valid = extra >= 0 && i + static_cast<size_t>(extra) < s.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!valid) {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

std::wstring DescribeDevice(libusb_device* device) {
  libusb_device_descriptor desc;
  if (libusb_get_device_descriptor(device, &desc) != 0) return L"USB device";
  if (desc.iProduct != 0) {
    // The kernel keeps iProduct, in UTF-8, without the device being opened.
    std::ifstream product("/sys/bus/usb/devices/" + PortPath(device) + "/product");
    std::string line;
    if (product && std::getline(product, line) && !line.empty()) return Utf8ToWide(line);
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) == 0) {
      unsigned char text[256];
      int n = libusb_get_string_descriptor_ascii(handle, desc.iProduct, text, sizeof text - 1);
      libusb_close(handle);
      if (n > 0)
        return WidenAscii(std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)));
    }
  }
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "USB device %04X:%04X", desc.idVendor, desc.idProduct);
  return WidenAscii(fallback);
}

std::wstring DeviceId(libusb_device* device) { return WidenAscii("usb:" + PortPath(device)); }

ptp::TransferStatus StatusOf(int rc) {
  switch (rc) {
    case LIBUSB_SUCCESS:
      return ptp::TransferStatus::kOk;
    case LIBUSB_ERROR_TIMEOUT:
      return ptp::TransferStatus::kTimeout;
    case LIBUSB_ERROR_PIPE:
      return ptp::TransferStatus::kStall;
    case LIBUSB_ERROR_NO_DEVICE:
      return ptp::TransferStatus::kNoDevice;
    default:
      return ptp::TransferStatus::kError;
  }
}

class DeviceList {
 public:
  DeviceList() {
    libusb_context* context = UsbContext();
    ssize_t n = context ? libusb_get_device_list(context, &list_) : -1;
    count_ = n > 0 ? static_cast<size_t>(n) : 0;
    ok_ = n >= 0;
  }
  ~DeviceList() {
    if (list_) libusb_free_device_list(list_, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  bool ok() const { return ok_; }
  size_t size() const { return count_; }
  libusb_device* operator[](size_t i) const { return list_[i]; }

  libusb_device* Find(const std::wstring& id) const {
    for (size_t i = 0; i < count_; ++i) {
      if (DeviceId(list_[i]) == id) return list_[i];
    }
    return nullptr;
  }

 private:
  libusb_device** list_ = nullptr;
  size_t count_ = 0;
  bool ok_ = false;
};

// One transfer of the stream ring and its buffer.
struct StreamSlot {
  libusb_transfer* transfer = nullptr;
  std::unique_ptr<uint8_t[]> buffer;
  int done = 0;  // set by the completion callback, on the thread handling events
};

void LIBUSB_CALL OnStreamTransferDone(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

ptp::TransferStatus StatusOfTransfer(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return ptp::TransferStatus::kOk;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return ptp::TransferStatus::kTimeout;
    case LIBUSB_TRANSFER_STALL:
      return ptp::TransferStatus::kStall;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return ptp::TransferStatus::kNoDevice;
    default:
      return ptp::TransferStatus::kError;
  }
}

// The data phase of a stream goes through a ring of transfers that lives as
// long as the pipe. A sink that can write straight from a transfer's buffer
// borrows it and hands it back; only then is it submitted again, so a slow
// sink holds the pipe back by the ring and no further.
class LibusbBulkPipe : public ptp::BulkPipe, private PieceLender {
 public:
  // The ring is made and touched now, so that the connection's first image
  // does not wait for it; a stream makes it if this failed.
  LibusbBulkPipe(libusb_device_handle* handle, const UsbInterfaceInfo& info, bool reattach)
      : handle_(handle), info_(info), reattach_(reattach) {
    MakeRing();
  }

  ~LibusbBulkPipe() override {
    for (StreamSlot& slot : ring_) libusb_free_transfer(slot.transfer);
    libusb_release_interface(handle_, info_.number);
    if (reattach_) libusb_attach_kernel_driver(handle_, info_.number);
    libusb_close(handle_);
  }

  ptp::TransferStatus BulkOut(const uint8_t* data, size_t n, size_t* sent, int timeoutMs) override {
    *sent = 0;
    while (*sent < n) {
      const int piece = static_cast<int>(std::min(n - *sent, ptp::kChunkBytes));
      int actual = 0;
      int rc = libusb_bulk_transfer(handle_, info_.bulkOut, const_cast<uint8_t*>(data + *sent),
                                    piece, &actual, static_cast<unsigned>(timeoutMs));
      *sent += static_cast<size_t>(actual);
      if (rc != 0) return StatusOf(rc);
      if (actual < piece) return ptp::TransferStatus::kError;
    }
    if (n > 0 && n % info_.maxPacketSize == 0) {
      // The receiver sees the end of the transfer only by a short packet.
      int actual = 0;
      int rc = libusb_bulk_transfer(handle_, info_.bulkOut, nullptr, 0, &actual,
                                    static_cast<unsigned>(timeoutMs));
      if (rc != 0) return StatusOf(rc);
    }
    return ptp::TransferStatus::kOk;
  }

  ptp::TransferStatus BulkIn(uint8_t* data, size_t capacity, size_t* received,
                             int timeoutMs) override {
    *received = 0;
    if (capacity == 0) return ptp::TransferStatus::kOk;
    if (!early_.empty()) return TakeEarly(data, capacity, received);
    const size_t chunk = ptp::WholePackets(ptp::kChunkBytes, info_.maxPacketSize);
    do {
      const int piece = static_cast<int>(std::min(capacity - *received, chunk));
      int actual = 0;
      int rc = libusb_bulk_transfer(handle_, info_.bulkIn, data + *received, piece, &actual,
                                    static_cast<unsigned>(timeoutMs));
      *received += static_cast<size_t>(actual);
      if (rc != 0) return StatusOf(rc);
      if (actual < piece) break;  // a short or zero-length packet ended the transfer
    } while (*received < capacity);
    return ptp::TransferStatus::kOk;
  }

  ptp::TransferStatus BulkInStream(uint64_t total, DataSink* sink, int timeoutMs,
                                   uint64_t* received) override {
    *received = 0;
    if (total == 0) return ptp::TransferStatus::kOk;
    if (!early_.empty() || !MakeRing())
      return BulkPipe::BulkInStream(total, sink, timeoutMs, received);
    Stream stream;
    stream.total = total;
    stream.timeoutMs = timeoutMs;
    for (StreamSlot& slot : ring_) {
      if (!Refill(&slot, &stream)) break;
    }
    // Until every transfer is back from the camera and from the sink.
    while (!stream.inFlight.empty() || stream.lent > 0) {
      if (!stream.ended && sink->Abandoned()) Abandon(&stream);
      SubmitReturned(&stream);
      if (stream.inFlight.empty()) {
        if (stream.lent > 0) WaitForReturned();
        continue;
      }
      StreamSlot* slot = stream.inFlight.front();
      if (slot->done == 0) {
        // Short enough that an abandoned sink is seen soon on a stalled link.
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(UsbContext(), &tv, &slot->done);
        continue;
      }
      stream.inFlight.pop_front();
      Complete(slot, &stream, sink);
    }
    *received = stream.received;
    return stream.status;
  }

  ptp::TransferStatus InterruptIn(uint8_t* data, size_t capacity, size_t* received,
                                  int timeoutMs) override {
    *received = 0;
    if (info_.interruptIn == 0) return ptp::TransferStatus::kError;
    int actual = 0;
    int rc = libusb_interrupt_transfer(handle_, info_.interruptIn, data,
                                       static_cast<int>(std::min<size_t>(capacity, INT_MAX)),
                                       &actual, static_cast<unsigned>(timeoutMs));
    *received = static_cast<size_t>(actual);
    return StatusOf(rc);
  }

  ptp::TransferStatus ClearHalt(ptp::Endpoint endpoint) override {
    uint8_t address = endpoint == ptp::Endpoint::kBulkOut  ? info_.bulkOut
                      : endpoint == ptp::Endpoint::kBulkIn ? info_.bulkIn
                                                           : info_.interruptIn;
    if (address == 0) return ptp::TransferStatus::kError;
    return StatusOf(libusb_clear_halt(handle_, address));
  }

  ptp::TransferStatus ResetDevice(bool portReset) override {
    if (portReset) return StatusOf(libusb_reset_device(handle_));
    const int rc = libusb_control_transfer(handle_, kClassInterfaceOut, kStillImageDeviceReset, 0,
                                           info_.number, nullptr, 0, kControlTimeoutMs);
    if (rc < 0) return StatusOf(rc);
    libusb_clear_halt(handle_, info_.bulkIn);
    libusb_clear_halt(handle_, info_.bulkOut);
    return ptp::TransferStatus::kOk;
  }

  ptp::TransferStatus CancelTransaction(uint32_t tid) override {
    early_.clear();  // read ahead of a data phase that is given up
    uint8_t cancel[6] = {static_cast<uint8_t>(kCancelCode & 0xFF),
                         static_cast<uint8_t>(kCancelCode >> 8),
                         static_cast<uint8_t>(tid),
                         static_cast<uint8_t>(tid >> 8),
                         static_cast<uint8_t>(tid >> 16),
                         static_cast<uint8_t>(tid >> 24)};
    int rc = libusb_control_transfer(handle_, kClassInterfaceOut, kStillImageCancel, 0,
                                     info_.number, cancel, sizeof cancel, kCancelTimeoutMs);
    if (rc < 0) return StatusOf(rc);
    const auto deadline = std::chrono::steady_clock::now() + kCancelReadyWait;
    for (;;) {
      uint8_t status[32];
      rc = libusb_control_transfer(handle_, kClassInterfaceIn, kStillImageGetDeviceStatus, 0,
                                   info_.number, status, sizeof status, kCancelTimeoutMs);
      if (rc < 0) return StatusOf(rc);
      if (rc >= 4 && (status[2] | status[3] << 8) == kResponseOk) break;
      if (std::chrono::steady_clock::now() >= deadline) return ptp::TransferStatus::kTimeout;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    libusb_clear_halt(handle_, info_.bulkIn);
    libusb_clear_halt(handle_, info_.bulkOut);
    return ptp::TransferStatus::kOk;
  }

  size_t MaxPacketSize() const override { return info_.maxPacketSize; }

 private:
  // Still-image class requests: the one that returns the device to its idle
  // state, and the cancelling of a transaction with the status poll after it.
  static constexpr uint8_t kStillImageCancel = 0x64;
  static constexpr uint8_t kStillImageDeviceReset = 0x66;
  static constexpr uint8_t kStillImageGetDeviceStatus = 0x67;
  static constexpr uint16_t kCancelCode = ptp::kEventCancelTransaction;
  static constexpr unsigned kResponseOk = ptp::kRespOk;
  static constexpr uint8_t kClassInterfaceOut = 0x21;  // host to device, class, interface
  static constexpr uint8_t kClassInterfaceIn = 0xA1;   // device to host, class, interface
  static constexpr unsigned kControlTimeoutMs = 2000;
  // A service that gives up a download has little time left to end in.
  static constexpr unsigned kCancelTimeoutMs = 300;
  static constexpr auto kCancelReadyWait = std::chrono::milliseconds(500);

  struct Stream {
    uint64_t total = 0;
    int timeoutMs = 0;
    uint64_t asked = 0;      // bytes the submitted transfers ask for
    uint64_t received = 0;   // bytes handed to the sink
    bool ended = false;      // the data phase is over: complete, short or failed
    bool tail = false;       // a transfer is out for the container after the data phase
    bool abandoned = false;  // the sink wants no more: what is still out is dropped
    ptp::TransferStatus status = ptp::TransferStatus::kOk;
    std::deque<StreamSlot*> inFlight;  // in submission order
    size_t lent = 0;                   // buffers the sink has not handed back
  };

  // PieceLender, from the sink's thread: queues the slot for resubmission
  // and wakes the stream's loop, wherever it waits.
  void Returned(const uint8_t* data) override {
    {
      base::MutexLock lock(&returnLock_);
      for (StreamSlot& slot : ring_) {
        if (slot.buffer.get() == data) returned_.push_back(&slot);
      }
    }
    returnedChanged_.SignalAll();
    libusb_interrupt_event_handler(UsbContext());
  }

  void SubmitReturned(Stream* stream) {
    std::vector<StreamSlot*> back;
    {
      base::MutexLock lock(&returnLock_);
      back.swap(returned_);
    }
    for (StreamSlot* slot : back) {
      --stream->lent;
      Refill(slot, stream);
    }
  }

  void WaitForReturned() {
    base::MutexLock lock(&returnLock_);
    while (returned_.empty()) returnedChanged_.Wait(&returnLock_);
  }

  bool MakeRing() {
    if (!ring_.empty()) return true;
    std::vector<StreamSlot> ring(kStreamTransfers);
    for (StreamSlot& slot : ring) {
      slot.transfer = libusb_alloc_transfer(0);
      slot.buffer.reset(new (std::nothrow) uint8_t[kStreamTransferBytes]);
      if (slot.transfer == nullptr || !slot.buffer) {
        for (StreamSlot& made : ring) libusb_free_transfer(made.transfer);
        return false;
      }
      // Touched now, so that no page faults in while the camera sends.
      std::memset(slot.buffer.get(), 0, kStreamTransferBytes);
    }
    ring_ = std::move(ring);
    return true;
  }

  // A free slot goes on with the data phase; once all of it is asked for,
  // one slot reads a packet of what follows (the response), kept for the
  // next BulkIn, so that the response needs no round trip of its own. True
  // unless a submission failed.
  bool Refill(StreamSlot* slot, Stream* stream) {
    if (!stream->ended && stream->asked < stream->total) return Submit(slot, stream);
    const bool whole = !stream->ended || stream->received == stream->total;
    if (stream->asked < stream->total || stream->tail || !whole || stream->abandoned) return true;
    stream->tail = true;
    return Submit(slot, stream, info_.maxPacketSize);
  }

  // Whole packets until the last piece, which asks for exactly the rest, so
  // no piece of the data phase reaches into the response container.
  bool Submit(StreamSlot* slot, Stream* stream, size_t tailBytes = 0) {
    const size_t chunk = ptp::WholePackets(kStreamTransferBytes, info_.maxPacketSize);
    const uint64_t rest = stream->total - stream->asked;
    const int length = static_cast<int>(tailBytes > 0 ? tailBytes : rest < chunk ? rest : chunk);
    slot->done = 0;
    libusb_fill_bulk_transfer(slot->transfer, handle_, info_.bulkIn, slot->buffer.get(), length,
                              OnStreamTransferDone, &slot->done,
                              static_cast<unsigned>(stream->timeoutMs));
    const int rc = libusb_submit_transfer(slot->transfer);
    if (rc != 0) {
      stream->ended = true;
      if (stream->status == ptp::TransferStatus::kOk) stream->status = StatusOf(rc);
      return false;
    }
    if (tailBytes == 0) stream->asked += static_cast<uint64_t>(length);
    stream->inFlight.push_back(slot);
    return true;
  }

  // Hands a finished transfer to the sink and keeps the ring full; after a
  // short packet or a failure the transfers still out are cancelled.
  void Complete(StreamSlot* slot, Stream* stream, DataSink* sink) {
    libusb_transfer* t = slot->transfer;
    if (stream->ended) {
      // Only the tail or a transfer after a short one can hold bytes: the
      // next container. A cancelled transfer may have taken some too.
      const bool read =
          t->status == LIBUSB_TRANSFER_COMPLETED || t->status == LIBUSB_TRANSFER_CANCELLED;
      if (!stream->abandoned && read && t->actual_length > 0 && early_.empty()) {
        early_.assign(slot->buffer.get(), slot->buffer.get() + t->actual_length);
      }
      return;
    }
    stream->status = StatusOfTransfer(t->status);
    const bool failed = t->status != LIBUSB_TRANSFER_COMPLETED;
    bool lent = false;
    if (!failed && t->actual_length > 0) {
      const size_t n = static_cast<size_t>(t->actual_length);
      stream->received += n;
      lent = sink->Lend(slot->buffer.get(), n, this);
      if (lent) {
        ++stream->lent;
      } else {
        sink->Take(slot->buffer.get(), n);
      }
    }
    if (failed || t->actual_length < t->length) {
      stream->ended = true;
      for (StreamSlot* other : stream->inFlight) libusb_cancel_transfer(other->transfer);
      return;
    }
    if (stream->received == stream->total) stream->ended = true;
    if (!lent) Refill(slot, stream);
  }

  // The sink gave up: nothing more is submitted and what is out is cancelled.
  void Abandon(Stream* stream) {
    stream->ended = true;
    stream->abandoned = true;
    stream->status = ptp::TransferStatus::kError;
    for (StreamSlot* slot : stream->inFlight) libusb_cancel_transfer(slot->transfer);
  }

  // A transfer that the stream had out past the end of its data phase.
  ptp::TransferStatus TakeEarly(uint8_t* data, size_t capacity, size_t* received) {
    const size_t n = std::min(capacity, early_.size());
    std::memcpy(data, early_.data(), n);
    early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(n));
    *received = n;
    return ptp::TransferStatus::kOk;
  }

  libusb_device_handle* handle_;
  UsbInterfaceInfo info_;
  bool reattach_;
  std::vector<StreamSlot> ring_;
  std::vector<uint8_t> early_;  // read ahead of the container it belongs to
  base::Mutex returnLock_;
  base::CondVar returnedChanged_;
  std::vector<StreamSlot*> returned_ GUARDED_BY(returnLock_);  // back from the sink
};

}  // namespace

libusb_context* UsbContext() {
  static libusb_context* const context = [] {
    libusb_context* created = nullptr;
    return libusb_init(&created) == 0 ? created : nullptr;
  }();
  return context;
}

namespace {

// An open or claim that libusb refused: gone when the device went away.
Status FromOpenError(int rc) {
  if (rc == LIBUSB_ERROR_NO_DEVICE) return Status::Gone(libusb_error_name(rc));
  return Status::Failed(libusb_error_name(rc));
}

}  // namespace

Status ListUsbPortableDevices(std::vector<std::wstring>* deviceIds) {
  DeviceList list;
  if (!list.ok()) return Status::Failed("no USB device list");
  deviceIds->clear();
  for (size_t i = 0; i < list.size(); ++i) {
    UsbInterfaceInfo info;
    ScanInterfaces(list[i], &info);
    if (info.stillImage || info.massStorage) deviceIds->push_back(DeviceId(list[i]));
  }
  return Status::Ok();
}

Status GetUsbDeviceDescription(const std::wstring& deviceId, std::wstring* description) {
  DeviceList list;
  if (!list.ok()) return Status::Failed("no USB device list");
  libusb_device* device = list.Find(deviceId);
  if (!device) return Status::Gone();
  *description = DescribeDevice(device);
  return Status::Ok();
}

std::unique_ptr<ptp::BulkPipe> OpenLibusbBulkPipe(const std::wstring& deviceId, Status* result) {
  Status ignored;
  if (!result) result = &ignored;
  DeviceList list;
  libusb_device* device = list.ok() ? list.Find(deviceId) : nullptr;
  if (!device) {
    *result = list.ok() ? Status::Gone() : Status::Failed("no USB device list");
    return nullptr;
  }
  UsbInterfaceInfo info;
  ScanInterfaces(device, &info);
  *result = Status::Failed("no still-image interface");
  if (!info.stillImage) return nullptr;

  libusb_device_handle* handle = nullptr;
  int rc = libusb_open(device, &handle);
  if (rc != 0) {
    *result = FromOpenError(rc);
    return nullptr;
  }
  bool detached = false;
  if (libusb_kernel_driver_active(handle, info.number) == 1) {
    detached = libusb_detach_kernel_driver(handle, info.number) == 0;
  }
  rc = libusb_claim_interface(handle, info.number);
  if (rc == 0 && info.altSetting != 0) {
    rc = libusb_set_interface_alt_setting(handle, info.number, info.altSetting);
    if (rc != 0) libusb_release_interface(handle, info.number);
  }
  if (rc != 0) {
    if (detached) libusb_attach_kernel_driver(handle, info.number);
    libusb_close(handle);
    *result = FromOpenError(rc);
    return nullptr;
  }
  libusb_clear_halt(handle, info.bulkIn);
  libusb_clear_halt(handle, info.bulkOut);
  if (info.interruptIn != 0) libusb_clear_halt(handle, info.interruptIn);
  *result = Status::Ok();
  return std::make_unique<LibusbBulkPipe>(handle, info, detached);
}

}  // namespace platform::posix
