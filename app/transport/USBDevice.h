#pragma once
// A phone that usbmuxd has attached, as it lists it.
#include <cstdint>
#include <string>

namespace velmora {

struct USBDevice {
  int64_t id = 0;  // usbmuxd's DeviceID
  std::string serialNumber;
  int64_t productID = 0;
  bool operator==(const USBDevice&) const = default;
};

}  // namespace velmora
