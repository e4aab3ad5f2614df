// Time on air against an independent exact computation (toa_table.py).
#include <LoRaTimeOnAir.h>
#include <gtest/gtest.h>

namespace {

// Each row pairs one LoRa setting with the airtime expected for it. The table crosses SF5 to SF12
// with three bandwidths, two coding rates and three payload lengths, then adds twelve rows whose
// low-data-rate setting is turned the other way. Preamble length is not a column: the test fixes
// it at 16 symbols, so a row computed for another length would fail.
struct ToaCase {
  // Sets the symbol time, 2^sf / bw: SF8 at 62.5 kHz gives 256 / 62.5 kHz = 4096 us. SF5 and SF6
  // need rows of their own because they add 6.25 symbols to the preamble, where SF7 and up add
  // 4.25.
  uint8_t sf;
  // In kHz. With these three bandwidths even a quarter symbol is a whole number of microseconds
  // (SF5 at 250 kHz: 128 us, a quarter is 32 us), so the expected times carry no rounding.
  float bw;
  // The denominator of the coding rate, 5 for 4/5 up to 8 for 4/8. Each payload block costs this
  // many symbols: the 26 blocks of a 100-byte SF8 frame take 130 symbols at 4/5 and 208 at 4/8.
  uint8_t cr;
  // In bytes; 255 is the most a one-byte length can express. A partly filled block counts as a
  // whole one: 100 bytes at SF8 leave 812 bits for blocks of 32, which is 25.4 and so 26 blocks.
  int payload;
  // Low-data-rate optimisation carries two bits fewer per symbol, so blocks shrink and more are
  // needed. For 100 bytes at SF12 and 4/5, 796 bits take 20 blocks of 40 bits with it and 17
  // blocks of 48 without.
  bool ldro;
  bool forced; // ldro chosen against the automatic rule
  // The whole frame, preamble included. SF8, 62.5 kHz, 4/5 and 100 bytes: 16 + 4.25 preamble
  // symbols, 8 for the header block and 130 of payload make 158.25 symbols, times 4096 us =
  // 648192. The longest row, about 28.6 s, is far inside the 32-bit range.
  uint32_t us;
};

// Output of `python3 toa_table.py` (16 preamble symbols, explicit header, CRC on).
const ToaCase kCases[] = {
    {5, 62.5f, 5, 10, false, false, 28288u},
    {5, 62.5f, 5, 100, false, false, 120448u},
    {5, 62.5f, 5, 255, false, false, 279168u},
    {5, 62.5f, 8, 10, false, false, 35968u},
    {5, 62.5f, 8, 100, false, false, 183424u},
    {5, 62.5f, 8, 255, false, false, 437376u},
    {5, 125.0f, 5, 10, false, false, 14144u},
    {5, 125.0f, 5, 100, false, false, 60224u},
    {5, 125.0f, 5, 255, false, false, 139584u},
    {5, 125.0f, 8, 10, false, false, 17984u},
    {5, 125.0f, 8, 100, false, false, 91712u},
    {5, 125.0f, 8, 255, false, false, 218688u},
    {5, 250.0f, 5, 10, false, false, 7072u},
    {5, 250.0f, 5, 100, false, false, 30112u},
    {5, 250.0f, 5, 255, false, false, 69792u},
    {5, 250.0f, 8, 10, false, false, 8992u},
    {5, 250.0f, 8, 100, false, false, 45856u},
    {5, 250.0f, 8, 255, false, false, 109344u},
    {6, 62.5f, 5, 10, false, false, 51456u},
    {6, 62.5f, 5, 100, false, false, 205056u},
    {6, 62.5f, 5, 255, false, false, 471296u},
    {6, 62.5f, 8, 10, false, false, 63744u},
    {6, 62.5f, 8, 100, false, false, 309504u},
    {6, 62.5f, 8, 255, false, false, 735488u},
    {6, 125.0f, 5, 10, false, false, 25728u},
    {6, 125.0f, 5, 100, false, false, 102528u},
    {6, 125.0f, 5, 255, false, false, 235648u},
    {6, 125.0f, 8, 10, false, false, 31872u},
    {6, 125.0f, 8, 100, false, false, 154752u},
    {6, 125.0f, 8, 255, false, false, 367744u},
    {6, 250.0f, 5, 10, false, false, 12864u},
    {6, 250.0f, 5, 100, false, false, 51264u},
    {6, 250.0f, 5, 255, false, false, 117824u},
    {6, 250.0f, 8, 10, false, false, 15936u},
    {6, 250.0f, 8, 100, false, false, 77376u},
    {6, 250.0f, 8, 255, false, false, 183872u},
    {7, 62.5f, 5, 10, false, false, 98816u},
    {7, 62.5f, 5, 100, false, false, 365056u},
    {7, 62.5f, 5, 255, false, false, 815616u},
    {7, 62.5f, 8, 10, false, false, 123392u},
    {7, 62.5f, 8, 100, false, false, 549376u},
    {7, 62.5f, 8, 255, false, false, 1270272u},
    {7, 125.0f, 5, 10, false, false, 49408u},
    {7, 125.0f, 5, 100, false, false, 182528u},
    {7, 125.0f, 5, 255, false, false, 407808u},
    {7, 125.0f, 8, 10, false, false, 61696u},
    {7, 125.0f, 8, 100, false, false, 274688u},
    {7, 125.0f, 8, 255, false, false, 635136u},
    {7, 250.0f, 5, 10, false, false, 24704u},
    {7, 250.0f, 5, 100, false, false, 91264u},
    {7, 250.0f, 5, 255, false, false, 203904u},
    {7, 250.0f, 8, 10, false, false, 30848u},
    {7, 250.0f, 8, 100, false, false, 137344u},
    {7, 250.0f, 8, 255, false, false, 317568u},
    {8, 62.5f, 5, 10, false, false, 177152u},
    {8, 62.5f, 5, 100, false, false, 648192u},
    {8, 62.5f, 5, 255, false, false, 1446912u},
    {8, 62.5f, 8, 10, false, false, 214016u},
    {8, 62.5f, 8, 100, false, false, 967680u},
    {8, 62.5f, 8, 255, false, false, 2245632u},
    {8, 125.0f, 5, 10, false, false, 88576u},
    {8, 125.0f, 5, 100, false, false, 324096u},
    {8, 125.0f, 5, 255, false, false, 723456u},
    {8, 125.0f, 8, 10, false, false, 107008u},
    {8, 125.0f, 8, 100, false, false, 483840u},
    {8, 125.0f, 8, 255, false, false, 1122816u},
    {8, 250.0f, 5, 10, false, false, 44288u},
    {8, 250.0f, 5, 100, false, false, 162048u},
    {8, 250.0f, 5, 255, false, false, 361728u},
    {8, 250.0f, 8, 10, false, false, 53504u},
    {8, 250.0f, 8, 100, false, false, 241920u},
    {8, 250.0f, 8, 255, false, false, 561408u},
    {9, 62.5f, 5, 10, false, false, 354304u},
    {9, 62.5f, 5, 100, false, false, 1173504u},
    {9, 62.5f, 5, 255, false, false, 2566144u},
    {9, 62.5f, 8, 10, false, false, 428032u},
    {9, 62.5f, 8, 100, false, false, 1738752u},
    {9, 62.5f, 8, 255, false, false, 3966976u},
    {9, 125.0f, 5, 10, false, false, 177152u},
    {9, 125.0f, 5, 100, false, false, 586752u},
    {9, 125.0f, 5, 255, false, false, 1283072u},
    {9, 125.0f, 8, 10, false, false, 214016u},
    {9, 125.0f, 8, 100, false, false, 869376u},
    {9, 125.0f, 8, 255, false, false, 1983488u},
    {9, 250.0f, 5, 10, false, false, 88576u},
    {9, 250.0f, 5, 100, false, false, 293376u},
    {9, 250.0f, 5, 255, false, false, 641536u},
    {9, 250.0f, 8, 10, false, false, 107008u},
    {9, 250.0f, 8, 100, false, false, 434688u},
    {9, 250.0f, 8, 255, false, false, 991744u},
    {10, 62.5f, 5, 10, true, false, 708608u},
    {10, 62.5f, 5, 100, true, false, 2592768u},
    {10, 62.5f, 5, 255, true, false, 5705728u},
    {10, 62.5f, 8, 10, true, false, 856064u},
    {10, 62.5f, 8, 100, true, false, 3870720u},
    {10, 62.5f, 8, 255, true, false, 8851456u},
    {10, 125.0f, 5, 10, false, false, 354304u},
    {10, 125.0f, 5, 100, false, false, 1091584u},
    {10, 125.0f, 5, 255, false, false, 2361344u},
    {10, 125.0f, 8, 10, false, false, 428032u},
    {10, 125.0f, 8, 100, false, false, 1607680u},
    {10, 125.0f, 8, 255, false, false, 3639296u},
    {10, 250.0f, 5, 10, false, false, 177152u},
    {10, 250.0f, 5, 100, false, false, 545792u},
    {10, 250.0f, 5, 255, false, false, 1180672u},
    {10, 250.0f, 8, 10, false, false, 214016u},
    {10, 250.0f, 8, 100, false, false, 803840u},
    {10, 250.0f, 8, 255, false, false, 1819648u},
    {11, 62.5f, 5, 10, true, false, 1417216u},
    {11, 62.5f, 5, 100, true, false, 4694016u},
    {11, 62.5f, 5, 255, true, false, 10264576u},
    {11, 62.5f, 8, 10, true, false, 1712128u},
    {11, 62.5f, 8, 100, true, false, 6955008u},
    {11, 62.5f, 8, 255, true, false, 15867904u},
    {11, 125.0f, 5, 10, true, false, 708608u},
    {11, 125.0f, 5, 100, true, false, 2347008u},
    {11, 125.0f, 5, 255, true, false, 5132288u},
    {11, 125.0f, 8, 10, true, false, 856064u},
    {11, 125.0f, 8, 100, true, false, 3477504u},
    {11, 125.0f, 8, 255, true, false, 7933952u},
    {11, 250.0f, 5, 10, false, false, 313344u},
    {11, 250.0f, 5, 100, false, false, 1009664u},
    {11, 250.0f, 5, 255, false, false, 2156544u},
    {11, 250.0f, 8, 10, false, false, 362496u},
    {11, 250.0f, 8, 100, false, false, 1476608u},
    {11, 250.0f, 8, 255, false, false, 3311616u},
    {12, 62.5f, 5, 10, true, false, 2506752u},
    {12, 62.5f, 5, 100, true, false, 8404992u},
    {12, 62.5f, 5, 255, true, false, 18563072u},
    {12, 62.5f, 8, 10, true, false, 2899968u},
    {12, 62.5f, 8, 100, true, false, 12337152u},
    {12, 62.5f, 8, 255, true, false, 28590080u},
    {12, 125.0f, 5, 10, true, false, 1253376u},
    {12, 125.0f, 5, 100, true, false, 4202496u},
    {12, 125.0f, 5, 255, true, false, 9281536u},
    {12, 125.0f, 8, 10, true, false, 1449984u},
    {12, 125.0f, 8, 100, true, false, 6168576u},
    {12, 125.0f, 8, 255, true, false, 14295040u},
    {12, 250.0f, 5, 10, true, false, 626688u},
    {12, 250.0f, 5, 100, true, false, 2101248u},
    {12, 250.0f, 5, 255, true, false, 4640768u},
    {12, 250.0f, 8, 10, true, false, 724992u},
    {12, 250.0f, 8, 100, true, false, 3084288u},
    {12, 250.0f, 8, 255, true, false, 7147520u},
    {7, 62.5f, 5, 100, true, true, 477696u},
    {7, 250.0f, 5, 100, true, true, 119424u},
    {8, 62.5f, 5, 100, true, true, 812032u},
    {8, 250.0f, 5, 100, true, true, 203008u},
    {9, 62.5f, 5, 100, true, true, 1419264u},
    {9, 250.0f, 5, 100, true, true, 354816u},
    {10, 62.5f, 5, 100, false, true, 2183168u},
    {10, 250.0f, 5, 100, true, true, 648192u},
    {11, 62.5f, 5, 100, false, true, 4038656u},
    {11, 250.0f, 5, 100, true, true, 1173504u},
    {12, 62.5f, 5, 100, false, true, 7421952u},
    {12, 250.0f, 5, 100, false, true, 1855488u},
};

// Checks two things for each row: the airtime with the row's own optimisation flag and, unless the
// row is forced, that the automatic rule picks that same flag. The expectations do not stop the
// loop, so one run reports every row that differs.
TEST(LoRaTimeOnAir, MatchesIndependentComputation) {
  for (const ToaCase& c : kCases) {
    // A new shape per row keeps settings from leaking into the next one. Header type and CRC are
    // not set here, so the result has to come out as explicit header with CRC on, as the table
    // assumes.
    LoRaFrameShape s;
    s.sf = c.sf;
    s.bwKhz = c.bw;
    s.crDenominator = c.cr;
    // Must equal the preamble length the table was generated with; one symbol more would add 4096
    // us to each SF8 row at 62.5 kHz.
    s.preambleSymbols = 16;
    // Handed over as the row states it, not taken from loraWantsLdro(), so the forced rows show
    // that the airtime follows the flag: SF8 at 62.5 kHz with 100 bytes goes from 648192 to 812032
    // us.
    s.ldro = c.ldro;
    // The casts make the 8-bit fields print as numbers; a stream would write them as characters.
    SCOPED_TRACE(testing::Message() << "SF" << (int)c.sf << " BW" << c.bw << " CR4/" << (int)c.cr << " PL"
                                    << c.payload << " LDRO" << c.ldro);
    // An exact comparison with no tolerance, so a single microsecond of rounding error fails.
    EXPECT_EQ(c.us, loraTimeOnAirMicros(s, (size_t)c.payload));
    if (!c.forced) {
      // In these rows the rule turns on at a symbol time of 16.384 ms (SF10 at 62.5 kHz, SF11 at
      // 125, SF12 at 250) and is still off at 8.192 ms. Forced rows hold the opposite flag and
      // would fail here.
      EXPECT_EQ(c.ldro, loraWantsLdro(c.sf, c.bw));
    }
  }
}

} // namespace
