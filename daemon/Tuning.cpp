/*
 * Turns tuning text into a Tuning that starts at the defaults and changes only through lines that
 * pass every check. A line loses its comment and outer blanks, is split into key and value, and is
 * then checked against tuningRanges. A failing line becomes a warning and parsing goes on; when a
 * key repeats, the last accepted value wins.
 */
#include "daemon/Tuning.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <optional>

#include "platform/Utf8.h"

namespace velmora {

namespace {

using utf8::decodeAt;

// LF, VT, FF and CR, then NEL and the Unicode line and paragraph separators.
bool isLineBreak(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Tab and the space separators: what "blanks around keys, values and lines" means.
bool isHorizontalSpace(char32_t cp) {
  return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The views point into `text`, which must outlive them. Empty lines are left out: "a\n\nb" gives
// just "a" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const utf8::CodePoint cp = decodeAt(text, i);
    if (!isLineBreak(cp.value)) {
      i += cp.length;
      continue;
    }
    if (i > start) lines.push_back(text.substr(start, i - start));
    i += cp.length;
    if (cp.value == '\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Needs a non-empty string, since size() - 1 would wrap. It steps back over at most three
// continuation bytes: for E3 80 80 it goes from index 2 to 0, where the decoded length 3 reaches
// the end exactly. If the length does not fit, the last byte counts alone.
size_t lastCodePointStart(std::string_view s) {
  size_t i = s.size() - 1;
  for (size_t back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
       ++back)
    --i;
  return decodeAt(s, i).length == s.size() - i ? i : s.size() - 1;
}

// Works by code point, so a multi-byte blank such as U+3000 is removed whole.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const utf8::CodePoint cp = decodeAt(s, 0);
    if (!isHorizontalSpace(cp.value)) break;
    s.remove_prefix(cp.length);
  }
  while (!s.empty()) {
    const size_t at = lastCodePointStart(s);
    if (!isHorizontalSpace(decodeAt(s, at).value)) break;
    s.remove_suffix(s.size() - at);
  }
  return s;
}

std::string lowercase(std::string_view s) {
  // Created once and kept for the process, so the result does not depend on the process locale. If
  // creation fails, non-ASCII text is copied unchanged.
  static const locale_t utf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const utf8::CodePoint cp = decodeAt(s, i);
    if (cp.value < 0x80) {
      out +=
          static_cast<char>(cp.value >= 'A' && cp.value <= 'Z' ? cp.value + ('a' - 'A') : cp.value);
    } else if (utf8Locale && cp.valid) {
      utf8::append(out,
                   static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp.value), utf8Locale)));
    } else {
      out += s.substr(i, cp.length);  // undecodable bytes stay as they were
    }
    i += cp.length;
  }
  return out;
}

// An optional "+" or "-", then ASCII digits only, within the signed 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Also rejects a second sign: for "+-5" the remaining "-5" would satisfy from_chars.
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes "-" but not "+": hand it the digits with the minus kept.
  const std::string_view number = !s.empty() && s.front() == '-' ? s : digits;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A value beyond 64 bits, such as 9223372036854775808, ends here and the caller reports the line
  // as unparseable.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// parseTuning dereferences the result unchecked after finding the key in tuningRanges, so a key
// added to that table needs a branch here too.
int64_t* fieldFor(Tuning& t, std::string_view key) {
  if (key == "mtu") return &t.mtu;
  if (key == "tcp-buffer-size") return &t.tcpBufferSize;
  if (key == "max-session-count") return &t.maxSessionCount;
  if (key == "filter-aaaa") return &t.filterAAAA;
  if (key == "filter-https-rr") return &t.filterHTTPSRR;
  return nullptr;
}

}  // namespace

Tuning parseTuning(std::string_view text) {
  Tuning result;
  for (std::string_view line : splitLines(text)) {
    // A "#" cuts the line wherever it stands: "mtu=1400 # note" leaves "mtu=1400" after trimming.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;

    // Leading "=" are skipped; the first part runs to the next "=", the second is the rest.
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
    const size_t eq = rest.find('=');
    std::optional<int64_t> value;
    std::string_view keyPart = rest;
    // Without text after the "=", as in "mtu=", no value is set. "mtu=1400=x" fails as well,
    // because the second part "1400=x" is not a number.
    if (eq != std::string_view::npos && eq + 1 < rest.size()) {
      keyPart = trim(rest.substr(0, eq));
      value = parseDecimal(trim(rest.substr(eq + 1)));
    }
    if (!value) {
      result.warnings.push_back("unparseable: " + std::string(trimmed));
      continue;
    }

    const std::string key = lowercase(keyPart);
    const TuningRange* range = nullptr;
    for (const TuningRange& r : tuningRanges)
      if (r.key == key) range = &r;
    if (!range) {
      result.warnings.push_back("unknown key: " + key);
      continue;
    }
    const std::string setting = key + "=" + std::to_string(*value);
    // Both bounds are allowed. "mtu=1200" keeps the earlier value and warns "mtu=1200 outside
    // 1280...65535".
    if (*value < range->lower || *value > range->upper) {
      result.warnings.push_back(setting + " outside " + std::to_string(range->lower) + "..." +
                                std::to_string(range->upper));
      continue;
    }
    *fieldFor(result, key) = *value;
    // A repeated key is listed once per accepted line, though only the last value remains in its
    // field.
    result.accepted.push_back(setting);
  }
  return result;
}

}  // namespace velmora
