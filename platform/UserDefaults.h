#pragma once
// The user's settings store: $XDG_CONFIG_HOME/Velmora/defaults.json (default
// ~/.config/Velmora/defaults.json), one JSON object of keys. Data values are kept
// as base64. Every change rewrites the file atomically, readable by its owner only
// (it holds the hotspot pairing token). Thread-safe.
//
// A file that is not a JSON object (not JSON, cut short, another JSON value) is moved
// aside as "defaults.json.corrupt" before anything rewrites it, the store starts from
// defaults, and one line naming the file and the problem goes to the store's log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class UserDefaults {
 public:
  using Log = std::function<void(const std::string&)>;

  // The store at the standard place.
  static UserDefaults& standard();
  static std::filesystem::path standardPath();
  // Where the standard store's lines go (standard error until then); the application sets
  // its log before it first uses the store.
  static void setStandardLog(Log log);

  // A store at `file`; loaded now, written on every change. `log` takes the lines about the
  // file's problems (standard error when empty).
  explicit UserDefaults(std::filesystem::path file, Log log = {});
  ~UserDefaults();

  // Whether any value, of whatever type, is stored under `key`.
  bool contains(const std::string& key) const;
  std::optional<std::vector<uint8_t>> data(const std::string& key) const;
  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;

  // False when the file could not be written (the value is kept in memory).
  bool setData(const std::string& key, const std::vector<uint8_t>& bytes);
  bool setInteger(const std::string& key, int64_t value);
  bool setNumber(const std::string& key, double value);
  bool setString(const std::string& key, const std::string& value);
  bool remove(const std::string& key);

  // Reads the file again (another process may have written it).
  void reload();
  const std::filesystem::path& path() const { return file_; }
  // Where a corrupt file is kept: the file's path with ".corrupt" appended.
  std::filesystem::path corruptPath() const;

 private:
  struct State;
  bool save();  // mutex_ held
  const std::filesystem::path file_;
  const Log log_;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora
