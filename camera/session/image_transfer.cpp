// Captured image transfer: reads the information of the object the camera
// announced, names its file in the temporary folder, downloads it and tells
// the tether service twice (name and size known; file written). Runs on the
// camera watch thread, which alone touches the state below.
//
// The file name comes from the camera and is reduced to one safe name, so no
// byte the camera sends can place a file outside the image folder. No image
// replaces another: a name taken in the folder gives the next free
// NAME-N.EXT, chosen when the image is announced and, should something take
// it meanwhile, again when the file is put in place. The file appears under
// its final name only once completely written.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "camera/protocol/camera_operations.h"
#include "camera/protocol/ptp_dataset.h"
#include "camera/session/image_file_writer.h"
#include "camera/session/session_internal.h"
#include "platform/files.h"
#include "ptp/codes.h"

namespace camera_session {

namespace {

// Room for a name of the camera's usual form and its extension.
constexpr size_t kMinImageFileNameBytes = 16;
constexpr size_t kMaxImageFileNameBytes = 200;
constexpr size_t kImageFilePathBytes = sizeof ImageTransferState::m_SavedImageFilePath;
// Room kept for the "-N" of a numbered name.
constexpr size_t kFileNumberBytes = 1 + 5;
static_assert(platform::kMaxFileNumber <= 99999);
// How far past twice its announced size an object's data phase may go.
constexpr uint64_t kObjectSizeSlackBytes = 64u << 20;

// Characters that name a folder, a stream or a wildcard on some platform.
bool IsUnsafeNameChar(unsigned char c) {
  return c < 0x20 || c == 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr;
}

// Names that Windows maps to devices whatever their extension.
bool IsDeviceName(const std::string& name) {
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const char* const kDeviceNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDeviceNames) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Windows drops trailing dots and blanks, so both platforms do.
void TrimTrailingDotsAndBlanks(std::string* name) {
  while (!name->empty() && (name->back() == '.' || name->back() == ' ')) name->pop_back();
}

// Shortens to maxBytes, keeping a short extension.
void Shorten(std::string* name, size_t maxBytes) {
  if (name->size() <= maxBytes) return;
  const size_t dot = name->rfind('.');
  std::string extension;
  if (dot != std::string::npos && dot > 0 && name->size() - dot <= 8 &&
      name->size() - dot < maxBytes) {
    extension = name->substr(dot);
  }
  name->resize(maxBytes - extension.size());
  *name += extension;
}

const char* ExtensionFor(uint16_t objectFormat) {
  switch (objectFormat) {
    case ptp::kFormatExifJpeg:
    case ptp::kFormatJfif:
      return ".JPG";
    case ptp::kFormatTiff:
      return ".TIF";
    default:
      return ".DAT";
  }
}

// REQUIRES: out holds 512 bytes.
bool ComposeImageFilePath(const std::string& folder, const std::string& fileName, char* out) {
  const int length = std::snprintf(out, kImageFilePathBytes, "%s%c%s", folder.c_str(),
                                   platform::kPathSeparator, fileName.c_str());
  return length > 0 && static_cast<size_t>(length) < kImageFilePathBytes;
}

// The first of fileName's numbered names that nothing in folder has.
// REQUIRES: out holds 512 bytes.
bool ChooseFreeImageFilePath(const std::string& folder, const char* fileName, unsigned* number,
                             char* out) {
  for (unsigned n = 0; n <= platform::kMaxFileNumber; ++n) {
    if (!ComposeImageFilePath(folder, platform::NumberedFileName(fileName, n), out)) return false;
    if (!platform::PathIsTaken(out)) {
      *number = n;
      return true;
    }
  }
  return false;
}

}  // namespace

void MakeSafeImageFileName(const char* cameraName, uint16_t objectFormat, uint32_t handle,
                           char* out, size_t outSize) {
  if (outSize == 0) return;
  size_t maxBytes = outSize - 1;
  if (maxBytes > kMaxImageFileNameBytes) maxBytes = kMaxImageFileNameBytes;

  std::string name = cameraName != nullptr ? cameraName : "";
  for (char& c : name) {
    if (IsUnsafeNameChar(static_cast<unsigned char>(c))) c = '_';
  }
  TrimTrailingDotsAndBlanks(&name);
  Shorten(&name, maxBytes);
  TrimTrailingDotsAndBlanks(&name);
  // Only after shortening: a cut can leave a device name behind.
  if (IsDeviceName(name)) {
    name = "_" + name;
    Shorten(&name, maxBytes);
    TrimTrailingDotsAndBlanks(&name);
  }
  if (name.find_first_not_of(". ") == std::string::npos) {
    char generated[32];
    std::snprintf(generated, sizeof generated, "KCS%08X%s", static_cast<unsigned>(handle),
                  ExtensionFor(objectFormat));
    name = generated;
    Shorten(&name, maxBytes);
  }
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
}

void SessionState::ReceivedGetObjectInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  ImageTransferState& t = transfer;
  t.m_ObjectInfoReceived = false;
  KCS_MTP_OBJECT_INFO_DATA_SET info{};
  camera_protocol::ObjectInfoText text;
  if (!camera_protocol::SetObjectInfoFromObjectInfoDataset(&info, pData, DataNBytes, &text)) {
    return;
  }
  ObjectIdentity identity;
  identity.size = info.ObjectCompressedSize;
  identity.name = std::move(text.fileName);
  identity.captureDate = std::move(text.captureDate);
  const char* cameraName = identity.name.c_str();

