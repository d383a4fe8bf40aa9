#pragma once
// MenuBarSource: what the tray panel needs of the application model and the
// daemon client. Main queue only.
#include <functional>
#include <memory>

#include "app/ui/view/MenuBarValues.h"

namespace velmora {

class MenuBarSource {
 public:
  virtual ~MenuBarSource() = default;
  virtual MenuBarValues values() const = 0;
  virtual void setTransportMode(TransportMode mode) = 0;
  virtual void connect() = 0;
  virtual void disconnect() = 0;
  virtual void requestNewPairingCode() = 0;
  // onChange runs on the main queue after any value may have changed, for as long
  // as the returned subscription is held.
  using Subscription = std::shared_ptr<void>;
  [[nodiscard]] virtual Subscription observe(std::function<void()> onChange) = 0;
};

}  // namespace velmora
