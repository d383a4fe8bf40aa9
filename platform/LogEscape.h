#pragma once
// One log line per call, whatever the text: both programs' logs escape what they are
// given, since texts from peers and from outside (names, error texts) end up in lines.
#include <string>
#include <string_view>

namespace velmora {

// CR, LF, tab as \r \n \t; other C0 controls, DEL and bytes that are not UTF-8 as
// \xHH; C1 controls and the Unicode line and paragraph separators as \uHHHH.
// Everything else, per cent signs and backslashes included, stays as it is.
std::string escapeLogText(std::string_view text);

}  // namespace velmora
