/*
 * Checks the byte-level DNS helpers against hand-written messages: building an empty answer,
 * parsing the question, deciding cacheability, naming types and replacing the transaction ID. Test
 * queries start as a QuerySpec that buildQuery turns into bytes, and malformed ones come from
 * editing the spec or cutting the built string short. The larger tables feed parameterized tests,
 * with each row's label serving as its test name.
 */
#include <gtest/gtest.h>

#include "daemon/dns/DNSMessage.h"
#include "tests/daemon/dns/DNSTestMessages.h"

using namespace velmora;
using namespace velmora::testdns;

namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned keeps both digit indexes within 0 to 15; a negative char would
  // index before the digits.
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The name is in wire form, so callers pass length-prefixed labels and supply the closing zero
// byte themselves, which is what lets them pass broken names.
std::string withName(std::string name, uint16_t type = 1) {
  QuerySpec q;
  q.name = std::move(name);
  q.type = type;
  return buildQuery(q);
}

// ---- makeEmptyAnswer ----

struct EmptyAnswerCase {
  const char* label;
  std::string query;
  std::optional<std::string> answer;  // hex
};
// GoogleTest finds this overload by argument type and prints the label in place of the raw message
// bytes.
void PrintTo(const EmptyAnswerCase& c, std::ostream* os) {
  *os << c.label;
}

class MakeEmptyAnswer : public ::testing::TestWithParam<EmptyAnswerCase> {};

