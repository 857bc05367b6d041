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
#include "camera/session/kcs_testing.h"
#include "camera/session/session_internal.h"
#include "platform/text_conversion.h"

namespace {

constexpr char kModelPrefix[] = "KELVOR QX90";
constexpr size_t kModelPrefixLength = sizeof kModelPrefix - 1;
constexpr char kMassStoragePrefix[] = "DSC_QX90";
constexpr size_t kMassStoragePrefixLength = sizeof kMassStoragePrefix - 1;
constexpr double kMinimumFirmware = 1.2;  // a camera must have strictly more
constexpr uint32_t kDeviceInfoRecords = 32;
constexpr size_t kModelTextBytes = 256;

constexpr wchar_t kClientName[] = L"Kelvor Camera SDK";
constexpr uint32_t kClientMajorVersion = 1;
constexpr uint32_t kClientMinorVersion = 0;
constexpr uint32_t kClientRevision = 0;
constexpr uint32_t kSecurityImpersonation = 0x20000;

// Guards every discovery variable below: enumerations from the pipe thread
// and from the main thread each run whole, and the firmware test writes the
// current record under it too.
std::mutex m_DiscoveryLock;

KCS_DEVICE_INFO m_DeviceInfo[kDeviceInfoRecords];
std::vector<std::wstring> m_pDeviceIDs;
uint32_t m_CurrentDeviceIDIndex = 0;
uint32_t m_CurrentDeviceInfoIndex = 0;
bool m_blWarningMassStrageCameraFounded = false;
// The manager that produced m_pDeviceIDs; it also opens them.
std::unique_ptr<platform::PortableDeviceManager> m_pDeviceManager;
// Some enumeration has found a supported camera, so the indices name one.
bool m_blCurrentDeviceKnown = false;

bool HasPrefix(const char* text, const char* prefix, size_t length) {
  return std::strncmp(text, prefix, length) == 0;
}

// REQUIRES: m_DiscoveryLock held.
uint32_t EnumerateLocked() {
  std::unique_ptr<platform::PortableDeviceManager> manager =
      platform::CreatePortableDeviceManager();
  if (!manager) return 0;
  std::vector<std::wstring> deviceIds;
  if (manager->GetDevices(&deviceIds) < 0) return 0;

  m_blWarningMassStrageCameraFounded = false;
  m_pDeviceManager = std::move(manager);
  m_pDeviceIDs = std::move(deviceIds);

  uint32_t found = 0;
  for (size_t i = 0; i < m_pDeviceIDs.size(); ++i) {
    std::wstring description;
    if (m_pDeviceManager->GetDeviceDescription(m_pDeviceIDs[i], &description) < 0) continue;
    char text[sizeof(KCS_DEVICE_INFO::DeviceName)] = {};
    platform::WideToCp932(description.c_str(), text, sizeof text);
    if (HasPrefix(text, kModelPrefix, kModelPrefixLength)) {
      // Cameras beyond the record array count but cannot become current.
      if (found < kDeviceInfoRecords) {
        std::memcpy(m_DeviceInfo[found].DeviceName, text, sizeof text);
        m_CurrentDeviceIDIndex = static_cast<uint32_t>(i);
        m_CurrentDeviceInfoIndex = found;
        m_blCurrentDeviceKnown = true;
      }
      ++found;
    } else if (HasPrefix(text, kMassStoragePrefix, kMassStoragePrefixLength)) {
      m_blWarningMassStrageCameraFounded = true;
    }
  }
  return found;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text as the C library's atof reads it in the "C" locale, whatever the
// process locale: leading blanks skipped, the longest numeric prefix taken,
// 0 when there is none.
double ReadDecimalNumber(const char* text) {
  if (text == nullptr) return 0.0;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '+' || *p == '-') return 0.0;
  std::chars_format format = std::chars_format::general;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      (IsHexDigit(p[2]) || (p[2] == '.' && IsHexDigit(p[3])))) {
    p += 2;
    format = std::chars_format::hex;
  }
  const char* end = p + std::strlen(p);
  double value = 0.0;
  const std::from_chars_result result = std::from_chars(p, end, value, format);
  if (result.ec == std::errc::result_out_of_range) {
    // atof gives HUGE_VAL on overflow and 0 on underflow.
    const std::string number(p, result.ptr);
    const bool negativeExponent = number.find("e-") != std::string::npos ||
                                  number.find("E-") != std::string::npos ||
                                  number.find("p-") != std::string::npos ||
                                  number.find("P-") != std::string::npos;
    const size_t firstNonZero = number.find_first_not_of('0');
    const bool integerPartZero = firstNonZero == std::string::npos || number[firstNonZero] == '.';
    value = (negativeExponent || integerPartZero) ? 0.0 : HUGE_VAL;
  } else if (result.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

}  // namespace

platform::HResult GetClientInformation(platform::ClientInformation* clientInformation) {
  if (clientInformation == nullptr) return platform::kE_INVALIDARG;
  clientInformation->name = kClientName;
  clientInformation->majorVersion = kClientMajorVersion;
  clientInformation->minorVersion = kClientMinorVersion;
  clientInformation->revision = kClientRevision;
  clientInformation->securityQualityOfService = kSecurityImpersonation;
  return platform::kS_OK;
}

uint32_t KcsGetKelvorTetheringDeviceList() {
  uint32_t found;
  bool massStorageSeen;
  {
    std::lock_guard<std::mutex> lock(m_DiscoveryLock);
    found = EnumerateLocked();
    massStorageSeen = m_blWarningMassStrageCameraFounded;
  }
  if (massStorageSeen) RaiseNotification(NotifyMassStorageCameraFound);
  return found;
}

void KcsOnChangedUsbDevicesConnect() {
  if (m_Connected.load() || m_pRequestStartConnectCameraCallbackFunc.load() == nullptr) return;
  uint32_t found;
  bool seenBefore;
  bool seenNow;
  {
    std::lock_guard<std::mutex> lock(m_DiscoveryLock);
    seenBefore = m_blWarningMassStrageCameraFounded;
    found = EnumerateLocked();
    seenNow = m_blWarningMassStrageCameraFounded;
  }
  if (found == 1) {
    if (KcsRequestStartConnectCameraCallbackFunc requestStart =
            m_pRequestStartConnectCameraCallbackFunc.load()) {
      requestStart();
    }
  }
  if (seenNow && !seenBefore) RaiseNotification(NotifyMassStorageCameraFound);
}

const char* KcsGetCurrentDeviceName() {
  std::lock_guard<std::mutex> lock(m_DiscoveryLock);
  return m_DeviceInfo[m_CurrentDeviceInfoIndex].DeviceName;
}

bool OpenCurrentDevice(const platform::ClientInformation& clientInformation,
                       std::shared_ptr<platform::PortableDevice>* device) {
  std::lock_guard<std::mutex> lock(m_DiscoveryLock);
  device->reset();
  if (!m_blCurrentDeviceKnown || !m_pDeviceManager ||
      m_CurrentDeviceIDIndex >= m_pDeviceIDs.size()) {
    return false;
  }
  const platform::HResult hr = m_pDeviceManager->OpenDevice(
      m_pDeviceIDs[m_CurrentDeviceIDIndex], clientInformation, device);
  if (hr < 0) device->reset();
  return *device != nullptr;
}

bool IsTargetCamera(bool* pFirmwareNotSupported) {
  *pFirmwareNotSupported = false;
  const std::shared_ptr<platform::PortableDevice> device = m_pDevice;
  if (!device) return false;
  std::wstring model;
  if (device->GetModel(&model) < 0) return false;
  char modelText[kModelTextBytes] = {};
  platform::WideToCp932(model.c_str(), modelText, sizeof modelText);
  if (!HasPrefix(modelText, kModelPrefix, kModelPrefixLength)) return false;

  std::lock_guard<std::mutex> lock(m_DiscoveryLock);
  SendGetDeviceInfo();  // a failure leaves the old version, which then decides
  KCS_DEVICE_INFO& current = m_DeviceInfo[m_CurrentDeviceInfoIndex];
  current.FirmwareVersion[sizeof current.FirmwareVersion - 1] = '\0';
  if (ReadDecimalNumber(current.FirmwareVersion) > kMinimumFirmware) return true;
  *pFirmwareNotSupported = true;
  return false;
}

// Runs inside SendGetDeviceInfo, called by IsTargetCamera with the discovery
// lock held.
void ReceivedGetDeviceInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  if (pData == nullptr) return;
  SetDeviceInfoFromDeviceInfoDataset(&m_DeviceInfo[m_CurrentDeviceInfoIndex], pData, DataNBytes);
}

void ResetDiscoveryState() {
  std::lock_guard<std::mutex> lock(m_DiscoveryLock);
  std::memset(m_DeviceInfo, 0, sizeof m_DeviceInfo);
  m_pDeviceIDs.clear();
  m_CurrentDeviceIDIndex = 0;
  m_CurrentDeviceInfoIndex = 0;
  m_blWarningMassStrageCameraFounded = false;
  m_pDeviceManager.reset();
  m_blCurrentDeviceKnown = false;
}

KCS_DEVICE_INFO KcsDeviceInfoRecordForTesting(uint32_t index) {
  std::lock_guard<std::mutex> lock(m_DiscoveryLock);
  return index < kDeviceInfoRecords ? m_DeviceInfo[index] : KCS_DEVICE_INFO{};
}

uint32_t KcsCurrentDeviceInfoIndexForTesting() {
  std::lock_guard<std::mutex> lock(m_DiscoveryLock);
  return m_CurrentDeviceInfoIndex;
}

bool KcsMassStorageCameraSeenForTesting() {
  std::lock_guard<std::mutex> lock(m_DiscoveryLock);
  return m_blWarningMassStrageCameraFounded;
}

double KcsReadFirmwareNumberForTesting(const char* text) { return ReadDecimalNumber(text); }
