#!/usr/bin/python3
"""Writes the seed corpora under corpus/: a few small well-formed inputs per
fuzz target, in each harness's own input layout (see its source). Run once;
findings saved later beside the seeds are regression cases and stay."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TS = 1766000001  # just after the test clock's start


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v)


def sized(b):
    assert len(b) < 256
    return bytes([len(b)]) + b


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(data)


# ---- frame: steps of frame_fuzz.cpp ----
FLOOD, DIRECT, SCOPED_FLOOD = 1, 2, 0
STRANGER = 0x08
REQ, RESP, TEXT = 0x00, 0x10, 0x20


def route(r=FLOOD, path=b'', path_len=None, codes=(0, 0)):
    if path_len is None:
        path_len = len(path)
    return bytes([r, path_len]) + path + u16(codes[0]) + u16(codes[1])


def wait(ms=2000, secs=1):
    return bytes([7, secs]) + u16(ms)


login = bytes([3]) + sized(u32(TS) + b'password\0') + route()
frames = {
    'login': login + wait(),
    'login-stranger-guest': bytes([3 | STRANGER]) + sized(u32(TS) + b'\0') + route() + wait(),
    'login-direct-path': bytes([3]) + sized(u32(TS) + b'password') + route(DIRECT) + wait(),
    'status': bytes([1 | REQ]) + sized(u32(TS + 5) + b'\x01') + route(DIRECT) + wait(),
    'telemetry-flood': bytes([1 | REQ]) + sized(u32(TS + 5) + b'\x03\x00') + route(FLOOD, b'\x11\x22') + wait(),
    'acl-list': bytes([1 | REQ]) + sized(u32(TS + 5) + b'\x05\x00\x00') + route(DIRECT) + wait(),
    'neighbours': bytes([1 | REQ]) + sized(u32(TS + 5) + b'\x06\x00\x0a\x00\x00\x00\x04') + route(DIRECT) + wait(),
    'owner': bytes([1 | REQ]) + sized(u32(TS + 5) + b'\x07') + route(DIRECT) + wait(),
    'text-ver': bytes([1 | TEXT]) + sized(u32(TS + 6) + b'\x00ver') + route(DIRECT) + wait(),
    'text-set-name': bytes([1 | TEXT]) + sized(u32(TS + 6) + b'\x00set name fuzzed') + route(FLOOD, b'\x33') + wait(),
    'text-then-ack': bytes([1 | TEXT]) + sized(u32(TS + 6) + b'\x00get radio') + route(DIRECT)
                     + bytes([5]) + u32(0x12345678) + route(DIRECT) + wait(),
    'path-return': bytes([2]) + sized(b'\x44\x55') + bytes([2, 3]) + sized(u32(0xCAFEBABE)) + route(FLOOD) + wait(),
    'anon-regions': bytes([3 | STRANGER]) + sized(u32(TS) + b'\x01\x00') + route(DIRECT) + wait(),
    'anon-owner': bytes([3 | STRANGER]) + sized(u32(TS) + b'\x02\x00') + route(DIRECT) + wait(),
    'anon-clock': bytes([3 | STRANGER]) + sized(u32(TS) + b'\x03\x00') + route(DIRECT) + wait(),
    'advert-repeater': bytes([4 | STRANGER]) + sized(b'\x82relay') + route(DIRECT) + wait(),
    'advert-flood': bytes([4]) + sized(b'\x81chat') + route(FLOOD, b'\x66\x77') + wait(),
    'multi-ack': bytes([5 | 0x10]) + u32(0xAABBCCDD) + bytes([1]) + route(DIRECT) + wait(),
    # raw frames: header, path length, path, payload
    'raw-discovery': bytes([0]) + sized(bytes([(0x0B << 2) | DIRECT, 0]) + b'\x80\x04' + u32(77) + u32(0)) + wait(),
    'raw-trace': bytes([0]) + sized(bytes([(0x09 << 2) | DIRECT, 0]) + u32(1) + u32(2) + b'\x00\x10\x20') + wait(),
    'raw-flood-text': bytes([0]) + sized(bytes([(0x02 << 2) | FLOOD, 2, 0x10, 0x20]) + bytes(range(24))) + wait(),
    'scoped-region': bytes([6]) + b'region put eu\0' + bytes([6]) + b'region allowf eu\0'
                     + bytes([0]) + sized(bytes([(0x02 << 2) | SCOPED_FLOOD]) + u16(0x1234) + u16(0) + b'\x00'
                                          + bytes(range(20))) + wait(),
}
for name, data in frames.items():
    write('frame', name, data)

# ---- cli: (mode byte, line NUL) pairs of cli_fuzz.cpp; mode bit 0 = remote ----
CONSOLE, REMOTE, FRAMED = 0, 1, 2


def lines(*items):
    return b''.join(bytes([m]) + l.encode() + b'\0' for m, l in items)


cli = {
    'ver': lines((CONSOLE, 'ver'), (REMOTE, 'ver')),
    'get-set': lines((CONSOLE, 'get name'), (CONSOLE, 'set name fuzz'), (REMOTE, 'get name'), (CONSOLE, 'get radio'),
                     (CONSOLE, 'set freq 869.5'), (CONSOLE, 'set tx 20'), (CONSOLE, 'set af 2')),
    'passwords': lines((CONSOLE, 'password secret1'), (REMOTE, 'set guest.password g'), (CONSOLE, 'get guest.password')),
    'regions': lines((CONSOLE, 'region put eu'), (CONSOLE, 'region put de eu'), (CONSOLE, 'region allowf de'),
                     (CONSOLE, 'region home de'), (CONSOLE, 'region default eu'), (CONSOLE, 'region'),
                     (CONSOLE, 'region save'), (CONSOLE, 'region remove de')),
    'region-load': lines((CONSOLE, 'region load'), (CONSOLE, 'eu'), (CONSOLE, ' de'), (CONSOLE, '  #berlin F'),
                         (CONSOLE, ' fr'), (CONSOLE, ''), (CONSOLE, 'region')),
    'acl': lines((CONSOLE, 'setperm ' + '11' * 32 + ' 3'), (CONSOLE, 'get acl'), (CONSOLE, 'setperm 1111 0')),
    'tagged': lines((FRAMED, 'ab|ver'), (FRAMED, 'cd|get name'), (REMOTE, 'xy|clock')),
    'radio': lines((CONSOLE, 'tempradio 869.0 250 11 5 1'), (CONSOLE, 'set radio 868.0,125,9,7'),
                   (CONSOLE, 'get radio')),
    'misc': lines((CONSOLE, 'clock'), (CONSOLE, 'time 1766000100'), (CONSOLE, 'neighbors'), (CONSOLE, 'advert'),
                  (CONSOLE, 'stats-core'), (CONSOLE, 'stats-radio'), (CONSOLE, 'stats-packets'),
                  (CONSOLE, 'log start'), (CONSOLE, 'log'), (CONSOLE, 'log stop'), (CONSOLE, 'log erase'),
                  (CONSOLE, 'discover.neighbors'), (CONSOLE, 'clear stats'), (REMOTE, 'reboot')),
}
for name, data in cli.items():
    write('cli', name, data)

# ---- console: chunks (length byte, bytes) of console_fuzz.cpp ----
MAGIC = bytes([0xF5, 0x53, 0x47, 0x01])


def framed(fid, text):
    b = text.encode()
    return MAGIC + bytes([fid]) + struct.pack('>H', len(b)) + b


def chunks(*parts):
    return b''.join(sized(p) for p in parts)


console = {
    'lines': chunks(b'ver\r', b'get name\r\n', b'set name c\r'),
    'framed': chunks(framed(1, 'ver') + framed(2, 'get radio\r\n')),
    'split-magic': chunks(MAGIC[:2], MAGIC[2:] + bytes([7, 0]), bytes([3]) + b'ver', b'clock\r'),
    'false-magic': chunks(bytes([0xF5, 0x53]) + b'ver\r'),
    'oversized': chunks(MAGIC + bytes([9, 0x10, 0x01]) + b'x' * 200, b'y' * 200),
    'long-line': chunks(b'a' * 200, b'b' * 100 + b'\r'),
    'empty-frame': chunks(framed(3, '')),
}
for name, data in console.items():
    write('console', name, data)

# ---- prefs: selector byte (0 = /prefs.json, 1 = legacy record), then the file ----
# The layout of a file the node saved (a system test's node root).
PREFS = (b'{name:"B",pass:"password",guest:"",owner:"middle",adv_int:0,f_adv_int:0,lat:0,lon:0,radio:{freq:869.6180,'
         b'bw:500.0000,sf:7,cr:5,cad:0,int_thr:0,rxgain:1,fem_rxgain:1,fem_txgain:0,tx:22,af:1.0000,rxdelay:0,'
         b'f_txdelay:0.5000,d_txdelay:0.3000,agc_int:0,hash_mode:0,multi_ack:0},bridge:{en:1,delay:500,src:0,'
         b'baud:115200,ch:1,secret:"tessra-bridge"},gps:{en:0,int:0,adv_loc:2},repeat:{disable:0,f_max:64,'
         b'f_max_uns:64,f_max_adv:8,loop:0},room:{rd_only:0},power:{adc_mult:0,pwr_sav_en:0}}')
write('prefs', 'json', b'\0' + PREFS)
write('prefs', 'json-escapes', b'\0{name:"a\\"b\\\\c",owner:"line\\nnext",radio:{freq:915.0,sf:12}}')
write('prefs', 'empty', b'\0')
legacy = (struct.pack('<f', 1.0) + b'old'.ljust(32, b'\0') + bytes(4) + struct.pack('<dd', 51.5, -0.1)
          + b'pw'.ljust(16, b'\0') + struct.pack('<f', 869.525) + bytes([20, 0, 12, 0]) + struct.pack('<ff', 0, 0.5)
          + b'guest'.ljust(16, b'\0') + struct.pack('<f', 0.3) + bytes(4) + bytes([11, 5, 0, 0])
          + struct.pack('<f', 250.0) + bytes([0, 0, 0, 0, 64, 12, 0, 1]) + u16(500) + bytes([0]) + u32(115200)
          + bytes([1]) + b'bridge'.ljust(16, b'\0') + bytes(4) + bytes([0]) + u32(0) + bytes([2]) + u32(0)
          + struct.pack('<f', 0) + b'owner'.ljust(120, b'\0') + bytes([1, 64, 8, 0, 0]))
write('prefs', 'legacy', b'\1' + legacy)
write('prefs', 'legacy-short', b'\1' + legacy[:40])

# ---- regions: selector (0 = /regions2 file, 1 = load lines), then data ----
def region_rec(rid, parent, name, flags):
    return u16(rid) + u16(parent) + name.encode().ljust(31, b'\0') + bytes([flags]) + bytes(128)


regions2 = bytes(3) + u16(1) + u16(2) + bytes([0]) + u16(3) + region_rec(1, 0, 'eu', 0) + region_rec(2, 1, '#de', 1)
write('regions', 'file', b'\0' + regions2)
write('regions', 'file-truncated', b'\0' + regions2[:60])
write('regions', 'lines', b'\1' + b'eu\0 de\0  #berlin F\0 fr\0$private\0\0')
write('regions', 'lines-deep', b'\1' + b''.join((' ' * i + 'r%d' % i).encode() + b'\0' for i in range(10)) + b'\0')

# ---- contacts: the /s_contacts file itself ----
def contact(key_byte, perms, path):
    rec = bytes([key_byte]) * 32 + bytes([perms]) + u32(0) + bytes(2) + bytes([len(path)]) + path.ljust(64, b'\0')
    return rec + bytes(32)


write('contacts', 'two', contact(0x11, 3, b'\x01\x02') + contact(0x22, 1, b''))
write('contacts', 'no-path', contact(0x33, 3, b'')[:39] + b'\xff' + bytes(96))
write('contacts', 'partial', contact(0x44, 3, b'\x05')[:100])

# ---- identity: the /identity/_main file itself (public then expanded private key) ----
write('identity', 'whole', bytes(range(32)) + bytes(range(64)))
write('identity', 'short', bytes(range(40)))

# ---- hub: flag byte (bit 0: the rest is a topology file), then datagrams ----
def dgram(sel, data):
    return bytes([sel]) + u16(len(data)) + data


def wire(typ, station, body=b''):
    return b'ZE' + bytes([1, typ]) + u32(station) + body


# Modulation as the wire carries it (see sim/wire.cpp): freq, bw, sf, cr, flags, power, preamble, sync, airtime
MOD = u32(869525000) + u32(250000) + bytes([11, 5, 4, 22]) + u16(16) + u16(0x1424) + u32(0)
tx = wire(3, 1, u32(1) + MOD + bytes([5]) + b'hello')
write('hub', 'hello-tx', b'\0' + dgram(0, wire(1, 1)) + dgram(1, wire(1, 2)) + dgram(0, tx)
      + dgram(1, wire(5, 2, u32(1) + bytes([0]) + u16(0) + u16(0))))
write('hub', 'control', b'\0' + dgram(0, b'list') + dgram(1, b'counters') + dgram(0, b'link 1 2 rssi -80 snr 5')
      + dgram(0x80, b'partition 1 | 2') + dgram(0x80, b'noise_floor -110') + dgram(0, b'station 1 0 0'))
write('hub', 'topology', b'\1' + b'# two stations\nstation 1 0 0\nstation 2 100 0\npath_loss 2.5 40\n'
      b'default rssi -90 snr 3 loss 0.1\ncut 1 2\n')

# ---- spi: tcxo flag, then steps of spi_fuzz.cpp ----
def spi(*frame):
    return bytes([0]) + sized(bytes(frame)) + u16(100)


setup = (spi(0x80, 0x00) + spi(0x96, 0x01) + spi(0x8A, 0x01) + spi(0x86, 0x36, 0x5A, 0x20, 0x00)
         + spi(0x8B, 0x0B, 0x05, 0x01, 0x00) + spi(0x8C, 0x00, 0x10, 0x00, 0xFF, 0x01, 0x00)
         + spi(0x08, 0x02, 0x03, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00))
write('spi', 'setup-tx', b'\1' + setup + spi(0x8F, 0x00, 0x00) + spi(0x0E, 0x00, 1, 2, 3, 4)
      + spi(0x83, 0x00, 0x00, 0x00) + bytes([0x83, 0, 0]) + spi(0x12, 0, 0, 0))
write('spi', 'setup-rx', b'\1' + setup + spi(0x82, 0xFF, 0xFF, 0xFF)
      + bytes([0x82]) + u32(5) + bytes([1, 0x7A, 0x80, 0x02, 1, 0, 0x00, 0x10, 0x24, 0x14]) + u32(100000)
      + bytes([80, 20]) + sized(b'frame') + u16(0) + bytes([0x83, 0, 0])
      + spi(0x13, 0, 0, 0) + spi(0x1E, 0, 0, 0) + spi(0x14, 0, 0, 0))
write('spi', 'registers', b'\0' + spi(0x0D, 0x07, 0x40, 0x34, 0x44) + spi(0x1D, 0x07, 0x40, 0, 0, 0)
      + spi(0x17, 0, 0, 0) + spi(0xC0, 0) + bytes([3]) + b'{"max_dbm": 14}\0' + u16(10))
