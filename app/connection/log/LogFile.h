#pragma once
// LogFile: the application log's folder, file and writer queue. One process-wide
// instance (shared()) backs appLog; tests make their own over a folder of theirs.
// File work runs only on the instance's queue, a dedicated SerialQueue labelled
// "velmora.log" (flush() waits on it). No file-system error is ever reported.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class SerialQueue;

class LogFile {
 public:
  // A count above this after a write rotates the file; exactly this many bytes does not.
  static constexpr std::uint64_t rotationLimitBytes = 0x500000;
  static constexpr const char* fileName = "VelmoraConnect.log";
  static constexpr const char* rotatedFileName = "VelmoraConnect.log.1";

  explicit LogFile(std::filesystem::path directory);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // The instance behind appLog, in directoryFor(the process environment).
  static LogFile& shared();
  // The shared log's folder (the menu's "Show Log Files") and file.
  static std::filesystem::path directoryURL();
  static std::filesystem::path fileURL();
  // Writes every line queued on the shared log so far and syncs the file to disk.
  static void flush();

  // $XDG_STATE_HOME/Velmora when XDG_STATE_HOME is an absolute path, else
  // $HOME/.local/state/Velmora (HOME from the password database when unset).
  static std::filesystem::path directoryFor(const std::map<std::string, std::string>& environment);

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path file() const { return directory_ / fileName; }
  std::filesystem::path rotatedFile() const { return directory_ / rotatedFileName; }

  // Queues one finished line (timestamp, text, line feed) for the end of the file;
  // never waits for file input/output. Callable from any thread.
  void append(std::string line);
  // Waits until every line queued before the call is written, then syncs the file.
  void flushLines();
  // The size the writer believes the file has (for tests); waits like flushLines.
  std::uint64_t byteCount();

 private:
  struct Writer;
  const std::filesystem::path directory_;
  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<Writer> writer_;
};

}  // namespace velmora
