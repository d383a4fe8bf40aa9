/*
 * Browses for, advertises and resolves network services through the Avahi daemon. A shared Core
 * owns the poll thread and the client; browsers and advertisements enroll with it and are told
 * when the client comes up or goes down, so they rebuild their Avahi objects after a daemon
 * restart. Avahi's events are handled under the poll lock, and browse and advertise handlers are
 * then called through the main queue, while resolve completions run directly on the thread that
 * ends the resolve. Records hold the Core strongly and the Core holds them weakly, so a record
 * lives as long as its handle.
 */
#include "platform/discovery/AvahiServiceDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <atomic>
#include <map>
#include <set>

namespace velmora {

namespace {

class AvahiCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "avahi"; }
  std::string message(int code) const override { return avahi_strerror(code); }
};

std::error_code avahiError(int code) {
  return {code, avahiCategory()};
}

// Avahi takes a null domain as the default one. The pointer borrows from the argument, so the
// string must outlive the call it is passed to.
const char* domainOrNull(const std::string& domain) {
  return domain.empty() ? nullptr : domain.c_str();
}

std::string interfaceName(AvahiIfIndex index) {
  char buffer[IF_NAMESIZE] = {};
  // An index without a name still gets a printable one: if interface 7 has vanished, the result is
  // "if7".
  if (index < 0 || !::if_indextoname(static_cast<unsigned>(index), buffer)) {
    return "if" + std::to_string(index);
  }
  return buffer;
}

// Set while this thread runs an Avahi callback: the poll lock is held already.
thread_local int inPollCallback = 0;
// A counter rather than a flag, because callbacks nest: onClient can create an entry group, whose
// onGroup runs inside that call. The inner exit must not make the thread look as if it had left
// the outer callback.
struct PollCallback {
  PollCallback() { ++inPollCallback; }
  ~PollCallback() { --inPollCallback; }
};

constexpr const char* noDaemon = "avahi-daemon is not running";
// How often a client that could not be made at all (no system bus) is tried again.
constexpr int clientRetrySeconds = 5;

}  // namespace

const std::error_category& avahiCategory() {
  // Error categories are compared by address, so a single instance has to serve all callers.
  static const AvahiCategory category;
  return category;
}

// Every member below is touched only with the poll lock held (on the poll thread, or
// by a public call that took the lock), except the constants.
struct AvahiServiceDiscovery::Core : std::enable_shared_from_this<Core> {
  // What the Core knows of a browser or an advertisement. The client calls below are made with the
  // poll lock held.
  struct Record {
    explicit Record(std::shared_ptr<Core> core) : core(std::move(core)) {}
    virtual ~Record() = default;
    virtual void clientUp(AvahiClient* client) = 0;
    // The daemon is gone. freeObjects: the client stays and its dead objects are freed
    // here; otherwise the client is about to be freed, and with it every object made from it.
    virtual void clientDown(const std::string& why, bool freeObjects) = 0;
    // Client collision or re-registration (advertisements only).
    virtual void clientRegistering() {}
    const std::shared_ptr<Core> core;
    // Atomic because cancel() sets it before taking the poll lock and the main queue reads it
    // without that lock.
    std::atomic<bool> cancelled{false};
  };

  Core(std::shared_ptr<MainQueue> mainQueue, Log log)
      : mainQueue(std::move(mainQueue)), log(std::move(log)) {}

  ~Core() {
    // The order matters: stopping the thread first ensures that no callback runs during the
    // teardown, and the client goes before the poll because its watches and timers belong to that
    // poll.
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
  }

  // Takes the poll lock unless this thread is already in a callback, where taking it again would
  // deadlock. A null poll makes both ends do nothing, which also covers a Core whose poll could
  // not be created.
  struct Lock {
    // A record dropped inside a callback is freed under the lock that callback holds.
    explicit Lock(AvahiThreadedPoll* p) : poll(inPollCallback ? nullptr : p) {
      if (poll) avahi_threaded_poll_lock(poll);
    }
    ~Lock() {
      if (poll) avahi_threaded_poll_unlock(poll);
    }
    AvahiThreadedPoll* poll;
  };

  void start() {
    poll = avahi_threaded_poll_new();
    // poll stays null from here on; enroll() and resolve() test for that and report failure.
    if (!poll) return;
    // Held across the thread start, so the poll thread cannot dispatch anything before
    // makeClient() has stored the client.
    Lock lock(poll);
    avahi_threaded_poll_start(poll);
    makeClient();
  }

