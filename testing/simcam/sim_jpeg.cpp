/*
 * Draws a test picture that shows its shot number in large digits and encodes it as a baseline
 * JPEG. The picture is painted on an RGB canvas, the headers and tables are written, and then each
 * 8x8 block is converted to luma and two chroma planes, transformed, quantized and Huffman coded.
 * The same quantization and Huffman tables go into the headers and drive the encoder, so a change
 * to one side must reach the other. Entropy-coded bits pass through one bit writer, which appends
 * to the same buffer as the headers.
 */
#include "testing/simcam/sim_jpeg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace simcam {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Entry i is the row-order index of the i-th coefficient in scan order: entry 2 is 8, meaning row
// 1, column 0.
constexpr std::array<uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr std::array<uint8_t, 64> kLuminanceQuant = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Counts of codes for lengths 1 to 16. They must add up to the size of the values array, here 12,
// because BuildCodes takes one value per counted code.
constexpr std::array<uint8_t, 16> kDcBits = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 12> kDcValues = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<uint8_t, 16> kAcBits = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<uint8_t, 162> kAcValues = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// 5x7 digits, one row per byte, bit 4 the leftmost column.
constexpr uint8_t kDigitFont[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};

// Length 0 marks a symbol without a code; putting it would write no bits.
struct HuffCode {
  uint16_t code = 0;
  uint8_t length = 0;
};

// Canonical codes from a DHT bits/values pair.
std::array<HuffCode, 256> BuildCodes(const uint8_t* bits, const uint8_t* values) {
  std::array<HuffCode, 256> codes{};
  // Codes count up within a length and gain a zero bit on moving to the next. For the DC table,
  // value 0 gets 00, then 1 << 1 = 2 starts length 3, so values 1 to 5 get 010 to 110 and value 6
  // gets 1110.
  uint16_t code = 0;
  size_t k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < bits[length - 1]; ++i) {
      codes[values[k++]] = HuffCode{code, static_cast<uint8_t>(length)};
      ++code;
    }
    code = static_cast<uint16_t>(code << 1);
  }
  return codes;
}

// Packs bits into bytes, highest bit first. A partly filled byte stays in acc_ until later bits or
// Flush complete it, so nothing else may append to the buffer before a flush.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}
  void Put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((bits >> i) & 1u));
      if (++filled_ == 8) Emit();
    }
  }
  // Pads with 1 bits up to the next byte boundary and writes nothing when already there.
  void Flush() {
    while (filled_ != 0) Put(1, 1);
  }
  // A marker between the byte-aligned data on either side, never stuffed.
  void Marker(uint8_t code) {
    Flush();
    out_->push_back(0xFF);
    out_->push_back(code);
  }

 private:
  void Emit() {
    out_->push_back(acc_);
    // In entropy-coded data 0xFF would start a marker, so a zero byte follows it to mark it as
    // data.
    if (acc_ == 0xFF) out_->push_back(0x00);
    acc_ = 0;
    filled_ = 0;
  }
  std::vector<uint8_t>* out_;
  uint8_t acc_ = 0;
  int filled_ = 0;
};

void PutU16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// Bits needed for the absolute value: 0 gives 0, -3 gives 2, 5 gives 3.
int MagnitudeBits(int v) {
  int a = v < 0 ? -v : v;
  int n = 0;
  while (a != 0) {
    ++n;
    a >>= 1;
  }
  return n;
}

void PutValue(BitWriter* w, int v, int size) {
  if (size == 0) return;
  // Negative values are stored offset so that their top bit is 0. With size 2, 3 is written as 11,
  // -2 as 01 and -3 as 00.
  uint32_t bits = v >= 0 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v + (1 << size) - 1);
  w->Put(bits, size);
}

struct Rgb {
  uint8_t r, g, b;
};

class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), pixels_(static_cast<size_t>(w) * h) {}
  // No bounds check: callers must keep x and y inside the canvas.
  Rgb& At(int x, int y) { return pixels_[static_cast<size_t>(y) * w_ + x]; }
  int width() const { return w_; }
  int height() const { return h_; }

 private:
  int w_, h_;
  std::vector<Rgb> pixels_;
};

