/*
 * Undoes two separate kinds of leftovers, which share no state. For files, removeShellHooks()
 * sends each start-up file through stripShellHook(), which filters its lines in memory and lets
 * replaceFile() swap in the result. For the proxy, disableSystemSOCKSProxy() builds one GSettings,
 * asks listServices() whether the schema is usable, then reads the host, clears it and reads it
 * again. A missing file, tool or schema counts as nothing to do, while a failed replacement or
 * hook deletion is returned as an error.
 */
#include "app/connection/cleanup/LeftoverCleanup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "platform/Utf8.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr const char* socksSchema = "org.gnome.system.proxy.socks";

std::error_code lastError() {
  return {errno, std::generic_category()};
}

std::optional<std::string> readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // bad() reports a read that broke midway; without this check a truncated text could later
  // replace the whole file.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Replaces `file` by `text` through a new file in the same folder, renamed over
// it, with the old file's permission bits: a 0600 start-up file stays private.
Result<void, std::error_code> replaceFile(const fs::path& file, const std::string& text) {
  struct stat old {};
  // Taken before anything is created, because the new file needs these permission bits and a
  // vanished original must leave no temporary file behind.
  if (::stat(file.c_str(), &old) != 0) return fail(lastError());
  std::random_device random;
  std::string tempName = ".";
  tempName += file.filename().string();
  tempName += '.';
  tempName += std::to_string(random());
  tempName += ".tmp";
  const fs::path temp = file.parent_path() / tempName;
  // O_EXCL makes the open fail if the random name is already taken, so no existing file is
  // overwritten. The mode is 0600 until fchmod() applies the old bits, which also sidesteps the
  // umask.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(lastError());
  std::error_code error;
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) error = lastError();
  // write() may accept only part of the text, so `at` moves on by what was taken: of 5000 bytes
  // with 4096 accepted, the next round offers the last 904.
  for (size_t at = 0; !error && at < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = lastError();
    if (n > 0) at += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the start-up file's
  // name on incomplete contents.
  if (!error && ::fsync(fd.get()) != 0) error = lastError();
  fd.reset();
  if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = lastError();
  if (error) {
    ::unlink(temp.c_str());
    return fail(error);
  }
  return {};
}

// gsettings prints a string value in GVariant text form: 'text' (or "text" when
// it holds a single quote) with backslash escapes.
std::optional<std::string> parseGVariantString(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() < 2) return std::nullopt;
  const char quote = text.front();
  if ((quote != '\'' && quote != '"') || text.back() != quote) return std::nullopt;
  std::string value;
  // Walks between the quotes, so 'a\'b' yields a'b. The bound on the backslash test keeps an
  // escape from swallowing the closing quote; a backslash just before it is kept as it stands.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 2 < text.size()) {
      c = text[++i];
      if (c == 'n') c = '\n';
      if (c == 't') c = '\t';
    }
    value += c;
  }
  return value;
}

// One switch-off shares one time limit across every run of the tool, since the
// main queue waits for all of them.
class GSettings {
 public:
  // The clock starts here, not at the first run. The object keeps a reference to `tool`, which
  // must therefore outlive it.
  explicit GSettings(const SystemProxyTool& tool)
      : tool_(tool),
        path_(findExecutable(tool.gsettingsCandidates)),
        deadline_(std::chrono::steady_clock::now() + tool.timeLimit) {}

  bool available() const { return path_.has_value(); }

  ProcessResult run(std::vector<std::string> arguments) const {
    // Each run gets only what earlier runs left over: with a limit of 2000 ms and 1500 ms spent,
    // the next gets 500 ms. Once nothing is left, or when no tool was found, no process is started
    // and a default result comes back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (!path_ || left.count() <= 0) return {};
    arguments.insert(arguments.begin(), *path_);
    ProcessOptions options;
    options.deadline = left;
    options.extraEnv = tool_.extraEnv;
    return runProcess(arguments, options);
  }