  void makeClient() {
    int error = 0;
    // NO_FAIL: without the daemon the client waits for it instead of failing.
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Core::onClient,
                              this, &error);
    if (client) return;
    lastError = avahi_strerror(error);
    // No client exists at this point, so the records have no Avahi objects to free and only report
    // that they are waiting.
    for (auto& r : liveRecords()) r->clientDown(lastError, false);
    scheduleRetry(clientRetrySeconds);
  }

  // Arms a one-shot timer on the poll. A delay of 0 still matters: the work then runs from the
  // poll loop, after the current callback has returned. The raw this is good because ~Core stops
  // the poll before the members go.
  void scheduleRetry(int seconds) {
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval when{};
    avahi_elapse_time(&when, static_cast<unsigned>(seconds) * 1000, 0);
    api->timeout_new(
        api, &when,
        [](AvahiTimeout* t, void* userdata) {
          const PollCallback inCallback;
          auto* self = static_cast<Core*>(userdata);
          avahi_threaded_poll_get(self->poll)->timeout_free(t);
          // The client is null when creating it had failed, and set when it failed later. In the
          // second case the records drop their pointers first, since freeing the client frees the
          // browsers and entry groups made from it.
          if (self->client) {
            // A failed client is freed outside its own callback.
            for (auto& r : self->liveRecords()) r->clientDown(self->lastError, false);
            avahi_client_free(self->client);
            self->client = nullptr;
            self->running = false;
          }
          self->makeClient();
        },
        this);
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* userdata) {
    const PollCallback inCallback;
    auto* self = static_cast<Core*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->running = true;
        // c is passed on instead of self->client, which makeClient() assigns only after
        // avahi_client_new returns.
        for (auto& r : self->liveRecords()) r->clientUp(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // Advertisements empty their groups now and are filled again by clientUp() at the next
        // RUNNING state.
        for (auto& r : self->liveRecords()) r->clientRegistering();
        break;
      case AVAHI_CLIENT_CONNECTING:
        self->running = false;
        self->lastError = noDaemon;
        // The client object survives and goes on waiting for the daemon, so the records must free
        // their own dead objects.
        for (auto& r : self->liveRecords()) r->clientDown(noDaemon, true);
        break;
      case AVAHI_CLIENT_FAILURE:
        self->running = false;
        self->lastError = avahi_strerror(avahi_client_errno(c));
        // The daemon went away (or the bus broke): a fresh client waits for it again.
        self->scheduleRetry(0);
        break;
    }
  }

  // Returns strong references, so no record can be destroyed while a caller loops over them, and
  // drops list entries whose record is gone. A cancelled record is left out but keeps its entry
  // until it is destroyed.
  std::vector<std::shared_ptr<Record>> liveRecords() {
    std::vector<std::shared_ptr<Record>> live;
    for (auto it = records.begin(); it != records.end();) {
      if (auto r = it->lock()) {
        if (!r->cancelled.load()) live.push_back(std::move(r));
        ++it;
      } else {
        it = records.erase(it);
      }
    }
    return live;
  }

  // Registers a record and brings it up at once when the client runs; lock held.
  void add(const std::shared_ptr<Record>& record) {
    records.push_back(record);
    if (client && running) {
      record->clientUp(client);
    } else {
      // The new record starts out waiting, with the last known reason; it has made no Avahi
      // objects yet, hence false.
      record->clientDown(lastError.empty() ? noDaemon : lastError, false);
    }
  }

  const std::shared_ptr<MainQueue> mainQueue;
  const Log log;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  // Kept apart from client, because a client that waits for the daemon exists without being
  // usable.
  bool running = false;
  std::string lastError;
  std::vector<std::weak_ptr<Record>> records;
  // Resolves in flight, kept until their callback.
  std::set<std::shared_ptr<void>> resolves;
};

