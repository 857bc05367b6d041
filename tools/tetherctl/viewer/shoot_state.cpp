/*
 * Holds the landed images in a vector that only grows, and renders them as JSON. An id is the
 * record's position plus one; Add hands ids out that way and Find relies on it, so a record must
 * never be erased or reordered. Add links the two files of a shot, and SourceOf and Rate follow
 * that link. StateJson is built from ImageJson and FramesJson, so a page's first state and its
 * later events have the same shape.
 */
#include "tools/tetherctl/viewer/shoot_state.h"

#include <cstdio>

namespace viewer {
namespace {

// Cuts at the last dot: "DSC1.KRW" gives "DSC1". Without a dot, rfind gives npos and the whole
// name stays.
std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// Without a slash, npos + 1 wraps to 0 and the whole path is the name.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  // Unsigned matters: as a signed char, a byte above 0x7F would be negative and print as more than
  // four hex digits.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E || c == '<') {
      // Backslash, u, four digits and the terminator take 7 bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

uint32_t ShootState::Add(const tetherctl::LandedImage& image, bool jpeg) {
  ImageRecord record;
  // The first image gets 1, which leaves 0 free to mean "no partner" and "no preview".
  record.id = static_cast<uint32_t>(images_.size() + 1);
  record.landed = image;
  record.name = BaseName(image.path);
  record.jpeg = jpeg;
  // The two files of a RAW+JPEG shot land one after the other under one
  // name of the camera's.
  if (image.rawPlusJpeg && !images_.empty()) {
    // This reference is good only until the push_back below, which may move the vector, so both
    // sides are linked first.
    ImageRecord& last = images_.back();
    // Only the image landed just before is looked at, and only if still unpaired: a third file of
    // the same name starts alone.
    if (last.landed.rawPlusJpeg && last.partner == 0 &&
        Stem(last.landed.cameraName) == Stem(image.cameraName)) {
      last.partner = record.id;
      record.partner = last.id;
      record.rating = last.rating;
    }
  }
  images_.push_back(record);
  return record.id;
}

// Null for 0 and for ids past the end. The pointer is into the vector, so the next Add may
// invalidate it.
const ImageRecord* ShootState::Find(uint32_t id) const {
  return id >= 1 && id <= images_.size() ? &images_[id - 1] : nullptr;
}

PreviewSource ShootState::SourceOf(uint32_t id) const {
  const ImageRecord* record = Find(id);
  // A RAW steps over to its partner; the check below still refuses a partner that is no JPEG.
  if (record != nullptr && !record->jpeg && record->partner != 0) record = Find(record->partner);
  if (record == nullptr || !record->jpeg) return {};
  return {record->id, record->landed.path};
}

std::vector<std::string> ShootState::Rate(uint32_t id, int rating, std::vector<uint32_t>* ids) {
  std::vector<std::string> paths;
  // The image asked for comes first, then its partner: id 2 paired with 1 gives 2, 1. A partner of
  // 0 finds no record and is skipped, as is an unknown id. The ids are appended to what the caller
  // passes.
  for (uint32_t each : {id, Find(id) != nullptr ? Find(id)->partner : 0u}) {
    if (Find(each) == nullptr) continue;
    ImageRecord& record = images_[each - 1];
    record.rating = rating;
    paths.push_back(record.landed.path);
    ids->push_back(each);
  }
  return paths;
}

void ShootState::SetCamera(tetherctl::CameraState state) {
  using tetherctl::CameraState;
  // Any state but the first two reads as removed.
  camera_ = state == CameraState::kConnected      ? "connected"
            : state == CameraState::kReconnecting ? "reconnecting"
                                                  : "removed";
}

void ShootState::SetFrames(int64_t saved, int64_t wanted, int64_t nextReleaseUnixMs) {
  saved_ = saved;
  wanted_ = wanted;
  nextRelease_ = nextReleaseUnixMs;
}

std::string ShootState::ImageJson(uint32_t id) const {
  const ImageRecord* r = Find(id);
  // Still valid JSON, so it can stand wherever an image object would.
  if (r == nullptr) return "null";
  const tetherctl::Exposure& e = r->landed.exposure;
  return "{\"id\":" + std::to_string(r->id) + ",\"name\":" + JsonText(r->name) +
         ",\"camera_name\":" + JsonText(r->landed.cameraName) +
         ",\"bytes\":" + std::to_string(static_cast<int64_t>(r->landed.bytes)) +
         ",\"completed\":" + std::to_string(r->landed.completedUnixMs) +
         ",\"jpeg\":" + (r->jpeg ? "true" : "false") +
         ",\"partner\":" + std::to_string(r->partner) +
         ",\"preview\":" + std::to_string(SourceOf(id).id) +
         ",\"rating\":" + std::to_string(r->rating) + ",\"iso\":" + JsonText(e.iso) +
         ",\"shutter\":" + JsonText(e.shutter) + ",\"aperture\":" + JsonText(e.aperture) +
         ",\"white_balance\":" + JsonText(e.whiteBalance) + "}";
}

std::string ShootState::CameraJson() const { return "{\"camera\":" + JsonText(camera_) + "}"; }

std::string ShootState::FramesJson() const {
  return "{\"saved\":" + std::to_string(saved_) + ",\"wanted\":" + std::to_string(wanted_) +
         ",\"next_release\":" + std::to_string(nextRelease_) + "}";
}

std::string ShootState::StateJson() const {
  std::string images = "[";
  // Compared before subtracting, as size_t would wrap below zero. With 61 images first is 11, so
  // ids 12 to 61 are listed.
  const size_t first = images_.size() > kStripLength ? images_.size() - kStripLength : 0;
  for (size_t i = first; i < images_.size(); ++i) {
    if (i != first) images += ',';
    images += ImageJson(images_[i].id);
  }
  return "{\"session\":" + JsonText(session_) + ",\"camera\":" + JsonText(camera_) +
         ",\"frames\":" + FramesJson() + ",\"images\":" + images + "]}";
}

}  // namespace viewer
