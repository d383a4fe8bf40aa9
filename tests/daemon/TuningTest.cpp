/*
 * Checks how tuning text becomes a Tuning value, first in memory and then through a real file.
 * Rows of a table go through parseTuning, and expected() builds the value to compare with from the
 * defaults plus what the row changes. The file tests write tuning.conf in a temporary folder, load
 * it with a sink that collects log lines, and compare values and texts. The last test feeds parsed
 * text on to dnsFilteredTypes.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "daemon/Tuning.h"
#include "daemon/TuningFile.h"
#include "tests/support/TempDir.h"

using namespace velmora;

namespace {

struct TuningCase {
  const char* label;
  std::string text;
  std::map<std::string, int64_t> values;  // keys that differ from the defaults
  // Settings taken, as normalised key=value in the order read. A repeated key is listed each time:
  // mtu=1400 followed by mtu=1300 gives two entries here, while values holds just 1300.
  std::vector<std::string> accepted;
  // An unknown key is reported by its lowercased name alone, an unparseable line as written but
  // trimmed and without its comment, and a number out of range together with the bounds.
  std::vector<std::string> warnings;
};
// GoogleTest finds this through the namespace of TuningCase and shows a failing row by its label
// rather than as raw bytes.
void PrintTo(const TuningCase& c, std::ostream* os) {
  *os << c.label;
}

// Starts from a default Tuning, so a row states just its differences. A key without a line below
// is skipped silently; a new setting needs one here and a comparison in the test.
Tuning expected(const TuningCase& c) {
  Tuning t;
  for (const auto& [key, value] : c.values) {
    if (key == "mtu") t.mtu = value;
    if (key == "tcp-buffer-size") t.tcpBufferSize = value;
    if (key == "max-session-count") t.maxSessionCount = value;
    if (key == "filter-aaaa") t.filterAAAA = value;
    if (key == "filter-https-rr") t.filterHTTPSRR = value;
  }
  t.accepted = c.accepted;
  t.warnings = c.warnings;
  return t;
}

class ParseTuning : public ::testing::TestWithParam<TuningCase> {};

TEST_P(ParseTuning, GivesValuesAcceptedSettingsAndWarnings) {
  const Tuning got = parseTuning(GetParam().text);
  const Tuning want = expected(GetParam());
  EXPECT_EQ(got.mtu, want.mtu);
  EXPECT_EQ(got.tcpBufferSize, want.tcpBufferSize);
  EXPECT_EQ(got.maxSessionCount, want.maxSessionCount);
  EXPECT_EQ(got.filterAAAA, want.filterAAAA);
  EXPECT_EQ(got.filterHTTPSRR, want.filterHTTPSRR);
  EXPECT_EQ(got.accepted, want.accepted);
  EXPECT_EQ(got.warnings, want.warnings);
}

// clang-format off
const TuningCase tuningCases[] = {
    {"empty", "", {}, {}, {}},
    {"only_comments_and_blank_lines", "# tuning\n\n   # indented comment\n\t\n", {}, {}, {}},
    {"key_is_case_insensitive", "MTU=1400", {{"mtu", 1400}}, {"mtu=1400"}, {}},
    {"comment_after_value", "mtu=1400 # smaller for the carrier", {{"mtu", 1400}}, {"mtu=1400"}, {}},
    {"comment_holding_a_setting", "# mtu=1400\nmtu=1500#x=5", {}, {"mtu=1500"}, {}},
    {"below_range", "mtu=1200", {}, {}, {"mtu=1200 outside 1280...65535"}},
    {"above_range", "mtu=70000", {}, {}, {"mtu=70000 outside 1280...65535"}},
    {"switch_outside_0_1", "filter-aaaa=2", {}, {}, {"filter-aaaa=2 outside 0...1"}},
    {"range_bounds_are_inclusive", "tcp-buffer-size=4096\nmax-session-count=65535",
     {{"tcp-buffer-size", 4096}, {"max-session-count", 65535}},
     {"tcp-buffer-size=4096", "max-session-count=65535"}, {}},
    {"unparseable_forms", "mtu=\n=1400\nmtu=1.5\nmtu\nmtu = 1 400\nmtu=0x500\n=\nmtu=+\nmtu=--5",
     {}, {},
     {"unparseable: mtu=", "unparseable: =1400", "unparseable: mtu=1.5", "unparseable: mtu",
      "unparseable: mtu = 1 400", "unparseable: mtu=0x500", "unparseable: =",
      "unparseable: mtu=+", "unparseable: mtu=--5"}},
    {"second_equals_belongs_to_value", "mtu==1400", {}, {}, {"unparseable: mtu==1400"}},
    {"leading_equals_skipped", "=mtu=1400\n==filter-aaaa=0", {{"mtu", 1400}, {"filter-aaaa", 0}},
     {"mtu=1400", "filter-aaaa=0"}, {}},
    {"unknown_key_lowercased", "DNS=1\nMTÜ=1400", {}, {}, {"unknown key: dns", "unknown key: mtü"}},
    {"later_line_overrides", "mtu=1400\nmtu=1300", {{"mtu", 1300}}, {"mtu=1400", "mtu=1300"}, {}},
    {"sign_and_zeros_written_back", " mtu = +01400 ", {{"mtu", 1400}}, {"mtu=1400"}, {}},
    {"negative_value", "filter-aaaa=-0\nmtu=-1", {{"filter-aaaa", 0}}, {"filter-aaaa=0"},
     {"mtu=-1 outside 1280...65535"}},
    {"int64_limits", "mtu=9223372036854775807\nmtu=9223372036854775808\nmtu=-9223372036854775808",
     {}, {},
     {"mtu=9223372036854775807 outside 1280...65535", "unparseable: mtu=9223372036854775808",
      "mtu=-9223372036854775808 outside 1280...65535"}},
    {"crlf_lines", "mtu=1400\r\nfilter-aaaa=0\r\n", {{"mtu", 1400}, {"filter-aaaa", 0}},
     {"mtu=1400", "filter-aaaa=0"}, {}},
    {"every_line_break", "mtu=1400\rtcp-buffer-size=8192\vmax-session-count=100\f"
     "filter-aaaa=0\u0085filter-https-rr=1\u2028mtu=1300\u2029mtu=1280",
     {{"mtu", 1280}, {"tcp-buffer-size", 8192}, {"max-session-count", 100}, {"filter-aaaa", 0},
      {"filter-https-rr", 1}},
     {"mtu=1400", "tcp-buffer-size=8192", "max-session-count=100", "filter-aaaa=0",
      "filter-https-rr=1", "mtu=1300", "mtu=1280"}, {}},
    {"unicode_horizontal_spaces_trimmed", "\t\u00A0mtu\u2003=\u30001400\u202F",
     {{"mtu", 1400}}, {"mtu=1400"}, {}},
    {"warning_keeps_trimmed_line", "  mtu = oops  # note", {}, {}, {"unparseable: mtu = oops"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, ParseTuning, ::testing::ValuesIn(tuningCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The file around the parser: what the daemon logs, and that an unreadable file
// gives the defaults silently.
class TuningFileTest : public ::testing::Test {
 protected:
  // TempDir leaves its path empty when the folder cannot be made, and file() would then point at
  // /tuning.conf. The fatal check keeps the test body from running in that case.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  Tuning load(std::vector<std::string>* lines) {
    return loadTuning([lines](const std::string& l) { lines->push_back(l); }, path_);
  }
  const testsupport::TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this one is built from
  // the folder's path.
  std::string path_ = dir_.file("tuning.conf");
};

TEST_F(TuningFileTest, LogsOverridesThenEachWarning) {
  // The temporary stream closes at the end of the statement, so the text is written out before
  // load() reads it. The refused mtu=1200 leaves the earlier 1400 in force.
  std::ofstream(path_) << "mtu=1400\ndns=1\nfilter-aaaa=0\nmtu=1200\n";
  std::vector<std::string> lines;
  const Tuning t = load(&lines);
  EXPECT_EQ(t.mtu, 1400);
  EXPECT_EQ(t.filterAAAA, 0);
  const std::vector<std::string> want = {
      "[tuning] overrides from " + path_ + ": mtu=1400 filter-aaaa=0",
      "[tuning] WARN ignored — unknown key: dns",
      "[tuning] WARN ignored — mtu=1200 outside 1280...65535",
  };
  EXPECT_EQ(lines, want);
}

// 1 is below the lower bound 1280, so nothing is accepted and the overrides line is left out
// instead of being logged empty.
TEST_F(TuningFileTest, OnlyWarningsLogNoOverridesLine) {
  std::ofstream(path_) << "mtu=1\n";
  std::vector<std::string> lines;
  load(&lines);
  EXPECT_EQ(lines, std::vector<std::string>{"[tuning] WARN ignored — mtu=1 outside 1280...65535"});
}

TEST_F(TuningFileTest, UnreadableFileGivesDefaultsWithoutLines) {
  struct Unreadable {
    const char* label;
    std::string content;  // empty: no file at all
  };
  // In the second row, C3 opens a two-byte UTF-8 sequence that 28 cannot continue. That spoils the
  // whole file: the valid mtu=1400 line before it has no effect either.
  for (const Unreadable& u :
       {Unreadable{"missing", ""}, Unreadable{"not UTF-8", std::string("mtu=1400\n\xC3\x28\n")}}) {
    SCOPED_TRACE(u.label);
    // Clears what an earlier row wrote. The result is ignored because there may be nothing to
    // remove.
    std::remove(path_.c_str());
    if (!u.content.empty()) std::ofstream(path_) << u.content;
    std::vector<std::string> lines;
    EXPECT_EQ(load(&lines), Tuning{});
    EXPECT_TRUE(lines.empty());
  }
  std::vector<std::string> lines;
  const std::string saved = path_;
  path_ = dir_.path();  // a directory is not a tuning file
  EXPECT_EQ(load(&lines), Tuning{});
  path_ = saved;
}

// With nothing set, type 28 is filtered and 64 and 65 are not. filter-aaaa=0 takes 28 out and
// filter-https-rr=1 adds 64 and 65, independently of each other: both together give {64, 65}.
TEST(DNSFilteredTypes, FollowTheTwoSwitches) {
  struct Row {
    const char* text;
    std::set<uint16_t> types;
  };
  const Row rows[] = {
      {"", {28}},
      {"filter-aaaa=0", {}},
      {"filter-https-rr=1", {28, 64, 65}},
      {"filter-aaaa=0\nfilter-https-rr=1", {64, 65}},
  };
  for (const Row& r : rows) EXPECT_EQ(dnsFilteredTypes(parseTuning(r.text)), r.types) << r.text;
}

}  // namespace
