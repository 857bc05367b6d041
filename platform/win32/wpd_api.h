// The part of the Windows Portable Devices API this system uses, declared
// from the public documentation: mingw-w64 ships the value and collection
// types (portabledevicetypes.h) but not the device interfaces, the class ids
// or the property keys. Method order is the interfaces' vtable order.
#ifndef TETHER_KELVOR_PLATFORM_WIN32_WPD_API_H_
#define TETHER_KELVOR_PLATFORM_WIN32_WPD_API_H_

#include <windows.h>
#include <objbase.h>
#include <propidl.h>
#include <portabledevicetypes.h>

namespace wpd {

// --- Class ids ---
inline constexpr CLSID CLSID_PortableDeviceManager = {
    0x0af10cec, 0x2ecd, 0x4b92, {0x95, 0x81, 0x34, 0xf6, 0xae, 0x06, 0x37, 0xf3}};
// Its objects are used through the same IPortableDevice interface as the ordinary device class,
// but they carry the free-threaded marshaler, so the pointer may be called from another apartment
// without being marshalled first.
inline constexpr CLSID CLSID_PortableDeviceFTM = {
    0xf7c0039a, 0x4762, 0x488a, {0xb4, 0xb3, 0x76, 0x0e, 0xf9, 0xa1, 0xba, 0x9b}};
// Creates the key-to-value bags that Open takes as client information and SendCommand takes as
// parameters.
inline constexpr CLSID CLSID_PortableDeviceValues = {
    0x0c15d503, 0xd017, 0x47ce, {0x90, 0x16, 0x7b, 0x3f, 0x97, 0x87, 0x21, 0xcc}};
inline constexpr CLSID CLSID_PortableDevicePropVariantCollection = {
    0x08a99e2f, 0x6d6d, 0x4b80, {0xaf, 0x5a, 0xba, 0xf2, 0xbc, 0xbe, 0x4c, 0xb9}};

// --- Interface ids ---
inline constexpr IID IID_IPortableDeviceManager = {
    0xa1567595, 0x4c2f, 0x4574, {0xa6, 0xfa, 0xec, 0xef, 0x91, 0x7b, 0x9a, 0x40}};
// The interface structs below have no uuid attached, so __uuidof cannot find these ids. Pass them
// explicitly to CoCreateInstance or QueryInterface, paired by hand with the matching pointer type.
inline constexpr IID IID_IPortableDevice = {
    0x625e2df8, 0x6392, 0x4cf0, {0x9a, 0xd1, 0x3c, 0xfa, 0x5f, 0x17, 0x77, 0x5c}};
inline constexpr IID IID_IPortableDeviceContent = {
    0x6a96ed84, 0x7c73, 0x4480, {0x99, 0x38, 0xbf, 0x5a, 0xf4, 0x77, 0xd4, 0x26}};
inline constexpr IID IID_IPortableDeviceProperties = {
    0x7f6d695c, 0x03df, 0x4439, {0xa8, 0x09, 0x59, 0x26, 0x6b, 0xee, 0xe3, 0xa6}};
// The interface itself comes from portabledevicetypes.h; only its id is defined here, as a
// constant that needs no import library.
inline constexpr IID IID_IPortableDeviceValues = {
    0x6848f6f2, 0x3155, 0x4f86, {0xb6, 0xf5, 0x26, 0x3e, 0xee, 0xab, 0x31, 0x43}};
inline constexpr IID IID_IPortableDevicePropVariantCollection = {
    0x89b2e422, 0x4f1b, 0x4316, {0xbc, 0xef, 0xa4, 0x4a, 0xfe, 0xa8, 0x3e, 0xb3}};

// --- Property keys ---
constexpr PROPERTYKEY Key(const GUID& fmtid, DWORD pid) { return PROPERTYKEY{fmtid, pid}; }

// Keys of the value bag given to IPortableDevice::Open. A property key is this format id plus a
// number, and both must match for a lookup to succeed. Numbering starts at 2 because property sets
// reserve 0 and 1.
inline constexpr GUID kClientInformationProperties = {
    0x204d9f0c, 0x2292, 0x4080, {0x9f, 0x42, 0x40, 0x66, 0x4e, 0x70, 0xf8, 0x59}};
inline constexpr PROPERTYKEY WPD_CLIENT_NAME = Key(kClientInformationProperties, 2);
inline constexpr PROPERTYKEY WPD_CLIENT_MAJOR_VERSION = Key(kClientInformationProperties, 3);
inline constexpr PROPERTYKEY WPD_CLIENT_MINOR_VERSION = Key(kClientInformationProperties, 4);
inline constexpr PROPERTYKEY WPD_CLIENT_REVISION = Key(kClientInformationProperties, 5);
// An unsigned integer holding the impersonation level the driver gets when it acts for the client,
// such as SECURITY_IMPERSONATION.
inline constexpr PROPERTYKEY WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE =
    Key(kClientInformationProperties, 8);

inline constexpr GUID kDeviceProperties = {
    0x26d4979a, 0xe643, 0x4626, {0x9e, 0x2b, 0x73, 0x6d, 0xc0, 0xc9, 0x2f, 0xdc}};
// A string read from the device object: pass WPD_DEVICE_OBJECT_ID to
// IPortableDeviceProperties::GetValues and look this key up in the result.
inline constexpr PROPERTYKEY WPD_DEVICE_MODEL = Key(kDeviceProperties, 8);
inline constexpr wchar_t WPD_DEVICE_OBJECT_ID[] = L"DEVICE";

inline constexpr GUID kCommonProperties = {
    0xf0422a9c, 0x5dc8, 0x4440, {0xb5, 0xbd, 0x5d, 0xf2, 0x88, 0x35, 0x65, 0x8a}};
// A command is itself a property key, sent in two halves: its fmtid goes here as a GUID and its
// pid goes under the next key as an integer. For the MTP read-data command these are
// WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS and 15.
inline constexpr PROPERTYKEY WPD_PROPERTY_COMMON_COMMAND_CATEGORY = Key(kCommonProperties, 1001);
inline constexpr PROPERTYKEY WPD_PROPERTY_COMMON_COMMAND_ID = Key(kCommonProperties, 1002);
// The driver's own result, found in the bag SendCommand returns. SendCommand can succeed while the
// command failed, so both values have to be checked.
inline constexpr PROPERTYKEY WPD_PROPERTY_COMMON_HRESULT = Key(kCommonProperties, 1003);

// The MTP-extension commands and their properties share one format id.
inline constexpr GUID WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS = {
    0x4d545058, 0x1a2e, 0x4106, {0xa3, 0x57, 0x77, 0x1e, 0x08, 0x19, 0xfc, 0x56}};
// One round trip: the response code is already in the results of this command, with no transfer to
// end.
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 12);
// First of three steps. This command starts the operation and returns a transfer context and the
// total size, command 15 fetches the bytes, and command 17 ends the transfer and yields the
// response code.
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 13);
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_READ_DATA =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 15);
// Still needed once all bytes are read: it closes the transfer context, and the MTP response code
// arrives only here.
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 17);
// Property numbers from 1001 up stay apart from the command numbers under the same format id. They
// do repeat numbers of kCommonProperties: 1002 is the command id there and the operation
// parameters here, told apart by the format id alone.
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_OPERATION_CODE =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1001);
// A PROPVARIANT collection of unsigned integers, in the order the MTP operation expects them.
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1002);
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_RESPONSE_CODE =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1003);
// A string from the results of the starting command; the read and end commands must pass it back
// so the driver can match them to the transfer.
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1006);
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1007);
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1008);
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_DATA =
    Key(WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1012);