namespace {

using Core = AvahiServiceDiscovery::Core;

// Posts a state to the record's handler on the main queue, unless it is cancelled by then.
template <class R>
void postState(R* record, DiscoveryState state) {
  record->core->mainQueue->async(
      [weak = std::weak_ptr<R>(std::static_pointer_cast<R>(record->shared_from_this())),
       state = std::move(state)] {
        auto self = weak.lock();
        if (self && !self->cancelled.load() && self->onState) self->onState(state);
      });
}

// Collects Avahi's single add and remove events into a full set of services, and hands over the
// whole set after a change rather than the difference.
class BrowserRecord final : public Core::Record,
                            public DiscoveryHandle,
                            public std::enable_shared_from_this<BrowserRecord> {
 public:
  BrowserRecord(std::shared_ptr<Core> core, std::string type, std::string domain,
                ServiceDiscovery::StateHandler onState, ServiceDiscovery::ResultsHandler onResults)
      : Record(std::move(core)),
        onState(std::move(onState)),
        onResults(std::move(onResults)),
        type_(std::move(type)),
        domain_(std::move(domain)) {}

  // Dropping the last reference ends the browse just as cancel() does; after an explicit cancel()
  // this call returns at once.
  ~BrowserRecord() override { cancel(); }

  void cancel() override {
    // The flag is set before the lock is taken. A clientUp() already under way may still create a
    // browser, but the wait for the lock ends after it and freeBrowser() then removes that one
    // too.
    if (cancelled.exchange(true)) return;
    Core::Lock lock(core->poll);
    freeBrowser();
  }

  void clientUp(AvahiClient* client) override {
    // The client can reach RUNNING again without a clientDown() in between, so an old browser may
    // still be there and would report beside the new one.
    freeBrowser();
    browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                         domainOrNull(domain_), AvahiLookupFlags{},
                                         &BrowserRecord::onEvent, this);
    if (!browser_) {
      postState(this, {DiscoveryState::Kind::failed, avahi_strerror(avahi_client_errno(client))});
      return;
    }
    // Until the new browser has reported everything it knows, the last set stands.
    fresh_.clear();
    // Example: A and B were known before a daemon restart and the new browser finds only A. A
    // gathers in fresh_, and the handler gets one update from {A, B} to {A} instead of a list that
    // empties and refills. With nothing known before, events go straight to entries_.
    resyncing_ = !entries_.empty();
    postState(this, {DiscoveryState::Kind::ready, {}});
  }

  void clientDown(const std::string& why, bool freeObjects) override {
    // Without freeObjects the pointer is only forgotten, as the client's own release frees the
    // browser; freeing it here too would be a double free. entries_ stays, ready for the next
    // resync.
    if (freeObjects) freeBrowser();
    browser_ = nullptr;
    postState(this, {DiscoveryState::Kind::waiting, why});
  }

  const ServiceDiscovery::StateHandler onState;
  const ServiceDiscovery::ResultsHandler onResults;

 private:
  using Entries = std::map<ServiceName, std::map<AvahiIfIndex, std::set<AvahiProtocol>>>;

  // Needs the poll lock; calling it without a browser does nothing.
  void freeBrowser() {
    if (browser_) avahi_service_browser_free(browser_);
    browser_ = nullptr;
  }

  static void onEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type,
                      const char* domain, AvahiLookupResultFlags, void* userdata) {
    const PollCallback inCallback;
    auto* self = static_cast<BrowserRecord*>(userdata);
    Entries& target = self->resyncing_ ? self->fresh_ : self->entries_;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        // Avahi reports a service once per interface and protocol. Seen on eth0 over IPv4 and then
        // IPv6, it is reported at the first event only; the second just grows the protocol set,
        // and an exact repeat returns early.
        auto& protocols = target[{name, type, domain}][interface];
        if (!protocols.insert(protocol).second) return;
        if (!self->resyncing_ && protocols.size() == 1) self->report();
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        const ServiceName service{name, type, domain};
        auto s = target.find(service);
        if (s == target.end()) return;
        auto i = s->second.find(interface);
        // Mirrors the adding: eth0 is dropped only when its last protocol goes, and the service
        // only when its last interface goes. Events for something not in the set change nothing.
        if (i == s->second.end() || i->second.erase(protocol) == 0) return;
        if (!i->second.empty()) return;  // still seen over the other protocol
        s->second.erase(i);
        if (s->second.empty()) target.erase(s);
        if (!self->resyncing_) self->report();
        break;
      }
      case AVAHI_BROWSER_ALL_FOR_NOW:
        // Outside a resync there is nothing to do, because the changes were reported as they came.
        if (self->resyncing_) {
          self->resyncing_ = false;
          self->entries_ = std::move(self->fresh_);
          // A moved-from map has unspecified contents, so it is cleared explicitly.
          self->fresh_.clear();
          self->report();
        }
        break;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
      case AVAHI_BROWSER_FAILURE:
        postState(self, {DiscoveryState::Kind::failed,
                         avahi_strerror(avahi_client_errno(self->core->client))});
        break;
    }
  }

  // Builds a separate list under the poll lock, so the main queue never reads entries_ while the
  // poll thread changes it. Protocols are left out; a result names only the interfaces.
  void report() {
    std::vector<BrowseResult> results;
    for (const auto& [service, interfaces] : entries_) {
      BrowseResult r{service, {}};
      for (const auto& [index, protocols] : interfaces) {
        const std::string name = interfaceName(index);
        r.interfaces.push_back({name, interfaceTypeOf(name)});
      }
      std::sort(r.interfaces.begin(), r.interfaces.end());
      results.push_back(std::move(r));
    }
    core->mainQueue->async([weak = weak_from_this(), results = std::move(results)] {
      auto self = weak.lock();
      if (self && !self->cancelled.load() && self->onResults) self->onResults(results);
    });
  }

  const std::string type_;
  const std::string domain_;
  AvahiServiceBrowser* browser_ = nullptr;
  Entries entries_;
  Entries fresh_;
  bool resyncing_ = false;
};

