"""Reopening a store from wal.bin: what the writer logs, how replay rebuilds the documents, and
how it tells a torn tail (cut quietly) from damage inside the log (refused until an operator
decides)."""
import json
import os
import re
import struct
import subprocess
import sys

import pytest

import quelvarn
import walfile

CORRUPT_GAP = " " * 30
APPLY_GAP = " " * 42
INTACT_FOLLOWS = " — and an intact record follows it, so this is damage inside the log rather than an interrupted append"


def wal_path(store):
    return os.path.join(store, "wal.bin")


def read_wal(store):
    with open(wal_path(store), "rb") as f:
        return f.read()


def write_wal(store, data):
    with open(wal_path(store), "wb") as f:
        f.write(data)


@pytest.fixture
def store(store_dir):
    """An existing store directory whose wal.bin the test writes itself."""
    quelvarn.Quelvarn(store_dir)
    return store_dir


def contents(h, ids):
    """The live documents among `ids`, as {id: content}."""
    out = {}
    for i in ids:
        text = h.get_content(i)
        if text is not None:
            out[i] = text
    return out


def corrupt_message(pos, reason):
    """Pattern of the refusal for damage at `pos`; `reason` is a regular expression."""
    return (
        re.escape(f"Quelvarn wal.bin is corrupt at byte {pos} (")
        + reason
        + re.escape(
            "). This is a complete record that" + CORRUPT_GAP
            + "failed verification, not an interrupted append, so records after it cannot be" + CORRUPT_GAP
            + "recovered either. The WAL has NOT been modified. Set QUELVARN_ALLOW_WAL_SKIP=1" + CORRUPT_GAP
            + "to open with everything from that byte on DISCARDED."
        )
    )


def truncation_warning(pos, reason):
    return (
        re.escape(f"Warning: Quelvarn wal.bin is corrupt or truncated near byte {pos} (")
        + reason
        + re.escape("). Truncating to the last valid entry.\n")
    )


# ---------------------------------------------------------------------------------------------
# Round trip through the writer


def test_documents_survive_reopen(store_dir):
    h = quelvarn.Quelvarn(store_dir)
    h.add("a", "first body")
    h.add("ü-id", "grüße 日本語 🎉", title="Titel", metadata='{"lang": "de", "n": 3}', skip_index=["n"])
    h.add_batch(["b", "c", "b", "a"], ["bee", "sea", "second b loses", "a is live, ignored"], titles=["B", None])
    h.delete("c")
    h.delete("never-there")
    h.add("c", "sea, again")  # a re-add after a delete is a new document
    h.add("b", "b is live, ignored")
    h.delete("a")
    expected = {"ü-id": "grüße 日本語 🎉", "b": "bee", "c": "sea, again"}
    universe = ["a", "b", "c", "ü-id", "never-there"]
    assert contents(h, universe) == expected and h.count() == 3
    del h

    for kwargs in ({}, {"open_readonly_wal": True}, {}):
        h = quelvarn.Quelvarn(store_dir, **kwargs)
        assert contents(h, universe) == expected
        assert h.count() == 3
        del h


def test_a_long_log_replays_to_the_index_it_was_written_by(store_dir):
    # Thousands of records, read and tokenized ahead of being applied: every search answers as
    # it did before the reopen, deletes and re-adds included.
    words = ["alpha", "beta", "gamma", "délta", "epsilon", "zeta", "eta", "thêta", "iota", "kappa"]
    h = quelvarn.Quelvarn(store_dir)
    for i in range(2600):
        body = " ".join(words[(i * k) % len(words)] for k in range(1 + i % 7)) + f" unique{i}"
        h.add(f"d{i}", body, title=f"title {words[i % 10]} t{i}" if i % 3 == 0 else None)
        if i % 11 == 5:
            h.delete(f"d{i - 5}")
        if i % 97 == 50:
            h.add(f"d{i - 50}", f"again {words[i % 10]} unique{i}x")
    queries = words + ["alpha beta", "unique2599", "unique1550x", "t999", "title thêta", "unique0"]
    before = [h.search_bm25(q, limit=3000) for q in queries]
    count = h.count()
    del h
    h = quelvarn.Quelvarn(store_dir)
    assert h.count() == count
    assert [h.search_bm25(q, limit=3000) for q in queries] == before