void DrawPicture(Canvas* c, uint32_t shotNumber) {
  const int w = c->width(), h = c->height();
  // 53 is odd, so the tint differs between any two shots less than 256 apart. Shot 5 gives 265 &
  // 0xFF = 9.
  const uint8_t tint = static_cast<uint8_t>((shotNumber * 53u) & 0xFF);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red ramps across and green down; the max avoids dividing by zero on a one-pixel side. Blue
      // is the tint, with some bits flipped on alternate 16-pixel squares.
      c->At(x, y) = Rgb{static_cast<uint8_t>(255 * x / std::max(1, w - 1)),
                        static_cast<uint8_t>(255 * y / std::max(1, h - 1)),
                        static_cast<uint8_t>(tint ^ ((x / 16 + y / 16) % 2 ? 0x30 : 0))};
    }
  }
  std::string digits = std::to_string(shotNumber);
  const int cell = 6;  // 5 columns and a gap
  // Fits the digits into 80% of the width and 60% of the height. For shot 42 at 640x480, 512 / 12
  // = 42 and 288 / 7 = 41, so the scale is 41.
  int scale = std::min(w * 8 / 10 / (cell * static_cast<int>(digits.size())), h * 6 / 10 / 7);
  scale = std::max(scale, 1);
  const int textW = cell * scale * static_cast<int>(digits.size()) - scale;
  const int x0 = (w - textW) / 2, y0 = (h - 7 * scale) / 2;
  for (size_t d = 0; d < digits.size(); ++d) {
    const uint8_t* glyph = kDigitFont[digits[d] - '0'];
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        if (!(glyph[row] & (0x10 >> col))) continue;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) {
            int x = x0 + (static_cast<int>(d) * cell + col) * scale + dx;
            int y = y0 + row * scale + dy;
            // With the scale forced up to 1, long numbers can overrun a tiny picture and x0 can go
            // negative, so pixels outside are dropped.
            if (x >= 0 && x < w && y >= 0 && y < h) c->At(x, y) = Rgb{255, 255, 255};
          }
        }
      }
    }
  }
}

class BlockEncoder {
 public:
  BlockEncoder() {
    for (int u = 0; u < 8; ++u) {
      for (int x = 0; x < 8; ++x) {
        // These factors make the transform orthonormal, so the first coefficient of a block is 8
        // times its mean.
        double cu = u == 0 ? std::sqrt(0.125) : 0.5;
        cos_[u][x] = cu * std::cos((2 * x + 1) * u * kPi / 16.0);
      }
    }
    dcCodes_ = BuildCodes(kDcBits.data(), kDcValues.data());
    acCodes_ = BuildCodes(kAcBits.data(), kAcValues.data());
  }

  // Keeps the pointer without copying: the table must outlive the encoder's use, be in row order
  // and hold no zeros. Call it before Encode.
  void SetQuant(const uint8_t* quant) { quant_ = quant; }

  // samples: 64 level-shifted values in row order.
  void Encode(const double* samples, int* previousDc, BitWriter* w) {
    // The 2-D transform is done as rows into tmp, then columns, which takes far fewer
    // multiplications than a direct sum.
    double tmp[64];
    for (int y = 0; y < 8; ++y) {
      for (int u = 0; u < 8; ++u) {
        double s = 0;
        for (int x = 0; x < 8; ++x) s += cos_[u][x] * samples[y * 8 + x];
        tmp[y * 8 + u] = s;
      }
    }
    int coeffs[64];
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u) {
        double s = 0;
        for (int y = 0; y < 8; ++y) s += cos_[v][y] * tmp[y * 8 + u];
        coeffs[v * 8 + u] = static_cast<int>(std::lround(s / quant_[v * 8 + u]));
      }
    }
    int zz[64];
    for (int i = 0; i < 64; ++i) zz[i] = coeffs[kZigzag[i]];

    // The first coefficient is coded as a change from the same component's previous block, so each
    // component needs its own previousDc.
    int diff = zz[0] - *previousDc;
    *previousDc = zz[0];
    int size = MagnitudeBits(diff);
    w->Put(dcCodes_[size].code, dcCodes_[size].length);
    PutValue(w, diff, size);

    int run = 0;
    for (int i = 1; i < 64; ++i) {
      if (zz[i] == 0) {
        ++run;
        continue;
      }
      // A symbol holds a run of at most 15, so 0xF0 stands for 16 zeros. A run of 35 before a
      // value of size 2 gives two 0xF0 and then symbol 0x32.
      while (run > 15) {
        w->Put(acCodes_[0xF0].code, acCodes_[0xF0].length);
        run -= 16;
      }
      int s = MagnitudeBits(zz[i]);
      const HuffCode& hc = acCodes_[(run << 4) | s];
      w->Put(hc.code, hc.length);
      PutValue(w, zz[i], s);
      run = 0;
    }
    // One end-of-block symbol covers the trailing zeros. When the last coefficient is nonzero, run
    // is 0 and none is written.
    if (run > 0) w->Put(acCodes_[0x00].code, acCodes_[0x00].length);
  }

 private:
  double cos_[8][8];
  std::array<HuffCode, 256> dcCodes_, acCodes_;
  const uint8_t* quant_ = nullptr;
};

}  // namespace

