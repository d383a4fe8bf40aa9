// The settings file: a corrupt one is kept beside as defaults.json.corrupt, named in one log
// line with its problem (never its content), and the store starts from defaults.
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/Base64.h"
#include "tests/support/TempDir.h"

namespace velmora {
namespace {

// Reads in binary so contents compare byte for byte. A file that cannot be opened yields an empty
// string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so a store opened next sees the
// complete text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class UserDefaultsFile : public ::testing::Test {
 protected:
  // The returned function refers to this fixture, and all stores of one test append to the same
  // list; counts therefore cover every store opened so far.
  UserDefaults::Log sink() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }
  // A file as the store writes it, with the pairing token among its values.
  std::string goodText() {
    {
      // The store lives in its own block and is gone before the file is read back.
      UserDefaults store(file_, sink());
      store.setData("HotspotPairingToken", token_);
      store.setInteger("HotspotPairingPortT", 40123);
    }
    return readFile(file_);
  }

  testsupport::TempDir dir_;
  // The two paths are built from the members above them, so the declaration order has to stay as
  // it is.
  const std::string file_ = dir_.file("defaults.json");
  const std::string corrupt_ = file_ + ".corrupt";
  const std::vector<uint8_t> token_ = {0xde, 0xad, 0xbe, 0xef, 1, 2,  3,  4,
                                       5,    6,    7,    8,    9, 10, 11, 12};
  std::vector<std::string> lines_;
};

// Every case goes through the same file, so from the second one on a kept file already exists and
// must be replaced by the new contents.
TEST_F(UserDefaultsFile, ACorruptFileIsKeptBesideAndNamedInOneLine) {
  const std::string good = goodText();
  ASSERT_TRUE(lines_.empty());
  struct Case {
    const char* name;
    std::string contents;
    std::string problem;
  } const cases[] = {
      {"not JSON", "velmora settings\n", "is not JSON (syntax error at byte 1)"},
      {"JSON, not an object", "[\"HotspotPairingPortT\", 40123]\n",
       "holds JSON that is not an object (array)"},
      {"a bare string", "\"text\"", "holds JSON that is not an object (string)"},
      {"truncated", good.substr(0, good.size() / 2),
       "ends early (cut short after " + std::to_string(good.size() / 2) + " bytes)"},
      {"empty", "", "is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    writeFile(file_, c.contents);
    ::chmod(file_.c_str(), 0600);
    UserDefaults store(file_, sink());
    // Must stop on a mismatch, as lines_[0] is read next.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "[Defaults] settings file " + file_ + " " + c.problem + "; kept it as " +
                             corrupt_ + " and started from defaults");
    // The line never carries the file's values.
    EXPECT_EQ(lines_[0].find(base64Encode(token_)), std::string::npos);
    // The port number occurs in the array case's contents, so quoting the offending text in the
    // log would be caught here.
    EXPECT_EQ(lines_[0].find("40123"), std::string::npos);
    EXPECT_EQ(readFile(corrupt_), c.contents);
    struct stat kept {};
    ASSERT_EQ(::stat(corrupt_.c_str(), &kept), 0);
    // The file was set to 0600 before the store opened it; the kept copy must not become readable
    // to others.
    EXPECT_EQ(kept.st_mode & 0777, 0600u) << "it may hold the token";
    EXPECT_FALSE(store.contains("HotspotPairingPortT"));
    EXPECT_FALSE(store.data("HotspotPairingToken"));

    // The next change writes a fresh file and leaves the kept one as it was.
    ASSERT_TRUE(store.setInteger("HotspotPairingPortU", 40124));
    // A second store reads the value back from disk, so the value cannot come from the first one's
    // memory.
    EXPECT_EQ(UserDefaults(file_, sink()).integer("HotspotPairingPortU"), 40124);
    EXPECT_EQ(readFile(corrupt_), c.contents);
    // Still one line: neither the write nor reopening the fresh file may log anything.
    EXPECT_EQ(lines_.size(), 1u);
  }
}

TEST_F(UserDefaultsFile, AGoodOrMissingFileLogsNothing) {
  // Opened before goodText() has written anything, so this is the missing file; the store opened
  // below gets the good one.
  UserDefaults missing(file_, sink());
  EXPECT_FALSE(missing.contains("HotspotPairingToken"));
  goodText();
  UserDefaults store(file_, sink());
  EXPECT_EQ(store.data("HotspotPairingToken"), token_);
  EXPECT_EQ(store.integer("HotspotPairingPortT"), 40123);
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(std::filesystem::exists(corrupt_));
}

TEST_F(UserDefaultsFile, AReloadThatFindsItCorruptDoesTheSame) {
  goodText();
  UserDefaults store(file_, sink());
  writeFile(file_, "{\"HotspotPairingPortT\": 40123, ");
  // The store already holds good values here. The cut text is 31 bytes long and still shows the
  // port legibly, yet the reload must drop both the old values and anything it could salvage.
  store.reload();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(" ends early (cut short after 31 bytes); kept it as "),
            std::string::npos)
      << lines_[0];
  EXPECT_FALSE(store.contains("HotspotPairingPortT"));
  EXPECT_EQ(readFile(corrupt_), "{\"HotspotPairingPortT\": 40123, ");
}

}  // namespace
}  // namespace velmora
