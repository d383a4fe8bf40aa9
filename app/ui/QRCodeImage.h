#pragma once
// makeQRCodeImage: the hotspot pairing code as a QR symbol, error-correction
// level M over the text's UTF-8 bytes, 8 by 8 pixels per module with a 4-module
// quiet zone. None when the text does not fit a QR symbol or the encoder fails.
#include <optional>
#include <string>

#include <QImage>

namespace velmora {

inline constexpr int qrPixelsPerModule = 8;
inline constexpr int qrQuietZoneModules = 4;

std::optional<QImage> makeQRCodeImage(const std::string& text);

}  // namespace velmora
