/*
 * Asks NetworkManager in two gdbus runs whether an interface is metered: the first turns the
 * interface name into a device's object path, the second reads that device's Metered property.
 * Both answers are text picked apart by position, and a failed run or an unexpected shape gives no
 * verdict instead of a guess.
 */
#include "platform/NetworkManagerMetered.h"

#include <cctype>
#include <chrono>
#include <vector>

#include "platform/Process.h"

namespace velmora {

using namespace std::chrono_literals;

std::optional<bool> askNetworkManager(const std::string& interfaceName, const std::string& gdbus) {
  ProcessOptions options;
  options.deadline = 2s;
  const std::vector<std::string> call = {gdbus, "call", "--system", "--dest",
                                         "org.freedesktop.NetworkManager"};
  auto argv = call;
  argv.insert(argv.end(), {"--object-path", "/org/freedesktop/NetworkManager", "--method",
                           "org.freedesktop.NetworkManager.GetDeviceByIpIface", interfaceName});
  const auto device = runProcess(argv, options);
  if (!device.succeeded()) return std::nullopt;
  // "(objectpath '/org/freedesktop/NetworkManager/Devices/3',)"
  const auto open = device.out.find('\'');
  // Passes npos on when the opening quote is missing, so the one test below covers either quote.
  const auto close = open == std::string::npos ? open : device.out.find('\'', open + 1);
  if (close == std::string::npos) return std::nullopt;
  const std::string path = device.out.substr(open + 1, close - open - 1);
  const std::string prefix = "/org/freedesktop/NetworkManager/Devices/";
  // Only a device path of NetworkManager's own form goes into the next call.
  if (!path.starts_with(prefix) || path.size() == prefix.size() ||
      path.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
    return std::nullopt;
  }
  argv = call;
  argv.insert(argv.end(), {"--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                           "org.freedesktop.NetworkManager.Device", "Metered"});
  const auto metered = runProcess(argv, options);
  if (!metered.succeeded()) return std::nullopt;
  return parseNetworkManagerMetered(metered.out);
}

std::optional<bool> parseNetworkManagerMetered(const std::string& gdbusOutput) {
  const std::string tag = "uint32 ";
  const auto at = gdbusOutput.find(tag);
  if (at == std::string::npos) return std::nullopt;
  // Reading starts behind the whole tag, so the 32 in "uint32" is not taken for the value.
  size_t end = at + tag.size();
  unsigned value = 0;
  bool digits = false;
  // The bound keeps value from overflowing on a long run of digits: 12345 stops at 1234, which
  // matches no verdict below.
  while (end < gdbusOutput.size() && std::isdigit(static_cast<unsigned char>(gdbusOutput[end])) &&
         value < 1000) {
    value = value * 10 + static_cast<unsigned>(gdbusOutput[end++] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  if (value == 1 || value == 3) return true;
  if (value == 2 || value == 4) return false;
  return std::nullopt;
}

}  // namespace velmora
