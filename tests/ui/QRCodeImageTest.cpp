// The pairing-code image, read back by a real QR decoder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/ui/QRCodeImage.h"
#include "platform/Process.h"
#include "tests/support/TempDir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The bytes zbarimg reads from the image, exactly as encoded.
std::optional<std::string> decode(const QImage& image) {
  const auto zbar = findExecutable({"/usr/bin/zbarimg"});
  if (!zbar) return std::nullopt;
  const testsupport::TempDir dir;
  const fs::path file = dir.file("code.png");
  if (!image.save(QString::fromStdString(file.string()), "PNG")) return std::nullopt;
  const auto result = runProcess({*zbar, "--quiet", "--raw", "-Sbinary", file.string()});
  if (!result.succeeded()) return std::nullopt;
  // zbarimg ends some results with a line feed; the codes here never end in one.
  std::string out = result.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool isDark(const QImage& image, int x, int y) {
  return qGray(image.pixel(x, y)) < 128;
}

TEST(QRCodeImage, DecodesToTheExactUtf8Bytes) {
  if (!findExecutable({"/usr/bin/zbarimg"}))
    GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  const std::string texts[] = {
      "vlm1:172.20.10.2:50321:50322:q0Vn3dQpX2bL9sT1uYwZ8A",
      "Grüße, 東京 — ✓",
      std::string(300, 'x') + "ä",
  };
  for (const auto& text : texts) {
    const auto image = makeQRCodeImage(text);
    ASSERT_TRUE(image.has_value()) << text;
    const auto read = decode(*image);
    ASSERT_TRUE(read.has_value()) << "zbarimg could not read the code for " << text;
    EXPECT_EQ(*read, text);
  }
}

TEST(QRCodeImage, EightPixelsPerModuleWithAQuietZone) {
  for (const std::string& text :
       {std::string("a"), std::string("vlm1:10.0.0.1:1:2:token"), std::string(200, 'Z')}) {
    const auto image = makeQRCodeImage(text);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width(), image->height());
    ASSERT_EQ(image->width() % qrPixelsPerModule, 0);
    const int modules = image->width() / qrPixelsPerModule - 2 * qrQuietZoneModules;
    // Versions 1 to 40: 21, 25, ... 177 modules.
    EXPECT_GE(modules, 21);
    EXPECT_LE(modules, 177);
    EXPECT_EQ((modules - 21) % 4, 0) << modules;
    const int quiet = qrQuietZoneModules * qrPixelsPerModule;
    for (int i = 0; i < image->width(); ++i) {
      for (int edge = 0; edge < quiet; ++edge) {
        ASSERT_FALSE(isDark(*image, i, edge));
        ASSERT_FALSE(isDark(*image, edge, i));
        ASSERT_FALSE(isDark(*image, i, image->height() - 1 - edge));
        ASSERT_FALSE(isDark(*image, image->width() - 1 - edge, i));
      }
    }
    // The top-left finder pattern starts right after the quiet zone; its outer
    // ring is 7 modules wide, each module one solid 8 by 8 block.
    for (int y = 0; y < 7 * qrPixelsPerModule; ++y) {
      EXPECT_TRUE(isDark(*image, quiet + y, quiet));
      EXPECT_TRUE(isDark(*image, quiet, quiet + y));
    }
    EXPECT_FALSE(isDark(*image, quiet + qrPixelsPerModule, quiet + qrPixelsPerModule));
  }
}

TEST(QRCodeImage, SameTextSameImage) {
  const std::string text = "vlm1:192.168.1.20:40000:40001:abcdefABCDEF0123";
  const auto first = makeQRCodeImage(text);
  const auto second = makeQRCodeImage(text);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), second->size());
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *makeQRCodeImage(text + "x"));
}

TEST(QRCodeImage, NoImageBeyondCapacity) {
  // Level M holds at most 2331 bytes.
  EXPECT_TRUE(makeQRCodeImage(std::string(2331, 'a')).has_value());
  EXPECT_FALSE(makeQRCodeImage(std::string(2332, 'a')).has_value());
  EXPECT_FALSE(makeQRCodeImage("").has_value());
}

}  // namespace
}  // namespace velmora
