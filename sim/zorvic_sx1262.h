/* libzorvic-sx1262: a simulated Semtech SX1262 on a simulated radio medium.
 *
 * The chip takes whole SPI frames and interprets them as SX1262 commands with
 * the datasheet's opcodes and byte layout. Every byte that carries no data
 * returns the status byte (chip mode in bits 6:4, command status in bits 3:1,
 * as it stood before the frame), opcode byte included. Data starts where the
 * datasheet puts it: GetStatus/GetIrqStatus/GetRxBufferStatus/
 * GetPacketStatus/GetRssiInst/GetDeviceErrors/GetStats/GetPacketType at
 * byte 2, ReadBuffer at byte 3, ReadRegister at byte 4.
 *
 * Implemented: SetSleep (cold/warm), SetStandby (RC/XOSC), SetFs, SetTx,
 * SetRx (single, timeout, continuous 0xFFFFFF), SetRxDutyCycle (as continuous
 * receive), SetCad (CAD only / CAD then receive), StopTimerOnPreamble,
 * SetRegulatorMode, Calibrate, CalibrateImage, SetPaConfig, SetRxTxFallbackMode,
 * Write/ReadRegister, Write/ReadBuffer (256 bytes, wrapping), SetDioIrqParams,
 * GetIrqStatus, ClearIrqStatus, SetDIO2AsRfSwitchCtrl, SetDIO3AsTCXOCtrl,
 * SetRfFrequency, Set/GetPacketType, SetTxParams, SetModulationParams,
 * SetPacketParams, SetCadParams, SetBufferBaseAddress, SetLoRaSymbNumTimeout,
 * GetStatus, GetRssiInst, GetRxBufferStatus, GetPacketStatus,
 * Get/ClearDeviceErrors, GetStats, ResetStats. An unknown opcode or missing
 * parameters give command status 0x4 (processing error).
 *
 * Registers with meaning: LoRa sync word 0x0740/0x0741 (reset 0x14 0x24),
 * RX gain 0x08AC (reset 0x94, 0x96 boosted), OCP 0x08E7 (reset 0x18, set to
 * 0x38 by SetPaConfig for the SX1262 PA), random number 0x0819..0x081C (fresh
 * getrandom bytes on each read while receiving, otherwise the last value).
 * Other addresses below 0x1000 read back what was written.
 *
 * IRQs are latched only when enabled in the IRQ mask; DIO1 is high while
 * (IRQ status & DIO1 mask) is non-zero. A transmission lasts its time on air
 * (datasheet formula) and then raises TxDone. A reception raises
 * PreambleDetected four symbols after the receiver locks, HeaderValid at the
 * end of the explicit header (preamble + 4.25 sync symbols, 6.25 at SF5/6,
 * + 8 header symbols), RxDone at the end of the frame, with CrcErr as well
 * when the frame was damaged by a collision.
 *
 * BUSY is high while a command is processed: 10 us for most commands, 3.5 ms
 * for Calibrate of all blocks (1 ms for fewer), 1 ms for CalibrateImage,
 * 3 ms after a reset, 3.5 ms (cold) or 340 us (warm) after a wake from sleep.
 * Commands are accepted even while BUSY is high. NSS is not wired to the chip:
 * in sleep BUSY stays low and the next frame both wakes the chip and runs.
 *
 * Not modelled: FSK on the air (FSK transmissions end after 1 ms and reach
 * nobody), the TCXO start-up delay, the PA configuration's effect on power
 * (the SetTxParams value is the output power), the RX gain setting's effect
 * on sensitivity, and the retention list (warm sleep keeps every register).
 *
 * Environment, read by zorvic_open:
 *   ZORVIC_TCXO    Unset/other than "0": a TCXO on DIO3, which the power-on
 *                  calibration flags as XOSC_START_ERR (as a real chip does).
 *                  "0": the board has a crystal, no TCXO. Once DIO3 TCXO control
 *                  is configured, commands that need the oscillator (Calibrate,
 *                  CalibrateImage, SetStandby XOSC, SetFs, SetTx, SetRx, SetCad)
 *                  fail with command status 0x5 and XOSC_START_ERR (0x0020) in
 *                  GetDeviceErrors, until a reset.
 *   QUORVEL_BOARD  JSON object; its "max_dbm" caps the output power (dBm).
 *                  The field is read as the node's banner reads it
 *                  (board_field.h: only spaces are skipped after the colon),
 *                  and caps only when its whole value is a decimal number.
 *
 * The ether (docs/ETHER.md): zorvic_station_open's `ether` is "host:port" of
 * the zorvic-ether hub; empty means a station alone on the air. Chip slot k
 * joins the ether as station `station_id + k`.
 *
 * Threads: each open chip has one thread of the library. It runs the chip's
 * timers, receives from the ether, keeps the registration alive and calls the
 * pin callback; it blocks in ppoll between events. PreambleDetected and
 * HeaderValid wake it only when they are routed to DIO1; otherwise they are
 * worked out when the IRQ status is next read or changed. zorvic_transfer runs on the
 * caller's thread.
 */
#ifndef ZORVIC_SX1262_H
#define ZORVIC_SX1262_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZORVIC_PIN_DIO1 = 1, ZORVIC_PIN_BUSY = 2 };

typedef struct zorvic zorvic_t;
typedef void (*zorvic_pin_fn)(void* ctx, int pin, int level);

/* Joins the ether as `station_id`, bound to `bind_addr` (empty: any address).
 * 0 on success; non-zero when the hub does not answer within about a second
 * or the arguments are unusable. May be called again to change the station
 * used by chips opened afterwards. */
int zorvic_station_open(int station_id, const char* bind_addr, const char* ether);

/* Opens the chip in `slot` (0..15). `pin` is called on every BUSY or DIO1
 * level change, from the chip's thread. NULL on failure or a slot in use. */
zorvic_t* zorvic_open(int slot, zorvic_pin_fn pin, void* ctx);

/* Level (0/1) of ZORVIC_PIN_BUSY or ZORVIC_PIN_DIO1 as last reported. */
int zorvic_pin(zorvic_t* chip, int pin);

/* One whole SPI frame, full duplex: `in` receives exactly `len` bytes. */
void zorvic_transfer(zorvic_t* chip, const uint8_t* out, size_t len, uint8_t* in);

/* Pulses NRESET: the chip returns to its power-on state. */
void zorvic_reset(zorvic_t* chip);

/* Not used by the node: closes a chip and frees its slot (tests, tools). */
void zorvic_close(zorvic_t* chip);

/* Virtual time (docs/ETHER.md): when the hub runs it, the station's clock is
 * the hub's, and the host's clock, idle wait and delays go through these.
 * All are for the main thread, after zorvic_open of slot 0. */
/* 1 when the station joined a hub in virtual time. */
int zorvic_vt_active(void);
/* The station's virtual instant in µs; then adds `step` µs (a busy read moves time). */
uint64_t zorvic_vt_now(uint64_t step);
/* Reports "idle until `until`" (or the chip's next event, if earlier) and
 * blocks until the hub's grant or a frame, or until `wake_fd` (>= 0) turns
 * readable. With `wake_fd` < 0 it returns only once the clock reached `until`. */
void zorvic_vt_idle(uint64_t until, int wake_fd);
/* The node clock at virtual instant 0, seconds since 1970 (the hub's --epoch). */
uint64_t zorvic_vt_epoch(void);
/* Runs the chip up to the current instant and reports its pins. */
void zorvic_vt_poll(void);

#ifdef __cplusplus
}
#endif

#endif
