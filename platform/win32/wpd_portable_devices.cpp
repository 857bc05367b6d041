// The portable-device service over Windows Portable Devices: enumeration
// through IPortableDeviceManager, the device's model from the "DEVICE"
// object, and the four MTP-extension commands through
// IPortableDevice::SendCommand. Every string and buffer WPD hands out is
// freed with CoTaskMemFree on every path. HRESULTs stay in this file: each
// call's outcome leaves it as a Status (StatusOf), and the WPD transfer
// context lives inside the transfer object.
#include "platform/win32/wpd_portable_devices.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace platform::win32 {
namespace {

using wpd::IPortableDevice;
using wpd::IPortableDeviceManager;

// The HRESULTs (of ERROR_NOT_FOUND, ERROR_TIMEOUT, ERROR_INTERNAL_ERROR)
// that mean a gone device, a silent one and a senseless reply.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4u);
constexpr HRESULT kProtocolError = static_cast<HRESULT>(0x8007054Fu);

}  // namespace

// Every HRESULT becomes a Status here: S_OK alone is success (a command's
// positive HRESULT is its failure too), and the message keeps the value.
Status StatusOf(HRESULT hr) {
  if (hr == S_OK) return Status::Ok();
  char text[32];
  std::snprintf(text, sizeof text, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
  switch (hr) {
    case E_OUTOFMEMORY:
      return Status::OutOfMemory(text);
    case E_INVALIDARG:
      return Status::InvalidArgument(text);
    case kNotFound:
      return Status::Gone(text);
    case kTimeout:
      return Status::TimedOut(text);
    case kProtocolError:
      return Status::Protocol(text);
    default:
      return Status::Failed(text);
  }
}

namespace {

HRESULT CoCreateInProcess(REFCLSID clsid, REFIID iid, void** object) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object);
}

struct CreatorState {
  std::atomic<ComCreator> g_creator{CoCreateInProcess};
};

// Never destroyed: a device may still be created while the process exits.
CreatorState& Creator() {
  static CreatorState* state = new CreatorState();
  return *state;
}

template <typename T>
HRESULT Create(REFCLSID clsid, REFIID iid, T** object) {
  *object = nullptr;
  HRESULT hr = Creator().g_creator.load()(clsid, iid, reinterpret_cast<void**>(object));
  if (SUCCEEDED(hr) && *object == nullptr) hr = E_POINTER;
  return hr;
}

// Owns one COM reference.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** out() { return &p_; }

 private:
  T* p_ = nullptr;
};

// Owns one block from the COM task allocator.
template <typename T>
class TaskMem {
 public:
  TaskMem() = default;
  ~TaskMem() { CoTaskMemFree(p_); }
  TaskMem(const TaskMem&) = delete;
  TaskMem& operator=(const TaskMem&) = delete;
  T* get() const { return p_; }
  T** out() { return &p_; }

 private:
  T* p_ = nullptr;
};

HRESULT CreateValues(ComRef<IPortableDeviceValues>* values) {
  return Create(wpd::CLSID_PortableDeviceValues, wpd::IID_IPortableDeviceValues, values->out());
}

// Category and id of the command key: how a command names itself.
HRESULT SetCommand(IPortableDeviceValues* parameters, const PROPERTYKEY& command) {
  HRESULT hr = parameters->SetGuidValue(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY, command.fmtid);
  if (FAILED(hr)) return hr;
  return parameters->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_COMMON_COMMAND_ID, command.pid);
}

// A new parameter set naming an MTP operation and its parameters, one VT_UI4
// each (an empty collection still goes in).
HRESULT NewOperation(const PROPERTYKEY& command, uint16_t opCode, const uint32_t* params,
                     uint8_t nParams, ComRef<IPortableDeviceValues>* parametersOut) {
  HRESULT hr = CreateValues(parametersOut);
  if (FAILED(hr)) return hr;
  IPortableDeviceValues* parameters = parametersOut->get();
  hr = SetCommand(parameters, command);
  if (FAILED(hr)) return hr;
  hr = parameters->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE, opCode);
  if (FAILED(hr)) return hr;

  ComRef<IPortableDevicePropVariantCollection> collection;
  hr = Create(wpd::CLSID_PortableDevicePropVariantCollection,
              wpd::IID_IPortableDevicePropVariantCollection, collection.out());
  if (FAILED(hr)) return hr;
  for (uint8_t i = 0; i < nParams; ++i) {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = params[i];
    hr = collection->Add(&value);
    if (FAILED(hr)) return hr;
  }
  return parameters->SetIPortableDevicePropVariantCollectionValue(
      wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, collection.get());
}

