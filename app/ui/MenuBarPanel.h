#pragma once
// MenuBarPanel: the widgets that draw one MenuBarContent. apply() touches only
// what changed; the panel holds no state of the model's. GUI thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "app/ui/MenuBarActions.h"
#include "app/ui/view/MenuBarView.h"

namespace velmora {

class MenuBarPanel : public QWidget {
 public:
  explicit MenuBarPanel(MenuBarActions actions, QWidget* parent = nullptr);
  ~MenuBarPanel() override;

  void apply(const MenuBarContent& content);
  // How many apply() calls changed what the panel shows.
  std::uint64_t renderCount() const { return renders_; }

  // Puts the code on the clipboard as plain text, marked as a secret so that
  // clipboard managers do not keep it.
  static void copySecretText(const std::string& text);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  struct Rows;
  // One builder and one renderer per row, in the panel's order.
  void buildHeader();
  void buildPicker();
  void buildDeviceCard();
  void buildNoNetworkCard();
  void buildHotspotCard();
  void buildConnectButton();
  void buildWaitingCard();
  void buildStatistics();
  void buildErrorLine();
  void buildFooter();
  void buildMenuItems();
  void render(const MenuBarContent& content);
  void renderHeader(const StatusPill& status);
  void renderPicker(bool shown, TransportMode value);
  void renderDeviceCard(const DeviceCard* device);
  void renderNoNetworkCard(bool shown);
  void renderHotspotCard(const HotspotCard* hotspot);
  void renderConnectButton(const ConnectButton& button);
  void renderWaitingCard(bool shown);
  void renderStatistics(const std::optional<StatisticsRow>& statistics);
  void renderErrorLine(const std::optional<std::string>& message);
  void renderFooter();
  void renderMenuItems();
  const MenuBarActions actions_;
  std::unique_ptr<Rows> rows_;
  std::optional<MenuBarContent> shown_;
  std::uint64_t renders_ = 0;
};

}  // namespace velmora
