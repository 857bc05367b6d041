// A small baseline JPEG encoder for the simulated camera's pictures: a colour
// gradient with the shot number drawn large, YCbCr 4:4:4, one quantisation
// and Huffman table pair shared by all components, and a restart marker at
// the start of every row of blocks but the first (a DRI of one row), as
// cameras write them.
#ifndef TETHER_KELVOR_TESTING_SIMCAM_SIM_JPEG_H_
#define TETHER_KELVOR_TESTING_SIMCAM_SIM_JPEG_H_

#include <cstdint>
#include <vector>

namespace simcam {

// A picture split where padding segments may go: head is SOI and the JFIF
// APP0 segment, body is everything from the tables to EOI. head + body alone
// is a complete file.
struct JpegPicture {
  std::vector<uint8_t> head;
  std::vector<uint8_t> body;
};

// REQUIRES: width and height are positive multiples of 8.
JpegPicture EncodeShotPicture(uint32_t shotNumber, int width, int height);

}  // namespace simcam

#endif  // TETHER_KELVOR_TESTING_SIMCAM_SIM_JPEG_H_
