/*
 * Adapts the platform listener to the LocalListener interface by forwarding each call to it. The
 * factory creates the platform object first and wraps it only on success, so an adapter always has
 * a listener behind it.
 */
#include "app/mux/LocalListener.h"

#include "platform/Listener.h"

namespace velmora {

namespace {

class PlatformLocalListener final : public LocalListener {
 public:
  explicit PlatformLocalListener(std::shared_ptr<Listener> listener)
      : listener_(std::move(listener)) {}
  // Dropping the last reference ends listening even if the owner never called cancel(); after an
  // explicit cancel() this is a second one.
  ~PlatformLocalListener() override { listener_->cancel(); }

  void setNewConnectionHandler(NewConnectionHandler handler) override {
    listener_->setNewConnectionHandler(std::move(handler));
  }
  void setStateUpdateHandler(StateUpdateHandler handler) override {
    listener_->setStateHandler(std::move(handler));
  }
  void start(std::shared_ptr<SerialQueue> queue) override { listener_->start(std::move(queue)); }
  void cancel() override { listener_->cancel(); }
  std::optional<std::uint16_t> port() const override { return listener_->port(); }

 private:
  const std::shared_ptr<Listener> listener_;
};

}  // namespace

Result<std::shared_ptr<LocalListener>, std::error_code> makePlatformLocalListener(
    NetworkParameters parameters) {
  auto created = Listener::create(std::move(parameters));
  // The platform's error code is passed on unchanged.
  if (!created) return fail(created.error());
  return std::shared_ptr<LocalListener>(
      std::make_shared<PlatformLocalListener>(std::move(created.value())));
}

}  // namespace velmora
