#include "app/ui/QRCodeImage.h"

#include <qrencode.h>

#include <memory>

namespace velmora {
namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QImage> makeQRCodeImage(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // 8-bit mode takes the bytes as they are, so the text's UTF-8 reaches the
  // symbol unchanged (no terminator, no byte-order mark).
  const std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;
  const int modules = code->width + 2 * qrQuietZoneModules;
  QImage image(modules * qrPixelsPerModule, modules * qrPixelsPerModule, QImage::Format_Mono);
  if (image.isNull()) return std::nullopt;
  image.setColor(0, qRgb(255, 255, 255));
  image.setColor(1, qRgb(0, 0, 0));
  image.fill(0);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // The lowest bit of each module byte says dark.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      const int left = (x + qrQuietZoneModules) * qrPixelsPerModule;
      const int top = (y + qrQuietZoneModules) * qrPixelsPerModule;
      for (int dy = 0; dy < qrPixelsPerModule; ++dy) {
        for (int dx = 0; dx < qrPixelsPerModule; ++dx) image.setPixel(left + dx, top + dy, 1);
      }
    }
  }
  return image;
}

}  // namespace velmora
