#pragma once
// The user's settings store: $XDG_CONFIG_HOME/Velmora/defaults.json (default
// ~/.config/Velmora/defaults.json), one JSON object of keys. Data values are kept
// as base64. Every change rewrites the file atomically, readable by its owner only
// (it holds the hotspot pairing token). Thread-safe.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class UserDefaults {
 public:
  // The store at the standard place.
  static UserDefaults& standard();
  static std::filesystem::path standardPath();

  // A store at `file`; loaded now, written on every change.
  explicit UserDefaults(std::filesystem::path file);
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

 private:
  struct State;
  bool save();  // mutex_ held
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora
