/*
 * Builds the card's child widgets once, in the constructor, and arranges them in one of two
 * layouts. The shape decides which parts exist: a spinner card leaves symbol_ null and a card
 * without a dot leaves dot_ null, so dot_ is tested before each later use.
 */
#include "app/ui/TitledCard.h"

#include <QBoxLayout>

#include "app/ui/BusyIndicator.h"
#include "app/ui/PanelWidgets.h"

namespace velmora {
namespace {

constexpr double spinnerPoints = 16;
constexpr double dotPoints = 8;

// A null name leaves the label unnamed.
QLabel* named(QLabel* label, const char* name) {
  if (name) label->setObjectName(QString::fromLatin1(name));
  return label;
}

}  // namespace

TitledCard::TitledCard(QWidget* parent, const Names& names, const Shape& shape) : QFrame(parent) {
  setObjectName(QString::fromLatin1(names.card));
  QWidget* picture = nullptr;
  if (shape.picture == Picture::spinner) {
    picture = new BusyIndicator(this, viewPixels(spinnerPoints));
  } else {
    symbol_ = named(new QLabel(this), names.picture);
    if (shape.pictureWidth > 0) {
      symbol_->setFixedWidth(viewPixels(shape.pictureWidth));
      symbol_->setAlignment(Qt::AlignCenter);
    }
    picture = symbol_;
  }
  title_ = textLabel(this, names.title, shape.titleFont);
  subtitle_ = textLabel(this, names.subtitle, shape.subtitleFont, shape.wrapSubtitle);
  if (shape.dot) {
    dot_ = named(new QLabel(this), names.dot);
    dot_->setFixedSize(viewPixels(dotPoints), viewPixels(dotPoints));
  }

  // A widget takes a single top-level layout, so this branch returns before the row below is made.
  if (shape.arrangement == Arrangement::subtitleUnderRow) {
    auto* column = boxIn<QVBoxLayout>(this, shape.padding, 4);
    auto* head = new QHBoxLayout;
    head->setSpacing(viewPixels(6));
    head->addWidget(picture);
    // Stretch 1 gives the title the spare width, which pushes the dot to the far end.
    head->addWidget(title_, 1);
    if (dot_) head->addWidget(dot_);
    column->addLayout(head);
    column->addWidget(subtitle_);
    return;
  }
  auto* row = boxIn<QHBoxLayout>(this, shape.padding, 8);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(viewPixels(1));
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  row->addWidget(picture);
  row->addLayout(texts, 1);
  if (dot_) row->addWidget(dot_);
}

void TitledCard::setDotColour(const QColor& colour) {
  if (dot_) dot_->setPixmap(dot(colour, viewPixels(dotPoints)));
}

}  // namespace velmora
