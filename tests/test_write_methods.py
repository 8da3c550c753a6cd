"""Document write methods and single-document reads: add, add_batch, delete, count, get_content,
prewarm_delete_path. Handles here sync every write (interval 0), so wal.bin on disk shows
exactly what each call logged."""
import inspect
import json
import subprocess
import sys
import textwrap
import threading

import pytest

import quelvarn
from storeutil import open_synced, skip_under_asan, wal_bytes

READ_ONLY_TEXT = (
    "this Quelvarn handle was opened read-only (open_readonly_wal=True) and cannot"
    + " " * 18
    + "modify the store"
)
NOT_AN_OBJECT = (
    r"^document metadata is not a JSON object this index can read \(.+\); "
    r"it would be stored but silently excluded from every metadata filter$"
)


@pytest.fixture
def h(store_dir):
    return open_synced(store_dir)


def test_documents_round_trip_and_survive_reopen(h, store_dir):
    h.add("plain", "hello world")
    h.add("full", "body text", title="A title", metadata='{"n": 3, "tag": "x"}', skip_index=["tag"])
    h.add("uni-\u00e9\u65e5\U0001f600", "Gr\u00fc\u00dfe \u65e5\u672c \U0001f389")
    h.add("nul\0id", "a\0b")
    h.add("empty", "")
    assert h.count() == 5
    # Embedded NULs are part of the strings, not terminators.
    assert h.get_content("nul") is None
    assert h.get_content("nul\0id") == "a\0b"
    assert h.get_content("empty") == ""
    assert h.get_content("missing") is None
    reopened = open_synced(store_dir)
    for handle in (h, reopened):
        assert handle.count() == 5
        assert handle.get_content("full") == "body text"
        assert handle.get_content("uni-\u00e9\u65e5\U0001f600") == "Gr\u00fc\u00dfe \u65e5\u672c \U0001f389"


def test_adding_a_live_id_logs_nothing_and_keeps_the_first_document(h, store_dir):
    h.add("a", "first", title="t1", metadata='{"k": 1}')
    before = wal_bytes(store_dir)
    assert h.add("a", "second", title="t2", metadata='{"k": 2}', skip_index=["k"]) is None
    assert h.add_batch(["a"], ["third"]) is None
    assert wal_bytes(store_dir) == before
    assert h.count() == 1
    assert h.get_content("a") == "first"


def test_validation_runs_before_the_live_id_shortcut(h, store_dir):
    h.add("a", "x")
    before = wal_bytes(store_dir)
    with pytest.raises(ValueError, match=NOT_AN_OBJECT):
        h.add("a", "x", metadata="[1]")
    assert wal_bytes(store_dir) == before


def test_delete_of_an_absent_id_logs_nothing(h, store_dir):
    h.add("a", "x")
    before = wal_bytes(store_dir)
    assert h.delete("b") is None
    assert h.delete("a") is None
    after_delete = wal_bytes(store_dir)
    assert len(after_delete) > len(before)
    assert h.delete("a") is None  # already gone
    assert wal_bytes(store_dir) == after_delete
    assert h.count() == 0
    assert h.get_content("a") is None


def test_delete_then_add_creates_a_fresh_document(h, store_dir):
    h.add("a", "old body")
    h.delete("a")
    h.add("a", "new body")
    assert h.count() == 1
    assert h.get_content("a") == "new body"
    reopened = open_synced(store_dir)
    assert reopened.count() == 1
    assert reopened.get_content("a") == "new body"


def test_batch_logs_the_same_records_as_the_equivalent_adds(tmp_path):
    batch = open_synced(str(tmp_path / "batch"))
    batch.add("live", "already here")
    batch.add_batch(
        ("a", "b", "a", "live", "c", "d"),
        ["x", "y", "dup loses", "ignored", "z", "w"],
        titles=["Ta", None, "Tdup", "Tlive"],  # shorter than ids: c and d have no title
        metadatas=['{"k": 1}', "{}", "{}", "{}", '{"k": 2}', '{"k": 3}', "extra item ignored"],
    )
    single = open_synced(str(tmp_path / "single"))
    single.add("live", "already here")
    single.add("a", "x", title="Ta", metadata='{"k": 1}')
    single.add("b", "y")
    single.add("c", "z", metadata='{"k": 2}')
    single.add("d", "w", metadata='{"k": 3}')
    assert wal_bytes(str(tmp_path / "batch")) == wal_bytes(str(tmp_path / "single"))
    assert batch.count() == 5
    assert batch.get_content("a") == "x"
    assert batch.get_content("live") == "already here"


