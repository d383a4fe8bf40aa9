#pragma once
// DiagnosticsPanel: the diagnostics window's widget. It draws diagnosticsView() of the
// diagnostics' published values after every change, and owns the "copied" flag, which
// lives as long as the panel and is cleared only by Run Again. GUI thread only.
#include <memory>
#include <vector>

#include <QWidget>

#include "app/health/Diagnostics.h"
#include "app/ui/diagnostics/view/DiagnosticsView.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmora {

class DiagnosticsPanel : public QWidget {
 public:
  DiagnosticsPanel(std::shared_ptr<Diagnostics> diagnostics, Diagnostics::ModelReader model);

  // What the panel shows now.
  const DiagnosticsViewState& shown() const { return shown_; }
  QPushButton* runAgainButton() const { return runAgain_; }
  QPushButton* copyButton() const { return copy_; }

 private:
  struct Row {
    QWidget* widget = nullptr;
    QLabel* icon = nullptr;
    QWidget* spinner = nullptr;
    QLabel* title = nullptr;
    QLabel* detail = nullptr;
  };

  void refresh();
  void fill(Row& row, const DiagnosticsRowView& view);

  const std::shared_ptr<Diagnostics> diagnostics_;
  const Diagnostics::ModelReader model_;
  bool copied_ = false;
  DiagnosticsViewState shown_;
  QLabel* header_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  std::vector<Row> rows_;
  QPushButton* runAgain_ = nullptr;
  QPushButton* copy_ = nullptr;
  Diagnostics::Subscription subscription_;
};

}  // namespace velmora
