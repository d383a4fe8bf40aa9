// Feeds arbitrary bytes to the usbmuxd message reader: frames are cut by their
// header, each payload goes through the property-list reader and every decoder of
// what the client reads. A parsed document must write out and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/transport/UsbmuxProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  std::span<const uint8_t> rest(data, size);
  // The whole input as one document, too.
  if (auto whole = parseXmlPlist(std::string_view(reinterpret_cast<const char*>(data), size))) {
    auto again = parseXmlPlist(writeXmlPlist(*whole));
    if (!again || !(*again == *whole)) std::abort();
  }
  while (rest.size() >= usbmux::headerBytes) {
    const auto header = usbmux::decodeHeader(rest.first<usbmux::headerBytes>());
    rest = rest.subspan(usbmux::headerBytes);
    const auto size = usbmux::payloadBytes(header);
    if (!size || *size > rest.size()) break;
    const auto message = usbmux::decodePayload(rest.first(*size));
    rest = rest.subspan(*size);
    if (!message) continue;
    (void)usbmux::decodeListenEvent(*message);
    (void)usbmux::devicesFromList(*message);
    (void)usbmux::resultNumber(*message);
  }
  return 0;
}
