// A baseline JPEG whose scan carries restart markers, split into bands at
// markers that fall on MCU-row boundaries, so that each band decodes on a
// thread of its own: a band is a JPEG of its own, with the file's tables, a
// frame of the band's height and its restart markers renumbered from 0.
// Entropy decoding costs the same at any scale, so this is how a large
// file's scaled decode gets faster than one thread can make it. The other
// way, strips encoded at once are joined into one JPEG.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_JPEG_BANDS_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_JPEG_BANDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace viewer {

struct JpegBand {
  int firstRow = 0;  // of the picture, in pixels
  int rows = 0;
  size_t begin = 0;  // its entropy-coded data in the file
  size_t end = 0;
  size_t firstMarker = 0;  // its restart markers, indexes into JpegBands::markers
  size_t lastMarker = 0;   // one past
};

struct JpegBands {
  std::vector<uint8_t> head;  // SOI, the tables and the frame, and the scan's header
  size_t heightAt = 0;        // the frame's height field in head
  // 1 when every component has the largest vertical sampling factor, 2 when
  // some have half of it, 0 otherwise. Upsampling those halves across a
  // band's edge needs the next band's rows, unless the scaled decode
  // upsamples in its inverse DCT instead, as it does below full scale.
  int verticalSubsampling = 1;
  std::vector<size_t> markers;  // where each restart marker of the scan starts
  std::vector<JpegBand> bands;
};

// Plans at most maxBands bands over [data, data + size), each of at least
// minBandBytes of entropy-coded data, reading nothing past the end. A scan
// of megabytes is searched for its markers on several threads (at most
// maxBands, and 12). False (and no plan) when the
// file cannot be split: no JPEG of one baseline or extended Huffman scan, no restart interval,
// restart markers missing, out of order or never on a row boundary, or fewer than two bands.
bool PlanJpegBands(const uint8_t* data, size_t size, int maxBands, size_t minBandBytes,
                   JpegBands* plan);

// The band as a JPEG file of its own, written to out.
// REQUIRES: out has BandJpegSize(plan, band) bytes.
size_t BandJpegSize(const JpegBands& plan, const JpegBand& band);
void WriteBandJpeg(const JpegBands& plan, const uint8_t* data, const JpegBand& band, uint8_t* out);

// The other way: JPEGs of a picture's strips, top to bottom, made with the
// same tables, each but the last stripRows high (a multiple of the MCU's
// height), joined into one JPEG with a restart at each strip, so that
// strips can be encoded at once. False when they are not such JPEGs.
bool JoinJpegStrips(const std::vector<std::string>& strips, int stripRows, std::string* out);

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_JPEG_BANDS_H_
