// Image work of the session: the JPEG thumbnail of a sent image, and the pairing code as a PNG
// and as terminal art. The image codecs come from the system's stb and libpng.
#include <png.h>
#include <qrencode.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "chats/whatsapp.h"

namespace chats {
namespace {

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};
struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// Separable Gaussian blur of an RGB image, edges clamped.
std::vector<unsigned char> gaussianBlur(const std::vector<unsigned char>& img, int w, int h,
                                        double sigma) {
  int radius = static_cast<int>(std::ceil(sigma * 3.0));
  std::vector<double> k(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    k[i + radius] = std::exp(-(i * i) / (2.0 * sigma * sigma));
    sum += k[i + radius];
  }
  for (double& v : k) v /= sum;
  std::vector<double> tmp(img.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (int i = -radius; i <= radius; ++i) {
          int xx = std::clamp(x + i, 0, w - 1);
          acc += k[i + radius] * img[(y * w + xx) * 3 + c];
        }
        tmp[(y * w + x) * 3 + c] = acc;
      }
    }
  }
  std::vector<unsigned char> out(img.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (int i = -radius; i <= radius; ++i) {
          int yy = std::clamp(y + i, 0, h - 1);
          acc += k[i + radius] * tmp[(yy * w + x) * 3 + c];
        }
        out[(y * w + x) * 3 + c] = static_cast<unsigned char>(std::clamp(acc + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

base::Result<std::unique_ptr<QRcode, QrFree>> encodeQR(const std::string& code) {
  std::unique_ptr<QRcode, QrFree> qr(
      QRcode_encodeString8bit(code.c_str(), 0, QR_ECLEVEL_M));
  if (!qr) return base::Fail("cannot encode the code as a QR symbol");
  return qr;
}

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}
void pngFlush(png_structp) {}

}  // namespace

base::Result<std::string> getImageThumbnail(std::string_view image) {
  int w = 0, h = 0, n = 0;
  std::unique_ptr<unsigned char, StbFree> px(
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(image.data()),
                            static_cast<int>(image.size()), &w, &h, &n, 3));
  if (!px) {
    const char* why = stbi_failure_reason();
    return base::Fail(std::string("image: ") + (why ? why : "unknown format"));
  }
  int th = h < w ? 30 : 60;
  int tw = std::max(1, static_cast<int>(std::floor(double(th) * w / h + 0.5)));
  std::vector<unsigned char> small(static_cast<std::size_t>(tw) * th * 3);
  for (int y = 0; y < th; ++y) {
    int sy = std::min(h - 1, static_cast<int>((y + 0.5) * h / th));
    for (int x = 0; x < tw; ++x) {
      int sx = std::min(w - 1, static_cast<int>((x + 0.5) * w / tw));
      for (int c = 0; c < 3; ++c) {
        small[(y * tw + x) * 3 + c] = px.get()[(static_cast<std::size_t>(sy) * w + sx) * 3 + c];
      }
    }
  }
  std::vector<unsigned char> blurred = gaussianBlur(small, tw, th, 1.0);
  std::string out;
  auto sink = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                           static_cast<std::size_t>(size));
  };
  if (stbi_write_jpg_to_func(sink, &out, tw, th, 3, blurred.data(), 50) == 0) {
    return base::Fail("cannot encode the thumbnail as JPEG");
  }
  return out;
}

base::Result<std::string> QRCodePNG(const std::string& code) {
  constexpr int kSize = 256;
  constexpr int kQuiet = 4;  // light modules around the symbol
  auto qr = encodeQR(code);
  if (!qr) return tl::unexpected(qr.error());
  int modules = (*qr)->width;
  int total = modules + 2 * kQuiet;
  int scale = kSize / total;
  if (scale < 1) return base::Fail("QR symbol larger than the image");
  int offset = (kSize - modules * scale) / 2;
  std::vector<unsigned char> img(kSize * kSize, 255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (((*qr)->data[y * modules + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          img[(offset + y * scale + dy) * kSize + offset + x * scale + dx] = 0;
        }
      }
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return base::Fail("png: cannot create writer");
  png_infop info = png_create_info_struct(png);
  std::string out;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Fail("png: encoding failed");
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, kSize, kSize, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kSize; ++y) png_write_row(png, &img[y * kSize]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string QRCodeTerminal(const std::string& code) {
  auto qr = encodeQR(code);
  if (!qr) return "";
  const char* kDark = "\x1b[100m  \x1b[0m";   // bright black
  const char* kLight = "\x1b[107m  \x1b[0m";  // bright white
  int modules = (*qr)->width;
  std::string out;
  for (int y = -1; y <= modules; ++y) {
    for (int x = -1; x <= modules; ++x) {
      bool dark = y >= 0 && y < modules && x >= 0 && x < modules &&
                  ((*qr)->data[y * modules + x] & 1) != 0;
      out += dark ? kDark : kLight;
    }
    out += '\n';
  }
  return out;
}

}  // namespace chats
