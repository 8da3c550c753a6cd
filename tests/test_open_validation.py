"""What an open checks before it hands out a handle: the files' sizes against sane limits, the
snapshot against the data files, and the data files against the lengths and CRC-32s integrity.bin
recorded at the last checkpoint. Every store here is written through the library, closed, and
then damaged on disk with plain file operations."""
import json
import os
import shutil
import zlib

import pytest

import quelvarn

COVERED = ["snapshot.bin", "docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin", "titles_offsets.bin",
           "metadata.bin", "meta_offsets.bin"]
BLOBS = ["docs.bin", "ids.bin", "titles.bin", "metadata.bin"]
TABLES = ["ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"]
STAGES = ["manifest-removed", "checkpoint-prepared", "snapshot-replaced", "manifest-written", "wal-reset"]

FATAL = "Quelvarn FATAL: refusing to open — on-disk integrity verification FAILED"
STALE = "Quelvarn: refusing to open — integrity.bin does not describe the files next to it"
MANIFEST_DAMAGED = "Quelvarn: refusing to open — integrity.bin itself is damaged: "
UNREADABLE_SNAPSHOT = "Quelvarn snapshot.bin exists but could not be read ("
REPAIRED = "Quelvarn Warning: derived offset table(s) [{}] did not match the integrity manifest"
SALVAGE_LOSS = "QUELVARN_ALLOW_SNAPSHOT_SALVAGE is set, so it is being IGNORED"


def row(i):
    return f"d{i}", f"title{i}", json.dumps({"n": i})


def write_docs(h, ids):
    for i in ids:
        id, title, meta = row(i)
        h.add(id, f"doc {i} alpha", title=title, metadata=meta)


def rows(h):
    """(id, title, metadata) of every document, as the search results give them."""
    return sorted(r[:1] + r[2:4] for r in h.search_bm25("alpha", limit=1000))


def expected_rows(ids):
    return sorted(row(i) for i in ids)


def build(path, checkpointed=20, logged=0):
    """A store with `checkpointed` documents in its snapshot and `logged` more in the log only.
    Returns the manifest as verify_integrity reported it right after the checkpoint."""
    h = quelvarn.Quelvarn(path, wal_sync_interval_ms=0)
    write_docs(h, range(checkpointed))
    h.persist()
    manifest = {f["name"]: f for f in h.verify_integrity()["files"]}
    write_docs(h, range(checkpointed, checkpointed + logged))
    del h
    return manifest


def flip(path, name, offset):
    with open(os.path.join(path, name), "r+b") as f:
        f.seek(offset)
        b = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([b ^ 0x40]))


def crc_of(path, name, length):
    with open(os.path.join(path, name), "rb") as f:
        return zlib.crc32(f.read(length))


def mismatch(path, name, manifest):
    """The report's line for a covered file whose bytes no longer match, its length unchanged."""
    e = manifest[name]
    got = crc_of(path, name, e["expected_len"])
    return (f"{name}: expected len={e['expected_len']} crc={e['expected_crc']:08x}, "
            f"got len={e['expected_len']} crc={got:08x}")


def open_refused(path, **kwargs):
    with pytest.raises(OSError) as info:
        quelvarn.Quelvarn(path, **kwargs)
    return str(info.value)


# ---------------------------------------------------------------------------------------------
# verify_integrity