def test_a_long_batch_indexes_what_the_equivalent_adds_index(tmp_path):
    # Long enough to be tokenized (and its metadata parsed) a chunk ahead on a second thread; a
    # few documents repeat an id (the first wins) and some have titles, accents, metadata or
    # nothing to index. Reopening replays the batch through the same ahead-of-time path.
    words = ["alpha", "beta", "gamma", "délta", "epsilon", "zeta", "eta", "thêta", "iota", "kappa"]
    ids, contents, titles, metas = [], [], [], []
    for i in range(1300):
        ids.append(f"d{i % 1250}")
        body = " ".join(words[(i * k) % len(words)] for k in range(1 + i % 7)) + f" unique{i}"
        contents.append("" if i % 97 == 0 else body)
        titles.append(f"Title {words[i % len(words)]} t{i}" if i % 3 == 0 else None)
        metas.append("{}" if i % 11 == 0 else json.dumps({"n": i, "tag": f"t{i % 4}"}))
    batch = quelvarn.Quelvarn(str(tmp_path / "batch"))
    batch.add_batch(ids, contents, titles=titles, metadatas=metas)
    single = quelvarn.Quelvarn(str(tmp_path / "single"))
    for doc_id, content, title, meta in zip(ids, contents, titles, metas):
        single.add(doc_id, content, title=title, metadata=meta)

    def check(h):
        assert h.count() == single.count() == 1250
        for q in words + ["alpha beta", "unique1200", "t999", "title thêta"]:
            got = h.search_bm25(q, limit=2000)
            assert got and got == single.search_bm25(q, limit=2000), q
        assert h.search_bm25("unique1299") == [], "a repeated id keeps its first document"
        for flt in ['{"tag": "t1"}', '{"n": {"$gte": 1000}}', '{"tag": {"$exists": false}}']:
            got = [item[0] for item in h.retrieve_items(flt)]
            assert got and got == [item[0] for item in single.retrieve_items(flt)], flt
        assert h.search_bm25("alpha", filter='{"tag": "t2"}', limit=2000) == single.search_bm25(
            "alpha", filter='{"tag": "t2"}', limit=2000
        )

    check(batch)
    del batch
    check(quelvarn.Quelvarn(str(tmp_path / "batch")))


@pytest.mark.parametrize(
    "bad_doc, message",
    [
        ({"metadatas": ["{}", "{}", "{}", "not json"]}, NOT_AN_OBJECT),
        ({"ids": ["0", "1", "2", "x" * 9, "4"]}, r"^document id is 9 bytes, exceeds the 8-byte limit$"),
        ({"titles": [None, None, None, "t" * 9]}, r"^document title is 9 bytes, exceeds the 8-byte limit$"),
        # The bad item repeats an earlier id: duplicates are validated too.
        (
            {"ids": ["0", "1", "2", "0", "4"], "metadatas": ["{}", "{}", "{}", "[]"]},
            NOT_AN_OBJECT,
        ),
    ],
)
def test_batch_precheck_failure_at_position_3_writes_nothing(h, store_dir, monkeypatch, bad_doc, message):
    monkeypatch.setenv("QUELVARN_MAX_FIELD_BYTES", "8")
    h.add("keep", "x")
    before = wal_bytes(store_dir)
    args = {"ids": ["0", "1", "2", "3", "4"], "contents": ["c"] * 5, "titles": None, "metadatas": None}
    args.update(bad_doc)
    with pytest.raises(ValueError, match=message):
        h.add_batch(**args)
    assert wal_bytes(store_dir) == before
    assert h.count() == 1
    assert [h.get_content(i) for i in "012"] == [None, None, None]


