// The WPD portable-device layer together with the MTP command transport,
// against fakes of the WPD COM objects: every row of the transport's failure
// table, what goes into each command, and that every parameter set, result
// set, collection, cookie and buffer is released on every path.
#include <windows.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera/protocol/mtp_transport.h"
#include "platform/win32/wpd_portable_devices.h"
#include "tests/win32/check.h"
#include "tests/win32/wpd_fakes.h"

using wpdfake::ComObject;
using wpdfake::FakeCollection;
using wpdfake::FakeValues;

namespace {

// The Status an HRESULT leaves the layer as, code and message alike.
bool Is(const platform::Status& status, HRESULT hr) {
  // Going through StatusOf on both sides keeps these checks free of the mapping itself, which has
  // its own test. The message matters because several HRESULTs share a code: E_FAIL and kCode both
  // become kFailed, and only the text "HRESULT 0x80040155" tells which one came through.
  const platform::Status expected = platform::win32::StatusOf(hr);
  return status.code() == expected.code() && status.message() == expected.message();
}

// What the fake device saw of one SendCommand.
struct SentCommand {
  // Filled from the parameter set while SendCommand runs. What the tests look at later is copied
  // out, because the caller releases that set once the call is over.
  DWORD flags = 0;
  GUID category = {};
  DWORD id = 0;
  // Null when the command carried no operation code. Otherwise it points at the device's single
  // opValue, so it lives as long as the device and shows the latest operation code sent; look at
  // it before starting another exchange.
  const FakeValues::Value* op = nullptr;
  // Tells an empty parameter collection, which must still be sent, from a collection that was not
  // stored at all; params is empty in both cases.
  bool hasParams = false;
  std::vector<PROPVARIANT> params;
  std::wstring context;
  ULONG toRead = 0;
  size_t bufferSize = 0;
};

// How the fakes misbehave in one case.
struct Faults {
  // Each field starts as S_OK or empty, meaning no fault. CreateFake reads the creation and
  // storing faults, while the device and its property object read the others when they build their
  // answers.
  HRESULT createValues = S_OK;
  int createValuesAt = 1;  // which creation of a parameter set fails
  HRESULT createCollection = S_OK;
  // Copied into each parameter set as it is created, so the fault strikes at the first command
  // that stores this key. A fault on the transfer context lets command 13 through and stops
  // command 15.
  std::pair<PROPERTYKEY, HRESULT> storeInParameters = {{}, S_OK};
  HRESULT addParameter = S_OK;
  // Fails the call itself, which then hands back no result set. With commandResult the call
  // returns S_OK and the failure sits inside the result set, so the transport has to look in both
  // places.
  std::map<DWORD, HRESULT> sendCommand;    // by command id
  std::map<DWORD, HRESULT> commandResult;  // WPD_PROPERTY_COMMON_HRESULT by command id
  // Copied into each result set, so it strikes where the key is first read. A response code fault
  // in a data exchange passes 13 and 15 and shows only at 17.
  std::pair<PROPERTYKEY, HRESULT> readFromResults = {{}, S_OK};
};

Faults g_faults;
// Counts only the parameter sets made through CreateFake. Result sets are built directly with new
// and do not move it, so createValuesAt = 2 means the second command's parameters.
int g_valuesCreated = 0;

// Plays the device end of an exchange: it records each command before answering and builds the
// result set that the command id calls for. Tests set the public fields first, run an exchange,
// then look at what was recorded.
class FakeDevice final : public ComObject<wpd::IPortableDevice> {
 public:
  FakeDevice() : ComObject(wpd::IID_IPortableDevice) {}

  std::vector<SentCommand> sent;
  // Commands 12 and 17 are the two that finish an exchange, so only they carry a response code. It
  // is kept as a ULONG so that a test can answer with more than 16 bits.
  std::map<DWORD, ULONG> responseCode = {{12, 0x2001}, {17, 0x2001}};
  // Larger than the seven bytes in data, so by default the announced size and the delivered size
  // differ.
  ULONGLONG reportedSize = 10;
  bool sizeAsUi4 = false;
  std::vector<BYTE> data = {1, 2, 3, 4, 5, 6, 7};
  std::wstring model = L"KELVOR QX90";
  std::wstring openedId;
  std::map<PROPERTYKEY, FakeValues::Value, wpdfake::KeyLess> clientInfo;
  HRESULT openResult = S_OK;
  int opens = 0;
  int closes = 0;
  std::wstring askedObject;
  bool askedWithKeys = false;

  std::vector<DWORD> SentIds() const {
    std::vector<DWORD> ids;
    for (const SentCommand& c : sent) ids.push_back(c.id);
    return ids;
  }

  HRESULT STDMETHODCALLTYPE Open(LPCWSTR id, IPortableDeviceValues* info) override {
    ++opens;
    openedId = id;
    // Copies the values because the client information set belongs to the caller. Entries are
    // added or overwritten but not cleared, so a test that wants to see what a second Open sends
    // must empty clientInfo first.
    for (const auto& entry : static_cast<FakeValues*>(info)->values) {
      clientInfo[entry.first] = entry.second;
    }
    return openResult;
  }