def test_report_covers_what_the_last_checkpoint_recorded(store_dir):
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    assert h.verify_integrity() == {"ok": True, "verified": False, "format_version": None, "errors": [],
                                    "files": []}
    write_docs(h, range(20))
    h.persist()
    r = h.verify_integrity()
    assert list(r) == ["ok", "verified", "format_version", "errors", "files"]
    assert (r["ok"], r["verified"], r["format_version"], r["errors"]) == (True, True, 1, [])
    assert [f["name"] for f in r["files"]] == COVERED
    for f in r["files"]:
        assert list(f) == ["name", "ok", "expected_len", "expected_crc", "actual_len", "actual_crc"]
        # The recorded digest is the plain CRC-32 of the file's live prefix.
        assert f["ok"] and (f["actual_len"], f["actual_crc"]) == (f["expected_len"], f["expected_crc"])
        assert f["expected_crc"] == crc_of(store_dir, f["name"], f["expected_len"])
    sizes = {f["name"]: f["expected_len"] for f in r["files"]}
    assert sizes["snapshot.bin"] == os.path.getsize(os.path.join(store_dir, "snapshot.bin"))
    assert all(sizes[t] == 800000 for t in TABLES)
    assert all(0 < sizes[b] < os.path.getsize(os.path.join(store_dir, b)) for b in BLOBS)

    # Writes since the checkpoint rewrite offset slots in place: only the blobs' old prefixes
    # and the snapshot can still be held to the manifest.
    write_docs(h, [20])
    r = h.verify_integrity()
    assert r["ok"] and [f["name"] for f in r["files"]] == ["snapshot.bin"] + BLOBS
    assert all(f["expected_len"] == sizes[f["name"]] for f in r["files"])

    r = h.verify_integrity(flush=True)
    assert r["ok"] and [f["name"] for f in r["files"]] == COVERED
    grown = {f["name"]: f["expected_len"] for f in r["files"]}
    assert all(grown[b] > sizes[b] for b in BLOBS)
    assert os.path.getsize(os.path.join(store_dir, "wal.bin")) == 0
    del h
    assert quelvarn.Quelvarn(store_dir).count() == 21

    ro = quelvarn.Quelvarn(store_dir, open_readonly_wal=True)
    assert ro.verify_integrity()["ok"]
    with pytest.raises(PermissionError):
        ro.verify_integrity(flush=True)


def _flip_docs(path):
    flip(path, "docs.bin", 3)


def _remove_metadata(path):
    os.rename(os.path.join(path, "metadata.bin"), os.path.join(path, "moved"))


def _metadata_is_a_directory(path):
    _remove_metadata(path)
    os.mkdir(os.path.join(path, "metadata.bin"))


@pytest.mark.parametrize("damage", [_flip_docs, _remove_metadata, _metadata_is_a_directory])
def test_report_names_each_damaged_file(store_dir, damage):
    manifest = build(store_dir)
    h = quelvarn.Quelvarn(store_dir)
    damage(store_dir)
    r = h.verify_integrity()
    assert (r["ok"], r["verified"]) == (False, True)
    bad = [f for f in r["files"] if not f["ok"]]
    assert len(bad) == 1 and len(r["files"]) == 8
    name = bad[0]["name"]
    if damage is _flip_docs:
        assert r["errors"] == [mismatch(store_dir, name, manifest)]
    else:
        e = manifest[name]
        assert name == "metadata.bin" and (bad[0]["actual_len"], bad[0]["actual_crc"]) == (0, 0)
        assert len(r["errors"]) == 1 and r["errors"][0].startswith(
            f"metadata.bin: named by integrity.bin (len={e['expected_len']} crc={e['expected_crc']:08x}) "
            "but could not be read (")


def test_report_on_a_damaged_manifest_and_a_checkpoint_that_replaces_it(store_dir):
    build(store_dir)
    h = quelvarn.Quelvarn(store_dir)
    path = os.path.join(store_dir, "integrity.bin")
    size = os.path.getsize(path)
    flip(store_dir, "integrity.bin", 20)
    assert h.verify_integrity() == {
        "ok": False, "verified": True, "format_version": None, "files": [],
        "errors": [f"integrity.bin is present ({size} bytes) but is not a self-consistent manifest "
                   "(bad magic, bad self-CRC, or truncated)"]}
    r = h.verify_integrity(flush=True)
    assert r["ok"] and [f["name"] for f in r["files"]] == COVERED


# ---------------------------------------------------------------------------------------------
# The at-rest check of an open

@pytest.mark.parametrize("logged", [0, 4], ids=["log empty", "log not empty"])
@pytest.mark.parametrize("flips", [
    [("docs.bin", 3)], [("ids.bin", 3)], [("titles.bin", 3)], [("metadata.bin", 3)],
    [("metadata.bin", 5), ("docs.bin", 7)],
    [("docs.bin", 3), ("titles_offsets.bin", 16)],  # a broken blob is not a table to rebuild
], ids=lambda flips: "+".join(name for name, _ in flips))
def test_a_changed_byte_in_a_covered_blob_refuses_the_open(store_dir, logged, flips):
    manifest = build(store_dir, logged=logged)
    for name, offset in flips:
        flip(store_dir, name, offset)
    # Issues come in manifest order; with writes in the log the tables are not held to it.
    counted = [name for name in COVERED if name in dict(flips) and (logged == 0 or name not in TABLES)]
    issues = "; ".join(mismatch(store_dir, name, manifest) for name in counted)
    text = open_refused(store_dir)
    assert text.startswith(f"{FATAL} ({len(counted)} issue(s)): {issues}. "), text
    assert open_refused(store_dir) == text  # the refusal changed nothing it checks


