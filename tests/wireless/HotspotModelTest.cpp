// The hotspot transport's pairing-code rules in the model, under the manual clock.
#include <cstdio>

#include "app/connection/HotspotSession.h"
#include "platform/Base64.h"
#include "tests/peer/TestPeer.h"
#include "tests/wireless/WirelessModelFixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* addressesLine = "[Hotspot] pairing code addresses: ";
constexpr const char* withdrawnLine =
    "[Hotspot] no usable address — is this Mac on the iPhone's hotspot?";

class HotspotModelTest : public WirelessModelFixture {
 protected:
  void SetUp() override {
    WirelessModelFixture::SetUp();
    if (IsSkipped()) return;
    setAddresses({{"lo", "127.0.0.1"}, {"eth0", "172.20.10.2"}});
  }
  std::optional<std::string> code() {
    return onMain([&] { return model_->hotspotCode(); });
  }
  // The bound ports and the token of the running hotspot transport.
  std::optional<uint16_t> boundPortT() {
    return onMain([&] { return model_->session<HotspotSession>()->hotspotPortT(); });
  }
  std::optional<uint16_t> boundPortU() {
    return onMain([&] { return model_->session<HotspotSession>()->hotspotPortU(); });
  }
  bool waitForCode() {
    return waitOnMain([](AppModel& m) { return m.hotspotCode().has_value(); });
  }
  size_t linesStartingWith(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : log_.lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void reconnect() {
    onMain([&] {
      model_->disconnect();
      model_->connect();
    });
  }
};

TEST_F(HotspotModelTest, TheCodeStaysTheSameAcrossConnectionsAndBadStoredValuesAreReplaced) {
  connect(TransportMode::hotspot);
  EXPECT_EQ(onMain([&] { return model_->connectCountdown(); }), 180);
  ASSERT_TRUE(waitForCode());
  const auto first = code();
  const auto token = defaults_->data(HotspotPairing::tokenKey);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 16u);
  const auto portT = defaults_->integer("HotspotPairingPortT");
  const auto portU = defaults_->integer("HotspotPairingPortU");
  ASSERT_TRUE(portT && portU);
  EXPECT_NE(*portT, *portU);
  EXPECT_NE(first->find(";t=" + std::to_string(*portT) + ";u=" + std::to_string(*portU) + ";"),
            std::string::npos);
  EXPECT_TRUE(first->ends_with(";a=172.20.10.2"));
  // What diagnostics show names the ports, never the code or its token.
  EXPECT_EQ(onMain([&] { return model_->transportDescription(); }),
            "hotspot: listening on ports " + std::to_string(*portT) + "/" + std::to_string(*portU) +
                ", pairing code shown");