// Publishes one service on a list of interfaces through a single entry group. The path is create,
// add, commit, then a verdict in onGroup(); a name collision at the add or after the commit leads
// to rename(), which empties the group and adds the services again.
class AdvertRecord final : public Core::Record,
                           public DiscoveryHandle,
                           public std::enable_shared_from_this<AdvertRecord> {
 public:
  AdvertRecord(std::shared_ptr<Core> core, ServiceName service, std::uint16_t port,
               std::vector<std::string> interfaces, ServiceDiscovery::StateHandler onState,
               ServiceDiscovery::RenameHandler onRename)
      : Record(std::move(core)),
        onState(std::move(onState)),
        onRename(std::move(onRename)),
        service_(std::move(service)),
        port_(port),
        interfaces_(std::move(interfaces)) {}

  ~AdvertRecord() override { cancel(); }

  void cancel() override {
    if (cancelled.exchange(true)) return;
    Core::Lock lock(core->poll);
    // Freeing the group withdraws the service. As in the browser, the flag goes first, so a later
    // clientUp() round skips this record.
    if (group_) avahi_entry_group_free(group_);
    group_ = nullptr;
  }

  void clientUp(AvahiClient* client) override {
    if (!group_) group_ = avahi_entry_group_new(client, &AdvertRecord::onGroup, this);
    if (!group_) {
      postState(this, {DiscoveryState::Kind::failed, avahi_strerror(avahi_client_errno(client))});
      return;
    }
    // A group that already has entries is left alone, so a second RUNNING state does not add the
    // services twice. A new group and one emptied by clientRegistering() both pass.
    if (avahi_entry_group_is_empty(group_)) addServices();
  }

  void clientDown(const std::string& why, bool freeObjects) override {
    if (freeObjects && group_) avahi_entry_group_free(group_);
    group_ = nullptr;
    postState(this, {DiscoveryState::Kind::waiting, why});
  }

  void clientRegistering() override {
    // The host name is being (re)registered: services follow once the client runs again.
    if (group_) avahi_entry_group_reset(group_);
  }

  const ServiceDiscovery::StateHandler onState;
  const ServiceDiscovery::RenameHandler onRename;

 private:
  void addServices() {
    int added = 0;
    int error = 0;
    for (const auto& name : interfaces_) {
      const unsigned index = ::if_nametoindex(name.c_str());
      // A missing interface is skipped: for eth0 and an absent wlan0 the service is advertised on
      // eth0 alone.
      if (index == 0) continue;
      error = avahi_entry_group_add_service(group_, static_cast<AvahiIfIndex>(index),
                                            AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
                                            service_.name.c_str(), service_.type.c_str(),
                                            domainOrNull(service_.domain), nullptr, port_, nullptr);
      // Here the name clashes with a service this daemon already holds; a clash with another host
      // shows up later in onGroup().
      if (error == AVAHI_ERR_COLLISION) return rename();
      if (error < 0) break;
      ++added;
    }
    // With no usable interface, or an empty list, added and error are both 0 and the fixed text is
    // used; otherwise Avahi's code explains the failure.
    if (error < 0 || added == 0) {
      postState(this, {DiscoveryState::Kind::failed,
                       added == 0 && error == 0 ? "no such interface" : avahi_strerror(error)});
      // Drops entries added before the failure, so nothing half-filled remains and the next
      // clientUp() finds an empty group and tries again.
      avahi_entry_group_reset(group_);
      return;
    }
    // Nothing is announced before the commit. Success here only means that registration has begun;
    // ready is posted at ESTABLISHED.
    error = avahi_entry_group_commit(group_);
    if (error < 0) postState(this, {DiscoveryState::Kind::failed, avahi_strerror(error)});
  }

  void rename() {
    // Avahi proposes the next name, for example "Box", then "Box #2", then "Box #3". The string is
    // Avahi's allocation and has to go back through avahi_free.
    char* next = avahi_alternative_service_name(service_.name.c_str());
    const std::string old = service_.name;
    // The new name stays in the record, so a later daemon restart advertises under it and not
    // under the first one.
    service_.name = next;
    avahi_free(next);
    core->log("[Discovery] the name \"" + old + "\" of " + service_.type +
              " is taken on this network; advertising as \"" + service_.name + "\"");
    core->mainQueue->async([weak = weak_from_this(), name = service_.name] {
      auto self = weak.lock();
      if (self && !self->cancelled.load() && self->onRename) self->onRename(name);
    });
    // Entries under the old name must go before new ones are added. If the next name is taken
    // locally as well, addServices() comes back here and tries another.
    avahi_entry_group_reset(group_);
    addServices();
  }

  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    const PollCallback inCallback;
    auto* self = static_cast<AdvertRecord*>(userdata);
    // Called first inside avahi_entry_group_new, before group_ is set.
    self->group_ = g;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        postState(self, {DiscoveryState::Kind::ready, {}});
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // The name was taken by another host, found while registering or even after the service
        // was established.
        self->rename();
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        postState(self, {DiscoveryState::Kind::failed,
                         avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g)))});
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  ServiceName service_;
  const std::uint16_t port_;
  const std::vector<std::string> interfaces_;
  AvahiEntryGroup* group_ = nullptr;
};

