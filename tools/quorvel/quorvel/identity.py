"""Node identities drawn from a run's seed, so that a fresh virtual-time run
is the same run every time: a 32-byte seed per node from (run seed, node
name), expanded and turned into its Ed25519 key pair (RFC 8032), written in
the node's identity file form (public key, then the 64-byte expanded key)."""
import hashlib
import os

_P = 2**255 - 19
_L = 2**252 + 27742317777372353535851937790883648493
_D = -121665 * pow(121666, _P - 2, _P) % _P
_I = pow(2, (_P - 1) // 4, _P)


def _x_of(y):
    xx = (y * y - 1) * pow(_D * y * y + 1, _P - 2, _P)
    x = pow(xx, (_P + 3) // 8, _P)
    if (x * x - xx) % _P:
        x = x * _I % _P
    return _P - x if x & 1 else x


_BY = 4 * pow(5, _P - 2, _P) % _P
_B = (_x_of(_BY), _BY, 1, _x_of(_BY) * _BY % _P)


def _add(a, b):
    # Extended coordinates, a = -1.
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    aa = (y1 - x1) * (y2 - x2) % _P
    bb = (y1 + x1) * (y2 + x2) % _P
    c = 2 * t1 * t2 * _D % _P
    d = 2 * z1 * z2 % _P
    e, f, g, h = bb - aa, d - c, d + c, bb + aa
    return (e * f % _P, g * h % _P, f * g % _P, e * h % _P)


def _mul(s, p):
    q = (0, 1, 1, 0)
    while s:
        if s & 1:
            q = _add(q, p)
        p = _add(p, p)
        s >>= 1
    return q


def _encode(p):
    x, y, z, _ = p
    zi = pow(z, _P - 2, _P)
    x, y = x * zi % _P, y * zi % _P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def seed_for(run_seed, name):
    """The node's 32-byte key seed: one node's differs from every other's and
    from the same node's in another run seed."""
    return hashlib.sha256(b"quorvel identity\0%d\0%s" % (run_seed, name.encode())).digest()


def key_pair(seed):
    """(public key, expanded private key) of a 32-byte seed."""
    h = bytearray(hashlib.sha512(seed).digest())
    h[0] &= 0xF8
    h[31] &= 0x3F
    h[31] |= 0x40
    return _encode(_mul(int.from_bytes(h[:32], "little"), _B)), bytes(h)


def _write_secret(path, data):
    """A key file: readable by its owner only, whole or not at all."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)


def write_identity(root, run_seed, name):
    """Writes "/identity/_main.id" under a node's root unless it has one."""
    path = os.path.join(root, "identity", "_main.id")
    if os.path.exists(path):
        return False
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pub, prv = key_pair(seed_for(run_seed, name))
    _write_secret(path, pub + prv)
    return True


def write_admin_identity(state_dir, run_seed, name):
    """Writes the admin client's "identity" (private key, then public key)
    into its state directory unless it has one. Keys whose hash is 0x00 or
    0xFF, which the client refuses, are drawn again from the seed's hash."""
    path = os.path.join(state_dir, "identity")
    if os.path.exists(path):
        return False
    os.makedirs(state_dir, exist_ok=True)
    seed = seed_for(run_seed, name)
    pub, prv = key_pair(seed)
    while pub[0] in (0x00, 0xFF):
        seed = hashlib.sha256(seed).digest()
        pub, prv = key_pair(seed)
    _write_secret(path, prv + pub)
    return True
