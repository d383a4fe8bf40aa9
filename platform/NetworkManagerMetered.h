#pragma once
// Whether NetworkManager takes an interface's network for metered, asked over
// its D-Bus interface with the gdbus tool (two calls under a time limit each).
#include <optional>
#include <string>

namespace velmora {

// True metered, false not metered; none when NetworkManager does not run, does
// not know the interface, or has no verdict (its "unknown").
std::optional<bool> askNetworkManager(const std::string& interfaceName, const std::string& gdbus);

// The verdict in gdbus's answer to the Metered property, "(<uint32 1>,)": 1 and
// 3 (yes, guessed yes) are metered, 2 and 4 are not, 0 (unknown) or anything
// else is no verdict.
std::optional<bool> parseNetworkManagerMetered(const std::string& gdbusOutput);

}  // namespace velmora
