/*
 * Reads and edits DNS messages as raw bytes. parseQuestion yields the name and type that cacheKey
 * joins, and isCacheable decides whether that question is precise enough for such a key.
 * makeEmptyAnswer walks the labels itself, and rewriteTransactionID fits an existing answer to
 * another query.
 */
#include "daemon/dns/DNSMessage.h"

#include <vector>

#include "platform/Utf8.h"

namespace velmora::dns {

namespace {
// Big-endian; the caller must have checked that at + 1 lies inside the message.
uint16_t readU16(std::string_view m, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                               static_cast<unsigned char>(m[at + 1]));
}
}  // namespace

Question parseQuestion(std::string_view message) {
  Question q;
  if (message.size() >= 6) q.qdcount = readU16(message, 4);
  if (message.size() < headerBytes + 1) return q;

  std::vector<std::string_view> labels;
  bool exact = true;
  bool terminated = false;
  size_t pos = headerBytes;
  // Each round starts at a length byte: for 3 "www" 0, pos goes from 12 to 16, then 17, where the
  // type begins.
  while (pos < message.size()) {
    const auto length = static_cast<unsigned char>(message[pos]);
    if (length == 0) {
      ++pos;
      terminated = true;
      break;
    }
    if (length >= 64) return q;  // compression pointer or reserved label type
    if (pos + 1 + length > message.size()) return q;
    const std::string_view label = message.substr(pos + 1, length);
    pos += 1 + length;
    // pos has already moved past the label, so leaving it out does not shift the type and class.
    if (!utf8::isValid(label)) {
      exact = false;
      continue;
    }
    if (label.find('.') != std::string_view::npos) exact = false;
    labels.push_back(label);
  }

  std::string name;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) name += '.';
    name += labels[i];
  }
  q.name = labels.empty() ? std::string(".") : std::move(name);
  if (terminated && pos + 2 <= message.size()) q.type = readU16(message, pos);
  if (terminated && pos + 4 <= message.size()) q.qclass = readU16(message, pos + 2);
  q.nameIsExact = exact && terminated;
  return q;
}

std::optional<std::string> makeEmptyAnswer(std::string_view query) {
  if (query.size() < headerBytes + 1) return std::nullopt;
  if (query[4] != 0 || query[5] != 1) return std::nullopt;
  size_t pos = headerBytes;
  for (;;) {
    if (pos >= query.size()) return std::nullopt;
    const auto length = static_cast<unsigned char>(query[pos]);
    if (length == 0) break;
    if (length > 63) return std::nullopt;
    pos += 1 + length;
  }
  if (query.size() - pos - 1 < 4) return std::nullopt;
  // pos is at the closing zero, so pos + 5 bytes take in type and class; later records are cut
  // off, hence the cleared counts below.
  std::string answer(query.substr(0, pos + 5));
  // Opcode and RD survive the mask: 0x01 becomes 0x81.
  answer[2] = static_cast<char>((static_cast<unsigned char>(query[2]) & 0xF9) | 0x80);
  answer[3] = static_cast<char>(0x80);
  for (size_t i = 6; i < headerBytes; ++i) answer[i] = 0;
  return answer;
}

std::string typeName(uint16_t type) {
  switch (type) {
    case 1:
      return "A";
    case 5:
      return "CNAME";
    case 28:
      return "AAAA";
    case 65:
      return "HTTPS";
    default:
      return "TYPE" + std::to_string(type);
  }
}

void rewriteTransactionID(std::string& answer, std::string_view query) {
  if (answer.size() < 2 || query.size() < 2) return;
  answer[0] = query[0];
  answer[1] = query[1];
}

std::string cacheKey(std::string_view name, uint16_t type) {
  std::string key;
  // Six covers the separator and the five digits of 65535.
  key.reserve(name.size() + 6);
  key.append(name);
  key += '|';
  key += std::to_string(type);
  return key;
}

bool isCacheable(const Question& q) {
  return q.name && q.nameIsExact && q.qdcount == 1 && q.qclass == 1;
}

}  // namespace velmora::dns
