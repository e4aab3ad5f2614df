#pragma once
// The wall clock: the host's time plus an offset of this process's own, so
// setting the time never touches the host clock.
#include <Tessra.h>

class PortduinoRTCClock : public mesh::RTCClock {
public:
  uint32_t getCurrentTime() override;
  void setCurrentTime(uint32_t time) override;

private:
  int64_t _offset = 0;
};
