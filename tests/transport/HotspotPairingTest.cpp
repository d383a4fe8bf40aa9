/*
 * Pins down how a computer offers itself to a phone on a hotspot: the pairing text, the token, the
 * choice of addresses and the stored defaults. The first tests compare results with values worked
 * out by hand or with a second call. The store tests share a fixture with a temporary folder and
 * check saved values through the file itself or through a further UserDefaults on the same path,
 * so a value held only in memory does not pass.
 */
#include "app/transport/HotspotPairing.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/Base64.h"
#include "platform/UserDefaults.h"
#include "tests/support/TempDir.h"

namespace velmora {
namespace {

using HotspotPairing::Token;

class TokenStoreFolder : public ::testing::Test {
 protected:
  std::filesystem::path file() const {
    return std::filesystem::path(folder_.path()) / "Velmora" / "defaults.json";
  }
  const testsupport::TempDir folder_;
};

TEST(HotspotPairing, PayloadText) {
  // The first three bytes, fb ff bf, split into the 6-bit groups 62, 63, 62, 63: "+/+/" in
  // standard base64 and "-_-_" in the URL-safe alphabet.
  const Token token = {0xfb, 0xff, 0xbf, 0x00, 0x01, 0x02, 0x03, 0x04,
                       0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0xfe, 0xff};
  const std::string text = HotspotPairing::payload(50000, 50001, token, {"172.20.10.2", "fe80::1"});
  const std::string k = base64Encode(token, Base64Alphabet::urlSafe);
  // 16 bytes are 128 bits, which take 22 characters of 6 bits; padding would add "==" to reach 24.
  EXPECT_EQ(k.size(), 22u);
  EXPECT_EQ(k.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(text, "velmora-hotspot:1;t=50000;u=50001;k=" + k + ";a=172.20.10.2,fe80::1");
  // The alphabet swap shows on these bytes: standard base64 has '+' and '/'.
  EXPECT_NE(base64Encode(token).find_first_of("+/"), std::string::npos);
  EXPECT_EQ(base64Decode(k), token);
  EXPECT_EQ(HotspotPairing::payload(1, 2, token, {}), "velmora-hotspot:1;t=1;u=2;k=" + k + ";a=");
}

TEST(HotspotPairing, MadeTokensAreSixteenFreshBytes) {
  const Token a = HotspotPairing::makeToken();
  const Token b = HotspotPairing::makeToken();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

TEST(HotspotPairing, SelectAddresses) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // In the first case the global IPv6 address comes before the private IPv4 one, and the
  // link-local one comes last with its %en0 zone cut off. Within a group the input order stays.
  // bridge0 and docker0 carry private addresses, so those rows are dropped for the interface name.
  struct Case {
    const char* name;
    Pairs pairs;
    int max;
    std::vector<std::string> expected;
  } const cases[] = {
      {"order and filters",
       {{"en0", "fe80::1c2a%en0"},
        {"en0", "172.20.10.2"},
        {"en0", "2001:db8::5"},
        {"lo0", "127.0.0.1"},
        {"en1", "fd00::1"},
        {"bridge0", "10.0.0.1"}},
       4,
       {"2001:db8::5", "172.20.10.2", "fe80::1c2a"}},
      {"link-local case kept", {{"en0", "FE80::1%en0"}}, 4, {"FE80::1"}},
      {"shared and special ranges dropped",
       {{"en0", "100.64.0.1"}, {"en0", "192.0.0.2"}, {"en0", "10.1.2.3"}},
       4,
       {"10.1.2.3"}},
      {"repeat once", {{"en0", "192.168.1.4"}, {"en1", "192.168.1.4"}}, 4, {"192.168.1.4"}},
      {"zero max", {{"en0", "192.168.1.4"}}, 0, {}},
      {"cut at max",
       {{"en0", "10.0.0.1"}, {"en0", "10.0.0.2"}, {"en0", "10.0.0.3"}},
       2,
       {"10.0.0.1", "10.0.0.2"}},
      {"linux names",
       {{"eth0", "10.0.0.7"},
        {"wlp2s0", "192.168.5.5"},
        {"docker0", "172.17.0.1"},
        {"enp3s0", "172.16.0.9"}},
       4,
       {"10.0.0.7", "192.168.5.5", "172.16.0.9"}},
      {"loopback and unique local v6",
       {{"en0", "::1"}, {"en0", "FC00::2"}, {"en0", "fd12::3"}},
       4,
       {}},
      {"link-local v4", {{"en0", "169.254.3.3"}}, 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HotspotPairing::selectAddresses(c.pairs, c.max), c.expected) << c.name;
  }
}

TEST(HotspotPairing, PrivateIPv4) {
  struct Case {
    const char* text;
    bool expected;
  } const cases[] = {
      {"10.0.0.1", true},    {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.15.0.1", false},
      {"172.32.0.1", false}, {"192.168.0.1", true}, {"192.169.0.1", false},   {"8.8.8.8", false},
      {"10.0.0", false},     {"10.0.0.1.5", false}, {"10..0.0.1", true},      {"+10.0.0.1", true},
      {"x.10.0.0.1", true},  {"", false},           {"100.64.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HotspotPairing::isPrivateIPv4(c.text), c.expected) << c.text;
}

TEST(HotspotPairing, TokensEqualComparesLengthAndEveryByte) {
  const Token t = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Token last = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
  // Differs from t in the top bit alone (0x01 and 0x81), while last differs in the lowest bit of
  // the final byte.
  const Token first = {0x81, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(HotspotPairing::tokensEqual(t.data(), t.size(), t.data(), t.size()));
  EXPECT_FALSE(HotspotPairing::tokensEqual(t.data(), t.size(), last.data(), last.size()));
  EXPECT_FALSE(HotspotPairing::tokensEqual(t.data(), t.size(), first.data(), first.size()));
  // The 15 shared bytes are equal, so the length alone has to make this false.
  EXPECT_FALSE(HotspotPairing::tokensEqual(t.data(), t.size(), t.data(), 15));
}

using HotspotTokenStore = TokenStoreFolder;

TEST_F(HotspotTokenStore, StoredTokenOfWrongLengthIsReplaced) {
  // Length 0 is an entry that exists but holds nothing, which must count as no token just like 15
  // and 17. Each later pass overwrites the good token that the pass before left in the file.
  for (const size_t length : {size_t{15}, size_t{17}, size_t{0}}) {
    UserDefaults defaults(file());
    defaults.setData(HotspotPairing::tokenKey, std::vector<uint8_t>(length, 0xAA));
    EXPECT_FALSE(HotspotPairing::loadToken(defaults).has_value()) << length;
    const Token made = HotspotPairing::loadOrMakeToken(defaults);
    EXPECT_EQ(made.size(), 16u);
    UserDefaults reread(file());
    EXPECT_EQ(HotspotPairing::loadToken(reread), made) << length;
  }
}

TEST_F(HotspotTokenStore, DefaultsFileIsOwnerOnlyAndKeepsDataAsBase64) {
  {
    UserDefaults defaults(file());
    const Token token = HotspotPairing::loadOrMakeToken(defaults);
    ASSERT_TRUE(defaults.setInteger("HotspotPairingPortT", 50000));
    std::ifstream in(file());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(base64Encode(token)), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  // The owner's bits are left open here, since a folder needs its search bit as well as read and
  // write.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  UserDefaults back(file());
  EXPECT_EQ(back.integer("HotspotPairingPortT"), 50000);
  EXPECT_TRUE(back.remove(HotspotPairing::tokenKey));
  EXPECT_FALSE(UserDefaults(file()).data(HotspotPairing::tokenKey).has_value());
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file().parent_path()))
    ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(HotspotTokenStore, UnreadableOrForeignContentGivesNoValues) {
  std::filesystem::create_directories(file().parent_path());
  // Four ways to fail: no JSON at all, JSON that is not an object, a string where an object with a
  // data field belongs, and a data field that is not base64.
  for (const char* content : {"not json", "[1,2]", "{\"HotspotPairingToken\": \"plain text\"}",
                              "{\"HotspotPairingToken\": {\"data\": \"***\"}}"}) {
    // The stream is a temporary that ends with this statement, so the text is written out and the
    // file closed before UserDefaults opens it.
    std::ofstream(file()) << content;
    UserDefaults defaults(file());
    EXPECT_FALSE(defaults.data(HotspotPairing::tokenKey).has_value()) << content;
  }
}

}  // namespace
}  // namespace velmora
