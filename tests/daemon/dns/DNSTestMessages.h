#pragma once
// DNS query bytes for the DNS tests, built field by field.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::testdns {

// "example.com" as length-prefixed labels with the closing zero byte.
inline std::string wireName(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  out += '\0';
  return out;
}

inline void putU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

struct QuerySpec {
  uint16_t id = 0x1234;
  uint8_t flags2 = 0x01;  // RD
  uint8_t flags3 = 0x00;
  uint16_t qdcount = 1;
  uint16_t arcount = 0;
  std::string name = wireName("example.com");  // raw bytes of the question's name
  uint16_t type = 1;
  uint16_t qclass = 1;
  std::string extra;  // bytes after the question
};

inline std::string buildQuery(const QuerySpec& q) {
  std::string out;
  putU16(out, q.id);
  out += static_cast<char>(q.flags2);
  out += static_cast<char>(q.flags3);
  putU16(out, q.qdcount);
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, q.arcount);
  out += q.name;
  putU16(out, q.type);
  putU16(out, q.qclass);
  out += q.extra;
  return out;
}

// An EDNS OPT record as dig appends it.
inline std::string optRecord() {
  return std::string("\0\0\x29\x04\xD0\0\0\0\0\0\0", 11);
}

}  // namespace velmora::testdns