def test_the_log_holds_one_record_per_effective_write(store_dir):
    # Compared against an independent encoding: a writer and reader that shared a mistake
    # would still round-trip, and only the bytes show it.
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    h.add("a", "alpha")
    h.add("t", "with title", title="", metadata='{"k": [1, 2]}', skip_index=[])
    h.add("s", "skipping", title="ﬁle", skip_index=["k", "ü"])
    h.add("a", "live id: not logged")
    h.add_batch(["x", "y", "x"], ["ex", "why", "dup: not logged"], titles=[None, "Y"], metadatas=["{}", '{"y": 1}'])
    h.delete("zzz")  # absent: not logged
    h.delete("a")
    expected = b"".join(
        [
            walfile.add("a", "alpha"),
            walfile.add("t", "with title", title="", metadata='{"k": [1, 2]}', skip_index=[]),
            walfile.add("s", "skipping", title="ﬁle", skip_index=["k", "ü"]),
            walfile.add("x", "ex"),
            walfile.add("y", "why", title="Y", metadata='{"y": 1}'),
            walfile.delete("a"),
        ]
    )
    assert read_wal(store_dir) == expected


def test_replay_stores_titles_and_metadata(store):
    write_wal(
        store,
        walfile.add("a", "body a", title="Tä", metadata='{"k": 1}', skip_index=["k"])
        + walfile.add("b", "body b"),
    )
    h = quelvarn.Quelvarn(store)
    assert contents(h, ["a", "b"]) == {"a": "body a", "b": "body b"}
    del h

    def records(name, n):
        with open(os.path.join(store, name), "rb") as f:
            data = f.read(4096)
        out, pos = [], 0
        for _ in range(n):
            (size,) = struct.unpack_from("<I", data, pos)
            out.append(data[pos + 4 : pos + 4 + size].decode())
            pos += 4 + size
        return out

    assert records("ids.bin", 2) == ["a", "b"]
    assert records("titles.bin", 2) == ["Tä", ""]  # no title is stored as an empty record
    assert records("metadata.bin", 2) == ['{"k": 1}', "{}"]


@pytest.mark.parametrize("initial", [None, b""], ids=["missing", "empty"])
def test_store_without_log_records_opens_empty(store, initial):
    if initial is None:
        os.remove(wal_path(store))
    else:
        write_wal(store, initial)
    h = quelvarn.Quelvarn(store, open_readonly_wal=True)
    assert h.count() == 0
    del h
    # A reader never creates the log in a directory a writer owns.
    assert os.path.exists(wal_path(store)) == (initial is not None)

    h = quelvarn.Quelvarn(store)
    assert h.count() == 0
    assert read_wal(store) == b""
    h.add("a", "alpha")
    del h
    assert quelvarn.Quelvarn(store).get_content("a") == "alpha"


def test_legacy_and_checksummed_records_replay_in_file_order(store):
    data = b"".join(
        [
            walfile.add_payload("a", "old a"),
            walfile.add("b", "bee"),
            walfile.delete_payload("a"),
            walfile.add("a", "new a"),
            walfile.add_payload("c", "sea", title="C", metadata='{"n": 1}', skip_index=["n"]),
            walfile.delete("b"),
            walfile.add_payload("d", "dee"),
        ]
    )
    write_wal(store, data)
    h = quelvarn.Quelvarn(store)
    assert contents(h, "abcd") == {"a": "new a", "c": "sea", "d": "dee"}
    assert h.count() == 3
    h.add("e", "appended after legacy records")
    del h
    assert read_wal(store) == data + walfile.add("e", "appended after legacy records")
    assert contents(quelvarn.Quelvarn(store), "abcde")["e"] == "appended after legacy records"


def test_replay_does_not_repeat_the_size_limits(store, monkeypatch):
    # A write acknowledged under the old limits must come back after they were lowered.
    write_wal(store, walfile.add("long-id", "x" * 100, title="a title", metadata='{"key": "value"}'))
    monkeypatch.setenv("QUELVARN_MAX_CONTENT_BYTES", "10")
    monkeypatch.setenv("QUELVARN_MAX_FIELD_BYTES", "5")
    h = quelvarn.Quelvarn(store)
    assert h.get_content("long-id") == "x" * 100
    with pytest.raises(ValueError):
        h.add("other", "x" * 100)


# ---------------------------------------------------------------------------------------------
# Torn tails

