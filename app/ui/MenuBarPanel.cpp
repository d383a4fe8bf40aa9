/*
 * Creates the panel's rows once and afterwards only shows, hides, refills and recolours them. The
 * constructor runs the build methods, which store widget pointers in Rows and connect signals to
 * the callbacks in actions_. apply() compares new content with shown_ and, on a difference, lets
 * render() hand each section its part; a palette change redraws the stored content the same way.
 * Apart from copying the pairing code, a click only calls into actions_, and the rows are
 * rewritten when apply() brings new content.
 */
#include "app/ui/MenuBarPanel.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QUrl>

#include <algorithm>

#include "app/ui/LinkSettings.h"
#include "app/ui/PanelWidgets.h"
#include "app/ui/QRCodeImage.h"
#include "app/ui/Symbols.h"
#include "app/ui/TitledCard.h"
#include "app/ui/ViewStyle.h"

namespace velmora {
namespace {

// Both sizes are in points and go through viewPixels() before use. Of the 260, two margins of 14
// leave 232 for the rows, which the 180 of the pairing code must fit into along with its card's
// padding.
constexpr int panelWidth = 260;
constexpr int qrPoints = 180;

// The pairing code stretched over the widget without smoothing. It is drawn in the
// window's own device pixels at whatever scale the screen has, so the whole code shows
// at its size in points with sharp modules, also after a move to another screen.
class PairingCodeView : public QWidget {
 public:
  using QWidget::QWidget;
  // update() only schedules a repaint, so several images set in one turn of the event loop cost
  // one paint, with the last of them.
  void setImage(const QImage& image) {
    image_ = image;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // A null image, as before the first setImage(), draws nothing. The image is stretched to the
    // whole widget, so its proportions hold only because buildHotspotCard() gives the widget equal
    // width and height.
    painter.drawImage(rect(), image_);
  }

 private:
  QImage image_;
};

// The two orange notices, no network and waiting for the phone: a semibold caption
// over a smaller text that wraps.
TitledCard::Shape noticeShape() {
  // Returned by value, so each caller can adjust its own copy: the network notice changes the
  // arrangement, the waiting notice the picture.
  TitledCard::Shape shape;
  shape.titleFont = viewFont(TextStyle::caption, TextWeight::semibold);
  shape.subtitleFont = viewFont(TextStyle::caption2);
  shape.wrapSubtitle = true;
  return shape;
}

}  // namespace

// Borrowed pointers to the widgets that later calls need. The widgets belong to their Qt parents,
// so nothing here is deleted by hand. A pointer is null until its build method has run, and
// render() dereferences them without a check, so a new field must be filled during construction.
struct MenuBarPanel::Rows {
  QVBoxLayout* layout = nullptr;
  QLabel* statusPill = nullptr;
  QWidget* picker = nullptr;
  QComboBox* pickerBox = nullptr;
  QLabel* pickerIcon = nullptr;
  QLabel* pickerLabel = nullptr;

  TitledCard* deviceCard = nullptr;
  TitledCard* noNetworkCard = nullptr;

  QFrame* hotspotCard = nullptr;
  QWidget* hotspotConnected = nullptr;
  QLabel* hotspotConnectedIcon = nullptr;
  QLabel* hotspotConnectedText = nullptr;
  QWidget* pairing = nullptr;
  PairingCodeView* qrImage = nullptr;
  QLabel* pairingInstructions = nullptr;
  QPushButton* copyCode = nullptr;
  QPushButton* newCode = nullptr;
  QLabel* hotspotInstructions = nullptr;
  QWidget* hint = nullptr;
  QLabel* hintIcon = nullptr;
  QLabel* hintText = nullptr;
  // The code behind the copy button, stored by renderHotspotCard() whenever it shows a pairing
  // code.
  std::string copiedCode;

  QPushButton* connectButton = nullptr;

  TitledCard* waitingCard = nullptr;

  QFrame* statistics = nullptr;
  // Index 0 is active, 1 is total, 2 is traffic. buildStatistics() sets the captions and
  // renderStatistics() the values by this same order.
  QLabel* statValues[3] = {};
  QLabel* statLabels[3] = {};

  QWidget* errorLine = nullptr;
  QLabel* errorIcon = nullptr;
  QLabel* errorText = nullptr;

