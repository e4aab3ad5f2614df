#pragma once
// The node's board, console, radio and clock objects, shared by every program
// that runs as a station on the ether.
#include <CustomSX1262.h>
#include <CustomSX1262Wrapper.h>
#include <Identity.h>
#include <PortduinoRTCClock.h>
#include <QuorvelBoard.h>
#include <SensorManager.h>
#include <SimConsole.h>
#include <WholeFrameHal.h>

extern QuorvelBoard board;
extern SimConsole SimSerialPort;
extern WholeFrameHal hal;
extern CustomSX1262 radio;
extern CustomSX1262Wrapper radio_driver;
extern PortduinoRTCClock rtc_clock;
extern SensorManager sensors;

// Brings the modem up; false (with the reason printed) when it does not start.
bool radio_init();

// A fresh key pair from the operating system's random source.
mesh::LocalIdentity radio_new_identity();