// Registers a browser or an advertisement with the core, which brings it up now or
// once the daemon is there.
template <class R>
std::shared_ptr<DiscoveryHandle> enroll(const std::shared_ptr<R>& record) {
  // Without a poll the record is never added to the Core, so this failure is final for it and no
  // retry follows.
  if (!record->core->poll) {
    postState(record.get(), {DiscoveryState::Kind::failed, "cannot start the Avahi poll"});
    return record;
  }
  Core::Lock lock(record->core->poll);
  record->core->add(record);
  return record;
}

// One resolve in flight, which delivers a single result. The caller gets no handle, so the
// reference in self and the entry in Core::resolves keep the record alive until finish() releases
// both.
struct ResolveRecord {
  Core* core;
  ServiceDiscovery::ResolveCompletion completion;
  std::shared_ptr<void> self;  // the entry in Core::resolves
  AvahiServiceResolver* resolver = nullptr;

  void finish(Result<NetworkEndpoint, std::error_code> result) {
    if (resolver) avahi_service_resolver_free(resolver);
    resolver = nullptr;
    auto done = std::move(completion);
    // Moving self into a local keeps this object alive after the set entry is erased; it may be
    // destroyed when finish() returns, so callers must not touch it afterwards. The completion is
    // moved out first, which leaves none to call a second time.
    auto keep = std::move(self);
    core->resolves.erase(keep);
    if (done) done(std::move(result));
  }

  static void onResolved(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                         AvahiLookupResultFlags, void* userdata) {
    const PollCallback inCallback;
    auto* self = static_cast<ResolveRecord*>(userdata);
    if (event != AVAHI_RESOLVER_FOUND || !address) {
      return self->finish(fail(avahiError(avahi_client_errno(self->core->client))));
    }
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    std::string host = text;
    // A link-local IPv6 address names a host only together with its link.
    if (address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
        (address->data.ipv6.address[1] & 0xc0) == 0x80) {
      // fe80::1 seen on wlan0 becomes "fe80::1%wlan0". The test covers fe80::/10, so the second
      // byte may run from 0x80 to 0xbf.
      host += "%" + interfaceName(interface);
    }
    self->finish(NetworkEndpoint{host, port});
  }
};

}  // namespace