  QLabel* links[3] = {};
  QPushButton* diagnose = nullptr;
  QPushButton* showLogs = nullptr;
  QPushButton* quit = nullptr;
  QLabel* quitText = nullptr;
  QLabel* quitHint = nullptr;
  // Labels that render() recolours on each pass. A build method that adds a label in the secondary
  // colour puts it in here, or it would keep its old colour after a palette change.
  std::vector<QLabel*> secondaryTexts;
};

// Rows has to exist before the first build method runs, which is why it is made in the initializer
// list. No content is shown yet: texts that come from MenuBarContent stay empty until the first
// apply().
MenuBarPanel::MenuBarPanel(MenuBarActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), rows_(std::make_unique<Rows>()) {
  Rows& r = *rows_;
  setObjectName(QStringLiteral("menuBarPanel"));
  // Only the width is fixed. The height is left to the layout, since rows come and go with the
  // content.
  setFixedWidth(viewPixels(panelWidth));
  r.layout = new QVBoxLayout(this);
  const int padding = viewPixels(14);
  r.layout->setContentsMargins(padding, padding, padding, padding);
  r.layout->setSpacing(viewPixels(12));

  // The rows from top to bottom; the dividers hold nothing to draw.
  buildHeader();
  r.layout->addWidget(divider(this, QFrame::HLine));
  buildPicker();
  buildDeviceCard();
  buildNoNetworkCard();
  buildHotspotCard();
  buildConnectButton();
  buildWaitingCard();
  buildStatistics();
  buildErrorLine();
  r.layout->addWidget(divider(this, QFrame::HLine));
  buildFooter();
  r.layout->addWidget(divider(this, QFrame::HLine));
  buildMenuItems();
}

// The title and the status pill.
void MenuBarPanel::buildHeader() {
  Rows& r = *rows_;
  auto* row = new QHBoxLayout;
  auto* title = textLabel(this, "title",
                          viewFont(TextStyle::headline, TextWeight::bold, TextDesign::rounded));
  title->setText(QStringLiteral("Velmora"));
  r.statusPill = textLabel(this, "statusPill",
                           viewFont(TextStyle::caption2, TextWeight::bold, TextDesign::rounded));
  r.statusPill->setAlignment(Qt::AlignCenter);
  // The title is kept in no field because no render method touches it. The stretch takes the spare
  // width and so holds the pill at the right edge.
  row->addWidget(title);
  row->addStretch(1);
  row->addWidget(r.statusPill);
  r.layout->addLayout(row);
}

// The transport picker, shown while idle: the one control that writes the model.
void MenuBarPanel::buildPicker() {
  Rows& r = *rows_;
  r.picker = new QWidget(this);
  r.picker->setObjectName(QStringLiteral("pickerRow"));
  auto* row = new QHBoxLayout(r.picker);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(viewPixels(8));
  r.pickerIcon = new QLabel(r.picker);
  r.pickerLabel = textLabel(r.picker, "pickerLabel", viewFont(TextStyle::callout));
  r.pickerLabel->setText(QStringLiteral("Transport"));
  r.pickerBox = new QComboBox(r.picker);
  r.pickerBox->setObjectName(QStringLiteral("transportPicker"));
  r.pickerBox->setFont(viewFont(TextStyle::callout));
  // Items are added in the order of transportOptions, so a box index is also an index into that
  // array; the handler below and renderPicker() both rely on it. The box must be filled before its
  // width is set, because its size hint depends on the items: a hint of 170 beats a minimum of 150
  // and the box becomes 170 wide.
  for (const auto& option : transportOptions) {
    r.pickerBox->addItem(QString::fromUtf8(option.title), static_cast<int>(option.mode));
  }
  // 150 points, or what the longest option needs where the desktop's font is small
  // and the box's own frame and arrow are not.
  r.pickerBox->setFixedWidth(std::max(viewPixels(150), r.pickerBox->sizeHint().width()));
  // Only the user's choice writes the model; apply() moves the box silently.
  QObject::connect(r.pickerBox, &QComboBox::activated, this, [this](int index) {
    // Keeps the array access in range, including for -1, which Qt uses for no selection.
    if (index < 0 || index >= static_cast<int>(std::size(transportOptions))) return;
    if (actions_.setTransportMode) actions_.setTransportMode(transportOptions[index].mode);
  });
  auto* labelRow = new QHBoxLayout;
  labelRow->setSpacing(viewPixels(4));
  labelRow->addWidget(r.pickerIcon);
  labelRow->addWidget(r.pickerLabel);
  row->addLayout(labelRow);
  row->addStretch(1);
  row->addWidget(r.pickerBox);
  r.layout->addWidget(r.picker);
}

// The USB and peer-to-peer card: the phone, or the lack of one, and its dot.
void MenuBarPanel::buildDeviceCard() {
  Rows& r = *rows_;
  TitledCard::Shape shape;
  shape.pictureWidth = 24;
  shape.padding = 10;
  shape.titleFont = viewFont(TextStyle::callout, TextWeight::medium);
  shape.subtitleFont = viewFont(TextStyle::caption);
  // Asks for the dot that renderDeviceCard() colours from the content.
  shape.dot = true;
  r.deviceCard = new TitledCard(
      this, {"deviceCard", "deviceTitle", "deviceSubtitle", "deviceIcon", "deviceDot"}, shape);
  r.secondaryTexts.push_back(r.deviceCard->subtitle());
  r.layout->addWidget(r.deviceCard);
}

// The warning under the peer-to-peer card while this computer has no network.
void MenuBarPanel::buildNoNetworkCard() {
  Rows& r = *rows_;
  TitledCard::Shape shape = noticeShape();
  shape.arrangement = TitledCard::Arrangement::subtitleUnderRow;
  r.noNetworkCard =
      new TitledCard(this, {"noNetworkCard", "noNetworkTitle", "noNetworkText"}, shape);
  // Both texts are fixed, so they are set once here. renderNoNetworkCard() handles just
  // visibility, background and symbol.
  r.noNetworkCard->title()->setText(QStringLiteral("No active network"));
  r.noNetworkCard->subtitle()->setText(QStringLiteral(
      "Peer-to-peer mode needs this computer connected to any Wi-Fi or Ethernet (no internet "
      "required) so system proxy applies to Chrome / Firefox. Without one, only tools with "
      "explicit proxy (curl --proxy) work."));
  r.secondaryTexts.push_back(r.noNetworkCard->subtitle());
  r.layout->addWidget(r.noNetworkCard);
}

// The hotspot card: connected, the pairing code, or how to get there; and the hint.
void MenuBarPanel::buildHotspotCard() {
  Rows& r = *rows_;
  r.hotspotCard = card(this, "hotspotCard");
  auto* column = boxIn<QVBoxLayout>(r.hotspotCard, 10, 8);

  // This block, the pairing block and the instructions are alternatives. All three are created
  // here, and renderHotspotCard() shows the one the content holds, so switching between them
  // creates no widgets.
  r.hotspotConnected = new QWidget(r.hotspotCard);
  r.hotspotConnected->setObjectName(QStringLiteral("hotspotConnected"));
  auto* connectedRow = new QHBoxLayout(r.hotspotConnected);
  connectedRow->setContentsMargins(0, 0, 0, 0);
  r.hotspotConnectedIcon = new QLabel(r.hotspotConnected);
  r.hotspotConnectedText = textLabel(r.hotspotConnected, "hotspotConnectedText",
                                     viewFont(TextStyle::callout, TextWeight::medium), true);
  connectedRow->addWidget(r.hotspotConnectedIcon);
  connectedRow->addWidget(r.hotspotConnectedText, 1);
  column->addWidget(r.hotspotConnected);

  r.pairing = new QWidget(r.hotspotCard);
  r.pairing->setObjectName(QStringLiteral("pairing"));
  auto* pairingColumn = new QVBoxLayout(r.pairing);
  pairingColumn->setContentsMargins(0, 0, 0, 0);
  pairingColumn->setSpacing(viewPixels(8));
  r.qrImage = new PairingCodeView(r.pairing);
  r.qrImage->setObjectName(QStringLiteral("qrImage"));
  r.qrImage->setFixedSize(viewPixels(qrPoints), viewPixels(qrPoints));
  r.pairingInstructions =
      textLabel(r.pairing, "pairingInstructions", viewFont(TextStyle::caption), true);
  r.pairingInstructions->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  r.secondaryTexts.push_back(r.pairingInstructions);
  auto* buttons = new QHBoxLayout;
  // The two buttons get no text here. Their titles, and the tooltip of the second, come with the
  // pairing content.
  r.copyCode = new QPushButton(r.pairing);
  r.copyCode->setObjectName(QStringLiteral("copyCodeButton"));
  r.newCode = new QPushButton(r.pairing);
  r.newCode->setObjectName(QStringLiteral("newCodeButton"));
  for (auto* button : {r.copyCode, r.newCode}) button->setFont(viewFont(TextStyle::caption));
  // Goes through rows_ instead of capturing the code, which would freeze the string at its value
  // during construction, when it is still empty.
  QObject::connect(r.copyCode, &QPushButton::clicked, this, [this] {
    // The code shown now, read at the click.
    copySecretText(rows_->copiedCode);
  });
  QObject::connect(r.newCode, &QPushButton::clicked, this, [this] {
    // An action may be left unset, and calling an empty std::function throws, so each handler in
    // this panel tests its callback first.
    if (actions_.requestNewPairingCode) actions_.requestNewPairingCode();
  });
  buttons->addStretch(1);
  buttons->addWidget(r.copyCode);
  buttons->addWidget(r.newCode);
  buttons->addStretch(1);
  pairingColumn->addWidget(r.qrImage, 0, Qt::AlignHCenter);
  pairingColumn->addWidget(r.pairingInstructions);
  pairingColumn->addLayout(buttons);
  column->addWidget(r.pairing);

  r.hotspotInstructions =
      textLabel(r.hotspotCard, "hotspotInstructions", viewFont(TextStyle::caption), true);
  r.secondaryTexts.push_back(r.hotspotInstructions);
  column->addWidget(r.hotspotInstructions);

  // The hint is separate from the three blocks above: it can appear below whichever of them is
  // shown.
  r.hint = new QWidget(r.hotspotCard);
  r.hint->setObjectName(QStringLiteral("hotspotHint"));
  auto* hintRow = new QHBoxLayout(r.hint);
  hintRow->setContentsMargins(0, 0, 0, 0);
  r.hintIcon = new QLabel(r.hint);
  r.hintIcon->setAlignment(Qt::AlignTop);
  r.hintText = textLabel(r.hint, "hotspotHintText", viewFont(TextStyle::caption), true);
  hintRow->addWidget(r.hintIcon);
  hintRow->addWidget(r.hintText, 1);
  column->addWidget(r.hint);
  r.layout->addWidget(r.hotspotCard);
}

// The button that connects, and disconnects while forwarding.
void MenuBarPanel::buildConnectButton() {
  Rows& r = *rows_;
  r.connectButton = new QPushButton(this);
  r.connectButton->setObjectName(QStringLiteral("connectButton"));
  r.connectButton->setFont(viewFont(TextStyle::body, TextWeight::medium));
  r.connectButton->setCursor(Qt::PointingHandCursor);
  // The button does not know whether it connects or disconnects. The callback decides that, while
  // the title, icon and tint come from the content.
  QObject::connect(r.connectButton, &QPushButton::clicked, this, [this] {
    if (actions_.toggleConnection) actions_.toggleConnection();
  });
  r.layout->addWidget(r.connectButton);
}

// Shown while forwarding waits for the phone, in any transport.
void MenuBarPanel::buildWaitingCard() {
  Rows& r = *rows_;
  TitledCard::Shape shape = noticeShape();
  // The spinner takes the place of a symbol, so renderWaitingCard() sets none.
  shape.picture = TitledCard::Picture::spinner;
  r.waitingCard = new TitledCard(this, {"waitingCard", "waitingTitle", "waitingText"}, shape);
  r.waitingCard->title()->setText(QStringLiteral("Waiting for your iPhone\u2026"));
  r.waitingCard->subtitle()->setText(
      QStringLiteral("Open Velmora on your iPhone and start the connection there."));
  r.secondaryTexts.push_back(r.waitingCard->subtitle());
  r.layout->addWidget(r.waitingCard);
}

// Active, Total and Traffic, while connected.
void MenuBarPanel::buildStatistics() {
  Rows& r = *rows_;
  r.statistics = card(this, "statisticsRow");
  auto* row = new QHBoxLayout(r.statistics);
  const int p = viewPixels(8);
  row->setContentsMargins(0, p, 0, p);
  row->setSpacing(0);
  const char* names[] = {"Active", "Total", "Traffic"};
  const char* valueNames[] = {"statActive", "statTotal", "statTraffic"};
  for (int i = 0; i < 3; ++i) {
    // A line goes before the second and third cells, which gives two lines for three cells and
    // none at the outer edges.
    if (i > 0) {
      auto* line = divider(r.statistics, QFrame::VLine);
      line->setFixedHeight(viewPixels(28));
      row->addWidget(line);
    }
    // The labels have the card as their parent and the cell only arranges them. Equal stretch
    // factors share the spare width evenly, so a long traffic value does not take all of it.
    auto* cell = new QVBoxLayout;
    cell->setSpacing(viewPixels(3));
    r.statValues[i] =
        textLabel(r.statistics, valueNames[i],
                  viewFont(TextStyle::callout, TextWeight::semibold, TextDesign::rounded));
    r.statValues[i]->setAlignment(Qt::AlignCenter);
    r.statLabels[i] = textLabel(r.statistics, "statLabel", viewFont(TextStyle::tiny9));
    r.statLabels[i]->setAlignment(Qt::AlignCenter);
    r.statLabels[i]->setText(QString::fromLatin1(names[i]));
    r.secondaryTexts.push_back(r.statLabels[i]);
    cell->addWidget(r.statValues[i]);
    cell->addWidget(r.statLabels[i]);
    row->addLayout(cell, 1);
  }
  r.layout->addWidget(r.statistics);
}

// The model's error, or else the daemon's.
void MenuBarPanel::buildErrorLine() {
  Rows& r = *rows_;
  r.errorLine = new QWidget(this);
  r.errorLine->setObjectName(QStringLiteral("errorLine"));
  auto* row = new QHBoxLayout(r.errorLine);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(viewPixels(4));
  r.errorIcon = new QLabel(r.errorLine);
  r.errorText = textLabel(r.errorLine, "errorText", viewFont(TextStyle::caption), true);
  r.secondaryTexts.push_back(r.errorText);
  row->addWidget(r.errorIcon);
  row->addWidget(r.errorText, 1);
  r.layout->addWidget(r.errorLine);
}

// The three links and the diagnostics button.
void MenuBarPanel::buildFooter() {
  Rows& r = *rows_;
  auto* row = new QHBoxLayout;
  row->setSpacing(viewPixels(12));
  const struct {
    const char* name;
    const char* title;
    const char* url;
  } links[] = {{"privacyLink", "Privacy", privacyURL},
               {"termsLink", "Terms", termsURL},
               {"supportLink", "Support", supportMail}};
  for (int i = 0; i < 3; ++i) {
    auto* link = textLabel(this, links[i].name, viewFont(TextStyle::caption));
    // The text will be an HTML anchor, and QLabel reports linkActivated only for links in rich
    // text.
    link->setTextFormat(Qt::RichText);
    // The address and the title are stored as properties because the anchor carries its colour
    // inside the HTML. renderFooter() rebuilds the text from them for the current palette, and the
    // label is empty until then.
    link->setProperty("href", QString::fromLatin1(links[i].url));
    link->setCursor(Qt::PointingHandCursor);
    // The handler receives the address from the clicked anchor itself, so one lambda serves all
    // three links.
    QObject::connect(link, &QLabel::linkActivated, this, [this](const QString& href) {
      if (actions_.openUrl) actions_.openUrl(QUrl(href));
    });
    r.links[i] = link;
    row->addWidget(link);
    link->setProperty("title", QString::fromLatin1(links[i].title));
  }
  row->addStretch(1);
  r.diagnose = plainButton(this, "diagnoseButton");
  r.diagnose->setText(QStringLiteral("Diagnose\u2026"));
  r.diagnose->setFont(viewFont(TextStyle::caption));
  r.diagnose->setToolTip(
      QStringLiteral("Check each part of the connection and say which one is not working."));
  QObject::connect(r.diagnose, &QPushButton::clicked, this, [this] {
    if (actions_.openDiagnostics) actions_.openDiagnostics();
  });
  row->addWidget(r.diagnose);
  r.layout->addLayout(row);
}

// "Show Log Files" and the quit item; the "Q" is only a hint, no shortcut is bound.
void MenuBarPanel::buildMenuItems() {
  Rows& r = *rows_;
  r.showLogs = plainButton(this, "showLogFilesButton");
  r.showLogs->setText(QStringLiteral("Show Log Files"));
  r.showLogs->setFont(viewFont(TextStyle::callout));
  QObject::connect(r.showLogs, &QPushButton::clicked, this, [this] {
    if (actions_.showLogFiles) actions_.showLogFiles();
  });
  r.layout->addWidget(r.showLogs);

  r.quit = plainButton(this, "quitButton");
  // The button has no text of its own. Two labels in a layout inside it put the title at the left
  // and the hint at the right.
  auto* row = new QHBoxLayout(r.quit);
  row->setContentsMargins(0, 0, 0, 0);
  r.quitText = textLabel(r.quit, "quitText", viewFont(TextStyle::callout));
  r.quitText->setText(QStringLiteral("Quit Velmora"));
  r.quitHint = textLabel(r.quit, "quitHint",
                         viewFont(TextStyle::caption, TextWeight::regular, TextDesign::monospaced));
  r.quitHint->setText(QStringLiteral("Q"));
  // Without this the labels would be the targets of the mouse events over them, instead of the
  // button they lie on.
  for (auto* label : {r.quitText, r.quitHint})
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(r.quitText);
  row->addStretch(1);
  row->addWidget(r.quitHint);
  // A push button derives its size hint from its own text and icon, not from a layout inside it,
  // so the height comes from the label: a hint of 18 gives at least 22.
  r.quit->setMinimumHeight(r.quitText->sizeHint().height() + 4);
  QObject::connect(r.quit, &QPushButton::clicked, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  r.layout->addWidget(r.quit);
}

// Defined here, where Rows is complete, because a unique_ptr needs the full type to delete it.
// rows_ goes first and the base class then deletes the child widgets, which is fine as Rows only
// borrows them.
MenuBarPanel::~MenuBarPanel() = default;

// Cheap to call with unchanged content: an equal value returns before any widget is touched. The
// first call always renders, as shown_ is still empty.
void MenuBarPanel::apply(const MenuBarContent& content) {
  if (shown_ && *shown_ == content) return;
  render(content);
  shown_ = content;
  // Counts renders caused by new content. Applying A, A, B gives 2, and redraws after a palette
  // change are left out.
  ++renders_;
}

// Can run before the first apply(), even during construction. shown_ is empty then, so render() is
// not reached while pointers in Rows may still be null.
void MenuBarPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Colours come from the palette: draw everything again in the new one.
  if (event->type() == QEvent::PaletteChange && shown_) {
    // A copy, because the reset on the next line destroys the stored value.
    const MenuBarContent content = *shown_;
    // While shown_ is empty, a further palette event raised by the rendering itself fails the test
    // above, so the redraw cannot recurse.
    shown_.reset();
    render(content);
    shown_ = content;
  }
}

// Runs every section on each pass, so a method must also cope with a section that is not shown.
// For the card, get_if yields null for the kind the variant does not hold, which hides that card
// and leaves at most one of the two visible.
void MenuBarPanel::render(const MenuBarContent& c) {
  renderHeader(c.status);
  renderPicker(c.showPicker, c.pickerValue);
  renderDeviceCard(std::get_if<DeviceCard>(&c.card));
  renderNoNetworkCard(c.showNoNetworkCard);
  renderHotspotCard(std::get_if<HotspotCard>(&c.card));
  renderConnectButton(c.connectButton);
  renderWaitingCard(c.showWaitingCard);
  renderStatistics(c.statistics);
  renderErrorLine(c.errorMessage);
  renderFooter();
  renderMenuItems();
  // The rows' texts in the secondary colour, shown or not.
  for (auto* label : rows_->secondaryTexts) setTextColour(label, ViewColour::secondary);
}

void MenuBarPanel::renderHeader(const StatusPill& status) {
  Rows& r = *rows_;
  const QColor pill = viewColour(status.colour, palette());
  r.statusPill->setText(qs(status.text));
  // The text height plus the padding above and below, the same 3 points that go into the style
  // sheet. With a text height of 14 and a padding of 3 this is 20, and the radius of 10 makes the
  // ends half circles.
  const int pillHeight = r.statusPill->fontMetrics().height() + 2 * viewPixels(3);
  r.statusPill->setStyleSheet(
      QStringLiteral("QLabel { color: %1; background: %2; border-radius: %3px;"
                     " padding: %4px %5px; }")
          .arg(cssColour(pill), cssColour(pill, 0.15))
          .arg(pillHeight / 2)
          .arg(viewPixels(3))
          .arg(viewPixels(8)));
}

// The value and the colours are set even while the row is hidden, so the picker is up to date when
// it appears again.
void MenuBarPanel::renderPicker(bool shown, TransportMode value) {
  Rows& r = *rows_;
  const int iconSmall = viewPixels(12);
  r.picker->setVisible(shown);
  setSymbol(r.pickerIcon, {"shippingbox", ViewColour::secondary}, iconSmall);
  setTextColour(r.pickerLabel, ViewColour::secondary);
  for (int i = 0; i < static_cast<int>(std::size(transportOptions)); ++i) {
    // setCurrentIndex() does not emit activated, the signal the handler listens to, so the model's
    // value is not written back to it. A mode missing from transportOptions leaves the selection
    // as it was.
    if (transportOptions[i].mode == value) r.pickerBox->setCurrentIndex(i);
  }
}

void MenuBarPanel::renderDeviceCard(const DeviceCard* device) {
  Rows& r = *rows_;
  const QPalette& pal = palette();
  const QColor primary = viewColour(ViewColour::primary, pal);
  // Null just hides the card. Its old texts stay in the labels and are overwritten when a device
  // card is next shown.
  r.deviceCard->setVisible(device != nullptr);
  if (device) {
    setCardBackground(r.deviceCard, primary, 0.04, viewPixels(8));
    setSymbol(r.deviceCard->symbol(), device->icon, viewPixels(18));
    r.deviceCard->title()->setText(qs(device->title));
    r.deviceCard->subtitle()->setText(qs(device->subtitle));
    r.deviceCard->setDotColour(viewColour(device->dot, pal));
  }
}

void MenuBarPanel::renderNoNetworkCard(bool shown) {
  Rows& r = *rows_;
  const int iconSmall = viewPixels(12);
  const QColor orange = viewColour(ViewColour::orange, palette());
  r.noNetworkCard->setVisible(shown);
  // Set whether or not the card is shown, because the colour is taken from the current palette.
  setCardBackground(r.noNetworkCard, orange, 0.1, viewPixels(6));
  setSymbol(r.noNetworkCard->symbol(), {"exclamationmark.triangle.fill", ViewColour::orange},
            iconSmall);
}

void MenuBarPanel::renderHotspotCard(const HotspotCard* hotspot) {
  Rows& r = *rows_;
  const int iconSmall = viewPixels(12);
  const QColor primary = viewColour(ViewColour::primary, palette());
  r.hotspotCard->setVisible(hotspot != nullptr);
  if (hotspot) {
    setCardBackground(r.hotspotCard, primary, 0.04, viewPixels(8));
    // At most one of these pointers is set, since they look into the same variant. Each block is
    // shown or hidden by its pointer first and filled only if it is the current one.
    const auto* connected = std::get_if<HotspotCard::Connected>(&hotspot->block);
    const auto* pairing = std::get_if<HotspotCard::PairingCode>(&hotspot->block);
    const auto* instructions = std::get_if<HotspotCard::Instructions>(&hotspot->block);
    r.hotspotConnected->setVisible(connected != nullptr);
    r.pairing->setVisible(pairing != nullptr);
    r.hotspotInstructions->setVisible(instructions != nullptr);
    if (connected) {
      setSymbol(r.hotspotConnectedIcon, connected->symbol, viewPixels(14));
      r.hotspotConnectedText->setText(qs(connected->label));
    }
    if (pairing) {
      // Stored before the image is made, so the copy button works even if no image can be
      // produced.
      r.copiedCode = pairing->code;
      // Made afresh for every code shown.
      const auto image = makeQRCodeImage(pairing->code);
      // If the code cannot be turned into an image, only the picture is hidden; the instructions
      // and both buttons stay. The image is also rebuilt when another part of the panel changes
      // while a pairing code is shown, since render() goes through every section.
      r.qrImage->setVisible(image.has_value());
      if (image) r.qrImage->setImage(*image);
      r.pairingInstructions->setText(qs(pairing->instructions));
      r.copyCode->setText(qs(pairing->copyTitle));
      r.newCode->setText(qs(pairing->newCodeTitle));
      r.newCode->setToolTip(qs(pairing->newCodeHelp));
    }
    if (instructions) r.hotspotInstructions->setText(qs(instructions->text));
    // Depends on the hint alone, not on which block is shown.
    r.hint->setVisible(hotspot->hint.has_value());
    if (hotspot->hint) {
      setSymbol(r.hintIcon, {"exclamationmark.triangle.fill", ViewColour::orange}, iconSmall);
      r.hintText->setText(qs(*hotspot->hint));
      setTextColour(r.hintText, ViewColour::orange);
    }
  }
}

void MenuBarPanel::renderConnectButton(const ConnectButton& button) {
  Rows& r = *rows_;
  const int iconSmall = viewPixels(12);
  const QColor tint = viewColour(button.tint, palette());
  const QColor onTint(Qt::white);
  r.connectButton->setText(qs(button.title));
  // Takes only the icon's name from the content and draws it in white, to match the title on the
  // tinted background.
  r.connectButton->setIcon(symbolIcon(button.icon.name, onTint, iconSmall));
  r.connectButton->setIconSize(QSize(iconSmall, iconSmall));
  r.connectButton->setEnabled(button.enabled);
  // Giving a button its own background and border replaces the native look, so the pressed and
  // disabled states have to be described here too. The arguments fill the placeholders in
  // ascending order: the first 6 is the corner radius, the second the vertical padding.
  // darker(120) divides the brightness by 1.2, so a value of 240 becomes 200 while pressed.
  r.connectButton->setStyleSheet(
      QStringLiteral(
          "QPushButton { background: %1; color: white; border: none; border-radius: %2px;"
          " padding: %3px 8px; min-height: %4px; }"
          "QPushButton:pressed { background: %5; }"
          "QPushButton:disabled { background: %6; color: rgba(255, 255, 255, 0.75); }")
          .arg(cssColour(tint))
          .arg(viewPixels(6))
          .arg(viewPixels(6))
          .arg(viewPixels(16))
          .arg(cssColour(tint.darker(120)), cssColour(tint, 0.45)));
}

void MenuBarPanel::renderWaitingCard(bool shown) {
  Rows& r = *rows_;
  const QColor orange = viewColour(ViewColour::orange, palette());
  // The texts were fixed in buildWaitingCard(), so only visibility and the background are left to
  // set.
  r.waitingCard->setVisible(shown);
  setCardBackground(r.waitingCard, orange, 0.1, viewPixels(6));
}

void MenuBarPanel::renderStatistics(const std::optional<StatisticsRow>& statistics) {
  Rows& r = *rows_;
  const QColor primary = viewColour(ViewColour::primary, palette());
  // With no statistics the row is hidden and the last numbers stay in the labels unseen.
  r.statistics->setVisible(statistics.has_value());
  if (statistics) {
    setCardBackground(r.statistics, primary, 0.04, viewPixels(8));
    r.statValues[0]->setText(qs(statistics->active));
    r.statValues[1]->setText(qs(statistics->total));
    r.statValues[2]->setText(qs(statistics->traffic));
  }
}

void MenuBarPanel::renderErrorLine(const std::optional<std::string>& message) {
  Rows& r = *rows_;
  const int iconSmall = viewPixels(12);
  // The choice between several errors is already made in the content; at most one message arrives
  // here.
  r.errorLine->setVisible(message.has_value());
  if (message) {
    setSymbol(r.errorIcon, {"exclamationmark.triangle.fill", ViewColour::orange}, iconSmall);
    r.errorText->setText(qs(*message));
  }
}

// Has no content of its own to show and runs on each render for the palette's sake: the colours
// are written into the HTML and the style sheet, which do not follow a palette change by
// themselves.
void MenuBarPanel::renderFooter() {
  Rows& r = *rows_;
  const QColor secondary = viewColour(ViewColour::secondary, palette());
  for (auto* link : r.links) {
    // The address is escaped because it stands inside a quoted attribute. Passing the three
    // strings in a single arg() call matters: they are inserted in one pass, so a sequence such as
    // %20 in an address is not mistaken for a placeholder, as it could be with chained calls.
    link->setText(
        QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: none;\">%3</a>")
            .arg(link->property("href").toString().toHtmlEscaped(), cssColour(secondary),
                 link->property("title").toString()));
  }
  r.diagnose->setStyleSheet(
      QStringLiteral("QPushButton { border: none; padding: 2px 0px; color: %1; }"
                     "QPushButton:hover { text-decoration: underline; }")
          .arg(cssColour(secondary)));
}

// The hint uses the tertiary colour and is therefore not in secondaryTexts, whose labels render()
// recolours at the end.
void MenuBarPanel::renderMenuItems() {
  setTextColour(rows_->quitHint, ViewColour::tertiary);
}

void MenuBarPanel::copySecretText(const std::string& text) {
  // The text and the marker must travel in the same QMimeData, which is why the clipboard's plain
  // setText() is not used. The unique_ptr owns the object until release() hands it over.
  auto mime = std::make_unique<QMimeData>();
  mime->setText(qs(text));
  // Clipboard managers leave out entries marked like this.
  mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setMimeData(mime.release());  // the clipboard owns it
}

}  // namespace velmora