  reconnect();
  ASSERT_TRUE(waitForCode());
  EXPECT_EQ(code(), first);

  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool newToken;
    bool newPortT;
  } const cases[] = {
      {"a token of 15 bytes",
       [&] { defaults_->setData(HotspotPairing::tokenKey, std::vector<uint8_t>(15, 7)); }, true,
       false},
      {"a token of 17 bytes",
       [&] { defaults_->setData(HotspotPairing::tokenKey, std::vector<uint8_t>(17, 7)); }, true,
       false},
      {"port 80", [&] { defaults_->setInteger("HotspotPairingPortT", 80); }, false, true},
      {"port 0", [&] { defaults_->setInteger("HotspotPairingPortT", 0); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onMain([&] { model_->disconnect(); });
    const auto tokenBefore = defaults_->data(HotspotPairing::tokenKey);
    c.spoil();
    onMain([&] { model_->connect(); });
    ASSERT_TRUE(waitForCode());
    ASSERT_TRUE(waitUntil([&] {
      return defaults_->integer("HotspotPairingPortT") != 80 &&
             defaults_->integer("HotspotPairingPortT") != 0;
    }));
    const auto tokenAfter = defaults_->data(HotspotPairing::tokenKey);
    ASSERT_TRUE(tokenAfter);
    EXPECT_EQ(tokenAfter->size(), 16u);
    EXPECT_EQ(*tokenAfter != *tokenBefore, c.newToken);
    const auto storedT = defaults_->integer("HotspotPairingPortT");
    EXPECT_GE(*storedT, 1024);
    EXPECT_EQ(boundPortT(), storedT);
  }
}

TEST_F(HotspotModelTest, AddressChangesRefreshTheCodeOnlyWhileThePhoneIsAway) {
  connect(TransportMode::hotspot);
  ASSERT_TRUE(waitForCode());
  const auto first = code();
  EXPECT_EQ(linesStartingWith(addressesLine), 1u);
  EXPECT_TRUE(log_.contains(addressesLine + std::string("172.20.10.2 ports ") +
                            std::to_string(*boundPortT()) + "/" + std::to_string(*boundPortU())));

  // An unchanged code logs nothing at the tick.
  advance(3s);
  EXPECT_EQ(linesStartingWith(addressesLine), 1u);
  // A new address: within 3 seconds a new code and one line.
  setAddresses({{"eth0", "172.20.10.3"}});
  advance(3s);
  EXPECT_NE(code(), first);
  EXPECT_TRUE(code()->ends_with(";a=172.20.10.3"));
  EXPECT_EQ(linesStartingWith(addressesLine), 2u);

  // Paired: the phone dials in with the token; the code no longer follows addresses.
  const auto paired = code();
  testpeer::TestPeer phone;
  const auto token = *onMain([&] { return model_->session<HotspotSession>()->hotspotToken(); });
  ASSERT_TRUE(phone.dial("127.0.0.1", *boundPortT(), MuxChannelType::tcp, token));
  ASSERT_TRUE(waitOnMain([](AppModel& m) { return m.transportReady(); }));
  setAddresses({{"eth0", "172.20.10.4"}});
  advance(3s);
  EXPECT_EQ(code(), paired);
  EXPECT_EQ(linesStartingWith(addressesLine), 2u);

  // The phone goes away: capture off, no countdown, and the code follows again.
  endCountdown();
  phone.closeChannels();
  ASSERT_TRUE(waitOnMain([](AppModel& m) { return !m.transportReady(); }));
  EXPECT_EQ(daemon_->captureWanted(), false);
  advance(3s);
  EXPECT_TRUE(code()->ends_with(";a=172.20.10.4"));
  EXPECT_FALSE(onMain([&] { return model_->connectCountdown().has_value(); }));
  for (const auto& l : log_.lines()) {
    EXPECT_EQ(l.find(*code()), std::string::npos) << l;
    EXPECT_EQ(l.find("k="), std::string::npos) << l;
  }
}

// The dial-in clients' pairing lines reach the application log (the model's log); the token
// appears there in no form.
TEST_F(HotspotModelTest, PairingLinesReachTheApplicationLogWithoutTheToken) {
  connect(TransportMode::hotspot);
  ASSERT_TRUE(waitForCode());
  const auto token = *onMain([&] { return model_->session<HotspotSession>()->hotspotToken(); });
  const auto portT = *boundPortT();
  auto wrong = token;
  wrong[3] ^= 0x20;
  testpeer::TestPeer stranger;
  ASSERT_TRUE(stranger.dial("127.0.0.1", portT, MuxChannelType::tcp, wrong));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return log_
        .findPrefix(
            "[MuxClient] hotspot: dropped a dial-in that didn't carry the pairing "
            "token (127.0.0.1:")
        .has_value();
  }));
  testpeer::TestPeer phone;
  ASSERT_TRUE(phone.dial("127.0.0.1", portT, MuxChannelType::tcp, token));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return log_.findPrefix("[MuxClient] hotspot: iPhone paired from 127.0.0.1:").has_value();
  }));
  ASSERT_TRUE(waitOnMain([](AppModel& m) { return m.transportReady(); }));
  EXPECT_TRUE(log_.contains("[MuxClient] channel transport ready to 0.0.0.0:0"));

  const std::string raw(token.begin(), token.end());
  std::string hexLower, hexUpper;
  for (const auto b : token) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hexLower += two;
    std::snprintf(two, sizeof two, "%02X", b);
    hexUpper += two;
  }
  const std::vector<std::string> forms = {
      raw,    hexLower, hexUpper, base64Encode(token), base64Encode(token, Base64Alphabet::urlSafe),
      *code()};
  for (const auto& line : log_.lines()) {
    for (const auto& form : forms) EXPECT_EQ(line.find(form), std::string::npos) << line;
  }
}

TEST_F(HotspotModelTest, TheWithdrawLineComesOnlyWhenAShownCodeDisappears) {
  setAddresses({{"lo", "127.0.0.1"}});
  connect(TransportMode::hotspot);
  ASSERT_TRUE(waitOnMain([](AppModel& m) {
    const auto hotspot = m.session<HotspotSession>();
    return hotspot && hotspot->hotspotPortT() && hotspot->hotspotPortU();
  }));
  advance(3s);
  EXPECT_FALSE(code());
  EXPECT_FALSE(log_.contains(withdrawnLine));
  setAddresses({{"eth0", "192.168.1.20"}});
  advance(3s);
  ASSERT_TRUE(code());
  setAddresses({});
  advance(3s);
  EXPECT_FALSE(code());
  EXPECT_EQ(log_.count(withdrawnLine), 1u);
  advance(3s);
  EXPECT_EQ(log_.count(withdrawnLine), 1u);
}

}  // namespace
}  // namespace velmora::testing