// --- Interfaces (PortableDeviceApi.h) ---
struct IPortableDeviceContent;
// Declared ahead because Content and Properties return pointers to these types before their
// definitions appear.
struct IPortableDeviceProperties;

// Calls go by vtable slot, not by name. IUnknown fills slots 0 to 2, so GetDevices is slot 3 and
// GetPrivateDevices slot 9. Removing, reordering or adding a method, even a virtual destructor,
// would send later calls to the wrong function.
struct IPortableDeviceManager : public IUnknown {
  // The count goes in and out: a null array asks for the number of devices, a second call fills
  // the array. The caller frees each returned string with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE GetDevices(LPWSTR* pPnPDeviceIDs, DWORD* pcPnPDeviceIDs) = 0;
  // The manager keeps a cached device list, so a device attached later shows up in GetDevices only
  // after this call.
  virtual HRESULT STDMETHODCALLTYPE RefreshDeviceList() = 0;
  // The length is in characters and includes the terminating null; a null buffer asks for the
  // length needed.
  virtual HRESULT STDMETHODCALLTYPE GetDeviceFriendlyName(LPCWSTR pszPnPDeviceID,
                                                          WCHAR* pDeviceFriendlyName,
                                                          DWORD* pcchDeviceFriendlyName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceDescription(LPCWSTR pszPnPDeviceID,
                                                         WCHAR* pDeviceDescription,
                                                         DWORD* pcchDeviceDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceManufacturer(LPCWSTR pszPnPDeviceID,
                                                          WCHAR* pDeviceManufacturer,
                                                          DWORD* pcchDeviceManufacturer) = 0;
  // Unlike the name getters, the size here is in bytes, and the value's registry type comes back
  // in pdwType.
  virtual HRESULT STDMETHODCALLTYPE GetDeviceProperty(LPCWSTR pszPnPDeviceID,
                                                      LPCWSTR pszDevicePropertyName, BYTE* pData,
                                                      DWORD* pcbData, DWORD* pdwType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPrivateDevices(LPWSTR* pPnPDeviceIDs,
                                                      DWORD* pcPnPDeviceIDs) = 0;
};

struct IPortableDevice : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Open(LPCWSTR pszPnPDeviceID,
                                         IPortableDeviceValues* pClientInfo) = 0;
  // The results are a new reference that the caller releases.
  virtual HRESULT STDMETHODCALLTYPE SendCommand(DWORD dwFlags, IPortableDeviceValues* pParameters,
                                                IPortableDeviceValues** ppResults) = 0;
  virtual HRESULT STDMETHODCALLTYPE Content(IPortableDeviceContent** ppContent) = 0;
  // Typed as IUnknown because the real interface is not declared here. The slot and calling
  // convention stay right, but the result offers only IUnknown's methods until it is queried for
  // another interface.
  virtual HRESULT STDMETHODCALLTYPE Capabilities(IUnknown** ppCapabilities) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(DWORD dwFlags, IUnknown* pCallback,
                                           IPortableDeviceValues* pParameters,
                                           LPWSTR* ppszCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(LPCWSTR pszCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPnPDeviceID(LPWSTR* ppszPnPDeviceID) = 0;
};

// Obtained from IPortableDevice::Content rather than created by class id; its Properties method
// leads on to the property interface.
struct IPortableDeviceContent : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumObjects(DWORD dwFlags, LPCWSTR pszParentObjectID,
                                                IPortableDeviceValues* pFilter,
                                                IUnknown** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE Properties(IPortableDeviceProperties** ppProperties) = 0;
  virtual HRESULT STDMETHODCALLTYPE Transfer(IUnknown** ppResources) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateObjectWithPropertiesOnly(IPortableDeviceValues* pValues,
                                                                   LPWSTR* ppszObjectID) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  CreateObjectWithPropertiesAndData(IPortableDeviceValues* pValues, IStream** ppData,
                                    DWORD* pdwOptimalWriteBufferSize, LPWSTR* ppszCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(DWORD dwOptions,
                                           IPortableDevicePropVariantCollection* pObjectIDs,
                                           IPortableDevicePropVariantCollection** ppResults) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetObjectIDsFromPersistentUniqueIDs(IPortableDevicePropVariantCollection* pPersistentUniqueIDs,
                                      IPortableDevicePropVariantCollection** ppObjectIDs) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Move(IPortableDevicePropVariantCollection* pObjectIDs,
                                         LPCWSTR pszDestinationFolderObjectID,
                                         IPortableDevicePropVariantCollection** ppResults) = 0;
  virtual HRESULT STDMETHODCALLTYPE Copy(IPortableDevicePropVariantCollection* pObjectIDs,
                                         LPCWSTR pszDestinationFolderObjectID,
                                         IPortableDevicePropVariantCollection** ppResults) = 0;
};

struct IPortableDeviceProperties : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  GetSupportedProperties(LPCWSTR pszObjectID, IPortableDeviceKeyCollection** ppKeys) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyAttributes(LPCWSTR pszObjectID, REFPROPERTYKEY key,
                                                          IPortableDeviceValues** ppAttributes) = 0;
  // A null pKeys asks for all properties of the object. S_FALSE means some values could not be
  // read, so a success code does not prove that a particular key is present.
  virtual HRESULT STDMETHODCALLTYPE GetValues(LPCWSTR pszObjectID,
                                              IPortableDeviceKeyCollection* pKeys,
                                              IPortableDeviceValues** ppValues) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetValues(LPCWSTR pszObjectID, IPortableDeviceValues* pValues,
                                              IPortableDeviceValues** ppResults) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR pszObjectID,
                                           IPortableDeviceKeyCollection* pKeys) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
};

}  // namespace wpd

#endif  // TETHER_KELVOR_PLATFORM_WIN32_WPD_API_H_