def test_empty_batch_and_length_mismatch(h, store_dir):
    assert h.add_batch([], []) is None
    assert h.add_batch([], [], titles=["t"], metadatas=["{}"]) is None
    assert wal_bytes(store_dir) == b""
    for ids, contents in ((["a"], []), ([], ["x"]), (["a", "b"], ["x"])):
        with pytest.raises(ValueError) as info:
            h.add_batch(ids, contents)
        assert str(info.value) == "ids and contents must have the same length"
    assert wal_bytes(store_dir) == b""
    assert h.count() == 0


def test_get_content_budget_is_four_bytes_per_utf8_byte(h):
    body = "h\u00e9llo \u65e5"  # 10 UTF-8 bytes
    h.add("a", body)
    h.add("empty", "")
    with pytest.raises(ValueError) as info:
        h.get_content("a", max_result_bytes=4 * 10 - 1)
    assert str(info.value) == "search result exceeds max_result_bytes"
    assert h.get_content("a", max_result_bytes=40) == body
    assert h.get_content("a", 2**64 - 1) == body
    assert h.get_content("empty", max_result_bytes=0) == ""
    # No document, nothing charged.
    assert h.get_content("missing", max_result_bytes=0) is None
    h.delete("a")
    assert h.get_content("a", max_result_bytes=0) is None


def test_content_limit_is_fixed_and_can_only_be_lowered(h, store_dir, monkeypatch):
    big = "a" * 100000001
    for raised in (None, "200000000"):
        if raised:
            monkeypatch.setenv("QUELVARN_MAX_CONTENT_BYTES", raised)
        with pytest.raises(ValueError) as info:
            h.add("big", big)
        assert str(info.value) == "document content is 100000001 bytes, exceeds the 100000000-byte limit"
    del big
    monkeypatch.setenv("QUELVARN_MAX_CONTENT_BYTES", "5")
    h.add("at-limit", "12345")
    with pytest.raises(ValueError) as info:
        h.add_batch(["ok", "long"], ["1", "123456"])
    assert str(info.value) == "document content is 6 bytes, exceeds the 5-byte limit"
    assert h.count() == 1
    assert h.get_content("at-limit") == "12345"


@pytest.mark.parametrize(
    "doc, message",
    [
        # Sizes are UTF-8 bytes, not characters.
        (("\u00e9" * 5, "c", None, "{}"), "document id is 10 bytes, exceeds the 8-byte limit"),
        (("a", "c", "title 9 b", "{}"), "document title is 9 bytes, exceeds the 8-byte limit"),
        (("a", "c", None, '{"k":123}'), "document metadata is 9 bytes, exceeds the 8-byte limit"),
        # First failure wins: content, then id, then title, then metadata.
        (("a" * 9, "c" * 5, "t" * 9, "{}" + " " * 9), "document content is 5 bytes, exceeds the 4-byte limit"),
        (("a" * 9, "c", "t" * 9, "{}" + " " * 9), "document id is 9 bytes, exceeds the 8-byte limit"),
        (("a", "c", "t" * 9, "{}" + " " * 9), "document title is 9 bytes, exceeds the 8-byte limit"),
    ],
)
def test_field_size_limits(h, store_dir, monkeypatch, doc, message):
    monkeypatch.setenv("QUELVARN_MAX_FIELD_BYTES", "8")
    monkeypatch.setenv("QUELVARN_MAX_CONTENT_BYTES", "4")
    doc_id, content, title, metadata = doc
    with pytest.raises(ValueError) as info:
        h.add(doc_id, content, title=title, metadata=metadata)
    assert str(info.value) == message
    assert wal_bytes(store_dir) == b""
    # Exactly at every limit is fine.
    h.add("\u00e9" * 4, "cccc", title="t" * 8, metadata='{"k":12}')
    assert h.count() == 1


