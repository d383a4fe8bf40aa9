/*
 * Maps a transport mode to a constant row holding its countdown, its unplug rule and a function
 * that makes its session. The returned reference stays valid because the table is static. A
 * session made this way still has to be started.
 */
#include "app/connection/TransportSessions.h"

#include <array>

#include "app/connection/AwdlMuxSession.h"
#include "app/connection/AwdlSession.h"
#include "app/connection/HotspotSession.h"
#include "app/connection/UsbMuxSession.h"
#include "app/connection/UsbSession.h"

namespace velmora {

namespace {

template <class Session>
std::shared_ptr<TransportSession> make() {
  return std::make_shared<Session>();
}

constexpr std::array<TransportKind, 5> kinds{{
    {TransportMode::usb, 45, true, &make<UsbSession>},
    {TransportMode::usbMux, 45, true, &make<UsbMuxSession>},
    {TransportMode::awdl, 45, false, &make<AwdlSession>},
    {TransportMode::awdlMux, 45, false, &make<AwdlMuxSession>},
    {TransportMode::hotspot, 180, false, &make<HotspotSession>},
}};

}  // namespace

const TransportKind& transportKind(TransportMode mode) {
  for (const auto& kind : kinds) {
    if (kind.mode == mode) return kind;
  }
  // Each of the five modes has a row, so only a value outside the enum gets here and is given the
  // usbMux row.
  return kinds[1];
}

}  // namespace velmora
