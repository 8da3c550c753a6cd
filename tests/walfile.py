"""Builds wal.bin contents byte by byte, so tests can write logs the writer never would
(torn, damaged, legacy) and compare what it did write against an independent encoding."""
import struct
import zlib

MAGIC = b"QWR2"
HEADER = 12


def _u32(v):
    return struct.pack("<I", v)


def _str(s):
    b = s if isinstance(s, bytes) else s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def add_payload(id, content, title=None, metadata="{}", skip_index=None):
    out = _u32(0) + _str(id) + _str(content)
    out += b"\x00" if title is None else b"\x01" + _str(title)
    out += _str(metadata)
    if skip_index is None:
        out += b"\x00"
    else:
        out += b"\x01" + struct.pack("<Q", len(skip_index)) + b"".join(_str(n) for n in skip_index)
    return out


def delete_payload(id):
    return _u32(1) + _str(id)


def record(payload, length=None, crc=None):
    """One checksummed record; `length` and `crc` override the true values to fake damage."""
    n = len(payload) if length is None else length
    c = zlib.crc32(payload) if crc is None else crc
    return MAGIC + _u32(n) + _u32(c) + payload


def add(*args, **kwargs):
    return record(add_payload(*args, **kwargs))


def delete(id):
    return record(delete_payload(id))
