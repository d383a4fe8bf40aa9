/*
 * Checks how a query is planned, as an immediate reply or a forward, and how the answer cache ages
 * and empties. Each plan row fills a fresh cache, calls planQuery at a chosen age and compares
 * either the reply's bytes or the forward's tag and cache key. The cache is then tested directly
 * at its capacity and at its time limit. Times are passed in as values, so no test sleeps.
 */
#include <gtest/gtest.h>

#include "daemon/dns/DNSAnswerCache.h"
#include "daemon/dns/DNSMessage.h"
#include "daemon/dns/DNSQueryPlan.h"
#include "tests/daemon/dns/DNSTestMessages.h"

using namespace velmora;
using namespace velmora::testdns;
using namespace std::chrono_literals;

namespace {

// The common base for stored entries; ages are added to it, which makes the expiry limits exact to
// the millisecond.
const DNSAnswerCache::TimePoint t0{std::chrono::hours(1)};

// Default argument of query() below, which runs while the case table is being initialized, so this
// must be defined before that table.
const std::string exampleName = wireName("example.com");

std::string query(uint16_t type, std::string name = exampleName,
                  void (*edit)(QuerySpec&) = nullptr) {
  QuerySpec q;
  // Differs in both bytes from the 0x0101 of cached answers, so a hit returned without its ID
  // replaced is noticed.
  q.id = 0xBEEF;
  q.type = type;
  q.name = std::move(name);
  if (edit) edit(q);
  return buildQuery(q);
}

// An upstream answer as the cache holds it: ID 0x0101, then some record bytes.
std::string cachedAnswerFor(const std::string& marker) {
  return std::string("\x01\x01\x81\x80\0\x01\0\x01\0\0\0\0", 12) + marker;
}

// replyMarker decides what is checked: when it is set, tag and key are ignored; when it is not,
// the query must be forwarded. In the keys, name and type are joined as in "example.com|28".
struct PlanCase {
  const char* label;
  std::string query;
  std::set<uint16_t> filtered;
  std::vector<std::pair<std::string, std::string>> cached;  // key, marker; stored at t0
  // Entries live for less than 60 seconds: at 59999 ms the stored answer is returned, at 60000 ms
  // the query is forwarded.
  std::chrono::milliseconds age;                            // now = t0 + age
  // Expected: a reply (hex of its first bytes is checked through `replyMarker`) or a forward.
  std::optional<std::string> replyMarker;  // "empty" for the empty answer
  std::string tag;
  // Not set when the answer must not be stored, as for two questions, another class, or a name
  // that was not read exactly. Such a query must also not be served from an entry whose name and
  // type look the same.
  std::optional<std::string> key;
};
void PrintTo(const PlanCase& c, std::ostream* os) {
  *os << c.label;
}

class PlanQuery : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanQuery, AnswersAtOnceOrForwards) {
  const PlanCase& c = GetParam();
  DNSAnswerCache cache;
  for (const auto& [key, marker] : c.cached) cache.storeAnswer(key, cachedAnswerFor(marker), t0);
  const std::string& query = c.query;
  // The 7 is the query's number and comes back at the front of the tag, as in "#7 example.com A".
  const dns::QueryPlan plan = dns::planQuery(query, 7, c.filtered, cache, t0 + c.age);

  if (c.replyMarker) {
    const auto* reply = std::get_if<dns::ReplyNow>(&plan);
    ASSERT_NE(reply, nullptr) << "expected an answer at once";
    if (*c.replyMarker == "empty") {
      // Dereferenced without a check, so a row marked "empty" needs a query for which
      // makeEmptyAnswer gives a result.
      EXPECT_EQ(reply->bytes, *dns::makeEmptyAnswer(query));
    } else {
      // A hit is the stored answer with the first two bytes taken from the query and the rest
      // untouched.
      std::string expected = cachedAnswerFor(*c.replyMarker);
      expected[0] = query[0];
      expected[1] = query[1];
      EXPECT_EQ(reply->bytes, expected);
    }
    return;
  }
  const auto* forward = std::get_if<dns::ForwardQuery>(&plan);
  ASSERT_NE(forward, nullptr) << "expected the query to be forwarded";
  EXPECT_EQ(forward->tag, c.tag);
  EXPECT_EQ(forward->cacheKey, c.key);
}

const std::string badLabel = std::string("\x02\xC3\x28", 3);

