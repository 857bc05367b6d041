// Fakes of the WPD COM objects the portable-device layer talks to, since WPD
// does not exist under Wine: property-value sets, a VT_UI4 collection, a
// device that answers the four MTP-extension commands from a script, and a
// device manager. Every block they hand out comes from CoTaskMemAlloc and is
// tracked, so a test can tell that the layer freed it.
#ifndef TETHER_KELVOR_TESTS_WIN32_WPD_FAKES_H_
#define TETHER_KELVOR_TESTS_WIN32_WPD_FAKES_H_

#include <windows.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/win32/wpd_api.h"

namespace wpdfake {

// --- Tracking of the task-allocator blocks handed out by the fakes ---
struct Tracking {
  // Blocks can be handed out and freed on different threads, so the set is touched only under this
  // lock.
  base::Mutex lock;
  // Addresses handed out and not yet freed. A block leaves the set only through FreeSpy::PreFree,
  // so without a registered spy the set just grows.
  std::set<void*> handedOut GUARDED_BY(lock);
};
inline Tracking& Track() {
  // A static local of an inline function is one object for the whole program, and its first
  // construction is thread-safe.
  static Tracking tracking;
  return tracking;
}
inline void* TrackedAlloc(size_t n) {
  // A request for zero bytes becomes one byte, so even an empty result has a block of its own to
  // track. The allocation runs before the lock is taken, which keeps the allocator and its spy
  // callbacks out of the locked part.
  void* p = CoTaskMemAlloc(n > 0 ? n : 1);
  Tracking& track = Track();
  base::MutexLock lock(&track.lock);
  track.handedOut.insert(p);
  return p;
}
// Zero means that every tracked block has been freed. A test can also compare the count before and
// after a call.
inline size_t OutstandingBlocks() {
  Tracking& track = Track();
  base::MutexLock lock(&track.lock);
  return track.handedOut.size();
}

// Sees every CoTaskMemFree of the process.
class FreeSpy final : public IMallocSpy {
 public:
  // Gives out the same object without counting a reference, in line with the fixed AddRef and
  // Release below.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMallocSpy)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants and Release never deletes, so the spy's owner must keep it alive for
  // as long as it is registered.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // The size goes through unchanged and PostAlloc returns the address as it is. No header is
  // added, so the pointers the spy sees are the ones TrackedAlloc stored.
  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T cbRequest) override { return cbRequest; }
  void* STDMETHODCALLTYPE PostAlloc(void* pActual) override { return pActual; }
  // The address is dropped before the block is really freed. If it were dropped afterwards,
  // another thread could be given the same address in between and lose its new entry. Blocks that
  // did not come from TrackedAlloc are not in the set, and erasing them does nothing.
  void* STDMETHODCALLTYPE PreFree(void* pRequest, BOOL) override {
    Tracking& track = Track();
    base::MutexLock lock(&track.lock);
    track.handedOut.erase(pRequest);
    return pRequest;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest,
                                      BOOL) override {
    *ppNewRequest = pRequest;
    return cbRequest;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* pActual, BOOL) override { return pActual; }
  void* STDMETHODCALLTYPE PreGetSize(void* pRequest, BOOL) override { return pRequest; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}
};

inline bool SameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid);
}

// Gives std::map a strict order over keys: pid first, then the raw bytes of the GUID. A key with
// pid 2 sorts before one with pid 3 whatever their GUIDs. The byte order means nothing in itself,
// but it is consistent, and two keys are equivalent exactly when SameKey holds.
struct KeyLess {
  bool operator()(const PROPERTYKEY& a, const PROPERTYKEY& b) const {
    if (a.pid != b.pid) return a.pid < b.pid;
    return std::memcmp(&a.fmtid, &b.fmtid, sizeof(GUID)) < 0;
  }
};

// Counts of live fake objects: every one must be released at the end.
inline int& LiveValues() {
  // A plain int without a lock, so fakes may not be created or destroyed on two threads at once.
  static int n = 0;
  return n;
}
inline int& LiveCollections() {
  static int n = 0;
  return n;
}

