#pragma once
// The XML property-list subset that usbmuxd speaks: dictionaries, arrays, strings,
// integers, reals, booleans, data and dates (dates are kept as their text).
// The reader is for untrusted input: bounded nesting, no entity expansion beyond
// the five standard ones and numeric references.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

struct PlistValue;
struct PlistEntry;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::vector<PlistEntry>;
struct PlistData {
  std::vector<uint8_t> bytes;
  bool operator==(const PlistData&) const = default;
};
struct PlistDate {
  std::string text;
  bool operator==(const PlistDate&) const = default;
};

struct PlistValue {
  std::variant<std::string, int64_t, bool, double, PlistData, PlistDate, PlistArray, PlistDict> v;

  const std::string* string() const { return std::get_if<std::string>(&v); }
  const int64_t* integer() const { return std::get_if<int64_t>(&v); }
  const PlistArray* array() const { return std::get_if<PlistArray>(&v); }
  const PlistDict* dict() const { return std::get_if<PlistDict>(&v); }
  // The value under `key` when this is a dictionary (first match), else nullptr.
  const PlistValue* find(std::string_view key) const;
  bool operator==(const PlistValue&) const;
};

struct PlistEntry {
  std::string key;
  PlistValue value;
  bool operator==(const PlistEntry&) const = default;
};

// Parses one XML property list; nothing on any malformation.
std::optional<PlistValue> parseXmlPlist(std::string_view text);

// The XML form of `value`, with the XML declaration and the plist root element.
std::string writeXmlPlist(const PlistValue& value);

}  // namespace velmora