def test_unparsable_size_limits_fall_back_to_the_defaults(h, monkeypatch):
    monkeypatch.setenv("QUELVARN_MAX_FIELD_BYTES", "eight")
    monkeypatch.setenv("QUELVARN_MAX_CONTENT_BYTES", "-1")
    h.add("x" * 20, "y" * 20, title="z" * 20)
    assert h.count() == 1


@pytest.mark.parametrize("metadata", ["[1, 2]", "not json", "42", '"text"', "null", '{"a": 1', '{"a": 1} extra'])
def test_metadata_that_is_not_a_json_object_is_refused(h, store_dir, metadata):
    with pytest.raises(ValueError, match=NOT_AN_OBJECT):
        h.add("a", "x", metadata=metadata)
    with pytest.raises(ValueError, match=NOT_AN_OBJECT):
        h.add_batch(["b"], ["y"], metadatas=[metadata])
    assert wal_bytes(store_dir) == b""
    assert h.count() == 0


@pytest.mark.parametrize("metadata", ["", "{}", '{"a": null}', '{"a": [1, {"b": 2.5}], "c": "\u00e9"}', '{"id": 1, "_id": "x"}'])
def test_metadata_objects_and_empty_text_are_accepted(h, metadata):
    h.add("a", "x", metadata=metadata)
    assert h.count() == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda h: h.add(1, "x"),
        lambda h: h.add("a", None),
        lambda h: h.add("a", b"x"),
        lambda h: h.add("a", "x", title=5),
        lambda h: h.add("a", "x", metadata={"k": 1}),
        lambda h: h.add("a", "x", skip_index="k"),
        lambda h: h.add("a", "x", skip_index=[1]),
        lambda h: h.add("a"),
        lambda h: h.add("a", "x", bogus=1),
        lambda h: h.add("a", "x", id="b"),
        lambda h: h.add("a", "x", None, None, None, None),
        lambda h: h.add_batch("ab", ["x", "y"]),
        lambda h: h.add_batch(["a"], "x"),
        lambda h: h.add_batch(["a", 1], ["x", "y"]),
        lambda h: h.add_batch(["a"], [None]),
        lambda h: h.add_batch(["a"], ["x"], titles="t"),
        lambda h: h.add_batch(["a"], ["x"], titles=[1]),
        lambda h: h.add_batch(["a"], ["x"], metadatas="{}"),
        lambda h: h.add_batch(["a"], ["x"], metadatas=[None]),
        lambda h: h.add_batch(["a"], ["x"], skip_index="k"),
        lambda h: h.add_batch((x for x in ["a"]), ["x"]),
        lambda h: h.add_batch(["a"]),
        lambda h: h.add_batch(ids=["a"], contents=["x"], extra=None),
        lambda h: h.delete(1),
        lambda h: h.delete(),
        lambda h: h.delete("a", "b"),
        lambda h: h.count(1),
        lambda h: h.get_content(None),
        lambda h: h.get_content("a", max_result_bytes="5"),
        lambda h: h.get_content("a", max_result_bytes=1.0),
        lambda h: h.prewarm_delete_path(True),
    ],
)
def test_wrong_argument_types_are_refused_without_writing(h, store_dir, call):
    with pytest.raises(TypeError):
        call(h)
    assert wal_bytes(store_dir) == b""
    assert h.count() == 0


def test_negative_budget_overflows(h):
    with pytest.raises(OverflowError):
        h.get_content("a", max_result_bytes=-1)


@pytest.mark.parametrize(
    "call",
    [
        lambda h: h.add("\ud800", "x"),
        lambda h: h.add("a", "x\udcff"),
        lambda h: h.add("a", "x", title="\udfff"),
        lambda h: h.add("a", "x", metadata='{"k": "\ud83d"}'),
        lambda h: h.add("a", "x", skip_index=["\ud800"]),
        # The bad item comes after a good one: the good one must not be written either.
        lambda h: h.add_batch(["good", "\ud800"], ["x", "y"]),
        lambda h: h.add_batch(["good"], ["x"], titles=["\ud800"]),
        lambda h: h.delete("\ud800"),
        lambda h: h.get_content("\ud800"),
    ],
)
def test_lone_surrogates_fail_cleanly(h, store_dir, call):
    with pytest.raises(Exception):
        call(h)
    assert wal_bytes(store_dir) == b""
    assert h.count() == 0
    h.add("after", "still works")
    assert h.get_content("after") == "still works"


