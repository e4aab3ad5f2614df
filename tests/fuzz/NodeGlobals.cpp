// The program globals the repeater reaches (see target.h): no sensors, and
// a console whose output goes nowhere.
#include <SensorManager.h>
#include <SimConsole.h>
#include <fcntl.h>

SensorManager sensors;
SimConsole SimSerialPort(-1, open("/dev/null", O_WRONLY | O_CLOEXEC));
