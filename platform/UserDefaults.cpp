/*
 * Keeps the settings as one JSON object in memory and mirrors it to a file. Getters lock the
 * mutex, look the key up and check the stored type, giving nullopt on a mismatch. Setters change
 * the object under the same lock and then call save(), which writes the whole object to a
 * temporary file and renames it over the old one. The mutex is not recursive, so save() relies on
 * its caller's lock.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/Base64.h"

namespace velmora {

struct UserDefaults::State {
  nlohmann::json values = nlohmann::json::object();
};

namespace {

// A data value is stored as {"data": "<base64>"} so it cannot be mistaken for text.
constexpr const char* dataTag = "data";

// write() may take only part of the text, so the loop goes on from off; a return of 0 counts as
// failure, which keeps it from spinning.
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

}  // namespace

std::filesystem::path UserDefaults::standardPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME such as "conf" is ignored, as if unset.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".config";
  }
  return base / "Velmora" / "defaults.json";
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults instance(standardPath());
  return instance;
}

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), state_(std::make_unique<State>()) {
  reload();
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
UserDefaults::~UserDefaults() = default;

void UserDefaults::reload() {
  std::lock_guard lock(mutex_);
  std::ifstream in(file_);
  // A file that cannot be opened leaves the values in memory as they are.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON gives a discarded value, which is not an object; it and a root
  // such as [1] both become an empty object, so the setters can index by key.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  state_->values = parsed.is_object() ? std::move(parsed) : nlohmann::json::object();
}

bool UserDefaults::save() {
  std::error_code ec;
  const auto dir = file_.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  std::random_device rd;
  // The temporary file sits in the target's directory because rename() replaces atomically only
  // within one filesystem.
  const auto tmp = dir / (".defaults." + std::to_string(rd()) + std::to_string(rd()) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // fsync comes before the rename, so the final name does not point at contents still unwritten.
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
  // A stored 3.0 is refused here, while number() accepts a stored 3 and returns 3.0.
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
  // Erasing an absent key does nothing, yet the file is still rewritten; the result tells only
  // whether that write worked.
  state_->values.erase(key);
  return save();
}

}  // namespace velmora
