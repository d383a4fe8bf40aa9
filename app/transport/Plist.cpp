/*
 * Reads an XML property list into a PlistValue tree and writes such a tree back as XML. Reading is
 * recursive descent: document() handles the prolog and root, element() picks a parser by tag name,
 * and dict() and array() call element() again one level deeper. These methods share the cursor
 * pos_, and a failure at any depth travels up as nullopt, so no partial tree comes out. Writing
 * visits the tree recursively and appends to one string.
 */
#include "app/transport/Plist.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/Base64.h"
#include "platform/Utf8.h"

namespace velmora {

const PlistValue* PlistValue::find(std::string_view key) const {
  const PlistDict* d = dict();
  if (!d) return nullptr;
  // The reader keeps duplicate keys in document order, so a repeated key stays in the list but is
  // shadowed here by its first entry.
  for (const PlistEntry& e : *d) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

bool PlistValue::operator==(const PlistValue& o) const {
  // The type held counts too, so integer 1 differs from real 1.0. Dictionaries compare as ordered
  // lists: the same entries in another order are unequal.
  return v == o.v;
}

namespace {

// Bounds the recursion through element(), and with it the stack a hostile document can use. The
// outermost value is at depth 0, so one at depth 32 is still read and one at 33 fails the parse.
constexpr int maxDepth = 32;

// Works on a view, and tag names are slices of it, so the text must outlive the reader. The cursor
// is not rewound, so one reader serves one document() call.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<PlistValue> document() {
    if (!skipMisc(true)) return std::nullopt;
    Tag tag;
    if (!peekTag(tag)) return std::nullopt;
    std::optional<PlistValue> value;
    // The plist root is optional. The tag was only peeked at, so for a bare <dict> the else branch
    // lets element() read it again from the same position.
    if (tag.name == "plist" && !tag.closing) {
      consumeTag(tag);
      if (tag.selfClosing) return std::nullopt;
      if (!skipMisc(false)) return std::nullopt;
      value = element(0);
      if (!value || !skipMisc(false) || !expectClose("plist")) return std::nullopt;
    } else {
      value = element(0);
      if (!value) return std::nullopt;
    }
    // Whitespace and comments may follow the value; a second value or stray text fails the parse.
    if (!skipMisc(false) || pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  struct Tag {
    std::string_view name;
    bool closing = false;
    bool selfClosing = false;
    size_t end = 0;  // position after '>'
  };

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // substr() throws when pos_ lies beyond the end, so code that moves pos_ must keep it at
  // s_.size() or below.
  bool startsWith(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

  bool skipPast(std::string_view terminator) {
    const size_t at = s_.find(terminator, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + terminator.size();
    return true;
  }

  // Whitespace and comments; in the prolog also the declaration and a DOCTYPE
  // without an internal subset.
  bool skipMisc(bool prolog) {
    for (;;) {
      while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (prolog && startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (prolog && startsWith("<!DOCTYPE")) {
        const size_t close = s_.find('>', pos_);
        if (close == std::string_view::npos) return false;
        // A '[' opens an internal subset, where entities could be declared. Refusing it keeps
        // text() to its fixed set of references.
        if (s_.substr(pos_, close - pos_).find('[') != std::string_view::npos) return false;
        pos_ = close + 1;
      } else {
        return true;
      }
    }
  }

  // Leaves pos_ alone, so a caller can inspect the tag and commit with consumeTag() afterwards. It
  // sets the flags but does not reset them, so pass a fresh Tag.
  bool peekTag(Tag& tag) const {
    size_t p = pos_;
    if (p >= s_.size() || s_[p] != '<') return false;
    ++p;
    if (p < s_.size() && s_[p] == '/') {
      tag.closing = true;
      ++p;
    }
    const size_t nameStart = p;
    while (p < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p])) || s_[p] == '_')) ++p;
    if (p == nameStart) return false;
    tag.name = s_.substr(nameStart, p - nameStart);
    // Attributes are skipped; quoted values may hold '>'.
    char quote = 0;
    for (; p < s_.size(); ++p) {
      const char c = s_[p];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        // The slash must directly precede '>'. In <a b="x/"> that character is the quote, so the
        // tag counts as an opening one.
        tag.selfClosing = p > nameStart && s_[p - 1] == '/';
        if (tag.closing && tag.selfClosing) return false;
        tag.end = p + 1;
        return true;
      } else if (c == '<') {
        return false;
      }
    }
    return false;
  }

  void consumeTag(const Tag& tag) { pos_ = tag.end; }

  bool expectClose(std::string_view name) {
    Tag tag;
    if (!peekTag(tag) || !tag.closing || tag.name != name) return false;
    consumeTag(tag);
    return true;
  }

  // Character data up to the next '<', with entity references decoded.
  std::optional<std::string> text() {
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '<') {
      const char c = s_[pos_];
      if (c != '&') {
        out += c;
        ++pos_;
        continue;
      }
      const size_t semi = s_.find(';', pos_);
      // Leaves at most 11 characters for the reference. The longest hexadecimal one without
      // leading zeros, "&#x10FFFF;", has its semicolon at distance 9.
      if (semi == std::string_view::npos || semi - pos_ > 12) return std::nullopt;
      const std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
      // Steps past the reference before decoding, so decoded output is not scanned again:
      // "&amp;lt;" yields "&lt;", not "<".
      pos_ = semi + 1;
      if (ref == "amp") {
        out += '&';
      } else if (ref == "lt") {
        out += '<';
      } else if (ref == "gt") {
        out += '>';
      } else if (ref == "quot") {
        out += '"';
      } else if (ref == "apos") {
        out += '\'';
      } else if (ref.starts_with('#')) {
        uint32_t cp = 0;
        std::string_view digits = ref.substr(1);
        int base = 10;
        if (digits.starts_with('x')) {
          base = 16;
          digits.remove_prefix(1);
        }
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
        // from_chars stops at a foreign character without reporting an error, so the end check is
        // what rejects "&#12a;". A number too large for 32 bits is reported through ec.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
          return std::nullopt;
        }
        // XML permits neither NUL nor surrogate code points, and 0x10FFFF is the last Unicode code
        // point.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        utf8::append(out, static_cast<char32_t>(cp));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  // The text of a simple element whose open tag was consumed; "" for <x/>.
  std::optional<std::string> simpleContent(const Tag& open) {
    if (open.selfClosing) return std::string();
    auto content = text();
    // text() stops at the first '<', so a comment, CDATA section or child element inside a simple
    // element fails here.
    if (!content || !expectClose(open.name)) return std::nullopt;
    return content;
  }

  static std::string_view trim(std::string_view t) {
    while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
    while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
    return t;
  }

  static std::optional<int64_t> parseInteger(std::string_view t) {
    t = trim(t);
    bool negative = false;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    int base = 10;
    // The sign is already gone, so "-0x10" gives -16. A bare "0x" is too short for this branch and
    // fails later as a decimal number with a trailing 'x'.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      t.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    if (negative) {
      // The negative range reaches one further than the positive: 2^63 is valid only with a minus
      // sign. It gets its own result because negating it as an int64_t would overflow.
      if (magnitude > uint64_t{1} << 63) return std::nullopt;
      return magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }

  static std::optional<double> parseReal(std::string_view t) {
    t = trim(t);
    double d = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    // from_chars also accepts "inf" and "nan", which are refused here.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }

  std::optional<PlistValue> element(int depth) {
    if (depth > maxDepth) return std::nullopt;
    Tag tag;
    if (!peekTag(tag) || tag.closing) return std::nullopt;
    consumeTag(tag);
    const std::string_view name = tag.name;
    if (name == "dict") return dict(tag, depth);
    if (name == "array") return array(tag, depth);
    if (name == "true" || name == "false") {
      // Both <true/> and <true></true> are accepted, but nothing may stand between the two tags,
      // not even a space.
      if (!tag.selfClosing && !expectClose(name)) return std::nullopt;
      return PlistValue{name == "true"};
    }
    // The remaining types share this step. An unknown element gets its content read too, then
    // falls through to the final nullopt.
    auto content = simpleContent(tag);
    if (!content) return std::nullopt;
    if (name == "string") return PlistValue{std::move(*content)};
    if (name == "integer") {
      auto n = parseInteger(*content);
      if (!n) return std::nullopt;
      return PlistValue{*n};
    }
    if (name == "real") {
      auto d = parseReal(*content);
      if (!d) return std::nullopt;
      return PlistValue{*d};
    }
    if (name == "data") {
      auto bytes = base64Decode(*content);
      if (!bytes) return std::nullopt;
      return PlistValue{PlistData{std::move(*bytes)}};
    }
    // The date's text is trimmed but not checked for being a date.
    if (name == "date") return PlistValue{PlistDate{std::string(trim(*content))}};
    return std::nullopt;
  }

  std::optional<PlistValue> dict(const Tag& open, int depth) {
    PlistDict entries;
    if (open.selfClosing) return PlistValue{std::move(entries)};
    // Each round reads one key and its value. The closing tag is accepted only where a key could
    // start, so a key without a value fails in element(), which refuses closing tags.
    for (;;) {
      if (!skipMisc(false)) return std::nullopt;
      Tag tag;
      if (!peekTag(tag)) return std::nullopt;
      if (tag.closing) {
        if (tag.name != "dict") return std::nullopt;
        consumeTag(tag);
        return PlistValue{std::move(entries)};
      }
      if (tag.name != "key") return std::nullopt;
      consumeTag(tag);
      auto key = simpleContent(tag);
      if (!key || !skipMisc(false)) return std::nullopt;
      auto value = element(depth + 1);
      if (!value) return std::nullopt;
      entries.push_back(PlistEntry{std::move(*key), std::move(*value)});
    }
  }

  std::optional<PlistValue> array(const Tag& open, int depth) {
    PlistArray items;
    if (open.selfClosing) return PlistValue{std::move(items)};
    for (;;) {
      if (!skipMisc(false)) return std::nullopt;
      Tag tag;
      if (!peekTag(tag)) return std::nullopt;
      if (tag.closing) {
        if (tag.name != "array") return std::nullopt;
        consumeTag(tag);
        return PlistValue{std::move(items)};
      }
      auto value = element(depth + 1);
      if (!value) return std::nullopt;
      items.push_back(std::move(*value));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Quotes stay as they are because the result is used as element content, where they need no
// escape.
void escapeInto(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

void writeValue(std::string& out, const PlistValue& value, int indent) {
  const std::string pad(static_cast<size_t>(indent), '\t');
  struct Visitor {
    std::string& out;
    const std::string& pad;
    int indent;
    void operator()(const std::string& s) const {
      out += pad + "<string>";
      escapeInto(out, s);
      out += "</string>\n";
    }
    void operator()(int64_t n) const {
      out += pad + "<integer>" + std::to_string(n) + "</integer>\n";
    }
    void operator()(bool b) const { out += pad + (b ? "<true/>\n" : "<false/>\n"); }
    void operator()(double d) const {
      char buf[64];
      // 17 significant digits are enough to restore a double exactly. Infinities and NaN are
      // written as 0, since parseReal() would reject them.
      std::snprintf(buf, sizeof buf, "%.17g", std::isfinite(d) ? d : 0.0);
      out += pad + "<real>" + buf + "</real>\n";
    }
    void operator()(const PlistData& d) const {
      out += pad + "<data>" + base64Encode(d.bytes) + "</data>\n";
    }
    void operator()(const PlistDate& d) const {
      out += pad + "<date>";
      escapeInto(out, d.text);
      out += "</date>\n";
    }
    void operator()(const PlistArray& a) const {
      out += pad + "<array>\n";
      for (const PlistValue& item : a) writeValue(out, item, indent + 1);
      out += pad + "</array>\n";
    }
    void operator()(const PlistDict& d) const {
      out += pad + "<dict>\n";
      for (const PlistEntry& e : d) {
        out += pad + "\t<key>";
        escapeInto(out, e.key);
        out += "</key>\n";
        writeValue(out, e.value, indent + 1);
      }
      out += pad + "</dict>\n";
    }
  };
  std::visit(Visitor{out, pad, indent}, value.v);
}

}  // namespace

std::optional<PlistValue> parseXmlPlist(std::string_view text) {
  // The returned tree owns its strings, so the text need not outlive this call.
  return Reader(text).document();
}

std::string writeXmlPlist(const PlistValue& value) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  writeValue(out, value, 0);
  out += "</plist>\n";
  return out;
}

}  // namespace velmora