A = walfile.add("a", "alpha")
B = walfile.delete("a") + walfile.add("b", "bee", title="B")
C = walfile.add("c", "gamma ray", metadata='{"g": 1}')
C_LEN = len(C) - walfile.HEADER
PREFIX = A + B
KEPT = {"b": "bee"}

TORN = [
    # (name, tail after the last complete record, failure reason pattern)
    ("1 header byte", C[:1], r".+"),
    ("3 header bytes", C[:3], r".+"),
    ("magic only", C[:4], re.escape("truncated v2 WAL record header")),
    ("11 header bytes", C[:11], re.escape("truncated v2 WAL record header")),
    ("header, no payload", C[:12], re.escape(f"v2 WAL record length {C_LEN} exceeds 0 remaining bytes")),
    ("mid payload", C[:20], re.escape(f"v2 WAL record length {C_LEN} exceeds 8 remaining bytes")),
    ("last byte missing", C[:-1], re.escape(f"v2 WAL record length {C_LEN} exceeds {C_LEN - 1} remaining bytes")),
    ("legacy record cut", walfile.add_payload("c", "gamma")[:-5], r".+"),
    # A file extended but never written before a crash: zeros must not replay as documents.
    ("zero-filled space", bytes(100), re.escape("zero-filled bytes where a record should start")),
]


@pytest.mark.parametrize("tail, reason", [t[1:] for t in TORN], ids=[t[0] for t in TORN])
def test_torn_tail_is_cut_back_to_the_last_complete_record(store, capfd, tail, reason):
    write_wal(store, PREFIX + tail)

    # A reader sees the complete records and leaves the file to the writer.
    h = quelvarn.Quelvarn(store, open_readonly_wal=True)
    assert contents(h, "abc") == KEPT and h.count() == 1
    del h
    assert read_wal(store) == PREFIX + tail
    assert "Truncating" not in capfd.readouterr().err

    h = quelvarn.Quelvarn(store)
    assert contents(h, "abc") == KEPT and h.count() == 1
    assert re.fullmatch(truncation_warning(len(PREFIX), reason), capfd.readouterr().err)
    assert read_wal(store) == PREFIX
    # New writes land right after the last complete record, so they replay too.
    h.add("d", "after the cut")
    del h
    h = quelvarn.Quelvarn(store)
    assert contents(h, "abcd") == {**KEPT, "d": "after the cut"}
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------------------------------------
# Damage inside the log


def flip(rec, at):
    b = bytearray(rec)
    b[at] ^= 0x01
    return bytes(b)


def with_length(rec, n):
    return rec[:4] + struct.pack("<I", n) + rec[8:]


CRC = re.escape("v2 WAL record CRC mismatch (silent corruption)")
B1 = walfile.add("b", "bee")

DAMAGED = [
    # (name, file, offset of the damaged record, reason pattern, documents before it)
    ("payload byte of the last record", A + B1 + flip(C, 20), len(A + B1), CRC, {"a": "alpha", "b": "bee"}),
    ("payload byte of a middle record", A + flip(B1, 15) + C, len(A), CRC, {"a": "alpha"}),
    ("length shortened", A + with_length(B1, len(B1) - 13) + C, len(A), CRC, {"a": "alpha"}),
    (
        "length past the end, intact record after",
        A + with_length(B1, 1000) + C,
        len(A),
        re.escape(f"v2 WAL record length 1000 exceeds {len(B1 + C) - 12} remaining bytes" + INTACT_FOLLOWS),
        {"a": "alpha"},
    ),
    ("magic damaged, intact record after", A + b"QWR3" + B1[4:] + C, len(A), ".+" + re.escape(INTACT_FOLLOWS), {"a": "alpha"}),
    (
        "undecodable last record",
        A + walfile.record(b"\x07\x00\x00\x00" + walfile.delete_payload("a")[4:]),
        len(A),
        re.escape("v2 WAL record failed to decode: ") + ".+",
        {"a": "alpha"},
    ),
    (
        "payload with trailing bytes",
        A + walfile.record(walfile.delete_payload("a") + b"\x00"),
        len(A),
        re.escape("v2 WAL record failed to decode: ") + ".+",
        {"a": "alpha"},
    ),
]


