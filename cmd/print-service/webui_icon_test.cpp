// The embedded icon is a well-formed 72 x 72 RGBA PNG with the picture the
// page relies on: transparent corners, a blue square, a white printer and a
// green lamp.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/print-service/webui.h"

namespace {

// Reads the embedded icon with a minimal PNG decoder, then checks its size and a few sample
// pixels. The decoder walks the chunks, joins the IDAT data, inflates it as one zlib stream and
// undoes the row filters into Image's pixel buffer. Its own checks are non-fatal, so a damaged
// icon reports several failures in one run. Numbers in a PNG are big-endian: the bytes 00 00 00 48
// read as 72, and the cast to uint8_t keeps bytes above 0x7f from being sign-extended.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

struct Image {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
  // Rows from the top, four bytes a pixel, with no bounds check: in a 72-wide image (4, 36) is at
  // byte (36 * 72 + 4) * 4 = 10384.
  const uint8_t* at(int x, int y) const { return rgba.data() + (y * w + x) * 4; }
};

// A small PNG reader for 8-bit RGBA images, checking every chunk's CRC.
Image decode(const std::string& png) {
  Image img;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  // A chunk is at least 12 bytes: length, type and CRC of 4 bytes each, around data that may be
  // empty.
  for (size_t p = 8; p + 12 <= png.size();) {
    uint32_t len = be32(png, p);
    std::string type = png.substr(p + 4, 4);
    std::string data = png.substr(p + 8, len);
    // The CRC covers the type and the data but not the length field, hence the start at p + 4 and
    // the 4 extra bytes.
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + p + 4), len + 4);
    EXPECT_EQ(be32(png, p + 8 + len), crc) << type;
    if (type == "IHDR") {
      img.w = be32(data, 0);
      img.h = be32(data, 4);
      EXPECT_EQ(data.substr(8), std::string("\x08\x06\x00\x00\x00", 5));  // 8-bit RGBA, no interlace
    } else if (type == "IDAT") {
      idat += data;
    }
    // Advanced before the IEND test, so that p equals the file's size only when nothing follows
    // the last chunk.
    p += 12 + len;
    if (type == "IEND") {
      EXPECT_EQ(p, png.size());
      break;
    }
  }
  size_t stride = img.w * 4;
  // Each row starts with one filter byte, so a 72 x 72 image inflates to 72 * (288 + 1) = 20808
  // bytes.
  std::vector<uint8_t> raw(img.h * (stride + 1));
  uLongf n = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &n, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  EXPECT_EQ(n, raw.size());
  img.rgba.resize(img.h * stride);
  for (uint32_t y = 0; y < img.h; ++y) {
    uint8_t f = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* out = &img.rgba[y * stride];
    const uint8_t* up = y ? &img.rgba[(y - 1) * stride] : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // a is the same channel one pixel to the left, b the byte above, c the one above a.
      // Neighbours outside the image count as 0. They come from the finished output, which is why
      // rows and bytes must be done in order.
      int a = i >= 4 ? out[i - 4] : 0, b = up ? up[i] : 0, c = (up && i >= 4) ? up[i - 4] : 0;
      int pred = 0;
      switch (f) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        // Paeth: the neighbour closest to a + b - c, ties going to a, then b. With a = 10, b = 20,
        // c = 18 the estimate is 12, the distances are 2, 8 and 6, and a is taken.
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: ADD_FAILURE() << "filter " << int(f);
      }
      // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
      out[i] = uint8_t(in[i] + pred);
    }
  }
  return img;
}

TEST(Icon, Is72x72RGBAWithThePicture) {
  Image img = decode(std::string(webui::iconPNG()));
  // Fatal, unlike the decoder's checks: the fixed coordinates below index the buffer directly and
  // need the full size.
  ASSERT_EQ(img.w, 72u);
  ASSERT_EQ(img.h, 72u);
  EXPECT_EQ(img.at(0, 0)[3], 0);    // rounded corner: transparent
  EXPECT_EQ(img.at(71, 71)[3], 0);
  const uint8_t* blue = img.at(4, 36);
  EXPECT_EQ(std::vector<int>(blue, blue + 4), (std::vector<int>{0x1a, 0x6f, 0xb5, 255}));
  const uint8_t* white = img.at(20, 34);  // the printer's body
  EXPECT_EQ(std::vector<int>(white, white + 4), (std::vector<int>{255, 255, 255, 255}));
  const uint8_t* lamp = img.at(52, 32);
  EXPECT_GT(lamp[1], 150);
  EXPECT_LT(lamp[0], 100);
  EXPECT_EQ(lamp[3], 255);
}

}  // namespace
