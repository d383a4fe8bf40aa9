#pragma once
// Takes away settings that other ways of routing traffic through a proxy leave
// behind: shell-hook lines in the user's shell start-up files, two files in
// ~/.velmora, and a system SOCKS proxy entry that points at this machine. Nothing
// in Velmora creates them. Runs on the main queue; every call finishes (or gives
// up) within about two seconds.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Result.h"

namespace velmora {

// A line that contains this anywhere is a shell-hook line.
inline constexpr std::string_view shellHookMarker = "# velmora:shell-hook";

// $HOME, else the password database's home of the current user.
std::filesystem::path userHomeDirectory();

// Drops every shell-hook line of `file` (links resolved first, so a linked file
// is edited where it lies), writing atomically and keeping the file's mode. A
// file that cannot be read or holds no marker is left alone; a write error fails.
Result<void, std::error_code> stripShellHook(const std::filesystem::path& file);

// ~/.zshrc, then ~/.bash_profile, then ~/.velmora/shell-hook.zsh deleted, then
// removeStateFile(). Stops at the first error.
Result<void, std::error_code> removeShellHooks(
    const std::filesystem::path& home = userHomeDirectory());

// Deletes ~/.velmora/state; every error is ignored.
void removeStateFile(const std::filesystem::path& home = userHomeDirectory());

// How the desktop's proxy setting is reached: the gsettings tool, run with an
// argument vector under a time limit shared by all runs of one call.
struct SystemProxyTool {
  std::vector<std::string> gsettingsCandidates = {"/usr/bin/gsettings", "/bin/gsettings"};
  std::chrono::milliseconds timeLimit{2000};
  // "NAME=value" entries added to the tool's environment.
  std::vector<std::string> extraEnv;
};

// The proxy settings that can be switched off: the desktop keeps one per user, so
// this is that one schema, or nothing when the tool, its schema or the session
// bus is missing.
std::vector<std::string> listNetworkServices(const SystemProxyTool& tool = {});

// Clears the SOCKS host and port of every listed setting whose host is a loopback
// address (127.0.0.0/8, ::1, localhost), never a proxy elsewhere and never the
// proxy mode (so HTTP proxies stay). True when at least one entry was cleared,
// as read back afterwards.
bool disableSystemSOCKSProxy(const SystemProxyTool& tool = {});

// True for 127.0.0.0/8, ::1 (also in brackets) and "localhost" (any case).
bool isLoopbackProxyHost(std::string_view host);

}  // namespace velmora