TEST_P(MakeEmptyAnswer, BuildsTheAnswerOrNone) {
  const auto got = dns::makeEmptyAnswer(GetParam().query);
  // Stops on a mismatch in presence, so below a set result implies a set expectation and both can
  // be dereferenced.
  ASSERT_EQ(got.has_value(), GetParam().answer.has_value());
  if (got) {
    EXPECT_EQ(hex(*got), *GetParam().answer);
  }
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

QuerySpec aaaa() {
  QuerySpec q;
  q.type = 28;
  return q;
}
// Edits a copy and returns it, so a table row can be written as one expression. The function
// pointer accepts only lambdas that capture nothing.
QuerySpec with(QuerySpec q, void (*edit)(QuerySpec&)) {
  edit(q);
  return q;
}

// Name, type 28 and class 1 in hex, 17 bytes in all. It must be defined above the table that uses
// it, because objects at namespace scope in one file are initialized in order of definition.
const std::string exampleQuestion =
    "076578616d706c6503636f6d00"
    "001c"
    "0001";

// Flags show which bits survive. In aa_tc_cleared_opcode_kept, 0x7F becomes 0xF9: the response bit
// is set, AA (0x04) and TC (0x02) are cleared, and the opcode and RD (0x01) stay. The next byte,
// 0x35, becomes 0x80. With an additional record present, the answer ends after the question and
// its additional count is zero.
const EmptyAnswerCase emptyAnswerCases[] = {
    {"rd_query", buildQuery(aaaa()),
     "1234"
     "8180"
     "0001"
     "000000000000" +
         exampleQuestion},
    {"additional_record_dropped",
     buildQuery(with(aaaa(), [](QuerySpec& q) { q.arcount = 1, q.extra = optRecord(); })),
     "1234"
     "8180"
     "0001"
     "000000000000" +
         exampleQuestion},
    {"aa_tc_cleared_opcode_kept",
     buildQuery(with(aaaa(), [](QuerySpec& q) { q.flags2 = 0x7F, q.flags3 = 0x35; })),
     "1234"
     "f980"
     "0001"
     "000000000000" +
         exampleQuestion},
    {"qr_already_set", buildQuery(with(aaaa(), [](QuerySpec& q) { q.flags2 = 0x80; })),
     "1234"
     "8080"
     "0001"
     "000000000000" +
         exampleQuestion},
    {"root_name", buildQuery(with(aaaa(), [](QuerySpec& q) { q.name = std::string(1, '\0'); })),
     "1234"
     "8180"
     "0001"
     "000000000000"
     "00001c0001"},
    {"longest_label",
     buildQuery(with(aaaa(), [](QuerySpec& q) { q.name = wireName(std::string(63, 'a')); })),
     "1234"
     "8180"
     "0001"
     "000000000000"
     "3f" +
         repeated("61", 63) + "00001c0001"},
    {"two_questions", buildQuery(with(aaaa(), [](QuerySpec& q) { q.qdcount = 2; })), std::nullopt},
    {"no_question", buildQuery(with(aaaa(), [](QuerySpec& q) { q.qdcount = 0; })), std::nullopt},
    {"qdcount_256", buildQuery(with(aaaa(), [](QuerySpec& q) { q.qdcount = 256; })), std::nullopt},
    {"header_only", buildQuery(aaaa()).substr(0, 12), std::nullopt},
    {"compression_pointer",
     buildQuery(with(aaaa(), [](QuerySpec& q) { q.name = std::string("\xC0\x0C", 2); })),
     std::nullopt},
    {"label_of_64",
     buildQuery(with(aaaa(),
                     [](QuerySpec& q) {
                       // 0x40 is one past the longest label, 63 or 0x3F, and sets one of the two
                       // top bits that mark something other than a plain label.
                       q.name =
                           std::string(1, '\x40') + std::string(64, 'a') + std::string(1, '\0');
                     })),
     std::nullopt},
    {"name_runs_off_the_end", buildQuery(aaaa()).substr(0, 20), std::nullopt},
    {"class_cut_short", buildQuery(aaaa()).substr(0, 12 + 13 + 3), std::nullopt},
};

// Labels become part of the test names, so they must be unique in the table and contain no spaces
// or punctuation other than underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MakeEmptyAnswer, ::testing::ValuesIn(emptyAnswerCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- parseQuestion ----

struct QuestionCase {
  const char* label;
  std::string message;
  std::optional<std::string> name;
  uint16_t type;
  // False when the text may not stand for the wire name: a label was left out, a label contains a
  // dot, or the message ended before the zero byte.
  bool exact;
};
void PrintTo(const QuestionCase& c, std::ostream* os) {
  *os << c.label;
}

class ParseQuestion : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(ParseQuestion, ReadsNameAndType) {
  const dns::Question q = dns::parseQuestion(GetParam().message);
  EXPECT_EQ(q.name, GetParam().name);
  EXPECT_EQ(q.type, GetParam().type);
  EXPECT_EQ(q.nameIsExact, GetParam().exact);
}

// 0xC3 opens a two-byte UTF-8 sequence but 0x28 cannot continue one. The leading 2 is the label's
// length.
const std::string invalidUtf8Label = std::string("\x02\xC3\x28", 3);

// Cut messages differ by where they end. A label running past the end gives no name at all, while
// a message ending right after a whole label keeps "example" but marks it inexact. In
// type_missing, 12 header bytes, 13 name bytes and one type byte leave the name exact and the type
// 0.
const QuestionCase questionCases[] = {
    {"plain", withName(wireName("example.com"), 1), "example.com", 1, true},
    {"case_kept", withName(wireName("Example.COM"), 28), "Example.COM", 28, true},
    {"root", withName(std::string(1, '\0'), 2), ".", 2, true},
    {"utf8_label_kept",
     withName(wireName("b\xC3\xBC"
                       "cher.example"),
              1),
     "b\xC3\xBC"
     "cher.example",
     1, true},
    {"compression_pointer",
     withName(std::string("\x07"
                          "example"
                          "\xC0\x0C",
                          10)),
     std::nullopt, 0, false},
    {"reserved_label_type", withName(std::string("\x40", 1) + std::string(64, 'a')), std::nullopt,
     0, false},
    {"label_past_the_end",
     buildQuery({}).substr(0, 12) + "\x07"
                                    "exam",
     std::nullopt, 0, false},
    {"invalid_utf8_label_left_out", withName(invalidUtf8Label + wireName("example.com")),
     "example.com", 1, false},
    {"only_invalid_labels", withName(invalidUtf8Label + std::string(1, '\0')), ".", 1, false},
    {"overlong_utf8_left_out", withName(std::string("\x02\xC0\xAF", 3) + wireName("a")), "a", 1,
     false},
    {"surrogate_left_out", withName(std::string("\x03\xED\xA0\x80", 4) + wireName("a")), "a", 1,
     false},
    {"dot_inside_a_label",
     withName(std::string("\x0B"
                          "example.com",
                          12) +
              std::string(1, '\0')),
     "example.com", 1, false},
    {"ends_before_zero_byte",
     buildQuery({}).substr(0, 12) + "\x07"
                                    "example",
     "example", 0, false},
    {"type_missing", buildQuery({}).substr(0, 12 + 13 + 1), "example.com", 0, true},
    {"header_only", buildQuery({}).substr(0, 12), std::nullopt, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseQuestion, ::testing::ValuesIn(questionCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Each false row changes one thing in the default query, so a failure points at the condition that
// was lost.
TEST(ParseQuestion, CacheableOnlyForOneExactClassInQuestion) {
  struct Row {
    const char* label;
    QuerySpec spec;
    bool cacheable;
  };
  const Row rows[] = {
      {"plain", {}, true},
      {"chaos_class", with({}, [](QuerySpec& q) { q.qclass = 3; }), false},
      {"two_questions", with({}, [](QuerySpec& q) { q.qdcount = 2; }), false},
      {"no_question_count", with({}, [](QuerySpec& q) { q.qdcount = 0; }), false},
      {"invalid_label", with({}, [](QuerySpec& q) { q.name = invalidUtf8Label + q.name; }), false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(dns::isCacheable(dns::parseQuestion(buildQuery(r.spec))), r.cacheable) << r.label;
}

// ---- typeName, rewriteTransactionID ----

TEST(TypeName, NamesTheFourKnownTypesAndNumbersTheRest) {
  // 64 sits next to 65 but has no name of its own here, so it comes out in the numeric form.
  const std::pair<uint16_t, const char*> rows[] = {
      {1, "A"},       {5, "CNAME"}, {28, "AAAA"}, {65, "HTTPS"},
      {64, "TYPE64"}, {0, "TYPE0"}, {2, "TYPE2"}, {65535, "TYPE65535"},
  };
  for (const auto& [type, name] : rows) EXPECT_EQ(dns::typeName(type), name);
}

TEST(RewriteTransactionID, CopiesTheQueryIDWhenBothHaveOne) {
  struct Row {
    std::string answer, query, result;
  };
  const Row rows[] = {
      {"\x11\x22rest", "\xAB\xCDq", "\xAB\xCDrest"},
      {"\x11", "\xAB\xCD", "\x11"},
      {"\x11\x22", "\xAB", "\x11\x22"},
      {"", "\xAB\xCD", ""},
  };
  for (const Row& r : rows) {
    // The ID is replaced in place, so each row works on a copy. An ID takes two bytes: if either
    // message is shorter, the answer must come out unchanged.
    std::string answer = r.answer;
    dns::rewriteTransactionID(answer, r.query);
    EXPECT_EQ(hex(answer), hex(r.result));
  }
}

}  // namespace