  HRESULT STDMETHODCALLTYPE SendCommand(DWORD flags, IPortableDeviceValues* parameters,
                                        IPortableDeviceValues** results) override {
    auto* in = static_cast<FakeValues*>(parameters);
    SentCommand c;
    c.flags = flags;
    if (auto* v = in->Find(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY)) c.category = v->guid;
    if (auto* v = in->Find(wpd::WPD_PROPERTY_COMMON_COMMAND_ID))
      c.id = static_cast<DWORD>(v->number);
    c.op = in->Find(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE);
    if (auto* v = in->Find(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS)) {
      c.hasParams = true;
      // Copies the items out of the collection, which the transport releases after the call. A
      // plain PROPVARIANT copy is enough for the VT_UI4 values expected here, as they own no
      // memory.
      c.params = static_cast<FakeCollection*>(v->object)->items;
    }
    if (auto* v = in->Find(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT)) c.context = v->text;
    if (auto* v = in->Find(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ)) {
      c.toRead = static_cast<ULONG>(v->number);
    }
    if (auto* v = in->Find(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA)) c.bufferSize = v->bytes.size();
    // c.op still points into the caller's parameter set at this moment. The value is saved in
    // opValue and the recorded copy is pointed there, so it can be read after the set is gone.
    if (c.op != nullptr) opValue = *c.op;
    sent.push_back(c);
    sent.back().op = c.op != nullptr ? &opValue : nullptr;

    *results = nullptr;
    // The command is already in sent at this point, so a failing send still shows up in SentIds.
    // That is why the failure table lists 12 for a SendCommand that fails at 12.
    if (auto f = g_faults.sendCommand.find(c.id); f != g_faults.sendCommand.end()) return f->second;
    // The caller receives the only reference to this set and must release it, also when the
    // command HRESULT inside reports a failure. LiveValues catches a set that is kept.
    auto* out = new FakeValues;
    auto r = g_faults.commandResult.find(c.id);
    out->SetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT,
                       r == g_faults.commandResult.end() ? S_OK : r->second);
    if (c.id == 12 || c.id == 17) {
      out->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, responseCode[c.id]);
    } else if (c.id == 13) {
      // The cookie must come back unchanged in commands 15 and 17. The string that the transport
      // reads out of the result set is its own to free.
      out->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, L"cookie-7");
      if (sizeAsUi4) {
        out->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE,
                                     static_cast<ULONG>(reportedSize));
      } else {
        out->SetUnsignedLargeIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE,
                                          reportedSize);
      }
    } else if (c.id == 15) {
      // Hands back all of data whatever number of bytes was asked for, so a test can make an
      // answer shorter or longer than the request.
      out->SetBufferValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, data.data(),
                          static_cast<DWORD>(data.size()));
    }
    // Affects reading only; the values above are stored before it and are present in the set even
    // when the read of one of them is made to fail.
    out->failGet = g_faults.readFromResults;
    *results = out;
    return S_OK;
  }

  // Defined further down, because it creates a FakeContent and that class needs FakeDevice to be
  // complete first.
  HRESULT STDMETHODCALLTYPE Content(wpd::IPortableDeviceContent** content) override;
  HRESULT STDMETHODCALLTYPE Capabilities(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Cancel() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close() override {
    ++closes;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(DWORD, IUnknown*, IPortableDeviceValues*, LPWSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPnPDeviceID(LPWSTR*) override { return E_NOTIMPL; }

 private:
  FakeValues::Value opValue;
};

class FakeProperties final : public ComObject<wpd::IPortableDeviceProperties> {
 public:
  explicit FakeProperties(FakeDevice* device)
      : ComObject(wpd::IID_IPortableDeviceProperties), device_(device) {}
  HRESULT STDMETHODCALLTYPE GetSupportedProperties(LPCWSTR,
                                                   IPortableDeviceKeyCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPropertyAttributes(LPCWSTR, REFPROPERTYKEY,
                                                  IPortableDeviceValues**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetValues(LPCWSTR object, IPortableDeviceKeyCollection* keys,
                                      IPortableDeviceValues** values) override {
    // Records how the question was put, then answers with the model alone whatever keys were
    // passed. The model test uses this to check the object id and that no key list was given.
    device_->askedObject = object;
    device_->askedWithKeys = keys != nullptr;
    auto* out = new FakeValues;
    out->SetStringValue(wpd::WPD_DEVICE_MODEL, device_->model.c_str());
    out->failGet = g_faults.readFromResults;
    *values = out;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValues(LPCWSTR, IPortableDeviceValues*,
                                      IPortableDeviceValues**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR, IPortableDeviceKeyCollection*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override { return E_NOTIMPL; }

 private:
  // Borrowed, without a reference of its own. The device has to outlive this object, which holds
  // because the test keeps its reference until the wrapper is gone.
  FakeDevice* device_;
};

// Only a step on the way from the device to its properties: Content gives this object, Properties
// gives the next, and GetValues there answers. The other methods refuse with E_NOTIMPL.
class FakeContent final : public ComObject<wpd::IPortableDeviceContent> {
 public:
  explicit FakeContent(FakeDevice* device)
      : ComObject(wpd::IID_IPortableDeviceContent), device_(device) {}
  HRESULT STDMETHODCALLTYPE EnumObjects(DWORD, LPCWSTR, IPortableDeviceValues*,
                                        IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Properties(wpd::IPortableDeviceProperties** properties) override {
    *properties = new FakeProperties(device_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Transfer(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateObjectWithPropertiesOnly(IPortableDeviceValues*,
                                                           LPWSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateObjectWithPropertiesAndData(IPortableDeviceValues*, IStream**,
                                                              DWORD*, LPWSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Delete(DWORD, IPortableDevicePropVariantCollection*,
                                   IPortableDevicePropVariantCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetObjectIDsFromPersistentUniqueIDs(
      IPortableDevicePropVariantCollection*, IPortableDevicePropVariantCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Move(IPortableDevicePropVariantCollection*, LPCWSTR,
                                 IPortableDevicePropVariantCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Copy(IPortableDevicePropVariantCollection*, LPCWSTR,
                                 IPortableDevicePropVariantCollection**) override {
    return E_NOTIMPL;
  }

 private:
  FakeDevice* device_;
};

HRESULT STDMETHODCALLTYPE FakeDevice::Content(wpd::IPortableDeviceContent** content) {
  *content = new FakeContent(this);
  return S_OK;
}

class FakeManager final : public ComObject<wpd::IPortableDeviceManager> {
 public:
  FakeManager() : ComObject(wpd::IID_IPortableDeviceManager) {}
  std::vector<std::wstring> ids;
  std::map<std::wstring, std::wstring> descriptions;

  HRESULT STDMETHODCALLTYPE GetDevices(LPWSTR* out, DWORD* n) override {
    // The list is fetched in two calls. A null array asks for the count alone, and the second call
    // fills an array of that size.
    if (out == nullptr) {
      *n = static_cast<DWORD>(ids.size());
      return S_OK;
    }
    if (*n < ids.size()) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    for (size_t i = 0; i < ids.size(); ++i) {
      size_t bytes = (ids[i].size() + 1) * sizeof(wchar_t);
      // One tracked block per id, with room for the terminator. The caller must free each string
      // and not just the array, or OutstandingBlocks stays above zero.
      out[i] = static_cast<LPWSTR>(wpdfake::TrackedAlloc(bytes));
      std::memcpy(out[i], ids[i].c_str(), bytes);
    }
    *n = static_cast<DWORD>(ids.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RefreshDeviceList() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeviceFriendlyName(LPCWSTR, WCHAR*, DWORD*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceDescription(LPCWSTR id, WCHAR* out, DWORD* n) override {
    auto it = descriptions.find(id);
    // A device without an entry in descriptions fails here. The manager test uses this for its
    // second device, which is listed but cannot be described.
    if (it == descriptions.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    // Counted in characters, terminator included: "KELVOR QX90" has 11 characters, so needed is 12
    // and the copy below moves 24 bytes.
    const DWORD needed = static_cast<DWORD>(it->second.size() + 1);
    if (out == nullptr) {
      *n = needed;
      return S_OK;
    }
    if (*n < needed) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, it->second.c_str(), needed * sizeof(WCHAR));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceManufacturer(LPCWSTR, WCHAR*, DWORD*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceProperty(LPCWSTR, LPCWSTR, BYTE*, DWORD*, DWORD*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPrivateDevices(LPWSTR*, DWORD*) override { return E_NOTIMPL; }
};

FakeDevice* g_deviceToOpen = nullptr;
FakeManager* g_manager = nullptr;
HRESULT g_createDevice = S_OK;

// Takes the place of COM object creation for the layer under test. The interface id is checked as
// well as the class, so asking for the wrong interface fails as it would with COM, and out is null
// on each failing path.
HRESULT CreateFake(REFCLSID clsid, REFIID iid, void** out) {
  *out = nullptr;
  if (IsEqualCLSID(clsid, wpd::CLSID_PortableDeviceValues)) {
    if (!IsEqualIID(iid, wpd::IID_IPortableDeviceValues)) return E_NOINTERFACE;
    // Counted before the fault is looked at, so the first creation is number 1. With
    // createValuesAt = 2 the first set succeeds and the second returns the fault.
    ++g_valuesCreated;
    if (g_faults.createValues != S_OK && g_valuesCreated == g_faults.createValuesAt) {
      return g_faults.createValues;
    }
    auto* values = new FakeValues;
    values->failSet = g_faults.storeInParameters;
    *out = static_cast<IPortableDeviceValues*>(values);
    return S_OK;
  }
  if (IsEqualCLSID(clsid, wpd::CLSID_PortableDevicePropVariantCollection)) {
    if (!IsEqualIID(iid, wpd::IID_IPortableDevicePropVariantCollection)) return E_NOINTERFACE;
    if (g_faults.createCollection != S_OK) return g_faults.createCollection;
    auto* collection = new FakeCollection;
    collection->failAdd = g_faults.addParameter;
    *out = static_cast<IPortableDevicePropVariantCollection*>(collection);
    return S_OK;
  }
  if (IsEqualCLSID(clsid, wpd::CLSID_PortableDeviceFTM) && g_deviceToOpen != nullptr) {
    if (!IsEqualIID(iid, wpd::IID_IPortableDevice)) return E_NOINTERFACE;
    if (g_createDevice != S_OK) return g_createDevice;
    // The test keeps its own reference to this one device, so the caller needs another. Without it
    // the layer's Release would destroy the fake while the test is still reading it.
    g_deviceToOpen->AddRef();
    *out = static_cast<wpd::IPortableDevice*>(g_deviceToOpen);
    return S_OK;
  }
  if (IsEqualCLSID(clsid, wpd::CLSID_PortableDeviceManager) && g_manager != nullptr) {
    if (!IsEqualIID(iid, wpd::IID_IPortableDeviceManager)) return E_NOINTERFACE;
    g_manager->AddRef();
    *out = static_cast<wpd::IPortableDeviceManager*>(g_manager);
    return S_OK;
  }
  // Also the answer for the device and manager classes while no test has put a fake in
  // g_deviceToOpen or g_manager.
  return REGDB_E_CLASSNOTREG;
}

// The work buffer's source for the next data phase; null is the default.
const MtcWorkBufferAllocator* g_allocator = nullptr;

// A fresh fake device behind the real WPD layer.
struct Rig {
  // Clears the shared fault state before anything is built, so a test or table row starts clean
  // whatever ran before. A fault must therefore be set after the Rig is made, or it is wiped here.
  Rig() {
    g_faults = Faults();
    g_valuesCreated = 0;
    g_allocator = nullptr;
    raw = new FakeDevice;
    device = platform::win32::WrapWpdDevice(raw);
  }
  ~Rig() {
    // The layer lets go first, while the rig's own reference still keeps the fake alive for
    // whatever the wrapper calls as it is destroyed.
    device.reset();
    raw->Release();
    g_faults = Faults();
  }
  FakeDevice* raw;
  std::shared_ptr<platform::PortableDevice> device;
};

std::vector<uint8_t> g_block;
int g_callbacks = 0;
void KeepBlock(uint8_t* data, uint32_t n) {
  ++g_callbacks;
  // Copies the block so that it can be compared after the exchange, when the transport's buffer
  // may be gone. The old content stays if no callback comes, so tests check g_callbacks too.
  g_block.assign(data, data + n);
}

// Needs the malloc spy from main, since that is how frees of COM task memory are seen. Call it
// once the exchange is over, when a count above zero means something was not released.
bool NothingLeftAllocated() {
  return wpdfake::OutstandingBlocks() == 0 && wpdfake::LiveValues() == 0 &&
         wpdfake::LiveCollections() == 0;
}

std::vector<ULONG> Ui4s(const std::vector<PROPVARIANT>& items, bool* allUi4) {
  std::vector<ULONG> out;
  *allUi4 = true;
  for (const PROPVARIANT& v : items) {
    *allUi4 = *allUi4 && v.vt == VT_UI4;
    out.push_back(v.ulVal);
  }
  return out;
}

TEST(AnExchangeWithoutDataPhaseIsOneCommandWithItsParameters) {
  Rig rig;
  const uint32_t params[] = {0x11, 0x22, 0xFFFFFFFF};
  // Differs from the default 0x2001 to show two things: the code comes from the device's answer,
  // and an exchange counts as ok whatever 16-bit code the device gives.
  rig.raw->responseCode[12] = 0x2019;
  const platform::ExchangeResult result =
      MtcSendCommandWithoutDataBlock(rig.device.get(), 0x9109, params, 3);
  CHECK(result.ok());
  CHECK_EQ(result.responseCode, 0x2019);
  REQUIRE(rig.raw->sent.size() == 1);
  // Refers into the sent vector, so it is used only until the next exchange, whose push_back may
  // move the elements.
  const SentCommand& c = rig.raw->sent[0];
  CHECK_EQ(c.flags, 0ul);
  CHECK(IsEqualGUID(c.category, wpd::WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS));
  CHECK_EQ(c.id, 12ul);
  REQUIRE(c.op != nullptr);
  CHECK(c.op->vt == VT_UI4);
  CHECK_EQ(c.op->number, 0x9109ull);
  CHECK(c.hasParams);
  bool allUi4 = false;
  // 0xFFFFFFFF checks that a parameter keeps all its 32 bits and its unsigned value.
  CHECK(Ui4s(c.params, &allUi4) == (std::vector<ULONG>{0x11, 0x22, 0xFFFFFFFF}));
  CHECK(allUi4);

  // No parameters: the empty collection still goes in.
  CHECK(MtcSendCommandWithoutDataBlock(rig.device.get(), 0x1002, nullptr, 0).ok());
  REQUIRE(rig.raw->sent.size() == 2);
  CHECK(rig.raw->sent[1].hasParams);
  CHECK(rig.raw->sent[1].params.empty());
  CHECK(NothingLeftAllocated());
}

TEST(AnExchangeWithDataReadsTheWholePhaseInOneRequestAndEndsTheTransfer) {
  // The total size may arrive as a 32-bit or a 64-bit value, and the exchange must go the same way
  // for both.
  for (bool sizeAsUi4 : {false, true}) {
    Rig rig;
    rig.raw->sizeAsUi4 = sizeAsUi4;
    rig.raw->reportedSize = 10;
    rig.raw->data = {9, 8, 7, 6, 5, 4, 3};  // shorter than announced
    rig.raw->responseCode[17] = 0x2001;
    const uint32_t params[] = {0x00010001};
    // Set back on each pass. g_block still holds the same seven bytes from the first pass, so only
    // the count proves that the callback ran in the second.
    g_callbacks = 0;
    const platform::ExchangeResult result =
        MtcSendCommandWithReceiveDataBlock(rig.device.get(), 0x1008, params, 1, KeepBlock);
    CHECK(result.ok());
    CHECK_EQ(g_callbacks, 1);
    CHECK(g_block == (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3}));
    CHECK_EQ(result.responseCode, 0x2001);
    // The read asks for 10 bytes and gets 7, and there is still just one command 15: a short
    // answer ends the data phase and is passed on as it is.
    REQUIRE(rig.raw->SentIds() == (std::vector<DWORD>{13, 15, 17}));
    const SentCommand& read = rig.raw->sent[1];
    CHECK(IsEqualGUID(read.category, wpd::WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS));
    CHECK(read.context == L"cookie-7");
    CHECK_EQ(read.toRead, 10ul);
    CHECK_EQ(read.bufferSize, size_t{10});
    CHECK(rig.raw->sent[2].context == L"cookie-7");
    // The end of the transfer is tied to the exchange by the cookie alone and does not repeat the
    // operation code.
    CHECK(rig.raw->sent[2].op == nullptr);
    for (const SentCommand& c : rig.raw->sent) CHECK_EQ(c.flags, 0ul);
    CHECK(NothingLeftAllocated());
  }
  // A null callback: read and end all the same.
  Rig rig;
  rig.raw->responseCode[17] = 0x2005;
  const platform::ExchangeResult result =
      MtcSendCommandWithReceiveDataBlock(rig.device.get(), 0x1009, nullptr, 0, nullptr);
  CHECK(result.ok());
  CHECK(rig.raw->SentIds() == (std::vector<DWORD>{13, 15, 17}));
  CHECK_EQ(result.responseCode, 0x2005);
  CHECK(NothingLeftAllocated());
}

size_t g_streamedBytes = 0;
bool CountPiece(const uint8_t*, uint32_t n) {
  g_streamedBytes += n;
  return true;
}

// An object streams in READ_DATA requests of bounded size, whatever its size.
TEST(AnObjectIsReadInBoundedPiecesIntoTheSink) {
  Rig rig;
  rig.raw->reportedSize = 600u << 10;
  // The fake returns a full work buffer on each read, even if the last request was for less. Where
  // the buffer size does not divide 614400 evenly, the total is right only if the surplus of the
  // last answer is dropped.
  rig.raw->data.assign(kMtcWorkBufferBytes, 0x5A);
  const uint32_t params[] = {7};
  g_streamedBytes = 0;
  CHECK(MtcSendCommandWithReceiveDataStream(rig.device.get(), 0x1009, params, 1, 600u << 10,
                                            CountPiece)
            .ok());
  CHECK_EQ(g_streamedBytes, size_t{600u << 10});
  CHECK(rig.raw->SentIds() == (std::vector<DWORD>{13, 15, 15, 15, 17}));
  for (const SentCommand& c : rig.raw->sent) CHECK(c.toRead <= kMtcWorkBufferBytes);
  CHECK(NothingLeftAllocated());
}

// Has no status code of its own, so it leaves the layer as kFailed with its number in the message,
// which lets a row tell this failure from an unrelated one.
constexpr HRESULT kCode = static_cast<HRESULT>(0x80040155);

// A null buffer stands for an allocation that failed. As nothing was handed out, the matching
// release has nothing to do.
uint8_t* NoWorkBuffer(uint32_t) { return nullptr; }
void NoRelease(uint8_t*) {}
const MtcWorkBufferAllocator kNoWorkBuffer = {NoWorkBuffer, NoRelease};

TEST(EveryFailureEndsTheExchangeWithItsCodeAndReleasesEverything) {
  using wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY;
  using wpd::WPD_PROPERTY_COMMON_COMMAND_ID;
  using wpd::WPD_PROPERTY_COMMON_HRESULT;
  using wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE;
  using wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS;
  using wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE;
  using wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT;
  using wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA;
  using wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ;
  using wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE;
  // A row gives the fault, the kind of exchange to run, the status expected and the commands the
  // device must have seen. The list in sent stops where the exchange stops: no end of transfer
  // follows a failed start or a failed read.
  const struct Row {
    const char* where;
    bool dataPhase;
    std::function<void(Faults&)> fault;
    HRESULT expected;
    std::vector<DWORD> sent;
  } rows[] = {
      {"creating the parameter set", false, [](Faults& f) { f.createValues = kCode; }, kCode, {}},
      {"creating the parameter set", true, [](Faults& f) { f.createValues = kCode; }, kCode, {}},
      {"creating the collection", false, [](Faults& f) { f.createCollection = kCode; }, kCode, {}},
      {"creating the collection", true, [](Faults& f) { f.createCollection = kCode; }, kCode, {}},
      {"storing the category",
       false,
       [](Faults& f) {
         f.storeInParameters = {WPD_PROPERTY_COMMON_COMMAND_CATEGORY, kCode};
       },
       kCode,
       {}},
      {"storing the command id",
       true,
       [](Faults& f) {
         f.storeInParameters = {WPD_PROPERTY_COMMON_COMMAND_ID, kCode};
       },
       kCode,
       {}},
      {"storing the operation code",
       false,
       [](Faults& f) {
         f.storeInParameters = {WPD_PROPERTY_MTP_EXT_OPERATION_CODE, kCode};
       },
       kCode,
       {}},
      {"adding a parameter", true, [](Faults& f) { f.addParameter = kCode; }, kCode, {}},
      {"storing the parameters",
       false,
       [](Faults& f) {
         f.storeInParameters = {WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, kCode};
       },
       kCode,
       {}},
      {"SendCommand", false, [](Faults& f) { f.sendCommand[12] = kCode; }, kCode, {12}},
      {"SendCommand", true, [](Faults& f) { f.sendCommand[13] = kCode; }, kCode, {13}},
      {"reading the command HRESULT",
       false,
       [](Faults& f) {
         // Command 12's result set is the first to be read, and its HRESULT is needed before the
         // response code, so the exchange stops there.
         f.readFromResults = {WPD_PROPERTY_COMMON_HRESULT, kCode};
       },
       kCode,
       {12}},
      {"a failing command HRESULT",
       false,
       [](Faults& f) { f.commandResult[12] = kCode; },
       kCode,
       {12}},
      {"a positive command HRESULT",
       true,
       [](Faults& f) { f.commandResult[13] = S_FALSE; },
       S_FALSE,
       {13}},
      {"reading the response code",
       false,
       [](Faults& f) {
         f.readFromResults = {WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, kCode};
       },
       kCode,
       {12}},
      {"reading the transfer context",
       true,
       [](Faults& f) {
         f.readFromResults = {WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, kCode};
       },
       kCode,
       {13}},
      {"reading the total size",
       true,
       [](Faults& f) {
         f.readFromResults = {WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, kCode};
       },
       kCode,
       {13}},
      {"allocating the work buffer",
       true,
       [](Faults&) { g_allocator = &kNoWorkBuffer; },
       static_cast<HRESULT>(0x8007000E),
       {13}},
      {"creating the read's parameter set",
       true,
       [](Faults& f) {
         f.createValues = kCode;
         // The first set belongs to command 13, which goes through. The second is for command 15,
         // which fails before it is sent, so the device has seen only 13.
         f.createValuesAt = 2;
       },
       kCode,
       {13}},
      {"storing the read's context",
       true,
       [](Faults& f) {
         // Command 13 stores no context, since it is the command that obtains one. The first set
         // to store this key is the read's.
         f.storeInParameters = {WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, kCode};
       },
       kCode,
       {13}},
      {"storing the read's buffer",
       true,
       [](Faults& f) {
         f.storeInParameters = {WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, kCode};
       },
       kCode,
       {13}},
      {"storing the read's size",
       true,
       [](Faults& f) {
         f.storeInParameters = {WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, kCode};
       },
       kCode,
       {13}},
      {"sending the read", true, [](Faults& f) { f.sendCommand[15] = kCode; }, kCode, {13, 15}},
      {"the read's command HRESULT",
       true,
       [](Faults& f) { f.commandResult[15] = kCode; },
       kCode,
       {13, 15}},
      {"reading the data",
       true,
       [](Faults& f) {
         f.readFromResults = {WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, kCode};
       },
       kCode,
       {13, 15}},
      {"sending the end of transfer",
       true,
       [](Faults& f) { f.sendCommand[17] = kCode; },
       kCode,
       {13, 15, 17}},
      {"the end's command HRESULT",
       true,
       [](Faults& f) { f.commandResult[17] = 1; },
       1,
       {13, 15, 17}},
      {"reading the end's response code",
       true,
       [](Faults& f) {
         // Commands 13 and 15 do not read this key, so the same fault that stops a plain exchange
         // at 12 reaches the last step here.
         f.readFromResults = {WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, kCode};
       },
       kCode,
       {13, 15, 17}},
  };
  for (const Row& row : rows) {
    // Printed ahead of the checks so that a failing check can be matched to its row.
    std::printf("  row: %s (%s)\n", row.where, row.dataPhase ? "with data" : "without data");
    Rig rig;
    rig.raw->responseCode[12] = 0x2001;

    // Has to follow the Rig, whose constructor resets both g_faults and g_allocator.
    row.fault(g_faults);
    g_callbacks = 0;
    const uint32_t params[] = {1, 2};
    const platform::ExchangeResult result =
        row.dataPhase
            ? MtcSendCommandWithReceiveDataBlock(rig.device.get(), 0x9002, params, 2, KeepBlock,
                                                 kMtcMaxDataBlockBytes, g_allocator)
            : MtcSendCommandWithoutDataBlock(rig.device.get(), 0x9002, params, 2);
    // For a failed buffer allocation only the status code is compared, not the message.
    if (row.expected == static_cast<HRESULT>(0x8007000E)) {
      CHECK(result.status.code() == platform::StatusCode::kOutOfMemory);
    } else {
      CHECK(Is(result.status, row.expected));
    }
    CHECK(rig.raw->SentIds() == row.sent);
    // Holds even for the rows that fail at command 17, after the data has arrived: the block is
    // handed over only once the end of the transfer has succeeded.
    CHECK_EQ(g_callbacks, 0);
    // The fake is set to answer 0x2001, so a zero shows that no response code leaks out of an
    // exchange that failed.
    CHECK_EQ(result.responseCode, 0);
    CHECK(NothingLeftAllocated());
  }
}

// The one mapping out of HRESULTs: only S_OK succeeds, the codes the system
// tells apart keep their meaning, and the message names the HRESULT.
TEST(EachHresultLeavesTheLayerAsAStatusThatNamesIt) {
  using platform::StatusCode;
  const struct Row {
    HRESULT hr;
    StatusCode code;
    const char* message;
  } rows[] = {
      {S_OK, StatusCode::kOk, ""},
      {S_FALSE, StatusCode::kFailed, "HRESULT 0x00000001"},
      {E_FAIL, StatusCode::kFailed, "HRESULT 0x80004005"},
      {E_OUTOFMEMORY, StatusCode::kOutOfMemory, "HRESULT 0x8007000E"},
      {E_INVALIDARG, StatusCode::kInvalidArgument, "HRESULT 0x80070057"},
      {static_cast<HRESULT>(0x80070490), StatusCode::kGone, "HRESULT 0x80070490"},
      {static_cast<HRESULT>(0x800705B4), StatusCode::kTimedOut, "HRESULT 0x800705B4"},
      {static_cast<HRESULT>(0x8007054F), StatusCode::kProtocol, "HRESULT 0x8007054F"},
      {kCode, StatusCode::kFailed, "HRESULT 0x80040155"},
  };
  for (const Row& row : rows) {
    const platform::Status status = platform::win32::StatusOf(row.hr);
    CHECK(status.code() == row.code);
    // The message has eight upper-case hex digits with leading zeros, as in 0x00000001 for
    // S_FALSE, and is empty for S_OK. Is() relies on this text to tell HRESULTs apart.
    CHECK_EQ(status.message(), std::string(row.message));
  }
}

// A response code wider than PTP's 16 bits is no answer that makes sense.
TEST(AResponseCodeOver16BitsIsAProtocolError) {
  Rig rig;
  // The low 16 bits are 0x2001, the fake's usual answer, so cutting the value down to 16 bits
  // would pass for an ordinary response instead of being noticed.
  rig.raw->responseCode[12] = 0x12001;
  const platform::ExchangeResult result =
      MtcSendCommandWithoutDataBlock(rig.device.get(), 0x9001, nullptr, 0);
  CHECK(result.status.code() == platform::StatusCode::kProtocol);
  CHECK_EQ(result.responseCode, 0);
  CHECK(NothingLeftAllocated());
}

TEST(TheModelIsReadFromTheDeviceObject) {
  Rig rig;
  std::wstring model;
  CHECK(rig.device->GetModel(&model).ok());
  CHECK(model == L"KELVOR QX90");
  CHECK(rig.raw->askedObject == L"DEVICE");
  CHECK(!rig.raw->askedWithKeys);
  // Set after the first read has succeeded, and picked up when the next GetValues builds its
  // result set.
  g_faults.readFromResults = {wpd::WPD_DEVICE_MODEL, E_ACCESSDENIED};
  CHECK(Is(rig.device->GetModel(&model), E_ACCESSDENIED));
  CHECK(NothingLeftAllocated());
}

TEST(TheManagerListsDescribesAndOpensDevices) {
  // There is no Rig in this test, so it clears the faults itself and has to put back each global
  // that it sets.
  g_faults = Faults();
  auto* manager = new FakeManager;
  manager->ids = {L"\\\\?\\usb#vid_aaaa&pid_0001#cam", L"\\\\?\\usb#vid_bbbb&pid_0002#disk"};
  manager->descriptions[manager->ids[0]] = L"KELVOR QX90";
  g_manager = manager;
  platform::win32::SetComCreatorForTesting(CreateFake);
  {
    std::unique_ptr<platform::PortableDeviceManager> m = platform::CreatePortableDeviceManager();
    REQUIRE(m != nullptr);
    std::vector<std::wstring> ids;
    CHECK(m->GetDevices(&ids).ok());
    CHECK(ids == manager->ids);
    std::wstring description;
    CHECK(m->GetDeviceDescription(ids[0], &description).ok());
    CHECK(description == L"KELVOR QX90");
    CHECK(!m->GetDeviceDescription(ids[1], &description).ok());

    auto* device = new FakeDevice;
    g_deviceToOpen = device;
    platform::ClientInformation client;
    client.name = L"Kelvor Camera SDK";
    client.majorVersion = 1;
    client.securityQualityOfService = 0x20000;
    std::shared_ptr<platform::PortableDevice> opened;
    CHECK(m->OpenDevice(ids[0], client, &opened).ok());
    CHECK(opened != nullptr);
    CHECK(device->openedId == ids[0]);
    // Returns a pointer into clientInfo, good only until the map is cleared, so the values are
    // looked up afresh after the reset.
    auto info = [&](const PROPERTYKEY& key) -> const FakeValues::Value* {
      auto it = device->clientInfo.find(key);
      return it == device->clientInfo.end() ? nullptr : &it->second;
    };
    REQUIRE(info(wpd::WPD_CLIENT_NAME) != nullptr);
    CHECK(info(wpd::WPD_CLIENT_NAME)->text == L"Kelvor Camera SDK");
    // Minor version and revision are not set on the client above, yet they must be sent, as zero.
    const std::pair<PROPERTYKEY, ULONGLONG> numbers[] = {
        {wpd::WPD_CLIENT_MAJOR_VERSION, 1},
        {wpd::WPD_CLIENT_MINOR_VERSION, 0},
        {wpd::WPD_CLIENT_REVISION, 0},
        {wpd::WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE, 0x20000}};
    for (const auto& [key, value] : numbers) {
      REQUIRE(info(key) != nullptr);
      CHECK(info(key)->vt == VT_UI4);
      CHECK_EQ(info(key)->number, value);
    }

    // A reset closes the device and opens it again as it was opened; a
    // clear-halt leaves it alone (WPD clears halts itself).
    CHECK(opened->ResetDevice(platform::DeviceReset::kClearHalt).ok());
    CHECK_EQ(device->closes, 0);
    // Emptied so that the client name found after the reset can only have come from the second
    // Open.
    device->clientInfo.clear();
    CHECK(opened->ResetDevice(platform::DeviceReset::kPortReset).ok());
    CHECK_EQ(device->closes, 1);
    CHECK_EQ(device->opens, 2);
    CHECK(device->openedId == ids[0]);
    CHECK(info(wpd::WPD_CLIENT_NAME) != nullptr);
    // Drops the open device before the failing attempts, so the null check after them shows that a
    // failed open hands nothing out.
    opened.reset();

    // Failures to create or open the device object are passed up.
    device->openResult = E_ACCESSDENIED;
    CHECK(Is(m->OpenDevice(ids[0], client, &opened), E_ACCESSDENIED));
    CHECK(opened == nullptr);
    device->openResult = S_OK;
    // Makes CreateFake fail before it adds a reference, so the count on the device does not
    // change.
    g_createDevice = REGDB_E_CLASSNOTREG;
    CHECK(Is(m->OpenDevice(ids[0], client, &opened), REGDB_E_CLASSNOTREG));
    g_createDevice = S_OK;
    // Cleared before the last reference goes, so that CreateFake cannot hand out a destroyed
    // device.
    g_deviceToOpen = nullptr;
    device->Release();
  }
  // The scope above has already destroyed the manager wrapper. From here on creation no longer
  // goes through CreateFake, which the last check needs; a test that runs later and wants the
  // fakes must install it again.
  platform::win32::SetComCreatorForTesting(nullptr);
  g_manager = nullptr;
  manager->Release();
  CHECK(NothingLeftAllocated());

  // Wine has no WPD: the real manager is unavailable, not a crash.
  CHECK(platform::CreatePortableDeviceManager() == nullptr);
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Static, because COM keeps the pointer after registration and the spy is not revoked before
  // main returns.
  static wpdfake::FreeSpy spy;
  // Without the spy no free would be counted and the release checks would mean nothing, so the run
  // stops with an error instead of reporting results.
  if (FAILED(CoRegisterMallocSpy(&spy))) {
    std::printf("CoRegisterMallocSpy failed: frees cannot be checked\n");
    return 1;
  }
  platform::win32::SetComCreatorForTesting(CreateFake);
  return tkcheck::RunAll();
}
