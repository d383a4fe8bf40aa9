/*
 * Appends finished log lines to a file on a dedicated queue and moves the file aside once it grows
 * past the limit. Callers only queue work; the Writer holds the descriptor and the size count, and
 * needs no lock because it is used on that queue alone. The file is opened by the first line
 * rather than at construction, and a failed open is tried again with the next line. Flushing and
 * reading the count go through the same queue, so they see the lines queued before them.
 */
#include "app/connection/log/LogFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace velmora {

namespace {

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  // Splits at the first '=', so A=b=c gives "b=c" for A. Entries without '=' are skipped, and
  // emplace keeps the first of any duplicates.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    if (const auto eq = entry.find('='); eq != std::string::npos) {
      env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  return env;
}

std::string homeFromPasswordDatabase() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The call can return 0 with `found` null when the user has no entry. pw_dir points into
  // `buffer`, so the return has to copy it into a string.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

// The file side of the log; touched only on the log queue.
struct LogFile::Writer {
  explicit Writer(std::filesystem::path directory) : directory(std::move(directory)) {}

  const std::filesystem::path directory;
  UniqueFd fd;
  std::uint64_t byteCount = 0;

  void append(const std::string& line) {
    if (!fd) open();
    if (!fd) return;  // the line is lost; the next one tries to open again
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Only bytes that reached the file count toward the limit.
    byteCount += done;
    // Checked after the whole line is written, so rotation never splits a line between files and a
    // file may pass the limit by part of its last line.
    if (byteCount > rotationLimitBytes) rotate();
  }

  void open() {
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    UniqueFd opened(
        ::open((directory / fileName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!opened) return;
    // A file left by an earlier run already has content, so the count starts from its real size,
    // not from zero.
    const off_t end = ::lseek(opened.get(), 0, SEEK_END);
    byteCount = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    fd = std::move(opened);
  }

  void rotate() {
    // Closed before the rename, because an open descriptor would follow the file to its new name.
    // One old file is kept. If the rename fails, open() continues the same file with its full
    // size, and the next line tries to rotate again.
    fd.reset();
    std::error_code ignored;
    std::filesystem::remove(directory / rotatedFileName, ignored);
    std::filesystem::rename(directory / fileName, directory / rotatedFileName, ignored);
    open();
  }
};

// writer_ is built from directory_, not from the moved-from parameter, which relies on directory_
// being declared first.
LogFile::LogFile(std::filesystem::path directory)
    : directory_(std::move(directory)),
      queue_(SerialQueue::create("velmora.log", SerialQueue::Kind::dedicated)),
      writer_(std::make_shared<Writer>(directory_)) {}

LogFile::~LogFile() {
  // Lines already queued still reach the file.
  queue_->sync([] {});
}

LogFile& LogFile::shared() {
  // Never destroyed: threads may log while the process exits.
  alignas(LogFile) static unsigned char storage[sizeof(LogFile)];
  // The environment is read once, on first use; later changes do not move the log. As the
  // destructor never runs here, its final wait does not happen either, and flush() is the way to
  // wait for queued lines.
  static LogFile* const instance = ::new (storage) LogFile(directoryFor(processEnvironment()));
  return *instance;
}

std::filesystem::path LogFile::directoryURL() {
  return shared().directory();
}

std::filesystem::path LogFile::fileURL() {
  return shared().file();
}

void LogFile::flush() {
  shared().flushLines();
}

std::filesystem::path LogFile::directoryFor(const std::map<std::string, std::string>& environment) {
  // A relative XDG_STATE_HOME is ignored: "state" with HOME=/home/u gives
  // /home/u/.local/state/Velmora.
  if (const auto it = environment.find("XDG_STATE_HOME");
      it != environment.end() && !it->second.empty() && it->second.front() == '/') {
    return std::filesystem::path(it->second) / "Velmora";
  }
  std::string home;
  if (const auto it = environment.find("HOME"); it != environment.end() && !it->second.empty()) {
    home = it->second;
  } else {
    home = homeFromPasswordDatabase();
  }
  return std::filesystem::path(home) / ".local" / "state" / "Velmora";
}

void LogFile::append(std::string line) {
  // The task holds its own reference to the Writer and owns the line, so it depends on neither
  // this object nor the caller's string.
  queue_->async([writer = writer_, line = std::move(line)] { writer->append(line); });
}

void LogFile::flushLines() {
  queue_->sync([writer = writer_] {
    // There is no descriptor until a line has been queued, or after a failed open; then there is
    // nothing to sync.
    if (writer->fd) ::fsync(writer->fd.get());
  });
}

std::uint64_t LogFile::byteCount() {
  return queue_->sync([writer = writer_] { return writer->byteCount; });
}

}  // namespace velmora