// clang-format off
const PlanCase planCases[] = {
    {"filtered_aaaa_answered_empty", query(28), {28}, {}, 0ms, "empty", "", {}},
    {"filtered_https_and_svcb", query(65), {28, 64, 65}, {}, 0ms, "empty", "", {}},
    {"filtered_svcb", query(64), {28, 64, 65}, {}, 0ms, "empty", "", {}},
    {"filter_wins_over_cache", query(28), {28}, {{"example.com|28", "cached"}}, 0ms, "empty", "", {}},
    {"unfiltered_aaaa_forwarded", query(28), {}, {}, 0ms, {}, "#7 example.com AAAA",
     "example.com|28"},
    {"two_questions_not_answered_empty", query(28, exampleName, [](QuerySpec& q) { q.qdcount = 2; }),
     {28}, {}, 0ms, {}, "#7 example.com AAAA", {}},
    {"cut_question_not_answered_empty", query(28).substr(0, 12 + 13 + 2),
     {28}, {}, 0ms, {}, "#7 example.com AAAA", {}},
    {"a_forwarded_with_key", query(1), {28}, {}, 0ms, {}, "#7 example.com A", "example.com|1"},
    {"cache_hit_gets_query_id", query(1), {28}, {{"example.com|1", "hit"}}, 59999ms, "hit", "", {}},
    {"expired_at_exactly_60s", query(1), {28}, {{"example.com|1", "old"}}, 60000ms, {},
     "#7 example.com A", "example.com|1"},
    {"case_is_not_folded", query(1, wireName("Example.COM")), {}, {{"example.com|1", "lower"}}, 0ms,
     {}, "#7 Example.COM A", "Example.COM|1"},
    {"other_type_other_entry", query(5), {}, {{"example.com|1", "a"}}, 0ms, {},
     "#7 example.com CNAME", "example.com|5"},
    {"compression_pointer_untagged_uncached", query(1, std::string("\xC0\x0C", 2)), {},
     {{"?|0", "x"}}, 0ms, {}, "#7 ? TYPE0", {}},
    {"header_only", query(1).substr(0, 12),
     {}, {}, 0ms, {}, "#7 ? TYPE0", {}},
    {"root_name", query(2, std::string(1, '\0')), {}, {}, 0ms, {}, "#7 . TYPE2", ".|2"},
    // A cached answer must belong to the very question asked.
    {"other_class_not_served_from_cache", query(1, exampleName, [](QuerySpec& q) { q.qclass = 3; }), {},
     {{"example.com|1", "in"}}, 0ms, {}, "#7 example.com A", {}},
    {"dropped_label_not_served_from_cache", query(1, badLabel + wireName("example.com")), {},
     {{"example.com|1", "in"}}, 0ms, {}, "#7 example.com A", {}},
    {"dotted_label_not_served_from_cache",
     query(1, std::string("\x0B" "example.com", 12) + std::string(1, '\0')), {},
     {{"example.com|1", "in"}}, 0ms, {}, "#7 example.com A", {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PlanQuery, ::testing::ValuesIn(planCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Filling to exactly 4096 entries removes nothing; it is the next store that clears the map, even
// for a key already in it. One entry is left, and "2|1" is gone.
TEST(DNSAnswerCache, EmptiesWholeWhenFull) {
  DNSAnswerCache cache;
  for (size_t i = 0; i < DNSAnswerCache::capacity; ++i)
    cache.storeAnswer(std::to_string(i).append("|1"), "answer", t0);
  EXPECT_EQ(cache.size(), 4096u);
  // Overwriting a key while full still empties the map first.
  cache.storeAnswer("1|1", "again", t0);
  EXPECT_EQ(cache.size(), 1u);
  // A miss is a null pointer, so this has to stop the test before the dereference.
  ASSERT_NE(cache.cachedAnswer("1|1", t0), nullptr);
  EXPECT_EQ(*cache.cachedAnswer("1|1", t0), "again");
  EXPECT_EQ(cache.cachedAnswer("2|1", t0), nullptr);
}

TEST(DNSAnswerCache, BelowCapacityKeepsEverything) {
  DNSAnswerCache cache;
  // Stops one short, at 4095 entries, so the store after the loop brings the map to its capacity.
  // Being full is judged before inserting, so that store clears nothing.
  for (size_t i = 0; i + 1 < DNSAnswerCache::capacity; ++i)
    cache.storeAnswer(std::to_string(i).append("|1"), "answer", t0);
  cache.storeAnswer("last|1", "answer", t0);
  EXPECT_EQ(cache.size(), 4096u);
  EXPECT_NE(cache.cachedAnswer("0|1", t0), nullptr);
}

TEST(DNSAnswerCache, StoreRestartsTheSixtySeconds) {
  DNSAnswerCache cache;
  cache.storeAnswer("k|1", "first", t0);
  // The second store moves the expiry from 60 to 90 seconds after t0. At 89 seconds the entry is
  // 59 seconds old and still served; at 90 it is exactly 60 and gone.
  cache.storeAnswer("k|1", "second", t0 + 30s);
  ASSERT_NE(cache.cachedAnswer("k|1", t0 + 89s), nullptr);
  EXPECT_EQ(*cache.cachedAnswer("k|1", t0 + 89s), "second");
  EXPECT_EQ(cache.cachedAnswer("k|1", t0 + 90s), nullptr);
}

}  // namespace