  const std::string folder = t.m_ImageFolder.Path();
  const size_t room = kImageFilePathBytes - 1 - kFileNumberBytes;
  if (folder.empty() || folder.size() + 1 + kMinImageFileNameBytes > room) return;
  const size_t nameBytes = room - folder.size() - 1;
  MakeSafeImageFileName(
      cameraName, info.ObjectFormat, m_CameraStatus.PtpObjectHandleID, info.FileName,
      nameBytes + 1 < sizeof info.FileName ? nameBytes + 1 : sizeof info.FileName);
  char path[kImageFilePathBytes];
  unsigned number = 0;
  if (!ChooseFreeImageFilePath(folder, info.FileName, &number, path)) return;

  t.m_ObjectInfoDataSet = info;
  t.m_FileNumber = number;
  std::memcpy(t.m_SavedImageFilePath, path, sizeof path);
  t.m_ObjectIdentity = std::move(identity);
  t.m_ObjectInfoReceived = true;
}

// A file that cannot take more keeps its failure; the rest of the data
// phase is read and dropped so that the camera's exchange ends normally.
void ImageTransferState::ObjectDataSink::Take(const uint8_t* data, size_t n) {
  if (Abandoned()) return;  // the service or the session ends: nothing more is written
  t_->m_ObjectBytesReceived += n;
  if (t_->m_WritingObjectFile) t_->m_pImageFileWriter->Append(data, n);
}

bool ImageTransferState::ObjectDataSink::Lend(const uint8_t* data, size_t n,
                                              platform::PieceLender* lender) {
  if (Abandoned() || !t_->m_WritingObjectFile || !t_->m_pImageFileWriter->Lend(data, n, lender)) {
    return false;
  }
  t_->m_ObjectBytesReceived += n;
  return true;
}

// Some cameras misreport the size in ObjectInfo, so the container's own
// length decides, within reason of the announced size: a container that
// claims gigabytes for a small image is ended unread. A size of 0 or
// 0xFFFFFFFF announces nothing.
uint64_t SessionState::ExpectedGetObjectDataBytes() {
  const uint64_t announced = transfer.m_ObjectInfoDataSet.ObjectCompressedSize;
  if (announced == 0 || announced == 0xFFFFFFFFu) return 0xFFFFFFFFu;
  return 2 * announced + kObjectSizeSlackBytes;
}

bool ReadCreatedObjectInfo(SessionState& s, platform::Status* result, uint32_t* response) {
  s.transfer.m_ObjectInfoReceived = false;
  {
    base::MutexLock lock(&s.m_CameraExchangeLock);
    const platform::ExchangeResult exchange = camera_protocol::SendGetObjectInfo(s);
    *result = exchange.status;
    *response = ExchangeResponse(s, exchange);
  }
  // Without this object's information its data has no file of its own; the
  // previous object's file must not receive it.
  return result->ok() && *response == ResponseOK && s.transfer.m_ObjectInfoReceived;
}

