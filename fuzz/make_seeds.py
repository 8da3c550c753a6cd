"""Writes seed inputs for the fuzz harnesses from files the library itself writes.

Run with the interpreter that has the quelvarn module installed:

    .venv/bin/python fuzz/make_seeds.py OUT_DIR

It builds a few small stores (documents with and without titles, metadata of every JSON type,
skip_index lists, deletes, a checkpoint, writes after it, a legacy-layout snapshot, vacuums
stopped at each stage) and copies their files into OUT_DIR/<harness>/. The hand-written
seeds that no store file covers (filters, queries, JSON texts) live in fuzz/seeds/.
"""
import hashlib
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

import quelvarn

SEP = b"\n#QVFILE#\n"  # the part separator of the witness harness
MAGIC = b"QWR2"

DOCS = [
    ("a1", "the quick brown fox jumps over the lazy dog", "Fox", '{"c": "red", "n": 5, "tags": ["a", "b"]}', None),
    ("a2", "straße café naïve 東京 😀", None, '{"n": 9007199254740993, "x": null, "f": false}', ["f"]),
    ("a3", "", "", "{}", []),
    ("a4", "new york new york", "City", '{"nested": {"deep": [1, 2.5e3, "s"]}, "n": -0.0}', ["nested", "n"]),
    ("a5", "x" * 300, "long", '{"n": 1e400}', None),
]


_seen = set()


def write(out, harness, name, data):
    """One seed file; the same bytes are kept once per harness (stores often share files)."""
    digest = hashlib.sha1(data).hexdigest()[:12]
    if (harness, digest) in _seen:
        return
    _seen.add((harness, digest))
    d = out / harness
    d.mkdir(parents=True, exist_ok=True)
    (d / (f"{name}-{digest}" if name else digest)).write_bytes(data)


def read(path):
    return path.read_bytes() if path.exists() else None


def records(wal):
    """The payloads of the v2 records at the front of a log."""
    out, pos = [], 0
    while len(wal) - pos >= 12 and wal[pos:pos + 4] == MAGIC:
        (n,) = struct.unpack_from("<I", wal, pos + 4)
        if pos + 12 + n > len(wal):
            break
        out.append(wal[pos + 12:pos + 12 + n])
        pos += 12 + n
    return out


def collect_store(out, store, tag):
    wal = read(store / "wal.bin")
    if wal:
        write(out, "wal_replay", f"{tag}-wal", wal)
        payloads = records(wal)
        for p in payloads:
            write(out, "wal_payload", None, p)
        if payloads:
            # Headerless records from before logs carried checksums: the bare payloads in a row.
            write(out, "wal_replay", f"{tag}-wal-legacy", b"".join(payloads))
            # A torn tail: the last record cut in half.
            write(out, "wal_replay", f"{tag}-wal-torn", wal[:len(wal) - len(payloads[-1]) // 2])
    snap = read(store / "snapshot.bin")
    if snap is not None:
        write(out, "snapshot_file", f"{tag}-snapshot", snap)
    manifest = read(store / "integrity.bin")
    if manifest is not None:
        write(out, "manifest", f"{tag}-integrity", manifest)
    parts = [read(store / n) for n in ("store.id", "snapshot.witness", "integrity.bin", "snapshot.bin")]
    if any(p is not None for p in parts):
        # Missing files can only be left out at the end of the sequence: keep what is there.
        while parts and parts[-1] is None:
            parts.pop()
        write(out, "witness", f"{tag}-witness", SEP.join(p or b"" for p in parts))
    journal = read(store / "vacuum.journal")
    if journal is not None:
        write(out, "vacuum_journal", None, journal)
        write(out, "json", None, journal)


def populate(path, checkpoint=True):
    with quelvarn.Quelvarn(str(path), wal_sync_interval_ms=0, auto_persist_wal=False) as s:
        for id, content, title, meta, skip in DOCS[:3]:
            s.add(id, content, title=title, metadata=meta, skip_index=skip)
        if checkpoint:
            s.persist()
        for id, content, title, meta, skip in DOCS[3:]:
            s.add(id, content, title=title, metadata=meta, skip_index=skip)
        s.add_batch(["b1", "b2"], ["batch one", "batch two"], ["t1", None], ['{"k": 1}'])
        s.delete("a1")
        s.delete("missing")


VACUUM_CHILD = r"""
import os, sys, quelvarn
s = quelvarn.Quelvarn(sys.argv[1], wal_sync_interval_ms=0, auto_persist_wal=False)
try:
    s.vacuum()
except Exception:
    pass
os._exit(0)  # leave whatever the stopped vacuum left, as a crash would
"""

VACUUM_STAGES = ["preparing", "replacing-files", "post-slot-compaction", "post-intent-write", "post-file-replace",
                 "commit-ready", "snapshot-temp-written", "snapshot-replaced", "wal-reset"]


def main():
    out = pathlib.Path(sys.argv[1])
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    for _, _, _, meta, _ in DOCS:
        write(out, "json", "metadata", meta.encode())
    with tempfile.TemporaryDirectory(prefix="qv-seeds-") as tmp:
        tmp = pathlib.Path(tmp)

        plain = tmp / "plain"
        populate(plain)
        collect_store(out, plain, "plain")

        # No checkpoint at all: the log holds everything, and no witness files exist.
        logonly = tmp / "logonly"
        populate(logonly, checkpoint=False)
        collect_store(out, logonly, "logonly")

        # The older snapshot layout a store may still have.
        legacy = tmp / "legacy"
        populate(legacy)
        with quelvarn.Quelvarn(str(legacy), wal_sync_interval_ms=0, auto_persist_wal=False) as s:
            s.persist()
        quelvarn._downgrade_snapshot_to_legacy_v3(str(legacy))
        collect_store(out, legacy, "legacy")

        for stage in VACUUM_STAGES:
            store = tmp / f"vac-{stage}"
            populate(store)
            env = dict(os.environ, QUELVARN_VACUUM_FAIL_STAGE=stage)
            subprocess.run([sys.executable, "-c", VACUUM_CHILD, str(store)], env=env, check=True,
                           stderr=subprocess.DEVNULL)
            collect_store(out, store, f"vac-{stage}")

    counts = {d.name: len(list(d.iterdir())) for d in sorted(out.iterdir())}
    print("seeds: " + ", ".join(f"{k} {v}" for k, v in counts.items()))


if __name__ == "__main__":
    main()
