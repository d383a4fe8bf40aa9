/*
 * Draws the diagnostics window from a single view state. refresh() computes that state from the
 * diagnostics' current values and copied_, compares it with shown_, and updates the header, rows
 * and buttons when needed. The constructor, both buttons and the diagnostics observer all go
 * through it. Row widgets are created on demand, then reused or hidden, but not removed.
 */
#include "app/ui/diagnostics/DiagnosticsPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/BusyIndicator.h"
#include "app/ui/Symbols.h"
#include "app/ui/ViewStyle.h"

namespace velmora {
namespace {

constexpr int iconPoints = 16;

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

DiagnosticsPanel::DiagnosticsPanel(std::shared_ptr<Diagnostics> diagnostics,
                                   Diagnostics::ModelReader model)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      diagnostics_(std::move(diagnostics)),
      model_(std::move(model)) {
  setObjectName(QStringLiteral("diagnosticsPanel"));
  setWindowTitle(QString::fromUtf8(diagnosticsWindowTitle));
  setFixedWidth(diagnosticsWindowWidth);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(12);
  // The window takes its size from the layout, so its height follows the rows and details as they
  // appear, and the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  header_ = new QLabel(this);
  header_->setObjectName(QStringLiteral("header"));
  header_->setWordWrap(true);
  header_->setFont(viewFont(TextStyle::callout, TextWeight::medium));
  // 36 is the left and right margin of 18 each, which leaves 460 - 36 = 424 pixels.
  header_->setFixedWidth(diagnosticsWindowWidth - 36);
  layout->addWidget(header_);

  rowsLayout_ = new QVBoxLayout;
  rowsLayout_->setSpacing(8);
  layout->addLayout(rowsLayout_);

  auto* buttons = new QHBoxLayout;
  runAgain_ = new QPushButton(QStringLiteral("Run Again"), this);
  copy_ = new QPushButton(QStringLiteral("Copy Report"), this);
  buttons->addWidget(runAgain_);
  buttons->addStretch(1);
  buttons->addWidget(copy_);
  layout->addLayout(buttons);

  connect(runAgain_, &QPushButton::clicked, this, [this] {
    // Cleared before the run starts, so a refresh set off by runAll() already sees the flag down.
    copied_ = false;
    diagnostics_->runAll(model_);
    refresh();
  });
  connect(copy_, &QPushButton::clicked, this, [this] {
    diagnostics_->copyReport();
    copied_ = true;
    // The flag belongs to the panel, not to the diagnostics, so its change has to be drawn from
    // here.
    refresh();
  });
  // The observer captures this. subscription_ is the last member declared and so the first
  // destroyed, ahead of the rows and state that refresh() uses.
  subscription_ = diagnostics_->addObserver([this] { refresh(); });
  refresh();
}

// The spinner and the icon share one column, and exactly one of them is set visible. The icon is
// redrawn only when it is the one shown, which also keeps the running state's empty symbol name
// away from drawnSymbol().
void DiagnosticsPanel::fill(Row& row, const DiagnosticsRowView& view) {
  row.title->setText(text(view.title));
  row.detail->setText(text(view.detail));
  row.detail->setVisible(!view.detail.empty());
  row.spinner->setVisible(view.showsProgress);
  row.icon->setVisible(!view.showsProgress);
  if (!view.showsProgress) {
    const int pixels = viewPixels(iconPoints);
    row.icon->setPixmap(drawnSymbol(view.symbol.name, viewColour(view.symbol.colour, palette()),
                                    pixels, devicePixelRatioF()));
  }
}

void DiagnosticsPanel::refresh() {
  const DiagnosticsViewState view =
      diagnosticsView(diagnostics_->steps(), diagnostics_->running(), diagnostics_->summary(),
                      diagnostics_->report(), copied_);
  // The test for no rows lets the first draw through even if the new state equals the default one
  // in shown_.
  if (view == shown_ && !rows_.empty()) return;
  header_->setText(text(view.header));
  // The pool only grows, and rows_.size() doubles as the index of the row being made. Going from
  // five steps to three leaves two spare rows for the loop below to hide.
  while (rows_.size() < view.rows.size()) {
    Row row;
    row.widget = new QWidget(this);
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    const int pixels = viewPixels(iconPoints);
    row.icon = new QLabel(row.widget);
    row.icon->setFixedSize(pixels, pixels);
    row.spinner = new BusyIndicator(row.widget, pixels);
    auto* iconColumn = new QVBoxLayout;
    iconColumn->setContentsMargins(0, 0, 0, 0);
    iconColumn->addWidget(row.icon);
    iconColumn->addWidget(row.spinner);
    // The stretch keeps the mark at the top, beside the title, when the detail wraps over several
    // lines.
    iconColumn->addStretch(1);
    line->addLayout(iconColumn);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    row.title = new QLabel(row.widget);
    row.title->setFont(viewFont(TextStyle::callout));
    row.detail = new QLabel(row.widget);
    row.detail->setFont(viewFont(TextStyle::caption));
    row.detail->setWordWrap(true);
    // A wrapped label needs a definite width: the window less its margins, the icon and the 8
    // pixel gap, so 460 - 36 - 16 - 8 = 400 at scale 1.
    row.detail->setFixedWidth(diagnosticsWindowWidth - 36 - pixels - 8);
    QPalette secondary = row.detail->palette();
    secondary.setColor(QPalette::WindowText, viewColour(ViewColour::secondary, palette()));
    row.detail->setPalette(secondary);
    texts->addWidget(row.title);
    texts->addWidget(row.detail);
    line->addLayout(texts, 1);
    // Set once, at creation; fill() changes a reused row's texts and mark but not this name.
    row.widget->setObjectName(text("row-" + view.rows[rows_.size()].id));
    rowsLayout_->addWidget(row.widget);
    rows_.push_back(row);
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i].widget->setVisible(i < view.rows.size());
    if (i < view.rows.size()) fill(rows_[i], view.rows[i]);
  }
  runAgain_->setEnabled(view.runAgainEnabled);
  copy_->setText(text(view.copyTitle));
  copy_->setEnabled(view.copyEnabled);
  copy_->setToolTip(text(view.copyHelp));
  shown_ = view;
}

}  // namespace velmora