@pytest.mark.parametrize("logged", [0, 4], ids=["log empty", "log not empty"])
def test_bytes_past_the_covered_prefix_are_not_checked(store_dir, logged):
    manifest = build(store_dir, logged=logged)
    for name in BLOBS:
        flip(store_dir, name, manifest[name]["expected_len"] + 50)
    h = quelvarn.Quelvarn(store_dir)
    assert rows(h) == expected_rows(range(20 + logged))
    assert h.verify_integrity()["ok"]


@pytest.mark.parametrize("table", TABLES)
def test_a_damaged_offset_table_is_rebuilt_when_the_log_is_empty(store_dir, capfd, table):
    build(store_dir)
    flip(store_dir, table, 2 * 8 + 1)  # the slot of the third document
    capfd.readouterr()
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    err = capfd.readouterr().err
    assert err.startswith(REPAIRED.format(table)) and err.count("\n") == 1, err
    assert rows(h) == expected_rows(range(20))
    assert h.get_content("d2") == "doc 2 alpha"
    r = h.verify_integrity()
    assert r["ok"] and len(r["files"]) == 8
    del h
    # The repair checkpointed, so with the log still empty the tables are held to the manifest
    # again, and pass.
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    assert capfd.readouterr().err == ""
    write_docs(h, [20])
    assert rows(h) == expected_rows(range(21))


def test_table_repair_can_be_turned_off(store_dir, monkeypatch):
    manifest = build(store_dir)
    flip(store_dir, "titles_offsets.bin", 17)
    before = open(os.path.join(store_dir, "titles_offsets.bin"), "rb").read()
    monkeypatch.setenv("QUELVARN_ALLOW_INTEGRITY_REPAIR", "0")
    text = open_refused(store_dir)
    assert text.startswith(f"{STALE} (1 issue(s)): {mismatch(store_dir, 'titles_offsets.bin', manifest)}. "), text
    assert open(os.path.join(store_dir, "titles_offsets.bin"), "rb").read() == before
    monkeypatch.setenv("QUELVARN_ALLOW_INTEGRITY_REPAIR", "1")
    assert rows(quelvarn.Quelvarn(store_dir)) == expected_rows(range(20))


def _flip_manifest_at(offset):
    def damage(path, tmp_path):
        flip(path, "integrity.bin", offset)
    return damage


def _cut_manifest(path, tmp_path):
    p = os.path.join(path, "integrity.bin")
    os.truncate(p, os.path.getsize(p) - 10)


def _manifest_of_an_earlier_checkpoint(path, tmp_path):
    old = str(tmp_path / "old-manifest")
    shutil.copy(os.path.join(path, "integrity.bin"), old)
    h = quelvarn.Quelvarn(path, wal_sync_interval_ms=0)
    write_docs(h, [20])
    h.persist()
    del h
    shutil.copy(old, os.path.join(path, "integrity.bin"))
    return 21


def _not_a_manifest(size):
    return (f"{MANIFEST_DAMAGED}integrity.bin is present ({size} bytes) but is not a self-consistent manifest "
            "(bad magic, bad self-CRC, or truncated). ")


@pytest.mark.parametrize("damage, refusal", [
    (_flip_manifest_at(0), _not_a_manifest(266)),
    (_flip_manifest_at(12), _not_a_manifest(266)),
    (_flip_manifest_at(16), _not_a_manifest(266)),
    (_flip_manifest_at(265), _not_a_manifest(266)),
    (_cut_manifest, _not_a_manifest(256)),
    (_manifest_of_an_earlier_checkpoint, UNREADABLE_SNAPSHOT + "integrity.bin does not describe the files next "
                                                               "to it: its snapshot digest differs from "
                                                               "snapshot.witness."),
], ids=["magic", "self-crc", "payload", "last byte", "cut", "earlier checkpoint"])
def test_a_bad_manifest_refuses_the_open_until_it_is_deleted(tmp_path, store_dir, damage, refusal):
    build(store_dir)
    assert os.path.getsize(os.path.join(store_dir, "integrity.bin")) == 266
    count = damage(store_dir, tmp_path) or 20
    text = open_refused(store_dir)
    assert text.startswith(refusal), text
    assert "DELETE integrity.bin" in text

    os.remove(os.path.join(store_dir, "integrity.bin"))
    h = quelvarn.Quelvarn(store_dir)
    assert h.count() == count and rows(h) == expected_rows(range(count))
    assert h.verify_integrity()["verified"] is False
    h.persist()
    r = h.verify_integrity()
    assert r["ok"] and r["verified"] and len(r["files"]) == 8


