/*
 * Keeps the settings as one JSON object in memory and mirrors it to a file. Getters look only at
 * memory; each setter changes one key and then writes the whole object through save(), all under
 * mutex_. reload() is the way in from disk: readFile sorts what it finds into four outcomes, and
 * reload decides for each what happens to memory and to the file. Problem lines are built under
 * the lock but logged after it is released.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/Base64.h"
#include "platform/UniqueFd.h"

namespace velmora {

// Defined here so that the header does not need the JSON library.
struct UserDefaults::State {
  nlohmann::json values = nlohmann::json::object();
};

namespace {

// A data value is stored as {"data": "<base64>"} so it cannot be mistaken for text.
constexpr const char* dataTag = "data";

// write() may take only part of the text, so the loop continues from the offset reached. An
// interrupted call is repeated; any other error, or a write of nothing, gives false.
bool writeAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t r = ::write(fd, text.data() + off, text.size() - off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

// What a read of the file found.
struct Loaded {
  // Only `values` comes with content from the file; the other kinds leave the object below empty.
  enum class Kind { values, missing, unreadable, corrupt } kind = Kind::missing;
  nlohmann::json values = nlohmann::json::object();
  std::string problem;  // unreadable, corrupt: what is wrong, without the file's content
};

// Finds where a text stops being JSON: the parser's byte position (one past the end when the
// text ends early). Its own message quotes the text, which holds the pairing token, so only
// the position is kept.
class ErrorPosition final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::size_t position = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the parser at the first error, so position holds that one. The other
  // callbacks return true just to keep it going.
  bool parse_error(std::size_t at, const std::string&,
                   const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

// A second pass over text that has already failed to parse; for valid text it would return 0.
std::size_t syntaxErrorPosition(const std::string& text) {
  ErrorPosition handler;
  nlohmann::json::sax_parse(text, &handler);
  return handler.position;
}

std::string errnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Never throws for bad content: each outcome is reported through kind and problem. A file that
// does not exist is no problem and returns the default, `missing`.
Loaded readFile(const std::filesystem::path& file) {
  Loaded loaded;
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return loaded;
    loaded.kind = Loaded::Kind::unreadable;
    loaded.problem = "cannot be read (" + errnoText(errno) + ")";
    return loaded;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      loaded.kind = Loaded::Kind::unreadable;
      loaded.problem = "cannot be read (" + errnoText(errno) + ")";
      return loaded;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Assumed until the text passes every check below, so each early return reports corrupt by
  // itself.
  loaded.kind = Loaded::Kind::corrupt;
  if (text.empty()) {
    loaded.problem = "is empty";
    return loaded;
  }
  // The last argument turns exceptions off; a syntax error then gives a discarded value.
  loaded.values = nlohmann::json::parse(text, nullptr, false);
  if (loaded.values.is_discarded()) {
    loaded.values = nlohmann::json::object();
    const std::size_t at = syntaxErrorPosition(text);
    // Example: the 6 bytes {"a":1 fail at position 7, past the end, so the text counts as cut
    // short. In {"a":x} the error is at byte 6 of 7, so it is reported as a syntax error there.
    loaded.problem = at > text.size()
                         ? "ends early (cut short after " + std::to_string(text.size()) + " bytes)"
                         : "is not JSON (syntax error at byte " + std::to_string(at) + ")";
    return loaded;
  }
  // A bare number or array is valid JSON but has no keys to look up.
  if (!loaded.values.is_object()) {
    loaded.problem =
        "holds JSON that is not an object (" + std::string(loaded.values.type_name()) + ")";
    loaded.values = nlohmann::json::object();
    return loaded;
  }
  loaded.kind = Loaded::Kind::values;
  return loaded;
}

void writeToStandardError(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Guards standardLogSink, which may be set on one thread while another logs.
std::mutex standardLogMutex;
UserDefaults::Log standardLogSink;

}  // namespace

std::filesystem::path UserDefaults::standardPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".config";
  }
  return base / "Velmora" / "defaults.json";
}

void UserDefaults::setStandardLog(Log log) {
  std::lock_guard lock(standardLogMutex);
  standardLogSink = std::move(log);
}

UserDefaults& UserDefaults::standard() {
  // The sink is looked up for each line, so a later setStandardLog also takes effect. It is copied
  // out and called without the lock, so it may call setStandardLog itself. It must not call
  // standard() during the first load, while the static is still being constructed.
  static UserDefaults instance(standardPath(), [](const std::string& line) {
    Log sink;
    {
      std::lock_guard lock(standardLogMutex);
      sink = standardLogSink;
    }
    if (sink) {
      sink(line);
    } else {
      writeToStandardError(line);
    }
  });
  return instance;
}

// state_ and log_ must be set before reload(), which uses both.
UserDefaults::UserDefaults(std::filesystem::path file, Log log)
    : file_(std::move(file)),
      log_(log ? std::move(log) : Log(writeToStandardError)),
      state_(std::make_unique<State>()) {
  reload();
}

UserDefaults::~UserDefaults() = default;

std::filesystem::path UserDefaults::corruptPath() const {
  return std::filesystem::path(file_.string() + ".corrupt");
}

void UserDefaults::reload() {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    Loaded loaded = readFile(file_);
    switch (loaded.kind) {
      // Values already in memory stay when the file has gone.
      case Loaded::Kind::missing:
        break;
      case Loaded::Kind::values:
        // Replaces the whole object, so values that an earlier save() failed to write are lost
        // here.
        state_->values = std::move(loaded.values);
        break;
      case Loaded::Kind::unreadable:
        // What is in memory stays; the file is left alone.
        line = "[Defaults] settings file " + file_.string() + " " + loaded.problem;
        break;
      case Loaded::Kind::corrupt: {
        // Kept for whoever wants to look at it; the next change writes a fresh file.
        std::error_code error;
        // Replaces an older file of that name, so only the latest corrupt one is kept.
        std::filesystem::rename(file_, corruptPath(), error);
        state_->values = nlohmann::json::object();
        line = "[Defaults] settings file " + file_.string() + " " + loaded.problem +
               (error ? "; could not keep it (" + error.message() + ")"
                      : "; kept it as " + corruptPath().string()) +
               " and started from defaults";
        break;
      }
    }
  }
  // Called without mutex_, so a log function may read this store without deadlocking.
  if (!line.empty()) log_(line);
}

// Writes a temporary file and renames it over the real one, so a reader sees either the old
// content or the new, never a part.
bool UserDefaults::save() {
  std::error_code ec;
  const auto dir = file_.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  std::random_device rd;
  // It must be in the same directory, since rename() cannot cross file systems.
  const auto tmp = dir / (".defaults." + std::to_string(rd()) + std::to_string(rd()) + ".tmp");
  // O_EXCL refuses a name that already exists, and mode 0600 applies from the moment of creation.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The data is flushed before the rename, so that a crash does not leave the new name on
  // unwritten content.
  const bool ok = writeAll(fd, state_->values.dump(2) + "\n") && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool UserDefaults::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return state_->values.contains(key);
}

// Gives nothing for a missing key, for a plain string and for an object without a text under the
// tag.
std::optional<std::vector<uint8_t>> UserDefaults::data(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = state_->values.find(key);
  if (it == state_->values.end() || !it->is_object()) return std::nullopt;
  const auto d = it->find(dataTag);
  if (d == it->end() || !d->is_string()) return std::nullopt;
  return base64Decode(d->get<std::string>());
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = state_->values.find(key);
  // A number stored with a fraction part, even 3.0, is not an integer here; number() reads both
  // kinds.
  if (it == state_->values.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<double> UserDefaults::number(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = state_->values.find(key);
  if (it == state_->values.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = state_->values.find(key);
  if (it == state_->values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool UserDefaults::setData(const std::string& key, const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  state_->values[key] = nlohmann::json{{dataTag, base64Encode(bytes)}};
  return save();
}

bool UserDefaults::setInteger(const std::string& key, int64_t value) {
  std::lock_guard lock(mutex_);
  state_->values[key] = value;
  return save();
}

bool UserDefaults::setNumber(const std::string& key, double value) {
  std::lock_guard lock(mutex_);
  state_->values[key] = value;
  return save();
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  state_->values[key] = value;
  return save();
}

bool UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Erasing an absent key changes nothing, but the file is still written.
  state_->values.erase(key);
  return save();
}

}  // namespace velmora
