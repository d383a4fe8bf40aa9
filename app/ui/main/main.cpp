// VelmoraConnect: the tray application that connects this computer to the phone.
#include <QApplication>

#include "app/ui/VelmoraConnectApp.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  velmora::VelmoraConnectApp velmora(app);
  return velmora.run();
}
