#pragma once
// MenuBarPanel: the widgets that draw one MenuBarContent. apply() touches only
// what changed; the panel holds no state of the model's. GUI thread only.
#include <cstdint>
#include <memory>
#include <optional>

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
  void render(const MenuBarContent& content);
  const MenuBarActions actions_;
  std::unique_ptr<Rows> rows_;
  std::optional<MenuBarContent> shown_;
  std::uint64_t renders_ = 0;
};

}  // namespace velmora