# ---------------------------------------------------------------------------------------------
# A snapshot that cannot be used, and salvage from the log

def _flip_snapshot(path, tmp_path):
    flip(path, "snapshot.bin", 100)


def _from_another_store(name):
    def damage(path, tmp_path):
        other = str(tmp_path / "other")
        build(other, checkpointed=3)
        shutil.copy(os.path.join(other, name), os.path.join(path, name))
    return damage


@pytest.mark.parametrize("damage, reason", [
    # Where the flipped byte lands depends on the layout of the hash maps written: in a
    # structure (the decode fails) or in a term's text (the decode succeeds, the CRC does not).
    (_flip_snapshot, ("snapshot.bin does not contain one complete known layout",
                      "snapshot.bin digest differs from snapshot.witness")),
    (_from_another_store("store.id"), "snapshot.witness belongs to another store"),
    (_from_another_store("snapshot.witness"), "snapshot.witness belongs to another store"),
], ids=["snapshot flipped", "foreign store.id", "foreign witness"])
def test_salvage_of_an_unreadable_snapshot_keeps_exactly_the_log(tmp_path, store_dir, capfd, monkeypatch,
                                                                 damage, reason):
    build(store_dir, logged=5)
    damage(store_dir, tmp_path)
    refusal = open_refused(store_dir)
    if isinstance(reason, tuple):
        reason = next((r for r in reason if refusal.startswith(f"{UNREADABLE_SNAPSHOT}{r})")), reason[0])
    assert refusal.startswith(f"{UNREADABLE_SNAPSHOT}{reason}). Refusing to open: ")

    monkeypatch.setenv("QUELVARN_ALLOW_SNAPSHOT_SALVAGE", "1")
    capfd.readouterr()
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    err = capfd.readouterr().err
    assert err.startswith(f"Warning: Quelvarn snapshot.bin is corrupt or incompatible ({reason}). "), err
    assert SALVAGE_LOSS in err and "IS LOST" in err
    assert rows(h) == expected_rows(range(20, 25)) and h.get_content("d0") is None
    # The salvaged state is checkpointed at once, with a witness and manifest of its own.
    r = h.verify_integrity()
    assert r["ok"] and r["verified"] and len(r["files"]) == 8
    write_docs(h, [25])
    h.persist()
    del h

    monkeypatch.delenv("QUELVARN_ALLOW_SNAPSHOT_SALVAGE")
    h = quelvarn.Quelvarn(store_dir)
    assert capfd.readouterr().err == ""
    assert rows(h) == expected_rows(range(20, 26))
    r = h.verify_integrity()
    assert r["ok"] and r["verified"]


def test_docs_shorter_than_the_snapshot_refuses_or_salvages(store_dir, capfd, monkeypatch):
    manifest = build(store_dir, logged=5)
    os.truncate(os.path.join(store_dir, "docs.bin"), 5)
    why = f"snapshot next_doc_offset {manifest['docs.bin']['expected_len']} exceeds docs.bin length 5"
    assert open_refused(store_dir).startswith(
        f"Quelvarn snapshot.bin does not match the data files ({why}). Refusing to open: ")
    assert os.path.getsize(os.path.join(store_dir, "docs.bin")) == 5

    monkeypatch.setenv("QUELVARN_ALLOW_SNAPSHOT_SALVAGE", "1")
    capfd.readouterr()
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    err = capfd.readouterr().err
    assert err.startswith(f"Warning: Quelvarn snapshot.bin failed storage validation ({why}). {SALVAGE_LOSS}"), err
    assert rows(h) == expected_rows(range(20, 25))
    assert h.verify_integrity()["verified"]
    write_docs(h, [25])
    h.persist()
    del h
    monkeypatch.delenv("QUELVARN_ALLOW_SNAPSHOT_SALVAGE")
    h = quelvarn.Quelvarn(store_dir)
    assert rows(h) == expected_rows(range(20, 26)) and h.verify_integrity()["ok"]


