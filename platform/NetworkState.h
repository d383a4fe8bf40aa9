#pragma once
// The lifecycle state of a Connection or a Listener, with the error that the
// waiting and failed states carry.
#include <string>
#include <system_error>

namespace velmora {

struct NetworkState {
  // Listeners use every kind except preparing.
  enum class Kind { setup, preparing, waiting, ready, failed, cancelled };

  Kind kind = Kind::setup;
  // Set for waiting and failed only; errno values compare with std::errc.
  std::error_code error;

  static NetworkState setup() { return {Kind::setup, {}}; }
  static NetworkState preparing() { return {Kind::preparing, {}}; }
  static NetworkState waiting(std::error_code e) { return {Kind::waiting, e}; }
  static NetworkState ready() { return {Kind::ready, {}}; }
  static NetworkState failed(std::error_code e) { return {Kind::failed, e}; }
  static NetworkState cancelled() { return {Kind::cancelled, {}}; }

  // "ready", "waiting(Connection refused)", "failed(Address already in use)".
  std::string toString() const;
  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

const char* toString(NetworkState::Kind kind);

}  // namespace velmora