// A new parameter set for a later step of a data transfer, named by its
// context.
HRESULT NewTransferStep(const PROPERTYKEY& command, const std::wstring& context,
                        ComRef<IPortableDeviceValues>* parameters) {
  HRESULT hr = CreateValues(parameters);
  if (FAILED(hr)) return hr;
  hr = SetCommand(parameters->get(), command);
  if (FAILED(hr)) return hr;
  return (*parameters)->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, context.c_str());
}

// Sends the command and checks the HRESULT its result set reports: any value
// but 0, positive ones included, is the command's failure.
HRESULT Send(IPortableDevice* device, IPortableDeviceValues* parameters,
             ComRef<IPortableDeviceValues>* results) {
  HRESULT hr = device->SendCommand(0, parameters, results->out());
  if (FAILED(hr)) return hr;
  if (results->get() == nullptr) return E_POINTER;
  HRESULT commandResult = S_OK;
  hr = (*results)->GetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT, &commandResult);
  if (FAILED(hr)) return hr;
  return commandResult;
}

// The total size is documented as VT_UI8; drivers also report it as VT_UI4.
HRESULT GetDataSize(IPortableDeviceValues* results, uint32_t* size) {
  PROPVARIANT value;
  PropVariantInit(&value);
  HRESULT hr = results->GetValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, &value);
  if (FAILED(hr)) return hr;
  if (value.vt == VT_UI4) {
    *size = value.ulVal;
  } else if (value.vt == VT_UI8 && value.uhVal.QuadPart <= 0xFFFFFFFFull) {
    *size = static_cast<uint32_t>(value.uhVal.QuadPart);
  } else if (value.vt == VT_UI8) {
    hr = HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
  } else {
    hr = DISP_E_TYPEMISMATCH;
  }
  PropVariantClear(&value);
  return hr;
}

// The PTP response code a command's result set reports: 16 bits in PTP, so
// a larger value is a reply that makes no sense.
HRESULT GetResponseCode(IPortableDeviceValues* results, uint16_t* responseCode) {
  ULONG code = 0;
  HRESULT hr = results->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &code);
  if (FAILED(hr)) return hr;
  if (code > 0xFFFF) return kProtocolError;
  *responseCode = static_cast<uint16_t>(code);
  return S_OK;
}

// The commands that end an exchange: send, then read the PTP response code.
ExchangeResult SendForResponseCode(IPortableDevice* device, IPortableDeviceValues* parameters) {
  ComRef<IPortableDeviceValues> results;
  HRESULT hr = Send(device, parameters, &results);
  uint16_t code = 0;
  if (hr == S_OK) hr = GetResponseCode(results.get(), &code);
  if (hr != S_OK) return ExchangeResult{StatusOf(hr)};
  return ExchangeResult{Status::Ok(), code};
}

// READ_DATA and END_DATA_TRANSFER of one data phase, named by the context
// that EXECUTE_COMMAND_WITH_DATA_TO_READ gave.
class WpdDataTransfer final : public DataTransfer {
 public:
  WpdDataTransfer(IPortableDevice* device, std::wstring context, uint32_t totalSize)
      : device_(device), context_(std::move(context)), totalSize_(totalSize) {}

  uint32_t TotalSize() const override { return totalSize_; }

  Status Read(uint8_t* buffer, uint32_t size, uint32_t* bytesRead) override {
    EnsureComOnThisThread();
    return StatusOf(ReadData(buffer, size, bytesRead));
  }

  ExchangeResult End() override {
    EnsureComOnThisThread();
    ComRef<IPortableDeviceValues> parameters;
    HRESULT hr = NewTransferStep(wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER, context_, &parameters);
    if (FAILED(hr)) return ExchangeResult{StatusOf(hr)};
    return SendForResponseCode(device_, parameters.get());
  }

 private:
  HRESULT ReadData(uint8_t* buffer, uint32_t size, uint32_t* bytesRead) {
    ComRef<IPortableDeviceValues> parameters;
    HRESULT hr = NewTransferStep(wpd::WPD_COMMAND_MTP_EXT_READ_DATA, context_, &parameters);
    if (SUCCEEDED(hr)) {
      hr = parameters->SetBufferValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, buffer, size);
    }
    if (SUCCEEDED(hr)) {
      hr = parameters->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ,
                                               size);
    }
    if (FAILED(hr)) return hr;
    ComRef<IPortableDeviceValues> results;
    hr = Send(device_, parameters.get(), &results);
    if (hr != S_OK) return hr;
    // The data comes back in the result set, not in the buffer sent along.
    TaskMem<BYTE> data;
    DWORD received = 0;
    hr = results->GetBufferValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, data.out(), &received);
    if (FAILED(hr)) return hr;
    const uint32_t n = received < size ? received : size;
    if (n > 0) std::memcpy(buffer, data.get(), n);
    *bytesRead = n;
    return S_OK;
  }

  IPortableDevice* const device_;  // the opened device's, which outlives the transfer
  const std::wstring context_;
  const uint32_t totalSize_;
};

