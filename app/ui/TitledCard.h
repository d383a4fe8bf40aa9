#pragma once
// TitledCard: a picture, a title and a subtitle on a rounded background, with a status
// dot at the far end where asked for: the tray's device, no-network and waiting cards.
// The picture is a symbol or a busy spinner. The subtitle sits under the title, beside
// the picture, or (a warning's longer text) under the whole row. The owner fills the
// texts and colours; the card only holds the layout. GUI thread only.
#include <QFont>
#include <QFrame>

class QLabel;

namespace velmora {

class TitledCard : public QFrame {
 public:
  enum class Picture { symbol, spinner };
  enum class Arrangement { subtitleUnderTitle, subtitleUnderRow };
  struct Shape {
    Picture picture = Picture::symbol;
    // The symbol's frame in points, the symbol centred in it; 0 for the symbol's own width.
    double pictureWidth = 0;
    Arrangement arrangement = Arrangement::subtitleUnderTitle;
    double padding = 8;  // points, on every side
    QFont titleFont;
    QFont subtitleFont;
    bool wrapSubtitle = false;
    bool dot = false;
  };
  // Object names of the card and its parts, the handles tests find them by. The
  // picture and the dot may go without.
  struct Names {
    const char* card;
    const char* title;
    const char* subtitle;
    const char* picture = nullptr;
    const char* dot = nullptr;
  };

  TitledCard(QWidget* parent, const Names& names, const Shape& shape);

  // Null when the picture is a spinner.
  QLabel* symbol() const { return symbol_; }
  QLabel* title() const { return title_; }
  QLabel* subtitle() const { return subtitle_; }
  // Cards with a dot only.
  void setDotColour(const QColor& colour);

 private:
  QLabel* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* dot_ = nullptr;
};

}  // namespace velmora
