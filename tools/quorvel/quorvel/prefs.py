"""The node's "/prefs.json": the keys it knows, their types and limits, and
the writer of its text form (unquoted keys, braced sections)."""

TEXT, U8, I8, U16, U32, FLOAT = "text", "u8", "i8", "u16", "u32", "float"

BANDWIDTHS_KHZ = (7.8, 10.4, 15.6, 20.8, 31.25, 41.7, 62.5, 125.0, 250.0, 500.0)

# key -> (type, low, high) for numbers, (TEXT, capacity) for text fields;
# nested dicts are the file's sections.
SCHEMA = {
    "name": (TEXT, 32), "pass": (TEXT, 16), "guest": (TEXT, 16), "owner": (TEXT, 120),
    "adv_int": (U8, 0, 255), "f_adv_int": (U8, 0, 255),
    "lat": (FLOAT, -90, 90), "lon": (FLOAT, -180, 180),
    "radio": {
        "freq": (FLOAT, 150, 2500), "bw": (FLOAT, 7.8, 500), "sf": (U8, 5, 12), "cr": (U8, 5, 8),
        "cad": (U8, 0, 1), "int_thr": (U8, 0, 255), "rxgain": (U8, 0, 1), "fem_rxgain": (U8, 0, 1),
        "fem_txgain": (U8, 0, 1), "tx": (I8, -9, 30), "af": (FLOAT, 0, 9), "rxdelay": (FLOAT, 0, 20),
        "f_txdelay": (FLOAT, 0, 2), "d_txdelay": (FLOAT, 0, 2), "agc_int": (U8, 0, 255),
        "hash_mode": (U8, 0, 2), "multi_ack": (U8, 0, 1),
    },
    "bridge": {
        "en": (U8, 0, 1), "delay": (U16, 0, 10000), "src": (U8, 0, 1), "baud": (U32, 9600, 115200),
        "ch": (U8, 0, 14), "secret": (TEXT, 16),
    },
    "gps": {"en": (U8, 0, 1), "int": (U32, 0, 2**32 - 1), "adv_loc": (U8, 0, 2)},
    "repeat": {
        "disable": (U8, 0, 1), "f_max": (U8, 0, 64), "f_max_uns": (U8, 0, 64), "f_max_adv": (U8, 0, 64),
        "loop": (U8, 0, 3),
    },
    "room": {"rd_only": (U8, 0, 1)},
    "power": {"adc_mult": (FLOAT, 0, 10), "pwr_sav_en": (U8, 0, 1)},
}


def check(values, where, schema=SCHEMA):
    """Problems with a prefs table, as (key path, message) pairs."""
    problems = []
    for key, value in values.items():
        path = "%s.%s" % (where, key)
        rule = schema.get(key)
        if rule is None:
            problems.append((path, "unknown preference; known here: %s" % ", ".join(schema)))
        elif isinstance(rule, dict):
            if isinstance(value, dict):
                problems += check(value, path, rule)
            else:
                problems.append((path, "must be a table of %s keys" % key))
        else:
            msg = _check_value(rule, value)
            if msg:
                problems.append((path, msg))
    return problems


def _check_value(rule, value):
    kind = rule[0]
    if kind == TEXT:
        if not isinstance(value, str):
            return "must be a string"
        if len(value.encode()) > rule[1] - 1:
            return "is longer than %d bytes" % (rule[1] - 1)
        if any(ord(c) < 32 and c not in "\n\r" for c in value):
            return "holds a control character"
        return None
    if isinstance(value, bool):
        value = int(value)
    if kind == FLOAT:
        ok = isinstance(value, (int, float))
    else:
        ok = isinstance(value, int)
    if not ok:
        return "must be %s" % ("a number" if kind == FLOAT else "an integer")
    if not rule[1] <= value <= rule[2]:
        return "must be from %s to %s, not %s" % (rule[1], rule[2], value)
    return None


def merge(base, extra):
    """A copy of `base` with `extra` laid over it, section by section."""
    out = dict(base)
    for k, v in extra.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = merge(out[k], v)
        else:
            out[k] = v
    return out


def _text(value):
    out = value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\r", "\\r")
    return '"%s"' % out


def _number(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        if value == int(value) and abs(value) < 1e15:
            return str(int(value))
        return ("%.6f" % value).rstrip("0").rstrip(".")
    return str(value)


def render(values, schema=SCHEMA):
    """The file text of a (checked) prefs table."""
    parts = []
    for key, value in values.items():
        rule = schema[key]
        if isinstance(rule, dict):
            parts.append("%s:%s" % (key, render(value, rule)))
        elif rule[0] == TEXT:
            parts.append("%s:%s" % (key, _text(value)))
        else:
            parts.append("%s:%s" % (key, _number(value)))
    return "{%s}" % ",".join(parts)