class WpdPortableDevice final : public PortableDevice {
 public:
  // With the identifier and client information it was opened with, the
  // device can be closed and opened again.
  explicit WpdPortableDevice(IPortableDevice* device, std::wstring deviceId = {},
                             IPortableDeviceValues* clientInfo = nullptr)
      : device_(device), deviceId_(std::move(deviceId)), clientInfo_(clientInfo) {
    device_->AddRef();
    if (clientInfo_ != nullptr) clientInfo_->AddRef();
  }
  ~WpdPortableDevice() override {
    if (clientInfo_ != nullptr) clientInfo_->Release();
    device_->Release();
  }
  WpdPortableDevice(const WpdPortableDevice&) = delete;
  WpdPortableDevice& operator=(const WpdPortableDevice&) = delete;

  Status GetModel(std::wstring* model) override {
    EnsureComOnThisThread();
    return StatusOf(ReadModel(model));
  }

  ExchangeResult Execute(uint16_t opCode, const uint32_t* params, uint8_t nParams) override {
    EnsureComOnThisThread();
    ComRef<IPortableDeviceValues> parameters;
    HRESULT hr = NewOperation(wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE, opCode,
                              params, nParams, &parameters);
    if (FAILED(hr)) return ExchangeResult{StatusOf(hr)};
    return SendForResponseCode(device_, parameters.get());
  }

  Status ExecuteWithDataIn(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                           std::unique_ptr<DataTransfer>* transfer) override {
    EnsureComOnThisThread();
    std::wstring context;
    uint32_t size = 0;
    HRESULT hr = StartDataIn(opCode, params, nParams, &context, &size);
    if (hr == S_OK) *transfer = std::make_unique<WpdDataTransfer>(device_, context, size);
    return StatusOf(hr);
  }

  // WPD clears halts itself and has no finer tool than closing the device
  // and opening it again, which stands in for both resets.
  Status ResetDevice(platform::DeviceReset level) override {
    if (level == platform::DeviceReset::kClearHalt) return Status::Ok();
    if (clientInfo_ == nullptr) return StatusOf(E_FAIL);
    EnsureComOnThisThread();
    device_->Close();
    return StatusOf(device_->Open(deviceId_.c_str(), clientInfo_));
  }

 private:
  HRESULT ReadModel(std::wstring* model) {
    ComRef<wpd::IPortableDeviceContent> content;
    HRESULT hr = device_->Content(content.out());
    if (FAILED(hr)) return hr;
    ComRef<wpd::IPortableDeviceProperties> properties;
    hr = content->Properties(properties.out());
    if (FAILED(hr)) return hr;
    ComRef<IPortableDeviceValues> values;
    hr = properties->GetValues(wpd::WPD_DEVICE_OBJECT_ID, nullptr, values.out());
    if (FAILED(hr)) return hr;
    TaskMem<WCHAR> text;
    hr = values->GetStringValue(wpd::WPD_DEVICE_MODEL, text.out());
    if (FAILED(hr)) return hr;
    model->assign(text.get() != nullptr ? text.get() : L"");
    return S_OK;
  }

  // EXECUTE_COMMAND_WITH_DATA_TO_READ: the transfer's context and the size
  // the device announced.
  HRESULT StartDataIn(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                      std::wstring* context, uint32_t* totalDataSize) {
    ComRef<IPortableDeviceValues> parameters;
    HRESULT hr = NewOperation(wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ, opCode,
                              params, nParams, &parameters);
    if (FAILED(hr)) return hr;
    ComRef<IPortableDeviceValues> results;
    hr = Send(device_, parameters.get(), &results);
    if (hr != S_OK) return hr;
    TaskMem<WCHAR> cookie;
    hr = results->GetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, cookie.out());
    if (FAILED(hr)) return hr;
    uint32_t size = 0;
    hr = GetDataSize(results.get(), &size);
    if (FAILED(hr)) return hr;
    context->assign(cookie.get() != nullptr ? cookie.get() : L"");
    *totalDataSize = size;
    return S_OK;
  }

  IPortableDevice* device_;
  std::wstring deviceId_;
  IPortableDeviceValues* clientInfo_;
};

class WpdPortableDeviceManager final : public PortableDeviceManager {
 public:
  explicit WpdPortableDeviceManager(IPortableDeviceManager* manager) : manager_(manager) {
    manager_->AddRef();
  }
  ~WpdPortableDeviceManager() override { manager_->Release(); }
  WpdPortableDeviceManager(const WpdPortableDeviceManager&) = delete;
  WpdPortableDeviceManager& operator=(const WpdPortableDeviceManager&) = delete;