std::shared_ptr<AvahiServiceDiscovery> AvahiServiceDiscovery::create(
    std::shared_ptr<MainQueue> mainQueue, Log log) {
  auto core = std::make_shared<Core>(std::move(mainQueue), std::move(log));
  // Failures to start are not reported here: the object is returned regardless, and later calls
  // pass the error to their handlers.
  core->start();
  return std::shared_ptr<AvahiServiceDiscovery>(new AvahiServiceDiscovery(std::move(core)));
}

AvahiServiceDiscovery::AvahiServiceDiscovery(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Ends pending resolves only. Browsers and advertisements hold the Core themselves and go on until
// their handles are cancelled or dropped. The lock is released at the end of this body, before
// core_ is, so ~Core can stop the poll without the lock being held.
AvahiServiceDiscovery::~AvahiServiceDiscovery() {
  if (!core_->poll) return;
  Core::Lock lock(core_->poll);
  // Pending resolves end now; their completions must not wait for a core nobody holds.
  auto pending = std::move(core_->resolves);
  core_->resolves.clear();
  for (const auto& p : pending) {
    // The cast holds because resolve() is the only place that inserts into the set, and it inserts
    // ResolveRecords.
    auto* r = static_cast<ResolveRecord*>(p.get());
    // The resolver goes before the completion is called, so Avahi cannot deliver a second outcome.
    if (r->resolver) avahi_service_resolver_free(r->resolver);
    r->resolver = nullptr;
    if (auto done = std::move(r->completion))
      done(fail(std::make_error_code(std::errc::operation_canceled)));
  }
}

std::shared_ptr<DiscoveryHandle> AvahiServiceDiscovery::browse(const std::string& type,
                                                               const std::string& domain,
                                                               StateHandler onState,
                                                               ResultsHandler onResults) {
  return enroll(std::make_shared<BrowserRecord>(core_, type, domain, std::move(onState),
                                                std::move(onResults)));
}

// Early failures call the completion on the calling thread before this returns; a result from
// Avahi calls it on the poll thread. An unknown interface is refused first, before the daemon's
// state is looked at.
void AvahiServiceDiscovery::resolve(const ServiceName& service, const std::string& interfaceName,
                                    IPVersion version, ResolveCompletion completion) {
  const unsigned index = ::if_nametoindex(interfaceName.c_str());
  if (index == 0) return completion(fail(std::make_error_code(std::errc::no_such_device)));
  if (!core_->poll) return completion(fail(avahiError(AVAHI_ERR_NO_DAEMON)));
  Core::Lock lock(core_->poll);
  if (!core_->client || !core_->running) {
    return completion(fail(avahiError(AVAHI_ERR_NO_DAEMON)));
  }
  auto record = std::make_shared<ResolveRecord>();
  record->core = core_.get();
  record->completion = std::move(completion);
  // This selects the address family wanted in the answer. The AVAHI_PROTO_UNSPEC passed below is a
  // separate choice, the protocol the query travels over, and stays open.
  const AvahiProtocol aprotocol = version == IPVersion::v4   ? AVAHI_PROTO_INET
                                  : version == IPVersion::v6 ? AVAHI_PROTO_INET6
                                                             : AVAHI_PROTO_UNSPEC;
  record->resolver = avahi_service_resolver_new(
      core_->client, static_cast<AvahiIfIndex>(index), AVAHI_PROTO_UNSPEC, service.name.c_str(),
      service.type.c_str(), domainOrNull(service.domain), aprotocol, AvahiLookupFlags{},
      &ResolveRecord::onResolved, record.get());
  if (!record->resolver) {
    // The record is not in resolves yet and dies on return, so the completion is moved out and
    // called here.
    auto done = std::move(record->completion);
    return done(fail(avahiError(avahi_client_errno(core_->client))));
  }
  // Setting self only after the resolver exists is fine, because the lock held here keeps
  // onResolved() from running until the record is registered.
  record->self = record;
  core_->resolves.insert(record);
}

std::shared_ptr<DiscoveryHandle> AvahiServiceDiscovery::advertise(
    const ServiceName& service, std::uint16_t port, std::vector<std::string> interfaceNames,
    StateHandler onState, RenameHandler onRename) {
  return enroll(std::make_shared<AdvertRecord>(core_, service, port, std::move(interfaceNames),
                                               std::move(onState), std::move(onRename)));
}

}  // namespace velmora
