"""The `quelvarn` maintenance commands (persist, verify, delete, vacuum, export, and what stats
says about checkpoints), run as a real subprocess."""
import gc
import json
import re

import pytest

import quelvarn
from test_cli import run

# (id, title, content, metadata text); the texts are stored as written, odd numbers included.
DOCS = [
    ("d1", "Boundary layers", "The boundary layer of a supersonic wing thickens.", '{"year": 1999, "tags": ["aero"]}'),
    ("d2", "", "Heat transfer in laminar flow over flat plates.", '{"year": 2005, "ratio": 2.50}'),
    ("d3", "Shock", "Transonic flow with shock waves, caf\u00e9 \u2014 \u4e2d\u6587.", '{\n  "year": 2010,\n  "n": null}'),
    ("d4", "Nozzles", "Flow through convergent nozzles at high speed.", "{}"),
]


def make_store(path, docs=DOCS, persist=False):
    store = quelvarn.Quelvarn(str(path))
    for doc_id, title, content, metadata in docs:
        store.add(doc_id, content, title, metadata)
    if persist:
        store.persist()
    del store
    gc.collect()  # the subprocesses below must find the store's lock free
    return path


@pytest.fixture
def store(tmp_path):
    return make_store(tmp_path / "store")


def stats(path) -> dict:
    r = run("stats", path, "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0x40]))


def test_persist_empties_the_log_and_verify_checks_the_checkpoint(store):
    before = stats(store)
    assert before["log_bytes"] > 0 and before["checkpoint_bytes"] is None and not before["integrity_manifest"]
    assert "checkpoint: none yet" in run("stats", store).stdout

    r = run("verify", store)
    assert r.returncode == 0 and "nothing to verify against yet" in r.stdout
    assert f"'quelvarn persist {store}' writes one" in r.stdout

    r = run("persist", store)
    assert r.returncode == 0, r.stderr
    assert f"the log (wal.bin) held {before['log_bytes']} B and is now empty" in r.stdout
    assert (store / "wal.bin").stat().st_size == 0
    after = stats(store)
    assert (after["log_bytes"], after["documents"], after["integrity_manifest"]) == (0, 4, True)
    assert after["checkpoint_bytes"] == (store / "snapshot.bin").stat().st_size
    assert "the log (wal.bin) was already empty" in run("persist", store).stdout

    r = run("verify", store)
    assert r.returncode == 0 and "ok: all 8 files match the manifest" in r.stdout
    assert any(line.split()[:2] == ["docs.bin", "OK"] for line in r.stdout.splitlines())

    # A write after the checkpoint leaves the offsets tables out until --flush checkpoints it.
    assert run("delete", store, "--id", "d4").returncode == 0
    report = json.loads(run("verify", store, "--json").stdout)
    assert report["ok"] and not any(f["name"].endswith("_offsets.bin") for f in report["files"])
    r = run("verify", store, "--flush", "--json")
    assert r.returncode == 0
    assert {"ids_offsets.bin", "meta_offsets.bin"} <= {f["name"] for f in json.loads(r.stdout)["files"]}
    assert (store / "wal.bin").stat().st_size == 0


@pytest.mark.parametrize(
    "damaged, options, where, message",
    [
        # A read-only check reads the files and reports each one.
        ("docs.bin", [], "stdout", "integrity check FAILED: 1 of 8 files does not match the manifest"),
        # A writable open checks the files itself and refuses the store.
        ("docs.bin", ["--flush"], "stderr", "integrity verification FAILED"),
        # A damaged checkpoint cannot be opened even for reading.
        ("snapshot.bin", [], "stderr", "snapshot.bin exists but could not be read"),
    ],
)
def test_verify_a_damaged_store_exits_1(tmp_path, damaged, options, where, message):
    path = make_store(tmp_path / "store", persist=True)
    manifest = json.loads(run("verify", path, "--json").stdout)
    live = {f["name"]: f["expected_len"] for f in manifest["files"]}[damaged]
    flip_byte(path / damaged, live // 2)

    r = run("verify", path, *options)
    assert r.returncode == 1
    out = getattr(r, where)
    assert message in out and damaged in out
    if where == "stdout":
        assert re.search(rf"^ +{damaged} +MISMATCH ", out, re.M)  # the file's own line
        assert not json.loads(run("verify", path, "--json").stdout)["ok"]


def test_delete_by_id_and_by_filter(store):
    r = run("delete", store, "--id", "d1", "--id", "nope", "--id", "d1")
    assert r.returncode == 0, r.stderr
    assert "deleted 1 document (1 of the 2 ids given was not in the store); the store now holds 3 documents" \
        in r.stdout

    r = run("delete", store, "--filter", '{"year": {"$gte": 2005}}')
    assert r.returncode == 0 and "deleted 2 documents matching the filter; the store now holds 1 document" in r.stdout
    assert stats(store)["documents"] == 1

    r = run("delete", store, "--id", "d1", "--json")
    assert json.loads(r.stdout) == {"store": str(store), "deleted": 0, "documents": 1, "absent_ids": 1}

    for args, message in [([], "one of the arguments --id --filter is required"),
                           (["--id", "d4", "--filter", "{}"], "not allowed with argument"),
                           (["--filter", "{bad"], "Invalid Filter JSON")]:
        r = run("delete", store, *args)
        assert r.returncode == 2 and message in r.stderr
    assert stats(store)["documents"] == 1


def test_vacuum_frees_the_space_of_deleted_documents(tmp_path):
    docs = [(str(i), "", f"word{i} " * 60, f'{{"k": {i % 4}}}') for i in range(2000)]
    path = make_store(tmp_path / "store", docs, persist=True)
    r = run("vacuum", path)
    assert r.returncode == 0 and r.stdout.startswith("nothing to compact (no deleted documents)")

    assert run("delete", path, "--filter", '{"k": {"$in": [0, 1, 2]}}').returncode == 0
    r = run("vacuum", path, "--json")
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert report["compacted"] and report["documents"] == 500
    assert report["disk_bytes_after"] < report["disk_bytes_before"] * 0.75
    assert run("vacuum", path).stdout.startswith("nothing to compact")

    run("delete", path, "--id", "3")
    r = run("vacuum", path)
    assert r.returncode == 0 and "compacted the store at" in r.stdout and "it holds 499 documents" in r.stdout


def read_export(text: str, fmt: str) -> list:
    lines = [json.loads(line) for line in text.splitlines()]
    if fmt == "jsonl":
        return [(d["id"], d["title"], d["content"], d["metadata"]) for d in lines]
    out = []
    for action, doc in zip(lines[::2], lines[1::2]):
        title, content = doc.pop("title"), doc.pop("content")
        out.append((action["index"]["_id"], title, content, doc))
    return out


@pytest.mark.parametrize("fmt", ["jsonl", "bulk"])
def test_export_round_trip(store, tmp_path, fmt):
    expected = [(i, t, c, json.loads(m)) for i, t, c, m in DOCS]
    r = run("export", store, "--format", fmt)
    assert r.returncode == 0 and r.stderr == ""  # no progress bar when stderr is not a terminal
    assert read_export(r.stdout, fmt) == expected
    assert '"ratio":2.50' in r.stdout  # numbers keep their stored digits

    target = tmp_path / "out.jsonl"
    r = run("export", store, "--format", fmt, "--filter", '{"year": {"$lt": 2008}}', "-o", target)
    assert r.returncode == 0 and r.stdout == f"exported 2 documents to {target}\n"
    assert read_export(target.read_text(encoding="utf-8"), fmt) == expected[:2]

    if fmt == "jsonl":
        # An export indexes back into the same documents.
        again = tmp_path / "again"
        assert run("index", again, target).returncode == 0
        assert read_export(run("export", again).stdout, fmt) == expected[:2]

    run("delete", store, "--id", "d2")
    assert [d[0] for d in read_export(run("export", store, "--format", fmt).stdout, fmt)] == ["d1", "d3", "d4"]

    r = run("export", store, "--filter", "{bad", "-o", target)
    assert r.returncode == 2 and "Invalid Filter JSON" in r.stderr
    assert len(read_export(target.read_text(encoding="utf-8"), fmt)) == 2  # the earlier file is left as it was


@pytest.mark.parametrize("command", [["verify"], ["persist"], ["vacuum"], ["delete", "--id", "x"], ["export"]])
def test_maintenance_commands_refuse_a_missing_store(tmp_path, command):
    path = tmp_path / "nowhere"
    r = run(command[0], path, *command[1:])
    assert r.returncode == 1 and "the directory does not exist" in r.stderr
    assert not path.exists()