def test_an_open_after_a_salvage_does_not_bring_back_the_rejected_snapshot(store_dir, monkeypatch, capfd):
    # The rejected snapshot's documents lie in regions of docs.bin that the salvage rewrote:
    # loading it again would cross-wire them with the rebuilt ones.
    build(store_dir, logged=5)
    os.truncate(os.path.join(store_dir, "docs.bin"), 5)
    monkeypatch.setenv("QUELVARN_ALLOW_SNAPSHOT_SALVAGE", "1")
    h = quelvarn.Quelvarn(store_dir)
    salvaged = rows(h)
    del h  # no explicit checkpoint in between
    monkeypatch.delenv("QUELVARN_ALLOW_SNAPSHOT_SALVAGE")
    capfd.readouterr()
    h = quelvarn.Quelvarn(store_dir)
    assert capfd.readouterr().err == ""
    assert rows(h) == salvaged == expected_rows(range(20, 25))


@pytest.mark.parametrize("blob", ["ids.bin", "titles.bin", "metadata.bin"])
def test_a_side_blob_shorter_than_the_snapshot_is_clamped_then_refused(store_dir, capfd, blob):
    manifest = build(store_dir)
    old = manifest[blob]["expected_len"]
    os.truncate(os.path.join(store_dir, blob), 50)
    capfd.readouterr()
    text = open_refused(store_dir)
    assert capfd.readouterr().err == (
        "Warning: Quelvarn snapshot.bin referenced file lengths beyond the on-disk bytes after recovery. "
        f"Clamping tracked lengths: {blob} {old}->50.\n")
    # Documents whose record was cut get an empty one past the cut before the check runs, so
    # the blob and the slots pointing there both differ from what the manifest recorded.
    table = {"ids.bin": "ids_offsets.bin", "titles.bin": "titles_offsets.bin",
             "metadata.bin": "meta_offsets.bin"}[blob]
    assert text.startswith(f"{FATAL} (2 issue(s)): {blob}: expected len={old} crc={manifest[blob]['expected_crc']:08x}, "
                           f"got len={old} crc="), text
    assert f"; {table}: expected len=" in text

    # Without the manifest the store opens with every document, and those whose field lay
    # below the cut keep it.
    os.remove(os.path.join(store_dir, "integrity.bin"))
    h = quelvarn.Quelvarn(store_dir)
    assert h.count() == 20 and len(rows(h)) == 20
    assert [h.get_content(f"d{i}") for i in (0, 1)] == ["doc 0 alpha", "doc 1 alpha"]
    assert row(0) in rows(h) and row(1) in rows(h)


@pytest.mark.parametrize("blob, field", [("ids.bin", 0), ("titles.bin", 1), ("metadata.bin", 2)])
def test_documents_past_a_clamped_end_read_back_nothing_not_anothers_bytes(store_dir, blob, field):
    build(store_dir)
    os.truncate(os.path.join(store_dir, blob), 50)
    os.remove(os.path.join(store_dir, "integrity.bin"))
    h = quelvarn.Quelvarn(store_dir)
    h.add("new", "doc 100 alpha", title="new title", metadata='{"n": 999}')
    fresh = ("new", "new title", '{"n": 999}')[field]
    hits = [r[:4] for r in h.search_bm25("alpha", limit=1000) if fresh in (r[0], r[2], r[3])[field]]
    assert len(hits) == 1
    cut = [r[:4] for r in h.search_bm25("alpha", limit=1000) if "\0" in (r[0], r[2], r[3])[field]]
    assert cut == []
    if blob == "ids.bin":
        # An id whose record was lost can be given to a new document.
        h.add("d15", "again alpha")
        assert h.get_content("d15") == "again alpha"


# ---------------------------------------------------------------------------------------------
# Sanitation of the files' sizes

def _size(path, name):
    return os.path.getsize(os.path.join(path, name))


