#!/usr/bin/python3
# Expected LoRa times on air for the driver's table test, computed exactly
# with rationals from the SX126x formula:
#   SF5/6: Nsym = Npre + 6.25 + 8 + ceil(max(8PL + 16CRC - 4SF + 20IH, 0) / (4SF)) * (CR+4)
#   SF7+ : Nsym = Npre + 4.25 + 8 + ceil(max(8PL + 16CRC - 4SF + 8 + 20IH, 0) / (4(SF - 2DE))) * (CR+4)
#   T = Nsym * 2^SF / BW, rounded up to whole microseconds.
from fractions import Fraction
import math

PRE = 16

def toa_us(sf, bw_khz, cr_den, pl, ldro, crc=True, explicit=True):
    crc_bits = 16 if crc else 0
    ih = 20 if explicit else 0
    if sf < 7:
        num = 8 * pl + crc_bits - 4 * sf + ih
        den = 4 * sf
        sync = Fraction(25, 4)
    else:
        num = 8 * pl + crc_bits - 4 * sf + 8 + ih
        den = 4 * (sf - (2 if ldro else 0))
        sync = Fraction(17, 4)
    blocks = -(-max(num, 0) // den)
    nsym = PRE + sync + 8 + blocks * cr_den
    t = nsym * (2 ** sf) * Fraction(1000) / Fraction(bw_khz)
    return math.ceil(t)

def auto_ldro(sf, bw_khz):
    return Fraction(2 ** sf) / Fraction(bw_khz) >= Fraction(1638, 100)

rows = []
for sf in range(5, 13):
    for bw in (Fraction(125, 2), Fraction(125), Fraction(250)):
        for cr in (5, 8):
            for pl in (10, 100, 255):
                rows.append((sf, bw, cr, pl, auto_ldro(sf, bw), 0))
# The optimisation forced against the automatic choice.
for sf in range(7, 13):
    for bw in (Fraction(125, 2), Fraction(250)):
        rows.append((sf, bw, 5, 100, not auto_ldro(sf, bw), 1))

# The narrow bandwidths at their exact widths (125/16, 125/12, 125/3 kHz).
for sf in (7, 9, 12):
    for bw in (Fraction(125, 16), Fraction(125, 12), Fraction(125, 3)):
        rows.append((sf, bw, 5, 100, auto_ldro(sf, bw), 0))

for sf, bw, cr, pl, ldro, forced in rows:
    print("    {%d, %s, %d, %d, %s, %s, %du}," % (sf, float(bw), cr, pl, "true" if ldro else "false",
                                              "true" if forced else "false", toa_us(sf, bw, cr, pl, ldro)))
