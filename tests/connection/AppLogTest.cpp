/*
 * Checks the log's text rules and then the whole path from a logged message to its two outputs.
 * Escaping, timestamps and the banner are compared as plain return values. The last test logs from
 * a child process, matches what the child prints to standard error, and then reads the log file
 * from the parent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/connection/log/AppLog.h"
#include "app/connection/log/LogFile.h"
#include "tests/support/TempDir.h"

using namespace velmora;
namespace fs = std::filesystem;

struct EscapeCase {
  // Becomes the suffix of the test's name, so GoogleTest wants it unique and made of letters,
  // digits and underscores.
  const char* name;
  std::string input;
  std::string expected;
};

class LogEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscape, KeepsEveryLineOneLine) {
  EXPECT_EQ(escapeLogText(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEscape,
    ::testing::Values(
        EscapeCase{"Plain", "bridge → example.net:443", "bridge → example.net:443"},
        EscapeCase{"FormatDirectivesStay", "100% done %s %n %@", "100% done %s %n %@"},
        EscapeCase{"ForgedLine", "host\r\n2024-01-01 00:00:00.000 fake",
                   "host\\r\\n2024-01-01 00:00:00.000 fake"},
        EscapeCase{"Tab", "a\tb", "a\\tb"},
        EscapeCase{"TerminalEscape", "\x1b[31mred", "\\x1b[31mred"},
        EscapeCase{"NulAndDel", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        EscapeCase{"NextLineC1", "a\xc2\x85z", "a\\u0085z"},
        EscapeCase{"LineSeparator", "a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
        EscapeCase{"InvalidBytes", "ok\xff\xc0\xaf", "ok\\xff\\xc0\\xaf"},
        EscapeCase{"TruncatedSequence", "ab\xe2\x82", "ab\\xe2\\x82"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"FourByteKept", "\xf0\x9f\x93\xb1 phone", "\xf0\x9f\x93\xb1 phone"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppLog, TimestampIsLocalTimeWithMilliseconds) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  // Months count from zero, so 2 is March.
  t.tm_mon = 2;
  t.tm_mday = 9;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 3;
  // Lets mktime work out whether daylight saving applies, so the expected text holds in any time
  // zone.
  t.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(42);
  EXPECT_EQ(logTimestamp(when), "2024-03-09 07:05:03.042");
}

TEST(AppLog, BannerNamesVersionsPidAndSystem) {
  EXPECT_EQ(startupBannerText("1.2", "77", 4242, "Linux 6.1.0"),
            "=== VelmoraConnect 1.2 (77) starting === pid=4242 Linux 6.1.0");
  EXPECT_EQ(startupBannerText("1.2", std::nullopt, 1, "Linux 6.1.0"),
            "=== VelmoraConnect 1.2 (?) starting === pid=1 Linux 6.1.0");
}

// The child flushes before std::_Exit, which runs no destructors or exit handlers that could still
// write out the file.
TEST(AppLog, WritesTheSystemLineAndTheTimestampedFileLine) {
  const velmora::testsupport::TempDir folder;
  const fs::path state = folder.path();
  // The shared log is made on first use, so the child sets its folder first.
  EXPECT_EXIT(
      {
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        logStartupBanner();
        appLog("open FAILED 100%s.example:80: peer said \"x\"\r\n=== fake banner");
        LogFile::flush();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[Velmora\\] === VelmoraConnect .* starting === pid=[0-9]+ Linux.*\n"
      "\\[Velmora\\] open FAILED 100%s\\.example:80: peer said \"x\"\\\\r\\\\n=== fake banner\n");
  std::ifstream in(state / "Velmora" / "VelmoraConnect.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_NE(lines[0].find(" === VelmoraConnect "), std::string::npos);
  EXPECT_TRUE(std::regex_search(lines[1], stamp)) << lines[1];
  // The stamp takes 23 characters and a space follows, so the message starts at index 24.
  EXPECT_EQ(lines[1].substr(24),
            "open FAILED 100%s.example:80: peer said \"x\"\\r\\n=== fake banner");
  std::error_code ignored;
  fs::remove_all(state, ignored);
}
