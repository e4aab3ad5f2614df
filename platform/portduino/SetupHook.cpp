#include "Portduino.h"

// Programs that need nothing before setup() leave this out.
__attribute__((weak)) void portduinoSetup() {}
