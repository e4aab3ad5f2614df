"""When each node of a mesh boots. With a boot spread of S seconds
(`boot_spread_s`), a node starts at an offset drawn uniformly from [0, S),
whole µs, by SHA-256 of (run seed, node name): the same in every run of that
seed, and independent of the other nodes, so that adding a node moves no
other. Nodes that boot together send their first adverts together, and a
neighbour that is transmitting hears none of them. Without a spread every
node starts at 0, as one batch."""
import hashlib


def offset_us(seed, name, spread_s):
    """The boot offset of one node, in µs from the start of the run."""
    spread_us = int(round(spread_s * 1e6))
    if spread_us <= 0:
        return 0
    draw = hashlib.sha256(b"quorvel boot\0%d\0%s" % (seed, name.encode())).digest()
    return int.from_bytes(draw[:8], "little") * spread_us >> 64


def offsets_us(topology):
    """node name -> boot offset (µs). Real-time runs have no seed of their
    own: they draw with seed 0."""
    vt = topology.virtual_time
    seed = vt.seed if vt is not None and vt.seed is not None else 0
    return {n.name: offset_us(seed, n.name, topology.boot_spread_s) for n in topology.nodes}