  Status GetDevices(std::vector<std::wstring>* deviceIds) override {
    EnsureComOnThisThread();
    return StatusOf(ListDevices(deviceIds));
  }

  Status GetDeviceDescription(const std::wstring& deviceId, std::wstring* description) override {
    EnsureComOnThisThread();
    return StatusOf(Describe(deviceId, description));
  }

  Status OpenDevice(const std::wstring& deviceId, const ClientInformation& client,
                    std::shared_ptr<PortableDevice>* device) override {
    EnsureComOnThisThread();
    return StatusOf(Open(deviceId, client, device));
  }

 private:
  HRESULT ListDevices(std::vector<std::wstring>* deviceIds) {
    deviceIds->clear();
    DWORD count = 0;
    HRESULT hr = manager_->GetDevices(nullptr, &count);
    if (FAILED(hr)) return hr;
    if (count == 0) return S_OK;
    std::vector<LPWSTR> ids(count, nullptr);
    hr = manager_->GetDevices(ids.data(), &count);
    if (count > ids.size()) count = static_cast<DWORD>(ids.size());
    for (DWORD i = 0; i < count; ++i) {
      if (SUCCEEDED(hr) && ids[i] != nullptr) deviceIds->emplace_back(ids[i]);
      CoTaskMemFree(ids[i]);
    }
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT Describe(const std::wstring& deviceId, std::wstring* description) {
    DWORD length = 0;
    HRESULT hr = manager_->GetDeviceDescription(deviceId.c_str(), nullptr, &length);
    if (FAILED(hr)) return hr;
    std::vector<WCHAR> text(length + 1, L'\0');
    hr = manager_->GetDeviceDescription(deviceId.c_str(), text.data(), &length);
    if (FAILED(hr)) return hr;
    text.back() = L'\0';
    description->assign(text.data());
    return S_OK;
  }

  HRESULT Open(const std::wstring& deviceId, const ClientInformation& client,
               std::shared_ptr<PortableDevice>* device) {
    ComRef<IPortableDeviceValues> clientInfo;
    HRESULT hr = CreateValues(&clientInfo);
    if (FAILED(hr)) return hr;
    hr = clientInfo->SetStringValue(wpd::WPD_CLIENT_NAME, client.name.c_str());
    if (SUCCEEDED(hr)) {
      hr = clientInfo->SetUnsignedIntegerValue(wpd::WPD_CLIENT_MAJOR_VERSION, client.majorVersion);
    }
    if (SUCCEEDED(hr)) {
      hr = clientInfo->SetUnsignedIntegerValue(wpd::WPD_CLIENT_MINOR_VERSION, client.minorVersion);
    }
    if (SUCCEEDED(hr)) {
      hr = clientInfo->SetUnsignedIntegerValue(wpd::WPD_CLIENT_REVISION, client.revision);
    }
    if (SUCCEEDED(hr)) {
      hr = clientInfo->SetUnsignedIntegerValue(wpd::WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE,
                                               client.securityQualityOfService);
    }
    if (FAILED(hr)) return hr;
    ComRef<IPortableDevice> opened;
    hr = Create(wpd::CLSID_PortableDeviceFTM, wpd::IID_IPortableDevice, opened.out());
    if (FAILED(hr)) return hr;
    hr = opened->Open(deviceId.c_str(), clientInfo.get());
    if (FAILED(hr)) return hr;
    *device = std::make_shared<WpdPortableDevice>(opened.get(), deviceId, clientInfo.get());
    return S_OK;
  }

  IPortableDeviceManager* manager_;
};

}  // namespace

void SetComCreatorForTesting(ComCreator creator) {
  Creator().g_creator = creator != nullptr ? creator : CoCreateInProcess;
}

std::shared_ptr<PortableDevice> WrapWpdDevice(wpd::IPortableDevice* device) {
  return std::make_shared<WpdPortableDevice>(device);
}

std::unique_ptr<PortableDeviceManager> WrapWpdManager(wpd::IPortableDeviceManager* manager) {
  return std::make_unique<WpdPortableDeviceManager>(manager);
}

void EnsureComOnThisThread() {
  // Threads of this process are never torn down before it ends, so the
  // apartment is never left.
  thread_local bool joined = false;
  if (!joined) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    joined = true;
  }
}

}  // namespace platform::win32

namespace platform {

std::unique_ptr<PortableDeviceManager> CreatePlatformPortableDeviceManager() {
  win32::EnsureComOnThisThread();
  win32::ComRef<wpd::IPortableDeviceManager> manager;
  if (FAILED(win32::Create(wpd::CLSID_PortableDeviceManager, wpd::IID_IPortableDeviceManager,
                           manager.out()))) {
    return nullptr;
  }
  return win32::WrapWpdManager(manager.get());
}

}  // namespace platform