@pytest.mark.parametrize("var, limit, refusal", [
    ("QUELVARN_MAX_OFFSET_SLOTS", 50000, "required offset capacity 100000 exceeds sane limit 50000"),
    ("QUELVARN_MAX_OFFSET_SLOTS", 99999, "required offset capacity 100000 exceeds sane limit 99999"),
    ("QUELVARN_MAX_OFFSET_SLOTS", 100000, None),
    ("QUELVARN_MAX_DOCS_FILE_BYTES", ("docs.bin", -1), "docs.bin exceeds sane limit: {len} bytes > {limit} bytes"),
    ("QUELVARN_MAX_DOCS_FILE_BYTES", ("docs.bin", 0), None),
    ("QUELVARN_MAX_SIDE_FILE_BYTES", ("ids.bin", -1), "ids.bin exceeds sane limit: {len} bytes > {limit} bytes"),
    ("QUELVARN_MAX_SIDE_FILE_BYTES", ("ids.bin", 0), None),
], ids=["slots-50000", "slots-99999", "slots-100000", "docs-under", "docs-equal", "side-under", "side-equal"])
def test_size_limits_refuse_writable_opens(store_dir, monkeypatch, var, limit, refusal):
    build(store_dir, logged=3)
    size = None
    if isinstance(limit, tuple):  # relative to a file's length
        size = _size(store_dir, limit[0])
        limit = size + limit[1]
    monkeypatch.setenv(var, str(limit))
    if refusal is None:
        assert rows(quelvarn.Quelvarn(store_dir)) == expected_rows(range(23))
        return
    assert open_refused(store_dir) == refusal.format(len=size, limit=limit)
    # A read-only open sizes nothing, so the limits do not apply to it.
    assert quelvarn.Quelvarn(store_dir, open_readonly_wal=True).count() == 23
    monkeypatch.delenv(var)
    assert quelvarn.Quelvarn(store_dir).count() == 23


@pytest.mark.parametrize("small", [0, 1, 2, 3])
def test_side_files_are_checked_in_order(store_dir, monkeypatch, small):
    # A store that was only ever logged to: the blobs may shrink without touching the snapshot.
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    write_docs(h, [0])
    del h
    names = ["ids.bin", "titles.bin", "metadata.bin", "wal.bin"]
    for name in names[:small]:
        os.truncate(os.path.join(store_dir, name), 0)
    limit = _size(store_dir, "wal.bin") - 1
    monkeypatch.setenv("QUELVARN_MAX_SIDE_FILE_BYTES", str(limit))
    reported = names[small]
    assert open_refused(store_dir) == (
        f"{reported} exceeds sane limit: {_size(store_dir, reported)} bytes > {limit} bytes")


def test_offset_tables_are_made_once_and_left_alone(store_dir):
    quelvarn.Quelvarn(store_dir)
    assert sorted(n for n in os.listdir(store_dir) if not n.startswith(".")) == sorted(BLOBS + TABLES + ["wal.bin"])
    assert [_size(store_dir, t) for t in TABLES] == [800000] * 3

    def reopen_leaves_the_tables():
        for t in TABLES:
            os.utime(os.path.join(store_dir, t), ns=(10**18, 10**18))
        quelvarn.Quelvarn(store_dir)
        assert [os.stat(os.path.join(store_dir, t)).st_mtime_ns for t in TABLES] == [10**18] * 3

    reopen_leaves_the_tables()
    build(store_dir, checkpointed=3)
    reopen_leaves_the_tables()


@pytest.mark.parametrize("sizes, after", [
    ((800003, 800000, 800000), 800000),  # a torn last slot is cut
    ((800000, 799999, 800000), 800000),  # a short one is zero-extended
    ((800000, 800000, 800011), 800008),  # all grow to the longest whole-slot length
], ids=["torn", "short", "longer"])
def test_offset_tables_of_different_lengths_open(store_dir, sizes, after):
    build(store_dir, checkpointed=5, logged=2)
    for t, size in zip(TABLES, sizes):
        os.truncate(os.path.join(store_dir, t), size)
    h = quelvarn.Quelvarn(store_dir)
    assert [_size(store_dir, t) for t in TABLES] == [after] * 3
    assert rows(h) == expected_rows(range(7))


# ---------------------------------------------------------------------------------------------
# A checkpoint that failed part of the way

@pytest.mark.parametrize("stage", STAGES)
def test_the_open_after_a_failed_checkpoint_passes_its_check(store_dir, monkeypatch, stage):
    build(store_dir, logged=3)
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    write_docs(h, [23])
    monkeypatch.setenv("QUELVARN_PERSIST_FAIL_STAGE", stage)
    with pytest.raises(OSError):
        h.persist()
    del h
    monkeypatch.delenv("QUELVARN_PERSIST_FAIL_STAGE")
    h = quelvarn.Quelvarn(store_dir)
    assert rows(h) == expected_rows(range(24))
    r = h.verify_integrity()
    assert r["ok"], r
    h.persist()
    del h
    h = quelvarn.Quelvarn(store_dir)
    r = h.verify_integrity()
    assert r["ok"] and r["verified"] and len(r["files"]) == 8