def test_unicode_tuples_and_paired_surrogates_are_accepted(h):
    h.add_batch(("\U0001f600", "\u00e9"), ("smile \U0001f600", "accent"), titles=("\u00e9",), metadatas=('{"\u00e9": 1}',))
    assert h.get_content("\U0001f600") == "smile \U0001f600"
    assert h.count() == 2


SIGNATURES = {
    "add": "($self, id, content, title=None, metadata=None, skip_index=None)",
    "add_batch": "($self, ids, contents, titles=None, metadatas=None, skip_index=None)",
    "delete": "($self, id)",
    "count": "($self)",
    "get_content": "($self, id, max_result_bytes=None)",
    "prewarm_delete_path": "($self)",
    "_debug_fold_stats": "($self)",
    "_debug_delta_stats": "($self)",
}


@pytest.mark.parametrize("name, text", sorted(SIGNATURES.items()))
def test_method_signatures(h, name, text):
    assert getattr(quelvarn.Quelvarn, name).__text_signature__ == text
    bound = "(" + text[len("($self"):].lstrip(", ")
    assert str(inspect.signature(getattr(h, name))) == bound


def test_prewarm_delete_path_reports_stale_numeric_indexes(tmp_path, monkeypatch):
    small = open_synced(str(tmp_path / "small"))
    assert small.prewarm_delete_path() is False
    small.add("a", "x", metadata='{"n": 1}')
    small.delete("a")
    # Small stores clean numeric indexes on delete; there is nothing left to purge.
    assert small.prewarm_delete_path() is False

    # A store considered large leaves them stale on delete.
    monkeypatch.setenv("QUELVARN_REVERSE_REUSE_MAX_CAPACITY", "10")
    large = open_synced(str(tmp_path / "large"))
    large.add("a", "x", metadata='{"n": 1}')
    large.delete("absent")
    assert large.prewarm_delete_path() is False
    large.delete("a")
    assert large.prewarm_delete_path() is True
    assert large.prewarm_delete_path() is False


@pytest.fixture
def readonly_pair(store_dir):
    """A writer that stored three documents (one deleted) and a read-only handle opened after."""
    w = open_synced(store_dir)
    w.add_batch(["a", "b", "c"], ["alpha", "beta", "gamma"], titles=["A", None, "C"])
    w.delete("b")
    return w, quelvarn.Quelvarn(store_dir, open_readonly_wal=True)


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.add("new", "x"),
        lambda r: r.add("a", "x"),  # live id: the guard still comes first
        lambda r: r.add("big", "x" * 100000001),  # over the limit: the guard still comes first
        lambda r: r.add_batch(["new"], ["x"]),
        lambda r: r.add_batch([], []),
        lambda r: r.delete("a"),
        lambda r: r.delete("absent"),
        lambda r: r.prewarm_delete_path(),
    ],
)
def test_read_only_handle_refuses_every_write(readonly_pair, store_dir, call):
    _, r = readonly_pair
    before = wal_bytes(store_dir)
    with pytest.raises(PermissionError) as info:
        call(r)
    assert str(info.value) == READ_ONLY_TEXT
    assert wal_bytes(store_dir) == before
    assert r.count() == 2


def test_read_only_handle_sees_earlier_writes(readonly_pair):
    _, r = readonly_pair
    assert r.count() == 2
    assert r.get_content("a") == "alpha"
    assert r.get_content("b") is None
    assert r.get_content("c", max_result_bytes=20) == "gamma"
    # Argument checks that come before any store work still apply.
    with pytest.raises(ValueError, match="^ids and contents must have the same length$"):
        r.add_batch(["x"], [])
    with pytest.raises(TypeError):
        r.add(1, "x")


