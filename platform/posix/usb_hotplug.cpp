#include "platform/posix/usb_hotplug.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "base/mutex.h"
#include "platform/posix/libusb_bulk_pipe.h"

namespace platform::posix {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(1);
// Only a hot-plug message or the deregistration in StopUsbHotplugWatch
// wakes the watch's own context, so the slice can be long.
constexpr int kEventSliceSeconds = 60;

struct Watch {
  void (*onChange)() = nullptr;
  libusb_context* context = nullptr;  // the watch's own with hot-plug, else UsbContext()
  bool hotplug = false;
  libusb_hotplug_callback_handle handle = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> pending{0};  // events seen by the libusb callback, not yet delivered
  base::Mutex stopLock;         // with stopSignal, wakes the polling loop
  base::CondVar stopSignal;
  std::thread thread;
};

struct WatchState {
  base::Mutex watchLock;
  Watch* watch GUARDED_BY(watchLock) = nullptr;
};

// Never destroyed at exit, nor the watch: a watch still running then must
// not take the process down with a joinable thread.
WatchState& State() {
  static auto* state = new WatchState();
  return *state;
}

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* user) {
  // onChange may enumerate or open devices, which libusb does not allow
  // inside its callback: it is called after the event handling returns.
  static_cast<Watch*>(user)->pending++;
  return 0;
}

using DeviceKey = std::tuple<int, int, std::string>;

std::vector<DeviceKey> Snapshot(libusb_context* context) {
  std::vector<DeviceKey> keys;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < n; ++i) {
    uint8_t ports[8];
    int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
    keys.emplace_back(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                      std::string(ports, ports + (depth > 0 ? depth : 0)));
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  return keys;
}

// The watch handles events on a context of its own: on UsbContext() it
// would take turns with every transfer of open devices and wake for each.
// libusb's monitor thread files a hot-plug event with every context, and
// UsbContext()'s device list takes the same lock, so it misses no arrival.
libusb_context* WatchContext() {
  static libusb_context* const kContext = [] {
    libusb_context* created = nullptr;
    return libusb_init(&created) == 0 ? created : nullptr;
  }();
  return kContext;
}

void RunEvents(Watch* watch) {
  while (!watch->stop) {
    timeval slice{kEventSliceSeconds, 0};
    libusb_handle_events_timeout_completed(watch->context, &slice, nullptr);
    for (int n = watch->pending.exchange(0); n > 0 && !watch->stop; --n) watch->onChange();
  }
}

void RunPolling(Watch* watch) {
  std::vector<DeviceKey> seen = Snapshot(watch->context);
  for (;;) {
    {
      const auto due = std::chrono::steady_clock::now() + kPollInterval;
      base::MutexLock lock(&watch->stopLock);
      while (!watch->stop && std::chrono::steady_clock::now() < due) {
        watch->stopSignal.WaitUntil(&watch->stopLock, due);
      }
      if (watch->stop) return;
    }
    std::vector<DeviceKey> now = Snapshot(watch->context);
    if (now != seen) {
      seen = std::move(now);
      watch->onChange();
    }
  }
}

}  // namespace

bool StartUsbHotplugWatch(void (*onChange)()) {
  WatchState& state = State();
  base::MutexLock lock(&state.watchLock);
  libusb_context* context = UsbContext();
  if (state.watch || !context || !onChange) return false;
  auto watch = std::make_unique<Watch>();
  watch->onChange = onChange;
  watch->context = context;
  libusb_context* own = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) ? WatchContext() : nullptr;
  if (own) {
    const auto events = static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    watch->hotplug = libusb_hotplug_register_callback(
                         own, events, static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY,
                         LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, watch.get(),
                         &watch->handle) == LIBUSB_SUCCESS;
    if (watch->hotplug) watch->context = own;
  }
  Watch* raw = watch.release();
  raw->thread = std::thread(raw->hotplug ? RunEvents : RunPolling, raw);
  state.watch = raw;
  return true;
}

void StopUsbHotplugWatch() {
  std::unique_ptr<Watch> watch;
  {
    WatchState& state = State();
    base::MutexLock lock(&state.watchLock);
    watch.reset(state.watch);
    state.watch = nullptr;
  }
  if (!watch) return;
  {
    base::MutexLock lock(&watch->stopLock);
    watch->stop = true;
  }
  watch->stopSignal.SignalAll();
  // Deregistering also wakes an event wait in progress.
  if (watch->hotplug) libusb_hotplug_deregister_callback(watch->context, watch->handle);
  watch->thread.join();
}

}  // namespace platform::posix
