// VelmoraConnect: the tray application that connects this computer to the phone.
#include <QApplication>

#include "app/ui/VelmoraConnectApp.h"
#include "app/ui/program/ProgramDiagnostics.h"
#include "app/ui/program/ProgramHealth.h"
#include "platform/HeapPolicy.h"

int main(int argc, char** argv) {
  velmora::keepFreedHeapForReuse();
  QApplication app(argc, argv);
  velmora::VelmoraConnectApp velmora(app, velmora::programDiagnostics(),
                                     velmora::programModelSetup());
  return velmora.run();
}
