#pragma once
// Texts a user reads on this computer name no other platform: no "Mac", "macOS" or
// "AWDL" as a word (a log line or a Bonjour name may carry them; a user text may not).
#include <optional>
#include <regex>
#include <string>

namespace velmora::testsupport {

// The first such word in `text`, or none.
inline std::optional<std::string> foreignPlatformWord(const std::string& text) {
  static const std::regex word(R"(\b(Mac|macOS|AWDL)\b)");
  std::smatch match;
  if (std::regex_search(text, match, word)) return match.str(1);
  return std::nullopt;
}

}  // namespace velmora::testsupport
