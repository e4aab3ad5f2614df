#include <cstdio>

#include "Arduino.h"
#include "Portduino.h"

namespace portduino {

int run(int argc, char** argv) {
  Options opts;
  std::string err, root;
  if (!parseOptions(argc, argv, opts, err)) {
    fprintf(stderr, "%s\n%s\n", err.c_str(), USAGE);
    return 1;
  }
  if (!prepareRoot(opts, root, err)) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  portduinoSetup();
  setup();
  for (;;) {
    gpioPollInterrupts();
    loop();
    // Without pins nothing paces the loop but the program itself; a short
    // pause keeps a pin-less program from spinning a core.
    if (!gpioAnyBound()) delay(1);
  }
}

} // namespace portduino
