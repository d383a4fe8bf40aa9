#pragma once
// NotificationCenter: an in-process notification hub. Observers run on the
// poster's thread, in the order they were added; an observer may add or remove
// observers (itself included) while a notification is delivered. Thread-safe.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

struct Notification {
  std::string name;
  // The sender's text tag (for example "open-failed"); empty when none.
  std::string object;
  std::map<std::string, std::string> userInfo;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification& notification)>;

  // Unregisters its observer when destroyed or on remove(); once removed, the
  // observer is not called again, also not by a post already in progress on another
  // thread once remove() has returned.
  class Token {
   public:
    Token() = default;
    ~Token() { remove(); }
    Token(Token&& other) noexcept;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    void remove();
    bool active() const { return static_cast<bool>(center_); }

   private:
    friend class NotificationCenter;
    struct State;
    Token(std::shared_ptr<State> center, std::uint64_t id) : center_(std::move(center)), id_(id) {}
    std::shared_ptr<State> center_;
    std::uint64_t id_ = 0;
  };

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process's default center.
  static NotificationCenter& defaultCenter();

  // Observes notifications called `name`; an empty name observes every notification.
  [[nodiscard]] Token addObserver(std::string name, Observer observer);
  // Calls every matching observer on this thread before it returns.
  void post(std::string name, std::string object = {},
            std::map<std::string, std::string> userInfo = {});

 private:
  std::shared_ptr<Token::State> state_;
};

}  // namespace velmora