@pytest.mark.parametrize("interval", [0, 60000], ids=["synced", "buffered"])
def test_a_second_writer_on_the_same_files_catches_up_instead_of_overwriting(store_dir, interval):
    # Both handles start from the same tracked ends; a write through the second one first takes
    # in the first one's records (the log says where they went), so its own records go after
    # them, and each handle's later writes likewise.
    first = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=interval)
    second = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=interval)
    first.add("a", "written first", title="A", metadata='{"k": 1}')
    # Reads take in what peers acknowledged, too (handles skipping the read lock do not).
    assert second.get_content("a") == "written first"
    assert [r[0] for r in second.search("written", filter='{"k": 1}')] == ["a"]
    second.add("b", "written second", title="B", metadata='{"k": 2}')
    second.delete("a")
    first.add("c", "written third")
    for h in (first, second):
        assert (h.get_content("a"), h.get_content("b"), h.get_content("c")) == (
            None, "written second", "written third")
    assert [r[:4] for r in second.search("written", limit=5)] == [r[:4] for r in first.search("written", limit=5)]
    # After a peer's checkpoint the log no longer leads from this handle's state: a reopen.
    first.persist()
    with pytest.raises(quelvarn.RecoveryRequiredError, match="another handle wrote to this store"):
        second.add("d", "refused")
    del first, second
    reopened = quelvarn.Quelvarn(store_dir)
    assert (reopened.get_content("a"), reopened.get_content("b"), reopened.get_content("c"),
            reopened.get_content("d")) == (None, "written second", "written third", None)
    assert reopened.verify_integrity()["ok"]


@pytest.mark.parametrize("interval", [0, 60000], ids=["synced", "buffered"])
def test_opening_beside_an_idle_writer_leaves_its_documents_alone(store_dir, interval):
    # A writable open clears what lies past the documents the log holds. A writer that is
    # open but between calls has its records in the log file already (synced or not), so the
    # open finds its documents and clears none of their bytes; it may go on writing.
    first = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=interval)
    first.add("a", "alpha body", title="A", metadata='{"k": 1}')
    first.add_batch(["b", "c"], ["beta body", "gamma body"], titles=["B", "C"], metadatas=['{"k": 2}', '{"k": 3}'])
    second = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=interval)
    assert second.count() == 3
    del second
    expected = [("a", "alpha body", "A", '{"k": 1}'), ("b", "beta body", "B", '{"k": 2}'),
                ("c", "gamma body", "C", '{"k": 3}')]
    assert first.retrieve_items("{}") == expected
    first.add("d", "delta body", title="D", metadata='{"k": 4}')
    del first
    reopened = quelvarn.Quelvarn(store_dir)
    assert reopened.retrieve_items("{}") == expected + [("d", "delta body", "D", '{"k": 4}')]


def test_a_batch_keeps_its_texts_while_another_thread_drops_and_overwrites_them(tmp_path):
    # The store reads the texts in place with the interpreter lock released; a thread that
    # drops the only other references meanwhile (and fills the freed memory) changes nothing.
    def text(i):
        return "".join(chr(97 + (i * 7 + k) % 26) for k in range(1500)) + f" n{i}"

    n = 3000
    contents = [text(i) for i in range(n)]
    h = quelvarn.Quelvarn(str(tmp_path / "s"))
    started = threading.Event()
    junk = []

    def drop():
        started.wait()
        contents.clear()
        for i in range(n):
            junk.append("z" * 1500 + str(i))

    t = threading.Thread(target=drop)
    t.start()
    ids = [f"d{i}" for i in range(n)]
    # The other thread gets the interpreter only once add_batch lets go of it, after reading
    # its arguments.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(10.0)
    try:
        started.set()
        h.add_batch(ids, contents)
    finally:
        sys.setswitchinterval(interval)
    t.join()
    assert not contents and len(junk) == n
    assert all(h.get_content(f"d{i}") == text(i) for i in range(n))


