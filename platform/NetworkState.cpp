/*
 * Turns connection and listener states into text for people to read, adding the error's message in
 * brackets for the two kinds that carry one.
 */
#include "platform/NetworkState.h"

namespace velmora {

const char* toString(NetworkState::Kind kind) {
  switch (kind) {
    case NetworkState::Kind::setup:
      return "setup";
    case NetworkState::Kind::preparing:
      return "preparing";
    case NetworkState::Kind::waiting:
      return "waiting";
    case NetworkState::Kind::ready:
      return "ready";
    case NetworkState::Kind::failed:
      return "failed";
    case NetworkState::Kind::cancelled:
      return "cancelled";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "unknown";
}

std::string NetworkState::toString() const {
  std::string text = velmora::toString(kind);
  if (kind == Kind::waiting || kind == Kind::failed) {
    text += '(';
    text += error.message();
    text += ')';
  }
  return text;
}

}  // namespace velmora
