#include "platform/NotificationCenter.h"

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

struct Entry {
  std::uint64_t id;
  std::string name;
  NotificationCenter::Observer observer;
  // Held while the observer runs, so that remove() from another thread waits for a
  // running delivery; recursive so that an observer may remove itself.
  std::recursive_mutex running;
  bool removed = false;
};

}  // namespace

struct NotificationCenter::Token::State {
  std::mutex mutex;
  std::uint64_t nextId = 1;
  std::vector<std::shared_ptr<Entry>> entries;

  void remove(std::uint64_t id) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex);
      auto it =
          std::find_if(entries.begin(), entries.end(), [id](const auto& e) { return e->id == id; });
      if (it == entries.end()) return;
      entry = *it;
      entries.erase(it);
    }
    std::lock_guard running(entry->running);
    entry->removed = true;
    // Let go of what the observer holds; a snapshot may keep the entry a while longer.
    auto observer = std::move(entry->observer);
    entry->observer = nullptr;
  }
};

NotificationCenter::Token::Token(Token&& other) noexcept
    : center_(std::move(other.center_)), id_(other.id_) {
  other.center_.reset();
}

NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    remove();
    center_ = std::move(other.center_);
    id_ = other.id_;
    other.center_.reset();
  }
  return *this;
}

void NotificationCenter::Token::remove() {
  if (auto center = std::exchange(center_, nullptr)) center->remove(id_);
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<Token::State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->observer = std::move(observer);
  std::lock_guard lock(state_->mutex);
  entry->id = state_->nextId++;
  state_->entries.push_back(entry);
  return Token(state_, entry->id);
}

void NotificationCenter::post(std::string name, std::string object,
                              std::map<std::string, std::string> userInfo) {
  // Deliver to a snapshot: observers may add or remove observers meanwhile.
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->entries) {
      if (e->name.empty() || e->name == name) matching.push_back(e);
    }
  }
  const Notification notification{std::move(name), std::move(object), std::move(userInfo)};
  for (const auto& e : matching) {
    std::lock_guard running(e->running);
    if (!e->removed) e->observer(notification);
  }
}

}  // namespace velmora
