/*
 * Generates a reproducible byte stream and hashes it, so sender and receiver can be compared
 * without storing the data. Any range is computed from its offset alone, by copying one cached
 * block and stamping the block's index over its start. The expected hash is built from the same
 * fill that produces the data.
 */
#include "tests/socks/TestData.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmora::sockstest {

namespace {

const std::vector<std::uint8_t>& baseBlock() {
  // Built once on first use; the fixed seed makes the block the same in every run.
  static const std::vector<std::uint8_t> block = [] {
    std::vector<std::uint8_t> b(TestPattern::blockBytes);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& byte : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      byte = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
  }();
  return block;
}

}  // namespace

void TestPattern::fill(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  const auto& block = baseBlock();
  while (length > 0) {
    const std::uint64_t index = offset / blockBytes;
    const std::size_t within = static_cast<std::size_t>(offset % blockBytes);
    // Each pass stops at a block boundary. For offset 1048574 and length 4, the first pass copies
    // 2 bytes of block 0, the second stamps 1, 0 as the start of block 1.
    const std::size_t n = std::min(length, blockBytes - within);
    std::memcpy(out, block.data() + within, n);
    // The block index over the block's first 8 bytes.
    for (std::size_t i = within; i < 8 && i < within + n; ++i) {
      out[i - within] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    out += n;
    offset += n;
    length -= n;
  }
}

std::string TestPattern::sha256(std::uint64_t length) {
  Sha256 hash;
  std::vector<std::uint8_t> buffer(blockBytes);
  for (std::uint64_t offset = 0; offset < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes, length - offset));
    fill(offset, buffer.data(), n);
    hash.update(buffer.data(), n);
    offset += n;
  }
  return hash.hex();
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const std::uint8_t* data, std::size_t length) {
  EVP_DigestUpdate(impl_->ctx, data, length);
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalising ends the digest context, so no update may follow.
  EVP_DigestFinal_ex(impl_->ctx, digest, &length);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

}  // namespace velmora::sockstest