  // Empty optional when the run fails or prints no quoted string, which differs from an empty host
  // that was read successfully.
  std::optional<std::string> host(const std::string& schema) const {
    const auto got = run({"get", schema, "host"});
    if (!got.succeeded()) return std::nullopt;
    return parseGVariantString(got.out);
  }

 private:
  const SystemProxyTool& tool_;
  const std::optional<std::string> path_;
  const std::chrono::steady_clock::time_point deadline_;
};

// Lists the keys first and demands both host and port, so the later set calls name only keys that
// the schema has.
std::vector<std::string> listServices(const GSettings& gsettings) {
  if (!gsettings.available()) return {};
  const auto keys = gsettings.run({"list-keys", socksSchema});
  if (!keys.succeeded()) return {};
  std::istringstream lines(keys.out);
  bool host = false, port = false;
  for (std::string line; std::getline(lines, line);) {
    host = host || line == "host";
    port = port || line == "port";
  }
  if (!host || !port) return {};
  return {socksSchema};
}

}  // namespace

fs::path userHomeDirectory() {
  // A HOME that is set but empty falls through to the password database; an empty path comes back
  // if that has no home either.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

Result<void, std::error_code> stripShellHook(const fs::path& file) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(file, ec);
  // A file that does not exist, or a dangling link, is a success with nothing to strip, so
  // removeShellHooks() moves on to the next one.
  if (ec) return {};
  const auto text = readText(resolved);
  // Text that is not valid UTF-8 is left untouched rather than rewritten.
  if (!text || !utf8::isValid(*text)) return {};
  if (text->find(shellHookMarker) == std::string::npos) return {};
  std::string kept;
  bool first = true;
  size_t start = 0;
  // Newlines are put back between kept lines, not after them, so the file's ending survives:
  // "a\n<hook>\nb\n" splits into a, the hook, b and an empty last piece, and becomes "a\nb\n". A
  // file holding only a hook line becomes empty but is not deleted.
  for (;;) {
    const size_t end = text->find('\n', start);
    const std::string_view line =
        std::string_view(*text).substr(start, end == std::string::npos ? end : end - start);
    if (line.find(shellHookMarker) == std::string_view::npos) {
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return replaceFile(resolved, kept);
}

Result<void, std::error_code> removeShellHooks(const fs::path& home) {
  for (const char* name : {".zshrc", ".bash_profile"}) {
    auto stripped = stripShellHook(home / name);
    if (!stripped) return stripped;
  }
  const fs::path hook = home / ".velmora" / "shell-hook.zsh";
  std::error_code ec;
  // symlink_status() looks at the link itself, so a dangling link at this path is found and
  // removed too.
  if (fs::exists(fs::symlink_status(hook, ec))) {
    if (!fs::remove(hook, ec) && ec) return fail(ec);
  }
  removeStateFile(home);
  return {};
}

void removeStateFile(const fs::path& home) {
  std::error_code ignored;
  fs::remove(home / ".velmora" / "state", ignored);
}

std::vector<std::string> listNetworkServices(const SystemProxyTool& tool) {
  return listServices(GSettings(tool));
}

bool disableSystemSOCKSProxy(const SystemProxyTool& tool) {
  const GSettings gsettings(tool);
  bool cleared = false;
  for (const std::string& schema : listServices(gsettings)) {
    const auto host = gsettings.host(schema);
    // An unreadable host is skipped just like a remote one: nothing is written unless the current
    // value is known to be loopback.
    if (!host || !isLoopbackProxyHost(*host)) continue;
    // The mode key stays: switching it would also take away the user's HTTP proxies.
    gsettings.run({"set", schema, "host", "''"});
    gsettings.run({"set", schema, "port", "0"});
    // The results of the two set runs are not looked at; the host read back decides. If time ran
    // out in between, this read fails and the entry does not count as cleared.
    const auto after = gsettings.host(schema);
    cleared = cleared || (after && after->empty());
  }
  return cleared;
}

bool isLoopbackProxyHost(std::string_view host) {
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost" || lower == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace velmora
