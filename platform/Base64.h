#pragma once
// Base64 (RFC 4648): the standard alphabet with padding, or the URL-safe one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class Base64Alphabet { standard, urlSafe };

// urlSafe also drops the "=" padding.
std::string base64Encode(std::span<const uint8_t> bytes,
                         Base64Alphabet alphabet = Base64Alphabet::standard);

// Accepts either alphabet, with or without padding; ASCII whitespace is skipped.
// Nothing on any other character or an impossible length.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace velmora