// Width and height must be positive multiples of 8, since whole blocks are read from the canvas,
// and must fit the 16-bit header fields. The full stream is head followed by body.
JpegPicture EncodeShotPicture(uint32_t shotNumber, int width, int height) {
  Canvas canvas(width, height);
  DrawPicture(&canvas, shotNumber);

  JpegPicture pic;
  std::vector<uint8_t>& head = pic.head;
  head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
          0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

  // Quality 90: the standard table scaled by 0.2.
  uint8_t quant[64];
  for (int i = 0; i < 64; ++i) {
    // Rounds to nearest: 16 becomes 370 / 100 = 3. The lower bound of 1 rules out a zero divisor.
    quant[i] = static_cast<uint8_t>(std::clamp((kLuminanceQuant[i] * 20 + 50) / 100, 1, 255));
  }

  std::vector<uint8_t>& out = pic.body;
  out.insert(out.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  // The file wants scan order, while the encoder divides by the same table in row order.
  for (int i = 0; i < 64; ++i) out.push_back(quant[kZigzag[i]]);

  out.insert(out.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
  PutU16(&out, static_cast<uint32_t>(height));
  PutU16(&out, static_cast<uint32_t>(width));
  // All three components are unsubsampled and share table 0, so a coded unit is one block of each.
  out.insert(out.end(), {0x03, 0x01, 0x11, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00});

  out.insert(out.end(), {0xFF, 0xC4});
  // Covers the length field itself and both tables, each with an id byte and 16 counts: 2 + 17 +
  // 12 + 17 + 162 = 210.
  PutU16(&out, 2 + 17 + kDcValues.size() + 17 + kAcValues.size());
  out.push_back(0x00);
  out.insert(out.end(), kDcBits.begin(), kDcBits.end());
  out.insert(out.end(), kDcValues.begin(), kDcValues.end());
  out.push_back(0x10);
  out.insert(out.end(), kAcBits.begin(), kAcBits.end());
  out.insert(out.end(), kAcValues.begin(), kAcValues.end());

  // A restart at every row of blocks, as cameras write them.
  const int blocksPerRow = width / 8;
  out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04});
  // Must match the marker loop below, which starts a new interval after each row of blocks.
  PutU16(&out, static_cast<uint32_t>(blocksPerRow));

  out.insert(out.end(),
             {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x3F, 0x00});

  BlockEncoder enc;
  enc.SetQuant(quant);
  BitWriter bits(&out);
  int previousDc[3] = {0, 0, 0};
  double block[3][64];
  for (int by = 0; by < height; by += 8) {
    if (by != 0) {
      // Restart markers cycle through eight codes: row 1 gets 0xD0, row 8 gets 0xD7 and row 9 gets
      // 0xD0 again.
      bits.Marker(static_cast<uint8_t>(0xD0 + (by / 8 - 1) % 8));
      // A decoder clears its predictions at a restart, so the encoder must do the same.
      std::fill(std::begin(previousDc), std::end(previousDc), 0);
    }
    for (int bx = 0; bx < width; bx += 8) {
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          const Rgb& p = canvas.At(bx + x, by + y);
          double r = p.r, g = p.g, b = p.b;
          // Only luma is shifted by 128; the chroma formulas are already centred on zero.
          block[0][y * 8 + x] = 0.299 * r + 0.587 * g + 0.114 * b - 128.0;
          block[1][y * 8 + x] = -0.168736 * r - 0.331264 * g + 0.5 * b;
          block[2][y * 8 + x] = 0.5 * r - 0.418688 * g - 0.081312 * b;
        }
      }
      for (int c = 0; c < 3; ++c) enc.Encode(block[c], &previousDc[c], &bits);
    }
  }
  // The last partial byte must be padded out before the end marker is appended directly.
  bits.Flush();
  out.insert(out.end(), {0xFF, 0xD9});
  return pic;
}

}  // namespace simcam
