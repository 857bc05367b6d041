// Windows Portable Devices as platform::PortableDevice and
// platform::PortableDeviceManager; WPD's HRESULTs and transfer contexts stay
// inside. Exposed here for tests: WPD itself does
// not exist under Wine, so tests hand in fakes of its COM objects.
#ifndef TETHER_KELVOR_PLATFORM_WIN32_WPD_PORTABLE_DEVICES_H_
#define TETHER_KELVOR_PLATFORM_WIN32_WPD_PORTABLE_DEVICES_H_

#include <memory>

#include "platform/portable_devices.h"
#include "platform/win32/wpd_api.h"

namespace platform::win32 {

// How the layer creates COM objects: CoCreateInstance in-process by default.
using ComCreator = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
// Null restores CoCreateInstance.
void SetComCreatorForTesting(ComCreator creator);

// The one mapping of an HRESULT onto a Status: S_OK alone succeeds; the
// message names the HRESULT.
Status StatusOf(HRESULT hr);

// An opened device as a platform::PortableDevice; takes its own reference.
std::shared_ptr<PortableDevice> WrapWpdDevice(wpd::IPortableDevice* device);
// A manager over the given WPD manager; takes its own reference.
std::unique_ptr<PortableDeviceManager> WrapWpdManager(wpd::IPortableDeviceManager* manager);

// Joins the multithreaded COM apartment once per thread (a thread already in
// a single-threaded apartment stays there).
void EnsureComOnThisThread();

}  // namespace platform::win32

#endif  // TETHER_KELVOR_PLATFORM_WIN32_WPD_PORTABLE_DEVICES_H_
