"""Builds and takes apart event files in pure Python, independently of the
module under test: CRC-32C, record framing and the few protobuf encodings
the tests need (field numbers of the tensorboard schema). The one framing
helper of the Python tests and of fuzz/make_seeds.py."""

import struct


def _crc32c_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _crc32c_table()


def crc32c(data: bytes) -> int:
    c = 0xFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def masked_crc(data: bytes) -> int:
    c = crc32c(data)
    return (((c >> 15) | (c << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def header(length: int) -> bytes:
    """A record header claiming `length` payload bytes, its checksum right."""
    field = struct.pack("<Q", length)
    return field + struct.pack("<I", masked_crc(field))


def record(payload: bytes) -> bytes:
    return header(len(payload)) + payload + struct.pack("<I", masked_crc(payload))


def split_records(data: bytes):
    """Payloads of a well-formed file, checksums checked."""
    out, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack_from("<Q", data, pos)
        assert struct.unpack_from("<I", data, pos + 8)[0] == masked_crc(data[pos : pos + 8])
        payload = data[pos + 12 : pos + 12 + n]
        assert struct.unpack_from("<I", data, pos + 12 + n)[0] == masked_crc(payload)
        out.append(payload)
        pos += 16 + n
    return out


# ---- protobuf wire format ----


def varint(n: int) -> bytes:
    n &= (1 << 64) - 1  # negative int64 values take ten bytes
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def f_varint(field: int, n: int) -> bytes:
    return varint(field << 3) + varint(n)


def f_bytes(field: int, data) -> bytes:
    if isinstance(data, str):
        data = data.encode()
    return varint(field << 3 | 2) + varint(len(data)) + data


def f_double(field: int, x: float) -> bytes:
    return varint(field << 3 | 1) + struct.pack("<d", x)


def f_float(field: int, x: float) -> bytes:
    return varint(field << 3 | 5) + struct.pack("<f", x)


def parse(data: bytes):
    """Fields of one message as a list of (field number, value); value is an
    int for varints, bytes for length-delimited and fixed-width fields."""
    fields, pos = [], 0

    def read_varint():
        nonlocal pos
        shift = n = 0
        while True:
            b = data[pos]
            pos += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return n

    while pos < len(data):
        key = read_varint()
        field, wire = key >> 3, key & 7
        if wire == 0:
            fields.append((field, read_varint()))
        elif wire == 2:
            n = read_varint()
            fields.append((field, data[pos : pos + n]))
            pos += n
        else:
            size = 8 if wire == 1 else 4
            fields.append((field, data[pos : pos + size]))
            pos += size
    return fields


def field(data: bytes, number: int):
    return [v for f, v in parse(data) if f == number]


# ---- events ----


def event(wall_time=0.0, step=0, what=b"", source_writer=None) -> bytes:
    """An Event payload; `what` is an already encoded oneof member."""
    out = b""
    if wall_time:
        out += f_double(1, wall_time)
    if step:
        out += f_varint(2, step)
    out += what
    if source_writer is not None:
        out += f_bytes(10, f_bytes(1, source_writer) if source_writer else b"")
    return out


def summary(*values: bytes) -> bytes:
    return f_bytes(5, b"".join(f_bytes(1, v) for v in values))


def audio_wav(payload: bytes) -> bytes:
    """The WAV bytes of a one-value audio summary event."""
    (summ,) = field(payload, 5)
    (value,) = field(summ, 1)
    (audio,) = field(value, 6)
    (wav,) = field(audio, 4)
    return wav
