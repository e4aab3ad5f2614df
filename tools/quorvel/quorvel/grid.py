"""Grid topologies: rows x cols repeaters `spacing` metres apart, with a
path-loss model under which each node hears only its four neighbours."""
import math

# Demodulation thresholds (dB SNR) by spreading factor, docs/ETHER.md.
THRESHOLD = {5: -2.5, 6: -5.0, 7: -7.5, 8: -10.0, 9: -12.5, 10: -15.0, 11: -17.5, 12: -20.0}
EXPONENT = 4.0
MARGIN_DB = 5.0     # SNR above the threshold at one spacing; a diagonal is 6 dB weaker
TX_DBM = 22
# `quorvel grid`'s boot spread: a start-up advert floods the whole grid, so
# the more nodes, the longer their boots are spread; bounded so that a large
# grid still comes up within a minute.
SPREAD_S_PER_100_NODES = 3.0
MAX_DEFAULT_SPREAD_S = 60.0


def noise_floor(bw_khz):
    return round(-174.0 + 10 * math.log10(bw_khz * 1000.0) + 6.0, 1)


def node_name(row, col):
    """A1, A2, ... B1, ...: a letter per row (AA, AB, ... after Z)."""
    letters = ""
    r = row
    while True:
        letters = chr(ord("A") + r % 26) + letters
        r = r // 26 - 1
        if r < 0:
            break
    return "%s%d" % (letters, col + 1)


def default_boot_spread_s(nodes):
    return round(min(MAX_DEFAULT_SPREAD_S, SPREAD_S_PER_100_NODES * nodes / 100.0), 2)


def grid_toml(rows, cols, spacing=1000.0, name=None, sf=7, bw=500.0, advert_hops=64, boot_spread_s=0):
    """The topology text; boot_spread_s 0 boots every node at once."""
    name = name or "grid%dx%d" % (rows, cols)
    floor = noise_floor(bw)
    pl1m = TX_DBM - (floor + THRESHOLD[sf] + MARGIN_DB) - 10 * EXPONENT * math.log10(spacing)
    out = ["# %d x %d repeaters, %g m apart; each hears its four neighbours only" % (rows, cols, spacing),
           "# (written by: quorvel grid %d %d --spacing %g --sf %d --bw %g --advert-hops %d --boot-spread %g)"
           % (rows, cols, spacing, sf, bw, advert_hops, boot_spread_s),
           'name = "%s"' % name,
           "boot_spread_s = %g  # seconds: nodes boot at offsets from 0 to this, drawn from the seed"
           % boot_spread_s, "",
           "[ether]",
           "noise_floor = %s" % floor,
           "path_loss = { exponent = %s, at_1m = %.2f }" % (EXPONENT, pl1m), "",
           "[radio]",
           "sf = %d" % sf, "bw = %s" % bw, "tx = %d" % TX_DBM, "",
           "[defaults]",
           "prefs = { adv_int = 0, f_adv_int = 0, repeat = { f_max_adv = %d } }" % advert_hops, ""]
    station = 1
    for r in range(rows):
        for c in range(cols):
            out += ["[[node]]", 'name = "%s"' % node_name(r, c), "station = %d" % station,
                    "position = [%g, %g]" % (c * spacing, r * spacing), ""]
            station += 1
    return "\n".join(out)
