#pragma once
// The radio driver library: hardware layer, module, generic modem and the
// SX126x drivers.
#include "ArduinoHal.h"
#include "LoRaTimeOnAir.h"
#include "Module.h"
#include "PhysicalLayer.h"
#include "RadioLibStatus.h"
#include "SX126x.h"
#include "SX1262.h"
