// velmora-fake-usbmuxd: the test usbmuxd as a program, for trying real clients.
//   velmora-fake-usbmuxd SOCKET [--device ID:SERIAL] [--map PHONEPORT=LOCALPORT]...
// Commands on standard input: "attach", "detach", "refuse PORT NUMBER", "quit".
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/fakeusbmuxd/FakeUsbmuxd.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET [--device ID:SERIAL] [--map PHONE=LOCAL]...\n", argv[0]);
    return 2;
  }
  velmora::testing::FakeUsbmuxd daemon(argv[1]);
  velmora::testing::FakeUsbmuxd::Device device;
  // Flags are taken in pairs with their values, so a last flag without a value is not looked at.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--device") {
      // "7:ABC" gives id 7 and serial ABC. Without a colon the whole value is the id and the
      // default serial number stays.
      const auto colon = value.find(':');
      device.id = std::stoll(value.substr(0, colon));
      if (colon != std::string::npos) device.serialNumber = value.substr(colon + 1);
    } else if (flag == "--map") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) return 2;
      device.ports[static_cast<uint16_t>(std::stoi(value.substr(0, eq)))] =
          static_cast<uint16_t>(std::stoi(value.substr(eq + 1)));
    } else {
      return 2;
    }
  }
  if (!daemon.start()) {
    std::fprintf(stderr, "cannot listen on %s\n", argv[1]);
    return 1;
  }
  daemon.attach(device);
  // Flushed at once because stdout is fully buffered when it is a pipe, and a script waiting for
  // this line would not see it.
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  // End of input ends the program just as "quit" does, and the daemon's destructor then stops the
  // server.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "attach") daemon.attach(device);
    // The local device is kept, so a later "attach" brings back the same id, serial number and
    // port map.
    if (command == "detach") daemon.detach(device.id);
    if (command == "refuse") {
      int port = 0;
      long long number = 0;
      in >> port >> number;
      daemon.refusePort(static_cast<uint16_t>(port), number);
    }
  }
  return 0;
}
