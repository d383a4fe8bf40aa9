// The awdlMux transport: two advertised listeners, one socket on each peer-to-peer link,
// that the phone dials in to.
#include "app/connection/AwdlMuxSession.h"

#include <net/if.h>

#include "platform/NetworkPath.h"

namespace velmora {

namespace {

constexpr const char* reverseTCPService = "_qxrevt._tcp";
constexpr const char* reverseUDPService = "_qxrevu._tcp";
constexpr const char* reverseServiceName = "VelmoraMac";

// The machine's interfaces whose names begin with `prefix`.
std::vector<std::string> interfacesWithPrefix(const std::string& prefix) {
  std::vector<std::string> names;
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return names;
  for (const struct if_nameindex* i = list; i->if_index != 0; ++i) {
    if (std::string_view(i->if_name).starts_with(prefix)) names.emplace_back(i->if_name);
  }
  ::if_freenameindex(list);
  return names;
}

// The interface a connection arrived on: the scope of a link-local address, else
// the interface that holds the local address.
std::string arrivalInterface(const Connection& connection) {
  const auto local = connection.localEndpoint();
  if (!local) return {};
  if (const auto percent = local->host.find('%'); percent != std::string::npos) {
    return local->host.substr(percent + 1);
  }
  return interfaceHolding(local->host);
}

}  // namespace

void AwdlMuxSession::begin() {
  makeDialInChannels();
  auto adoptInto = [](std::weak_ptr<MuxClient> weakClient) {
    return [weakClient](std::shared_ptr<Connection> connection) {
      if (auto client = weakClient.lock()) {
        client->adopt(std::move(connection));
      } else {
        connection->cancel();
      }
    };
  };
  reverseListenerT_ = makeReverseListener(reverseTCPService, reverseServiceName,
                                          adoptInto(reverseClientT()), reverseAdvertT_);
  reverseListenerU_ = makeReverseListener(reverseUDPService, reverseServiceName,
                                          adoptInto(reverseClientU()), reverseAdvertU_);
  report(SessionForwarding{});
}

std::shared_ptr<Listener> AwdlMuxSession::makeReverseListener(
    const std::string& type, const std::string& name,
    std::function<void(std::shared_ptr<Connection>)> onConnection,
    std::shared_ptr<DiscoveryHandle>& advertisement) {
  advertisement.reset();
  // Linux takes a connection to any of its addresses over any interface: a listener
  // bound to none would let a host on the LAN that routes to the peer-to-peer link's
  // address take over the channel. So one socket is bound to each link, and without a
  // link nothing listens.
  const std::string prefix = peerToPeerPrefix();
  auto interfaces = interfacesWithPrefix(prefix);
  if (interfaces.empty()) {
    log("[ReverseAWDL] listener failed " + type + ": no interface whose name begins with \"" +
        prefix + "\"");
    return nullptr;
  }
  NetworkParameters parameters = NetworkParameters::tcp();
  parameters.noDelay = true;
  auto created = Listener::createOnInterfaces(parameters, std::move(interfaces));
  if (!created) {
    log("[ReverseAWDL] listener init failed (" + type + ")");
    return nullptr;
  }
  auto listener = created.value();
  const auto sink = logSink();
  // What comes over the link to one of this computer's other addresses is not the
  // phone's dial-in either.
  listener->setNewConnectionHandler(
      [sink, prefix, onConnection = std::move(onConnection)](std::shared_ptr<Connection> c) {
        const std::string arrival = arrivalInterface(*c);
        if (!arrival.starts_with(prefix)) {
          const auto remote = c->remoteEndpoint();
          sink("[ReverseAWDL] dropped a connection from " +
               (remote ? remote->toString() : std::string("an unknown peer")) + " on " +
               (arrival.empty() ? std::string("an unknown interface") : arrival) +
               ": not a peer-to-peer interface");
          c->cancel();
          return;
        }
        onConnection(std::move(c));
      });
  const std::weak_ptr<AwdlMuxSession> weak = weakSelf<AwdlMuxSession>();
  const std::weak_ptr<Listener> weakListener = listener;
  listener->setStateHandler(
      [sink, type, name, weak, weakListener, main = mainQueue()](const NetworkState& state) {
        if (state.kind == NetworkState::Kind::failed) {
          sink("[ReverseAWDL] listener failed " + type + ": " + state.error.message());
        } else if (state.kind == NetworkState::Kind::ready) {
          auto listener = weakListener.lock();
          const auto port = listener ? listener->port() : std::nullopt;
          if (!port) return;
          main->async([weak, weakListener, type, name, port = *port] {
            auto self = weak.lock();
            auto listener = weakListener.lock();
            if (self && listener) self->advertiseReverse(listener, type, name, port);
          });
        }
      });
  listener->start(SerialQueue::create("velmora.reverse.listener", SerialQueue::Kind::pooled));
  return listener;
}

void AwdlMuxSession::advertiseReverse(const std::shared_ptr<Listener>& listener,
                                      const std::string& type, const std::string& name,
                                      std::uint16_t port) {
  const bool tcp = listener == reverseListenerT_;
  if (!tcp && listener != reverseListenerU_) return;  // a listener of an earlier connection
  const auto context = this->context();
  if (!context || !context->environment().discovery) return;
  const auto sink = logSink();
  auto shown = std::make_shared<std::string>(name);
  auto advertisement = context->environment().discovery->advertise(
      ServiceName{name, type, ""}, port, listener->interfaces(),
      [sink, type, shown](const DiscoveryState& state) {
        if (state.kind == DiscoveryState::Kind::ready) {
          sink("[ReverseAWDL] advertising " + type + " as " + *shown);
        } else if (state.kind == DiscoveryState::Kind::failed) {
          sink("[ReverseAWDL] listener failed " + type + ": " + state.error);
        }
      },
      [shown](const std::string& newName) { *shown = newName; });
  (tcp ? reverseAdvertT_ : reverseAdvertU_) = std::move(advertisement);
}

void AwdlMuxSession::end(std::function<void()> stopped) {
  stopDialInChannels(std::move(stopped));
  if (auto listener = std::exchange(reverseListenerT_, nullptr)) listener->cancel();
  if (auto listener = std::exchange(reverseListenerU_, nullptr)) listener->cancel();
  if (auto advertisement = std::exchange(reverseAdvertT_, nullptr)) advertisement->cancel();
  if (auto advertisement = std::exchange(reverseAdvertU_, nullptr)) advertisement->cancel();
}

std::string AwdlMuxSession::description() const {
  const auto port = [](const std::shared_ptr<Listener>& listener) {
    const auto bound = listener ? listener->port() : std::nullopt;
    return bound ? std::to_string(*bound) : std::string("-");
  };
  return "awdlMux: listening on ports " + port(reverseListenerT_) + "/" + port(reverseListenerU_);
}

}  // namespace velmora