void AnnounceCreatedObject(SessionState& s) {
  s.m_Listener.CreatedImageDataCallback(s.transfer.m_SavedImageFilePath,
                                        s.m_CameraStatus.IsSaveRawAndJpegMode,
                                        s.transfer.m_ObjectInfoDataSet.ObjectCompressedSize);
}

// GetObject into the object's file. The file gets its final name only for a
// whole data phase with an OK response and of the size expected; otherwise
// the temporary file is removed. A file that cannot be written still lets
// the data phase run to its end, so the camera's exchange ends normally.
EDownloadResult DownloadCreatedObject(SessionState& s, const uint64_t* acceptBytes,
                                      platform::Status* result, uint32_t* response,
                                      uint64_t* received) {
  ImageTransferState& t = s.transfer;
  t.m_FileAccessError = true;  // stays set unless the data arrives and is written
  *result = platform::Status::Ok();
  *response = 0;
  *received = 0;
  // The folder again: it may have been removed (and is then made again).
  const std::string folder = t.m_ImageFolder.Path();
  const std::string name = t.m_ObjectInfoDataSet.FileName;
  char path[kImageFilePathBytes];
  if (folder.empty() ||
      !ComposeImageFilePath(folder, platform::NumberedFileName(name, t.m_FileNumber), path)) {
    return EDownloadResult::kWriteFailed;
  }
  std::memcpy(t.m_SavedImageFilePath, path, sizeof path);
  // Whatever number the file ends up with, its path must fit (the folder
  // may be longer than when the name was chosen).
  char unnumbered[kImageFilePathBytes];
  if (!ComposeImageFilePath(folder, platform::NumberedFileName(name, platform::kMaxFileNumber),
                            unnumbered) ||
      !ComposeImageFilePath(folder, name, unnumbered)) {
    return EDownloadResult::kWriteFailed;
  }
  if (!t.m_pImageFileWriter) t.m_pImageFileWriter = std::make_unique<ImageFileWriter>();
  ImageFileWriter& writer = *t.m_pImageFileWriter;
  const bool opened = writer.Open(unnumbered);
  t.m_WritingObjectFile = opened;
  t.m_ObjectBytesReceived = 0;
  {
    base::MutexLock lock(&s.m_CameraExchangeLock);
    const platform::ExchangeResult exchange = camera_protocol::SendGetObject(s);
    *result = exchange.status;
    *response = ExchangeResponse(s, exchange);
  }
  t.m_WritingObjectFile = false;
  *received = t.m_ObjectBytesReceived;
  if (!result->ok() || *response != ResponseOK || s.TransferGivenUp()) {
    writer.Abort();
    return EDownloadResult::kDownloadFailed;
  }
  if (*received != t.m_ObjectInfoDataSet.ObjectCompressedSize &&
      (acceptBytes == nullptr || *received != *acceptBytes)) {
    writer.Abort();
    return EDownloadResult::kSizeDisagrees;
  }
  std::string placed;
  t.m_FileAccessError = !opened || !writer.CommitAsNew(t.m_FileNumber, &placed);
  if (t.m_FileAccessError) {
    writer.Abort();
    return EDownloadResult::kWriteFailed;
  }
  // Another name only when the announced one was taken since.
  std::memcpy(t.m_SavedImageFilePath, placed.c_str(), placed.size() + 1);
  t.m_SavedImageBytes = *received;
  return EDownloadResult::kSaved;
}

void ReportSavedObject(SessionState& s) {
  const ImageTransferState& t = s.transfer;
  uint32_t nBytes = t.m_ObjectInfoDataSet.ObjectCompressedSize;
  if (!t.m_FileAccessError) {
    nBytes = t.m_SavedImageBytes > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                               : static_cast<uint32_t>(t.m_SavedImageBytes);
  }
  s.m_Listener.SavedImageFileCallback(t.m_SavedImageFilePath, s.m_CameraStatus.IsSaveRawAndJpegMode,
                                      nBytes, t.m_FileAccessError,
                                      ImageAcknowledgment(s.weak_from_this()));
}

}  // namespace camera_session
