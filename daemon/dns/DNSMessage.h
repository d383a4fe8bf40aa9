#pragma once
// Byte-level helpers over DNS messages (RFC 1035) for the DNS proxy: the first
// question, the empty answer for filtered types, type names and the ID rewrite.
// Pure functions; safe on any input, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::dns {

inline constexpr size_t headerBytes = 12;

// The first question as the proxy reads it.
struct Question {
  std::optional<std::string> name;  // labels joined with "."; "." for the root; none if unreadable
  uint16_t type = 0;                // 0 when the two type bytes are missing
  // The name lost nothing: no label was left out for not being UTF-8 and none
  // holds a "." byte, so the text names exactly one question.
  bool nameIsExact = false;
  uint16_t qclass = 0;   // 0 when missing
  uint16_t qdcount = 0;  // from the header; 0 when it is shorter than 6 bytes
};

// The first question from offset 12. Compression pointers and reserved label
// types give no name; a label past the end gives no name; a label that is not
// UTF-8 is left out of the name.
Question parseQuestion(std::string_view message);

// The empty NOERROR answer to a one-question query: header and question copied,
// QR and RA set, AA, TC and RCODE cleared, no records. None for anything else.
std::optional<std::string> makeEmptyAnswer(std::string_view query);

// "A", "CNAME", "AAAA", "HTTPS", otherwise "TYPE" and the number.
std::string typeName(uint16_t type);

// Copies the query's ID into the answer when both have two bytes or more.
void rewriteTransactionID(std::string& answer, std::string_view query);

// The cache key of a question: the name, "|" and the type in decimal.
std::string cacheKey(std::string_view name, uint16_t type);

// Only an exact, single, class-IN question may be answered from or stored into the
// cache; anything else could be served an answer that belongs to another question.
bool isCacheable(const Question& q);

}  // namespace velmora::dns
