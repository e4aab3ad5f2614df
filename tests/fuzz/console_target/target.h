#pragma once
// Stands in for the board variant's target.h when the program's entry file
// is compiled into the console fuzz target: the same names, over the
// repeater tests' fake board and radio, so that no chip or ether is needed.
#include <PortduinoRTCClock.h>
#include <SensorManager.h>
#include <SimConsole.h>

#include "../../unit/repeater/RepeaterFixture.h"

// The program starts its board; the test board needs nothing for that.
class ConsoleBoard : public admin_test::TestBoard {
public:
  void begin() {}
};

extern ConsoleBoard board;
extern SimConsole SimSerialPort;
extern repeater_test::FakeDriver radio_driver;
extern PortduinoRTCClock rtc_clock;
extern SensorManager sensors;

bool radio_init();
mesh::LocalIdentity radio_new_identity();