@pytest.mark.parametrize("data, pos, reason, kept", [d[1:] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_damage_refuses_the_open_and_leaves_the_file(store, capfd, data, pos, reason, kept):
    write_wal(store, data)
    for kwargs in ({}, {"open_readonly_wal": True}):
        with pytest.raises(OSError) as info:
            quelvarn.Quelvarn(store, **kwargs)
        assert type(info.value) is OSError
        assert re.fullmatch(corrupt_message(pos, reason), str(info.value))
        assert read_wal(store) == data
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("data, pos, reason, kept", [d[1:] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_skip_variable_discards_everything_from_the_damage_on(store, capfd, monkeypatch, data, pos, reason, kept):
    write_wal(store, data)
    monkeypatch.setenv("QUELVARN_ALLOW_WAL_SKIP", "1")
    h = quelvarn.Quelvarn(store, open_readonly_wal=True)
    assert contents(h, "abc") == kept
    del h
    assert read_wal(store) == data

    h = quelvarn.Quelvarn(store)
    assert contents(h, "abc") == kept and h.count() == len(kept)
    assert re.fullmatch(truncation_warning(pos, reason), capfd.readouterr().err)
    del h
    assert read_wal(store) == data[:pos]

    monkeypatch.delenv("QUELVARN_ALLOW_WAL_SKIP")
    assert contents(quelvarn.Quelvarn(store), "abc") == kept


def test_oversized_log_is_refused_before_any_record_is_read(store, monkeypatch):
    good = A + B1
    write_wal(store, good)
    monkeypatch.setenv("QUELVARN_MAX_WAL_BYTES", str(len(good)))
    assert quelvarn.Quelvarn(store).count() == 2

    damaged = A + flip(B1, 15)
    write_wal(store, damaged)
    monkeypatch.setenv("QUELVARN_MAX_WAL_BYTES", str(len(damaged) - 1))
    for kwargs in ({}, {"open_readonly_wal": True}):
        with pytest.raises(OSError) as info:
            quelvarn.Quelvarn(store, **kwargs)
        # The size refusal wins over the damage a read would have found.
        assert str(info.value) == f"wal.bin exceeds sane limit: {len(damaged)} bytes > {len(damaged) - 1} bytes"
    assert read_wal(store) == damaged


# ---------------------------------------------------------------------------------------------
# Records that decode but cannot be applied

# A record whose metadata outgrows the preallocated metadata.bin needs the file to grow;
# a file-size limit below that makes the growth, and so the record, fail for real.
OPEN_UNDER_FILE_LIMIT = """
import json, resource, signal, sys
import quelvarn
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (32 << 20, 32 << 20))
try:
    h = quelvarn.Quelvarn(sys.argv[1])
except OSError as e:
    print(json.dumps({"error": str(e)}))
else:
    print(json.dumps({"docs": {i: h.get_content(i) for i in "abc"}, "count": h.count()}))
"""


def open_under_file_limit(store, **env):
    proc = subprocess.run(
        [sys.executable, "-c", OPEN_UNDER_FILE_LIMIT, store],
        env={**os.environ, **env},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout), proc.stderr


def test_unappliable_record_refuses_the_open_unless_skipping_is_allowed(store):
    big = walfile.add("b", "too big to store", metadata="m" * (16 << 20))
    data = A + big + C
    write_wal(store, data)
    cause = "File too large (os error 27)"

    result, err = open_under_file_limit(store)
    assert result == {
        "error": f"Quelvarn wal.bin record at byte {len(A)} is committed but could not be applied ({cause})."
        + APPLY_GAP
        + "The WAL has NOT been modified. Fix the cause (for example a lowered"
        + APPLY_GAP
        + "QUELVARN_MAX_* limit), or set QUELVARN_ALLOW_WAL_SKIP=1 to open while"
        + APPLY_GAP
        + "DISCARDING that acknowledged write."
    }
    assert err == ""
    assert read_wal(store) == data

    # Skipping discards only that record; replay goes on with the next one.
    result, err = open_under_file_limit(store, QUELVARN_ALLOW_WAL_SKIP="1")
    assert result == {"docs": {"a": "alpha", "b": None, "c": "gamma ray"}, "count": 2}
    assert err == (
        f"Warning: Quelvarn wal.bin record at byte {len(A)} could not be applied ({cause}); skipping it because "
        "QUELVARN_ALLOW_WAL_SKIP is set. THIS DISCARDS AN ACKNOWLEDGED WRITE.\n"
    )
    assert read_wal(store) == data
