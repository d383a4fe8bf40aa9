// The pairing code as the X server shows it on screens of several device pixel ratios:
// the whole code at 180 by 180 points, sharp, and readable by a real QR decoder.
#include <QImage>

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "tests/support/TempDir.h"
#include "tests/ui/XvfbDisplay.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* zbarimg = "/usr/bin/zbarimg";

std::optional<std::string> decode(const fs::path& image) {
  const auto result = runProcess({zbarimg, "--quiet", "--raw", "-Sbinary", image.string()});
  if (!result.succeeded()) return std::nullopt;
  std::string out = result.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PairingCodeOnScreen, WholeSharpAndReadableAtEveryRatio) {
  for (const char* tool : {"/usr/bin/Xvfb", zbarimg}) {
    if (!findExecutable({tool})) GTEST_SKIP() << tool << " is not installed";
  }
  const testsupport::TempDir dir;
  std::string error;
  const auto display = uitest::XvfbDisplay::start(dir.path(), "1280x800x24", &error);
  ASSERT_TRUE(display) << error;
  const std::string code =
      "velmora-hotspot:1;t=50321;u=50322;k=q0Vn3dQpX2bL9sT1uYwZ8A;a=172.20.10.2,2001:db8::5";

  const struct {
    const char* scale;
    double ratio;
  } cases[] = {{"1", 1.0}, {"1.25", 1.25}, {"1.5", 1.5}, {"2", 2.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("QT_SCALE_FACTOR=") + c.scale);
    const fs::path grab = dir.file(std::string("window-") + c.scale + ".png");
    ProcessOptions options;
    options.extraEnv = {"DISPLAY=" + display->name(), "QT_QPA_PLATFORM=xcb",
                        std::string("QT_SCALE_FACTOR=") + c.scale,
                        "DBUS_SESSION_BUS_ADDRESS=disabled:", "ASAN_OPTIONS=detect_leaks=0"};
    options.deadline = 60s;
    const auto shown = runProcess({VELMORA_PAIRING_CODE_WINDOW, grab.string(), code}, options);
    ASSERT_TRUE(shown.succeeded()) << shown.out << shown.err;

    std::istringstream line(shown.out);
    std::string qr, ratioWord;
    int x = 0, y = 0, width = 0, height = 0;
    double ratio = 0;
    line >> qr >> x >> y >> width >> height >> ratioWord >> ratio;
    ASSERT_EQ(qr, "qr") << shown.out;
    EXPECT_DOUBLE_EQ(ratio, c.ratio);
    EXPECT_EQ(width, 180);
    EXPECT_EQ(height, 180);

    // The code's own pixels on the screen: 180 points at this ratio.
    const QImage window(QString::fromStdString(grab.string()));
    ASSERT_FALSE(window.isNull());
    const QRect area(static_cast<int>(std::lround(x * ratio)),
                     static_cast<int>(std::lround(y * ratio)),
                     static_cast<int>(std::lround(width * ratio)),
                     static_cast<int>(std::lround(height * ratio)));
    ASSERT_TRUE(window.rect().contains(area)) << window.width() << "x" << window.height();
    const QImage shownCode = window.copy(area);
    // Sharp: every pixel is a module's black or the white around it, none a blend.
    int blends = 0, dark = 0;
    for (int py = 0; py < shownCode.height(); ++py) {
      for (int px = 0; px < shownCode.width(); ++px) {
        const QRgb pixel = shownCode.pixel(px, py);
        if (pixel == qRgb(0, 0, 0)) {
          ++dark;
        } else if (pixel != qRgb(255, 255, 255)) {
          ++blends;
        }
      }
    }
    EXPECT_EQ(blends, 0);
    EXPECT_GT(dark, 0);
    // The quiet zone closes the code at the bottom and on the right: nothing is cut off.
    int darkEdge = 0;
    for (int i = 0; i < shownCode.width(); ++i) {
      darkEdge += shownCode.pixel(i, shownCode.height() - 1) != qRgb(255, 255, 255);
      darkEdge += shownCode.pixel(shownCode.width() - 1, i) != qRgb(255, 255, 255);
    }
    EXPECT_EQ(darkEdge, 0);
    const fs::path cropped = dir.file(std::string("code-") + c.scale + ".png");
    ASSERT_TRUE(shownCode.save(QString::fromStdString(cropped.string()), "PNG"));
    EXPECT_EQ(decode(cropped), code);
  }
}

}  // namespace
}  // namespace velmora