@skip_under_asan
def test_a_batch_that_runs_out_of_memory_while_logging_leaves_nothing_behind(tmp_path):
    # In a child process whose address space is capped just above what it uses, the log
    # buffer cannot grow for the batch's second megabyte-sized record: the call fails and none
    # of its records may stay in wal.bin, or reopening would bring documents back.
    script = textwrap.dedent(
        """
        import os, resource, sys, quelvarn
        d = sys.argv[1]
        h = quelvarn.Quelvarn(d, wal_sync_interval_ms=0)
        h.add("first", "kept")
        before = os.path.getsize(os.path.join(d, "wal.bin"))
        texts = [("w%d " % i) * 250000 for i in range(8)]
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + 3 * 2**20, resource.RLIM_INFINITY))
        try:
            h.add_batch([f"big{i}" for i in range(8)], texts)
            outcome = "ok"
        except (MemoryError, OSError) as e:
            outcome = type(e).__name__
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        del h
        print(outcome, os.path.getsize(os.path.join(d, "wal.bin")) - before)
        """
    )
    store = str(tmp_path / "s")
    out = subprocess.run([sys.executable, "-c", script, store], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    outcome, grown = out.stdout.split()
    assert outcome != "ok" and grown == "0", out.stdout
    h = quelvarn.Quelvarn(store)
    assert h.count() == 1 and h.get_content("first") == "kept"


@skip_under_asan
def test_running_out_of_memory_while_reading_the_arguments_raises_memory_error(tmp_path):
    # The arguments are read before the store is called; an allocation failure there must
    # become MemoryError, not abort the process.
    script = textwrap.dedent(
        """
        import resource, sys, quelvarn
        h = quelvarn.Quelvarn(sys.argv[1])
        ids = [f"d{i}" for i in range(2_000_000)]
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + 3 * 2**20, resource.RLIM_INFINITY))
        try:
            h.add_batch(ids, ids)
            print("ok")
        except MemoryError:
            print("MemoryError")
        """
    )
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "s")], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "MemoryError", (out.returncode, out.stdout, out.stderr[-500:])


def test_a_batch_whose_storage_fails_midway_keeps_exactly_the_documents_before_it(tmp_path):
    # Under a file-size limit, the second large metadata (document 500's) makes metadata.bin
    # grow past the limit after the 500 documents before it were stored. Those stay committed
    # and are found by their words; nothing of the rest is, neither once a later document (which
    # takes the next id) is folded into the base nor after reopening.
    queries = ["common", "g3", "u499", "u500", "u501", "u505", "u511", "u512", "u699"]
    script = textwrap.dedent(
        """
        import json, resource, signal, sys, quelvarn
        h = quelvarn.Quelvarn(sys.argv[1])
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (30 << 20, 30 << 20))
        n = 700
        metas = ["{}"] * n
        metas[100] = metas[500] = json.dumps({"big": "x" * 9_500_000})
        try:
            h.add_batch([f"d{i}" for i in range(n)], [f"common u{i} g{i % 7}" for i in range(n)], metadatas=metas)
            error = "no error"
        except OSError as e:
            error = str(e)
        h.add("late", "common late u505")
        h.add_batch([f"f{i}" for i in range(300)], ["filler"] * 300)  # folds "late" into the base
        found = {q: sorted(r[0] for r in h.search(q, limit=2000)) for q in json.loads(sys.argv[2])}
        print(json.dumps([error, h.count(), found]))
        """
    )
    store = str(tmp_path / "s")
    out = subprocess.run(
        [sys.executable, "-c", script, store, json.dumps(queries)], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    error, count, found = json.loads(out.stdout)
    assert "the first 500 document(s) of the batch were committed; the rest were not" in error
    expected = {q: [] for q in queries}
    expected.update(
        common=sorted([f"d{i}" for i in range(500)] + ["late"]),
        g3=sorted(f"d{i}" for i in range(3, 500, 7)),
        u499=["d499"],
        u505=["late"],
    )
    assert (count, found) == (801, expected)

    h = quelvarn.Quelvarn(store)
    assert h.count() == 801
    assert {q: sorted(r[0] for r in h.search(q, limit=2000)) for q in queries} == expected
    assert h.get_content("d500") is None and h.get_content("d499") == "common u499 g2"
