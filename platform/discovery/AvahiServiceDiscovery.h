#pragma once
// ServiceDiscovery over avahi-daemon (libavahi-client on its threaded poll).
//
// Owner: connection control, one per application. Queue: Avahi's poll thread runs
// every Avahi call and callback (public calls take the poll lock); browser and
// advertisement handlers hop to the main queue. Avahi reports a service once per
// interface and IP protocol: the result sets fold that, so an interface leaves a
// result only when every protocol has removed it.
//
// Without avahi-daemon (or the system bus) browsers and advertisements wait and
// come up when it appears; when it goes away they wait again, and a browser keeps
// its last results until the daemon is back and has reported afresh.
#include <memory>

#include "platform/MainQueue.h"
#include "platform/discovery/ServiceDiscovery.h"

namespace velmora {

class AvahiServiceDiscovery final : public ServiceDiscovery {
 public:
  using Log = std::function<void(const std::string&)>;

  // `log` takes the rare lines of the discovery itself (a renamed advertisement).
  static std::shared_ptr<AvahiServiceDiscovery> create(std::shared_ptr<MainQueue> mainQueue,
                                                       Log log);
  ~AvahiServiceDiscovery() override;

  std::shared_ptr<DiscoveryHandle> browse(const std::string& type, const std::string& domain,
                                          StateHandler onState, ResultsHandler onResults) override;
  void resolve(const ServiceName& service, const std::string& interfaceName, IPVersion version,
               ResolveCompletion completion) override;
  std::shared_ptr<DiscoveryHandle> advertise(const ServiceName& service, std::uint16_t port,
                                             std::vector<std::string> interfaceNames,
                                             StateHandler onState, RenameHandler onRename) override;

  struct Core;

 private:
  explicit AvahiServiceDiscovery(std::shared_ptr<Core> core);
  const std::shared_ptr<Core> core_;
};

// Errors of libavahi-client (its negative error numbers).
const std::error_category& avahiCategory();

}  // namespace velmora
