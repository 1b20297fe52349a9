// Draws the web UI's icon: a white printer on a blue rounded square, with a
// small green lamp, as a 72 x 72 RGBA PNG.
//   rvz-icongen OUT.png
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 72;
// Gives 4 x 4 = 16 sample points per pixel.
constexpr int kSamples = 4;  // per axis, for smooth edges

// Channels run from 0 to 255 and colour is not premultiplied by alpha; pixels() does that while
// summing.
struct RGBA {
  double r, g, b, a;
};

constexpr RGBA kClear{0, 0, 0, 0};
constexpr RGBA kBlue{0x1a, 0x6f, 0xb5, 255};
constexpr RGBA kWhite{255, 255, 255, 255};
constexpr RGBA kGreen{0x2e, 0xcc, 0x71, 255};
constexpr RGBA kInk{0x9d, 0xc0, 0xe0, 255};

// Half-open: the left and top edges belong to the rectangle, the right and bottom ones don't, so
// touching rectangles never share a point.
bool inRect(double x, double y, double x0, double y0, double x1, double y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

// Clamps the point to the rectangle shrunk by r and measures the distance to that spot, so only
// corners are cut. With a 72 square and r = 14, (1, 1) clamps to (14, 14) and 169 + 169 > 196 puts
// it outside; (1, 36) clamps to (14, 36) and 169 is inside. r must not exceed half of either side.
bool inRoundRect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  if (!inRect(x, y, x0, y0, x1, y1)) return false;
  double cx = x < x0 + r ? x0 + r : x > x1 - r ? x1 - r : x;
  double cy = y < y0 + r ? y0 + r : y > y1 - r ? y1 - r : y;
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool inCircle(double x, double y, double cx, double cy, double r) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The picture at one point, painted back to front.
RGBA paint(double x, double y) {
  // Later shapes replace earlier ones without blending, so the order matters: the page must follow
  // the slot it covers. Only the background scales with kSize; the other coordinates are fixed for
  // 72.
  RGBA c = kClear;
  if (inRoundRect(x, y, 0, 0, kSize, kSize, 14)) c = kBlue;
  if (inRect(x, y, 23, 11, 49, 30)) c = kWhite;                   // paper going in
  if (inRoundRect(x, y, 11, 25, 61, 51, 6)) c = kWhite;           // printer body
  if (inRect(x, y, 19, 42, 53, 46)) c = kBlue;                    // output slot
  if (inRect(x, y, 22, 44, 50, 62)) c = kWhite;                   // printed page
  if (inRect(x, y, 26, 49, 46, 51) || inRect(x, y, 26, 54, 41, 56)) c = kInk;  // its lines
  if (inCircle(x, y, 52, 32.5, 3.2)) c = kGreen;                  // lamp
  return c;
}

std::vector<uint8_t> pixels() {
  std::vector<uint8_t> px;
  px.reserve(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Average in premultiplied form so that edges against transparency
      // keep their colour.
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // The half step puts samples at the centres of the sub-cells: 0.125, 0.375, 0.625 and
          // 0.875.
          RGBA c = paint(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      // Dividing by the summed alpha undoes the weighting. With 8 of 16 samples blue, a is 2040:
      // the colour stays full blue and alpha becomes 127.5, rounded to 128. A wholly clear pixel
      // would divide by zero, hence the test.
      auto ch = [&](double v) { return static_cast<uint8_t>(a > 0 ? std::lround(v / a) : 0); };
      px.push_back(ch(r));
      px.push_back(ch(g));
      px.push_back(ch(b));
      px.push_back(static_cast<uint8_t>(std::lround(a / (kSamples * kSamples))));
    }
  }
  return px;
}

// Most significant byte first, as PNG requires.
void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the data alone, while the CRC covers type and data. `type` must have four
// characters.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

bool encodePNG(const std::vector<uint8_t>& px, std::string& out) {
  // Each row: filter type 1 (difference to the pixel on the left).
  std::vector<uint8_t> raw;
  for (int y = 0; y < kSize; ++y) {
    raw.push_back(1);
    const uint8_t* row = px.data() + y * kSize * 4;
    // Left means four bytes back, the same channel of the previous pixel; the first pixel
    // subtracts 0. The cast wraps modulo 256: 10 - 250 becomes 16, and a decoder gets 250 + 16 =
    // 10 again.
    for (int i = 0; i < kSize * 4; ++i) raw.push_back(static_cast<uint8_t>(row[i] - (i >= 4 ? row[i - 4] : 0)));
  }
  // zlen goes in as the buffer's capacity and comes back as the size used, so the string is
  // trimmed afterwards.
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, raw.data(), raw.size(), 9) != Z_OK) return false;
  z.resize(zlen);

  out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, kSize);
  put32(ihdr, kSize);
  ihdr += '\x08';  // bit depth
  ihdr += '\x06';  // RGBA
  // Built by count because appending a literal of zero bytes would stop at the first one and add
  // nothing.
  ihdr += std::string(3, '\0');  // deflate, adaptive filters, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  std::string png;
  if (!encodePNG(pixels(), png)) {
    std::fprintf(stderr, "icongen: compression failed\n");
    return 1;
  }
  // Written beside the target and renamed at the end, so a failed write leaves an existing icon
  // untouched.
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose comes first in the expression so that it runs even after a short write; it also reports
  // errors from flushing buffered data.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