// Supplies the IUnknown part for a fake with one interface. The object starts with one reference,
// which belongs to its creator, and the Release that brings the count to zero deletes it. It must
// therefore be created with new.
template <typename Interface>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // Only IUnknown and the interface id given to the constructor are known. A successful query
    // adds a reference that the caller must release.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      this->AddRef();
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied because refs_ no longer exists after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  // Virtual so that the delete in Release runs the derived destructor, which lowers the live
  // count.
  virtual ~ComObject() = default;

 private:
  IID iid_;
  ULONG refs_ = 1;
};

// A VT_UI4 (or any) value collection.
class FakeCollection final : public ComObject<IPortableDevicePropVariantCollection> {
 public:
  FakeCollection() : ComObject(wpd::IID_IPortableDevicePropVariantCollection) {
    ++LiveCollections();
  }
  ~FakeCollection() override { --LiveCollections(); }

  // Any value other than S_OK makes Add return it and store nothing.
  HRESULT failAdd = S_OK;
  // Public so that a test can fill or inspect the collection directly. The entries are plain
  // copies of the structure and own nothing they point to.
  std::vector<PROPVARIANT> items;

  HRESULT STDMETHODCALLTYPE GetCount(DWORD* n) override {
    *n = static_cast<DWORD>(items.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD i, PROPVARIANT* value) override {
    // Valid indexes run from 0 to the count less one, so an empty collection rejects 0 as well.
    if (i >= items.size()) return E_INVALIDARG;
    *value = items[i];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Add(const PROPVARIANT* value) override {
    if (failAdd != S_OK) return failAdd;
    items.push_back(*value);
    return S_OK;
  }
  // E_NOTIMPL in these fakes marks methods without behaviour, so a caller that starts to use one
  // gets a failure instead of a false success.
  HRESULT STDMETHODCALLTYPE GetType(VARTYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ChangeType(VARTYPE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clear() override {
    items.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveAt(DWORD) override { return E_NOTIMPL; }
};

// A property-value set of the kinds the layer uses. A store into failSetKey
// and a read of failGetKey fail with the given result.
class FakeValues final : public ComObject<IPortableDeviceValues> {
 public:
  // One stored value, with vt telling which member counts: number serves VT_UI4, VT_UI8 and
  // VT_ERROR, and the other kinds have a member each.
  struct Value {
    VARTYPE vt = VT_EMPTY;
    ULONGLONG number = 0;
    GUID guid = {};
    std::wstring text;
    std::vector<BYTE> bytes;
    // The set holds one reference to this object. Copying a Value does not add another, so the
    // setter, Store and Clear keep the count by hand.
    IUnknown* object = nullptr;
  };

  FakeValues() : ComObject(wpd::IID_IPortableDeviceValues) { ++LiveValues(); }
  ~FakeValues() override {
    // Releases the collections still held, without which their live count would not return to
    // zero.
    Clear();
    --LiveValues();
  }

  // Each pair names a key and the result to give for it; S_OK as the result switches the failure
  // off. One key at a time can fail for stores and one for reads.
  std::pair<PROPERTYKEY, HRESULT> failSet = {{}, S_OK};
  std::pair<PROPERTYKEY, HRESULT> failGet = {{}, S_OK};
  std::map<PROPERTYKEY, Value, KeyLess> values;

  // Reads the map directly and so ignores failGet, which lets a test look at a value whose normal
  // reads are set to fail. The pointer lasts until the entry is removed.
  const Value* Find(const PROPERTYKEY& key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  }

  HRESULT STDMETHODCALLTYPE GetCount(DWORD* n) override {
    *n = static_cast<DWORD>(values.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, const PROPVARIANT* v) override {
    Value value;
    value.vt = v->vt;
    // Only VT_UI8 uses the 64-bit member; for other types just the 32 bits of ulVal are taken.
    value.number = v->vt == VT_UI8 ? v->uhVal.QuadPart : v->ulVal;
    return Store(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* out) override {
    const Value* v = nullptr;
    // VT_EMPTY tells Lookup to accept a value of any type.
    if (HRESULT hr = Lookup(key, VT_EMPTY, &v); FAILED(hr)) return hr;
    PropVariantInit(out);
    out->vt = v->vt;
    if (v->vt == VT_UI8) {
      out->uhVal.QuadPart = v->number;
    } else if (v->vt == VT_UI4) {
      out->ulVal = static_cast<ULONG>(v->number);
    } else {
      // Strings, buffers and the other kinds cannot be read this way. By now out already carries
      // their type, so callers must go by the result.
      return E_NOTIMPL;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetStringValue(REFPROPERTYKEY key, LPCWSTR text) override {
    Value value;
    value.vt = VT_LPWSTR;
    // Copies the text, so the caller's buffer may go away afterwards. It must not be null.
    value.text = text;
    return Store(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetStringValue(REFPROPERTYKEY key, LPWSTR* out) override {
    *out = nullptr;
    const Value* v = nullptr;
    if (HRESULT hr = Lookup(key, VT_LPWSTR, &v); FAILED(hr)) return hr;
    // The extra character is the terminator: "AB" needs 3 characters, or 6 bytes with the two-byte
    // wchar_t of Windows. The caller frees the block with CoTaskMemFree.
    size_t bytes = (v->text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(TrackedAlloc(bytes));
    std::memcpy(*out, v->text.c_str(), bytes);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG n) override {
    Value value;
    value.vt = VT_UI4;
    value.number = n;
    return Store(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* out) override {
    const Value* v = nullptr;
    // The type must match exactly. A number stored as VT_UI8 gives DISP_E_TYPEMISMATCH here even
    // if it would fit.
    if (HRESULT hr = Lookup(key, VT_UI4, &v); FAILED(hr)) return hr;
    *out = static_cast<ULONG>(v->number);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSignedIntegerValue(REFPROPERTYKEY, LONG) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetSignedIntegerValue(REFPROPERTYKEY, LONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG n) override {
    Value value;
    value.vt = VT_UI8;
    value.number = n;
    return Store(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetUnsignedLargeIntegerValue(REFPROPERTYKEY key,
                                                         ULONGLONG* out) override {
    const Value* v = nullptr;
    if (HRESULT hr = Lookup(key, VT_UI8, &v); FAILED(hr)) return hr;
    *out = v->number;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSignedLargeIntegerValue(REFPROPERTYKEY, LONGLONG) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetSignedLargeIntegerValue(REFPROPERTYKEY, LONGLONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetFloatValue(REFPROPERTYKEY, FLOAT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFloatValue(REFPROPERTYKEY, FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetErrorValue(REFPROPERTYKEY key, HRESULT hr) override {
    Value value;
    value.vt = VT_ERROR;
    // The step through ULONG prevents sign extension: 0x80004005 is stored as 0x0000000080004005,
    // not as 0xFFFFFFFF80004005. GetErrorValue reverses it.
    value.number = static_cast<ULONG>(hr);
    return Store(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetErrorValue(REFPROPERTYKEY key, HRESULT* out) override {
    const Value* v = nullptr;
    // Two results are in play: the return value tells whether the read worked, while out receives
    // the stored code, which may itself be a failure.
    if (HRESULT hr = Lookup(key, VT_ERROR, &v); FAILED(hr)) return hr;
    *out = static_cast<HRESULT>(static_cast<ULONG>(v->number));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetKeyValue(REFPROPERTYKEY, REFPROPERTYKEY) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetKeyValue(REFPROPERTYKEY, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoolValue(REFPROPERTYKEY, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBoolValue(REFPROPERTYKEY, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetIUnknownValue(REFPROPERTYKEY, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIUnknownValue(REFPROPERTYKEY, IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetGuidValue(REFPROPERTYKEY key, REFGUID guid) override {
    Value value;
    value.vt = VT_CLSID;
    value.guid = guid;
    return Store(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetGuidValue(REFPROPERTYKEY key, GUID* out) override {
    const Value* v = nullptr;
    if (HRESULT hr = Lookup(key, VT_CLSID, &v); FAILED(hr)) return hr;
    *out = v->guid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBufferValue(REFPROPERTYKEY key, BYTE* data, DWORD n) override {
    if (data == nullptr || n == 0) return E_INVALIDARG;  // as WPD: no empty buffers
    Value value;
    value.vt = VT_VECTOR | VT_UI1;
    value.bytes.assign(data, data + n);
    return Store(key, value);
  }
  HRESULT STDMETHODCALLTYPE GetBufferValue(REFPROPERTYKEY key, BYTE** out, DWORD* n) override {
    *out = nullptr;
    *n = 0;
    const Value* v = nullptr;
    if (HRESULT hr = Lookup(key, VT_VECTOR | VT_UI1, &v); FAILED(hr)) return hr;
    *out = static_cast<BYTE*>(TrackedAlloc(v->bytes.size()));
    std::memcpy(*out, v->bytes.data(), v->bytes.size());
    *n = static_cast<DWORD>(v->bytes.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetIPortableDeviceValuesValue(REFPROPERTYKEY,
                                                          IPortableDeviceValues*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIPortableDeviceValuesValue(REFPROPERTYKEY,
                                                          IPortableDeviceValues**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetIPortableDevicePropVariantCollectionValue(
      REFPROPERTYKEY key, IPortableDevicePropVariantCollection* collection) override {
    Value value;
    value.vt = VT_UNKNOWN;
    value.object = collection;
    HRESULT hr = Store(key, value);
    // The reference is taken only once the store has succeeded, so an injected failure leaves the
    // caller's count unchanged. Store may release the previous value first; when the same
    // collection is set again, the caller's own reference keeps it alive, the count going from 2
    // to 1 and back to 2.
    if (SUCCEEDED(hr)) collection->AddRef();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetIPortableDevicePropVariantCollectionValue(
      REFPROPERTYKEY, IPortableDevicePropVariantCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  SetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY, IPortableDeviceKeyCollection*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY, IPortableDeviceKeyCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetIPortableDeviceValuesCollectionValue(
      REFPROPERTYKEY, IPortableDeviceValuesCollection*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIPortableDeviceValuesCollectionValue(
      REFPROPERTYKEY, IPortableDeviceValuesCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveValue(REFPROPERTYKEY) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyValuesFromPropertyStore(IPropertyStore*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CopyValuesToPropertyStore(IPropertyStore*) override {
    return E_NOTIMPL;
  }
  // The references go first, because erasing an entry does not release its object.
  HRESULT STDMETHODCALLTYPE Clear() override {
    for (auto& entry : values) {
      if (entry.second.object != nullptr) entry.second.object->Release();
    }
    values.clear();
    return S_OK;
  }

 private:
  HRESULT Store(REFPROPERTYKEY key, Value value) {
    // Tested before anything changes, so a failed store leaves the earlier value in place.
    if (failSet.second != S_OK && SameKey(failSet.first, key)) return failSet.second;
    auto it = values.find(key);
    // A replaced entry gives up the reference it held; overwriting the pointer alone would leak
    // the old collection.
    if (it != values.end() && it->second.object != nullptr) it->second.object->Release();
    values[key] = std::move(value);
    return S_OK;
  }
  // The checks run in a fixed order: the injected failure, then a missing key, then the type. A
  // key set to fail therefore gives its chosen result even when it was never stored, and v is left
  // untouched in that case.
  HRESULT Lookup(REFPROPERTYKEY key, VARTYPE vt, const Value** v) {
    if (failGet.second != S_OK && SameKey(failGet.first, key)) return failGet.second;
    *v = Find(key);
    if (*v == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    if (vt != VT_EMPTY && (*v)->vt != vt) return DISP_E_TYPEMISMATCH;
    return S_OK;
  }
};

}  // namespace wpdfake

#endif  // TETHER_KELVOR_TESTS_WIN32_WPD_FAKES_H_
