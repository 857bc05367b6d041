// Device discovery: finds the supported camera among the portable devices,
// notices it attached in mass-storage mode, and tests the model and firmware
// of the device a session opens.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "camera/protocol/camera_operations.h"
#include "camera/protocol/ptp_dataset.h"
#include "camera/session/session_internal.h"
#include "platform/text_conversion.h"

namespace camera_session {

namespace {

constexpr char kModelPrefix[] = "KELVOR QX90";
// sizeof counts the terminating zero, which must not be compared: 11 characters remain, and any
// name that goes on after them matches too.
constexpr size_t kModelPrefixLength = sizeof kModelPrefix - 1;
constexpr char kMassStoragePrefix[] = "DSC_QX90";
constexpr size_t kMassStoragePrefixLength = sizeof kMassStoragePrefix - 1;
// Versions compare as decimal numbers: "1.20" equals 1.2 and is refused, "1.21" and "1.3" pass.
constexpr double kMinimumFirmware = 1.2;  // a camera must have strictly more
constexpr size_t kModelTextBytes = 256;

constexpr wchar_t kClientName[] = L"Kelvor Camera SDK";
constexpr uint32_t kClientMajorVersion = 1;
constexpr uint32_t kClientMinorVersion = 0;
constexpr uint32_t kClientRevision = 0;
constexpr uint32_t kSecurityImpersonation = 0x20000;

bool HasPrefix(const char* text, const char* prefix, size_t length) {
  return std::strncmp(text, prefix, length) == 0;
}

// Null when the session has no factory; the callers treat that like a failed listing.
std::unique_ptr<platform::PortableDeviceManager> NewManager(const SessionState& s) {
  return s.m_DeviceManagerFactory ? s.m_DeviceManagerFactory() : nullptr;
}

// Lists the devices anew, fills the camera records and returns how many supported cameras there
// are. When no manager or no list can be had it returns 0 before touching any state, so the
// earlier list stays in use.
uint32_t EnumerateLocked(const SessionState& s, DiscoveryState& d)
    EXCLUSIVE_LOCKS_REQUIRED(d.m_DiscoveryLock) {
  std::unique_ptr<platform::PortableDeviceManager> manager = NewManager(s);
  if (!manager) return 0;
  std::vector<std::wstring> deviceIds;
  if (!manager->GetDevices(&deviceIds).ok()) return 0;

  // The manager and its IDs are replaced together, since OpenCurrentDevice later uses this manager
  // with an index into this list.
  d.m_blWarningMassStrageCameraFounded = false;
  d.m_pDeviceManager = std::move(manager);
  d.m_pDeviceIDs = std::move(deviceIds);
  // Recorded here as well, so KcsCheckForMissedDeviceChange does not report a list that has
  // already been handled.
  d.m_LastSeenDeviceIDs = d.m_pDeviceIDs;
  d.m_blDeviceListSeen = true;

  uint32_t found = 0;
  for (size_t i = 0; i < d.m_pDeviceIDs.size(); ++i) {
    std::wstring description;
    // A device that gives no description is passed over without ending the search.
    if (!d.m_pDeviceManager->GetDeviceDescription(d.m_pDeviceIDs[i], &description).ok()) continue;
    char text[sizeof(KCS_DEVICE_INFO::DeviceName)] = {};
    platform::WideToCp932(description.c_str(), text, sizeof text);
    if (HasPrefix(text, kModelPrefix, kModelPrefixLength)) {
      // Cameras beyond the record array count but cannot become current.
      if (found < kDeviceInfoRecords) {
        // Each match takes over as current, so the last one that fits wins: cameras at list
        // positions 0 and 3 fill records 0 and 1 and leave ID index 3 and record 1 current.
        // FirmwareVersion is not written here.
        std::memcpy(d.m_DeviceInfo[found].DeviceName, text, sizeof text);
        d.m_CurrentDeviceIDIndex = static_cast<uint32_t>(i);
        d.m_CurrentDeviceInfoIndex = found;
        d.m_blCurrentDeviceKnown = true;
      }
      ++found;
    } else if (HasPrefix(text, kMassStoragePrefix, kMassStoragePrefixLength)) {
      d.m_blWarningMassStrageCameraFounded = true;
    }
  }
  return found;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Space and the five control characters from tab to carriage return, whatever the locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Reads the number at the start of the text and ignores what follows it: "1.30b" gives 1.3. Null,
// empty or non-numeric text gives 0, which as a firmware version is too old.
double ReadDecimalNumber(const char* text) {
  if (text == nullptr) return 0.0;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no plus and would not see a minus in
  // front of "0x".
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // A second sign means no number. Without this test from_chars would accept the second minus of
  // "--5" and the result would be 5.
  if (*p == '+' || *p == '-') return 0.0;
  std::chars_format format = std::chars_format::general;
  // from_chars does not know the "0x" prefix, so it is skipped once a hex digit is sure to follow:
  // "-0x1A" is read as hex "1A", 26, and returned as -26. In "0xg" just the 0 is read.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      (IsHexDigit(p[2]) || (p[2] == '.' && IsHexDigit(p[3])))) {
    p += 2;
    format = std::chars_format::hex;
  }
  const char* end = p + std::strlen(p);
  double value = 0.0;
  // Independent of the locale, so the point in "1.30" is the decimal separator on any system.
  const std::from_chars_result result = std::from_chars(p, end, value, format);
  // Overflow and underflow give the same error and leave value unset, so the text has to tell them
  // apart: "1e400" becomes HUGE_VAL and "1e-400" becomes 0.
  if (result.ec == std::errc::result_out_of_range) {
    // atof gives HUGE_VAL on overflow and 0 on underflow.
    const std::string number(p, result.ptr);
    const bool negativeExponent =
        number.find("e-") != std::string::npos || number.find("E-") != std::string::npos ||
        number.find("p-") != std::string::npos || number.find("P-") != std::string::npos;
    const size_t firstNonZero = number.find_first_not_of('0');
    const bool integerPartZero = firstNonZero == std::string::npos || number[firstNonZero] == '.';
    value = (negativeExponent || integerPartZero) ? 0.0 : HUGE_VAL;
  } else if (result.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

platform::Status GetClientInformation(platform::ClientInformation* clientInformation) {
  if (clientInformation == nullptr) return platform::Status::InvalidArgument();
  clientInformation->name = kClientName;
  clientInformation->majorVersion = kClientMajorVersion;
  clientInformation->minorVersion = kClientMinorVersion;
  clientInformation->revision = kClientRevision;
  clientInformation->securityQualityOfService = kSecurityImpersonation;
  return platform::Status::Ok();
}

bool OpenCurrentDevice(SessionState& s, const platform::ClientInformation& clientInformation,
                       std::shared_ptr<platform::PortableDevice>* device) {
  DiscoveryState& d = s.discovery;
  base::MutexLock lock(&d.m_DiscoveryLock);
  // Cleared first, so on every false return the caller holds no device.
  device->reset();
  if (!d.m_blCurrentDeviceKnown || !d.m_pDeviceManager ||
      d.m_CurrentDeviceIDIndex >= d.m_pDeviceIDs.size()) {
    return false;
  }
  const platform::Status hr = d.m_pDeviceManager->OpenDevice(
      d.m_pDeviceIDs[d.m_CurrentDeviceIDIndex], clientInformation, device);
  if (!hr.ok()) device->reset();
  return *device != nullptr;
}

// Tests the model before the firmware. *pFirmwareNotSupported becomes true in one case, the right
// model with too old a version; a missing device, an unreadable model or another model returns
// false with the flag clear.
bool IsTargetCamera(SessionState& s, bool* pFirmwareNotSupported) {
  *pFirmwareNotSupported = false;
  // A shared pointer of its own keeps the device alive through the model query.
  const std::shared_ptr<platform::PortableDevice> device = s.m_pDevice;
  if (!device) return false;
  std::wstring model;
  if (!device->GetModel(&model).ok()) return false;
  char modelText[kModelTextBytes] = {};
  platform::WideToCp932(model.c_str(), modelText, sizeof modelText);
  if (!HasPrefix(modelText, kModelPrefix, kModelPrefixLength)) return false;

  DiscoveryState& d = s.discovery;
  // Must be held across the request: its data callback asserts this lock and writes the very
  // record that is read below.
  base::MutexLock lock(&d.m_DiscoveryLock);
  camera_protocol::SendGetDeviceInfo(s);  // a failure leaves the old version, which then decides
  KCS_DEVICE_INFO& current = d.m_DeviceInfo[d.m_CurrentDeviceInfoIndex];
  // Makes sure the number is read from terminated text, whatever the record held before.
  current.FirmwareVersion[sizeof current.FirmwareVersion - 1] = '\0';
  if (ReadDecimalNumber(current.FirmwareVersion) > kMinimumFirmware) return true;
  *pFirmwareNotSupported = true;
  return false;
}

// Runs inside SendGetDeviceInfo, called by IsTargetCamera with the discovery
// lock held.
void SessionState::ReceivedGetDeviceInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  discovery.m_DiscoveryLock.AssertHeld();
  if (pData == nullptr) return;
  // The current index cannot move between this write and the read in IsTargetCamera, because the
  // lock stays held throughout.
  camera_protocol::SetDeviceInfoFromDeviceInfoDataset(
      &discovery.m_DeviceInfo[discovery.m_CurrentDeviceInfoIndex], pData, DataNBytes);
}

uint32_t KelvorCameraSession::KcsGetKelvorTetheringDeviceList() {
  SessionState& s = *m_pState;
  DiscoveryState& d = s.discovery;
  uint32_t found;
  bool massStorageSeen;
  {
    base::MutexLock lock(&d.m_DiscoveryLock);
    found = EnumerateLocked(s, d);
    // Copied under the lock so that the notification can go out after its release; a listener
    // calling back into discovery then meets no lock held by this thread.
    massStorageSeen = d.m_blWarningMassStrageCameraFounded;
  }
  if (massStorageSeen) RaiseNotification(s, NotifyMassStorageCameraFound);
  return found;
}

// Lists the devices after a change and asks for a connection when exactly one camera is there;
// with two or more none is requested. Does nothing while a session is open.
void OnChangedUsbDevicesConnect(SessionState& s) {
  if (s.m_Connected.load()) return;
  DiscoveryState& d = s.discovery;
  uint32_t found;
  bool seenBefore;
  bool seenNow;
  {
    base::MutexLock lock(&d.m_DiscoveryLock);
    // Read before the listing, which clears and sets the flag again.
    seenBefore = d.m_blWarningMassStrageCameraFounded;
    found = EnumerateLocked(s, d);
    seenNow = d.m_blWarningMassStrageCameraFounded;
  }
  if (found == 1) s.m_Listener.RequestStartConnectCameraCallback();
  // Raised when the camera first shows up in this mode, not again while it stays, unlike
  // KcsGetKelvorTetheringDeviceList, which raises it on each call that sees one.
  if (seenNow && !seenBefore) RaiseNotification(s, NotifyMassStorageCameraFound);
}

void KelvorCameraSession::KcsOnChangedUsbDevicesConnect() { OnChangedUsbDevicesConnect(*m_pState); }

// Compares a fresh list with the last one seen and runs the normal change handling if they differ.
// A failed listing returns with the baseline kept, so the change can still be found by a later
// call.
void KelvorCameraSession::KcsCheckForMissedDeviceChange() {
  SessionState& s = *m_pState;
  if (s.m_Connected.load()) return;
  DiscoveryState& d = s.discovery;
  bool changed;
  {
    base::MutexLock lock(&d.m_DiscoveryLock);
    // A temporary manager used for the comparison alone; the stored manager and IDs stay a
    // matching pair.
    std::unique_ptr<platform::PortableDeviceManager> manager = NewManager(s);
    std::vector<std::wstring> deviceIds;
    if (!manager || !manager->GetDevices(&deviceIds).ok()) return;
    // The first list only sets the baseline: nothing was announced before.
    changed = d.m_blDeviceListSeen && deviceIds != d.m_LastSeenDeviceIDs;
    // Moved after the comparison, which still needs the new list. The comparison depends on order,
    // so the same IDs in another order count as a change.
    d.m_LastSeenDeviceIDs = std::move(deviceIds);
    d.m_blDeviceListSeen = true;
  }
  // Called after the block has released m_DiscoveryLock, which OnChangedUsbDevicesConnect takes
  // itself.
  if (changed) OnChangedUsbDevicesConnect(s);
}

std::string KelvorCameraSession::KcsGetCurrentDeviceName() {
  DiscoveryState& d = m_pState->discovery;
  base::MutexLock lock(&d.m_DiscoveryLock);
  // The returned string is a copy made while the lock is held, so a later listing cannot change
  // it.
  return d.m_DeviceInfo[d.m_CurrentDeviceInfoIndex].DeviceName;
}

}  // namespace camera_session
