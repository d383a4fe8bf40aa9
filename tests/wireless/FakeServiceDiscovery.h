/*
 * Keeps the test's scripted answers, the browsers and the advertisements under one mutex, so a
 * test thread can change them while the code under test uses them on the main queue. State and
 * result handlers run as tasks on that queue, posted after the mutex is released; a resolve
 * completion instead runs in the caller's thread before resolve returns. A browser is shared by
 * the list here, the caller's handle and its queued tasks, and its cancelled flag is what silences
 * it.
 */
#pragma once
// A ServiceDiscovery for tests: the test sets each service type's result set and
// where a service resolves to; browsers hear of every change on the main queue,
// advertisements are recorded and reported ready at once.
#include <map>
#include <mutex>

#include "platform/MainQueue.h"
#include "platform/discovery/ServiceDiscovery.h"

namespace velmora::testing {

class FakeServiceDiscovery final : public ServiceDiscovery {
 public:
  struct Advertisement {
    ServiceName service;
    std::uint16_t port = 0;
    std::vector<std::string> interfaces;
    bool cancelled = false;
  };

  explicit FakeServiceDiscovery(std::shared_ptr<MainQueue> main) : main_(std::move(main)) {}

  // Replaces the result set of `type`; every browser of it hears the whole set.
  void setResults(const std::string& type, std::vector<BrowseResult> results) {
    // The results and this snapshot are taken in one locked step, so a browse running at the same
    // time is either in the snapshot or reads the new set itself. Delivery then needs no lock.
    std::vector<std::shared_ptr<Browser>> browsers;
    {
      std::lock_guard lock(mutex_);
      results_[type] = results;
      browsers = browsers_;
    }
    for (const auto& b : browsers) {
      if (b->type == type) deliver(b, results);
    }
  }
  // Where a service of `type` resolves on any interface; none = it cannot be found.
  void setAddress(const std::string& type, std::optional<NetworkEndpoint> endpoint) {
    std::lock_guard lock(mutex_);
    addresses_[type] = std::move(endpoint);
  }
  // Counts resolve calls whether or not they found an address; a type that was never resolved
  // gives 0.
  size_t resolveCount(const std::string& type) const {
    std::lock_guard lock(mutex_);
    auto it = resolves_.find(type);
    return it == resolves_.end() ? 0 : it->second;
  }
  std::vector<Advertisement> advertisements() const {
    std::lock_guard lock(mutex_);
    std::vector<Advertisement> out;
    // Copies the records, so a later cancel does not change a list the test already holds.
    for (const auto& a : adverts_) out.push_back(*a);
    return out;
  }
  size_t liveBrowsers() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Cancelled browsers stay in the list, so they have to be skipped here.
    for (const auto& b : browsers_) n += b->cancelled ? 0 : 1;
    return n;
  }

  std::shared_ptr<DiscoveryHandle> browse(const std::string& type, const std::string&,
                                          StateHandler onState, ResultsHandler onResults) override {
    auto b = std::make_shared<Browser>();
    b->type = type;
    b->onState = std::move(onState);
    b->onResults = std::move(onResults);
    std::vector<BrowseResult> current;
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      browsers_.push_back(b);
      // A type set to an empty vector is known and delivers an empty set; a type that was never
      // set delivers nothing.
      if (auto it = results_.find(type); it != results_.end()) {
        current = it->second;
        known = true;
      }
    }
    // Posted before the first results. The flag is read when the task runs, so a cancel made in
    // between suppresses the call.
    main_->async([b] {
      if (!b->cancelled && b->onState) b->onState({DiscoveryState::Kind::ready, {}});
    });
    if (known) deliver(b, current);
    return b;
  }

  void resolve(const ServiceName& service, const std::string&, IPVersion,
               ResolveCompletion completion) override {
    std::optional<NetworkEndpoint> found;
    {
      std::lock_guard lock(mutex_);
      ++resolves_[service.type];
      if (auto it = addresses_.find(service.type); it != addresses_.end()) found = it->second;
    }
    // The lock is gone by now, so the completion may call back into this object without
    // deadlocking on the mutex.
    if (found) return completion(*found);
    completion(fail(std::make_error_code(std::errc::host_unreachable)));
  }

  std::shared_ptr<DiscoveryHandle> advertise(const ServiceName& service, std::uint16_t port,
                                             std::vector<std::string> interfaceNames,
                                             StateHandler onState, RenameHandler) override {
    auto record = std::make_shared<Advertisement>(Advertisement{service, port, interfaceNames});
    {
      std::lock_guard lock(mutex_);
      adverts_.push_back(record);
    }
    main_->async([onState] {
      if (onState) onState({DiscoveryState::Kind::ready, {}});
    });
    return std::make_shared<AdvertHandle>(this, record);
  }

 private:
  struct Browser : DiscoveryHandle {
    std::string type;
    StateHandler onState;
    ResultsHandler onResults;
    // Atomic because cancel and the queued tasks touch it without the mutex.
    std::atomic<bool> cancelled{false};
    void cancel() override { cancelled = true; }
  };
  struct AdvertHandle : DiscoveryHandle {
    AdvertHandle(FakeServiceDiscovery* owner, std::shared_ptr<Advertisement> record)
        : owner(owner), record(std::move(record)) {}
    void cancel() override {
      std::lock_guard lock(owner->mutex_);
      record->cancelled = true;
    }
    // A plain pointer: the fake must outlive any call to cancel on this handle.
    FakeServiceDiscovery* owner;
    std::shared_ptr<Advertisement> record;
  };

  void deliver(const std::shared_ptr<Browser>& b, std::vector<BrowseResult> results) {
    // The task owns its results, so a later setResults does not alter a set already queued.
    main_->async([b, results = std::move(results)] {
      if (!b->cancelled && b->onResults) b->onResults(results);
    });
  }

  const std::shared_ptr<MainQueue> main_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<BrowseResult>> results_;
  std::map<std::string, std::optional<NetworkEndpoint>> addresses_;
  std::map<std::string, size_t> resolves_;
  std::vector<std::shared_ptr<Browser>> browsers_;
  std::vector<std::shared_ptr<Advertisement>> adverts_;
};

}  // namespace velmora::testing
