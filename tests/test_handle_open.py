"""Constructing a handle: argument conversion, the files of a new store, open failures."""
import gc
import os
import resource
import threading
import time
import weakref

import pytest

import quelvarn
from storeutil import skip_under_asan

DATA_FILES = {
    "docs.bin": 67108864,
    "ids.bin": 16777216,
    "titles.bin": 16777216,
    "metadata.bin": 16777216,
    "ids_offsets.bin": 800000,
    "titles_offsets.bin": 800000,
    "meta_offsets.bin": 800000,
}


def file_sizes(path):
    return {name: os.path.getsize(os.path.join(path, name)) for name in DATA_FILES}


def test_new_store_directory_gets_the_preallocated_data_files(tmp_path):
    path = str(tmp_path / "nested" / "store")
    quelvarn.Quelvarn(path)
    assert file_sizes(path) == DATA_FILES


def test_reopening_keeps_the_files_as_they_are(store_dir):
    h = quelvarn.Quelvarn(store_dir)
    del h
    quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0, proc_lock_timeout_ms=10, auto_persist_wal=False)
    assert file_sizes(store_dir) == DATA_FILES


def test_keyword_and_positional_options_are_accepted(store_dir):
    quelvarn.Quelvarn(store_dir, 0, 100, True, False, True, False)
    quelvarn.Quelvarn(storage_path=store_dir, wal_sync_interval_ms=2**64 - 1, proc_lock_timeout_ms=None)


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"storage_path": 1}, TypeError),
        ({"storage_path": b"/tmp/x"}, TypeError),
        ({"wal_sync_interval_ms": -1}, OverflowError),
        ({"wal_sync_interval_ms": 2**64}, OverflowError),
        ({"proc_lock_timeout_ms": -5}, OverflowError),
        ({"wal_sync_interval_ms": 1.5}, TypeError),
        ({"proc_lock_timeout_ms": "10"}, TypeError),
        ({"assume_external_process_lock": 1}, TypeError),
        ({"open_readonly_wal": None}, TypeError),
        ({"non_blocking_reads": "yes"}, TypeError),
        ({"auto_persist_wal": 0}, TypeError),
        ({"no_such_option": True}, TypeError),
    ],
)
def test_bad_arguments_are_refused_before_touching_the_disk(tmp_path, kwargs, exc):
    path = str(tmp_path / "store")
    args = {"storage_path": path, **kwargs}
    with pytest.raises(exc):
        quelvarn.Quelvarn(**args)
    assert not os.path.exists(path)


def test_missing_and_duplicated_arguments():
    with pytest.raises(TypeError):
        quelvarn.Quelvarn()
    with pytest.raises(TypeError):
        quelvarn.Quelvarn("/tmp/a", storage_path="/tmp/b")


def test_embedded_nul_in_path_is_refused(tmp_path):
    with pytest.raises(ValueError, match="null byte"):
        quelvarn.Quelvarn(str(tmp_path / "a\0b"))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "make_path, exc, text",
    [
        (lambda f: f, FileExistsError, "File exists (os error 17)"),
        (lambda f: os.path.join(f, "sub"), NotADirectoryError, "Not a directory (os error 20)"),
    ],
)
def test_path_blocked_by_a_file_raises_the_os_error(tmp_path, make_path, exc, text):
    blocker = tmp_path / "plain-file"
    blocker.write_text("not a store")
    with pytest.raises(exc) as info:
        quelvarn.Quelvarn(make_path(str(blocker)))
    assert str(info.value) == text
    assert blocker.read_text() == "not a store"


def test_read_only_open_of_a_missing_store_creates_nothing(tmp_path):
    path = str(tmp_path / "absent")
    with pytest.raises(FileNotFoundError, match=r"\(os error 2\)$"):
        quelvarn.Quelvarn(path, open_readonly_wal=True)
    assert not os.path.exists(path)


def test_read_only_open_does_not_grow_a_store(store_dir):
    quelvarn.Quelvarn(store_dir)
    quelvarn.Quelvarn(store_dir, open_readonly_wal=True)
    assert file_sizes(store_dir) == DATA_FILES


def test_unwritable_directory_raises_permission_error(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root ignores directory permissions")
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    with pytest.raises(PermissionError):
        quelvarn.Quelvarn(str(locked / "store"))


def test_handles_are_weakly_referencable_and_free_cleanly(store_dir):
    h = quelvarn.Quelvarn(store_dir)
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


def test_many_handles_on_one_directory(store_dir):
    handles = [quelvarn.Quelvarn(store_dir) for _ in range(20)]
    assert len({id(h) for h in handles}) == 20


def locked_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmLck:"):
                return int(line.split()[1])
    return 0


def wait_for(cond, secs=10.0):
    deadline = time.monotonic() + secs
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.02)
    return cond()


def may_lock(nbytes):
    """Whether this process may lock that much memory (limit, or the capability to exceed it)."""
    soft = resource.getrlimit(resource.RLIMIT_MEMLOCK)[0]
    if soft == resource.RLIM_INFINITY or soft >= nbytes:
        return True
    with open("/proc/self/status") as f:
        cap = next(int(line.split()[1], 16) for line in f if line.startswith("CapEff:"))
    return bool(cap & (1 << 14))  # CAP_IPC_LOCK


@pytest.mark.parametrize("lock", [
    pytest.param(True, marks=[pytest.mark.skipif(not may_lock(200 << 20), reason="locking memory is limited here"),
                              skip_under_asan]),
    False,
])
def test_large_data_files_are_read_and_locked_in_memory_for_as_long_as_the_store(store_dir, monkeypatch, lock):
    quelvarn.Quelvarn(store_dir).add("a", "alpha")
    monkeypatch.setenv("QUELVARN_AUTO_PREWARM_THRESHOLD_BYTES", "1")
    if not lock:
        monkeypatch.setenv("QUELVARN_DISABLE_MLOCK", "1")
    before = locked_kib()
    h = quelvarn.Quelvarn(store_dir)
    assert h.get_content("a") == "alpha"  # usable at once, while the files are read
    blobs_kib = sum(DATA_FILES[n] for n in ("docs.bin", "ids.bin", "titles.bin", "metadata.bin")) // 1024
    if lock:
        assert wait_for(lambda: locked_kib() - before >= blobs_kib), locked_kib()
    else:
        time.sleep(0.3)
        assert locked_kib() == before
    del h
    gc.collect()
    assert wait_for(lambda: locked_kib() == before), locked_kib()


def _store_files_open_here(path):
    """Descriptors and mappings of this process that point into the store directory."""
    real = os.path.realpath(path)
    fds = [os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
           if os.path.exists(f"/proc/self/fd/{fd}")]
    with open("/proc/self/maps") as f:
        maps = [line.split()[-1] for line in f if real in line]
    return [x for x in fds if x.startswith(real)] + maps


def test_close_releases_everything_and_later_calls_say_the_handle_is_closed(store_dir):
    with quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=1000) as s:
        assert repr(s) == f"<quelvarn.Quelvarn {store_dir!r}>"
        s.add("a", "alpha")  # synced at close, not by the interval
        assert _store_files_open_here(store_dir)
    assert _store_files_open_here(store_dir) == []
    assert repr(s) == "<quelvarn.Quelvarn (closed)>"
    for call in (lambda: s.count(), lambda: s.add("b", "beta"), lambda: s.search("alpha"), lambda: s.persist()):
        with pytest.raises(ValueError, match="handle is closed"):
            call()
    s.close()  # idempotent
    with pytest.raises(ValueError, match="handle is closed"):
        s.__enter__()
    # The same process reopens it, and the write was logged before the close returned.
    r = quelvarn.Quelvarn(store_dir, open_readonly_wal=True)
    assert r.count() == 1 and "read-only" in repr(r)
    assert quelvarn.__version__ and quelvarn.Quelvarn.__doc__.startswith("A full-text search store")


def test_close_while_another_thread_searches_waits_for_that_call(store_dir):
    s = quelvarn.Quelvarn(store_dir)
    s.add_batch([f"d{i}" for i in range(3000)], [f"alpha word{i % 50} " * 20 for i in range(3000)])
    results, errors = [], []

    def search_until_closed():
        while True:
            try:
                results.append(len(s.search_bm25("alpha word3", limit=50)))
            except ValueError as e:
                errors.append(str(e))
                return

    t = threading.Thread(target=search_until_closed)
    t.start()
    while not results:
        time.sleep(0.001)
    s.close()
    t.join()
    assert set(results) == {50} and errors and "closed" in errors[0]
    assert _store_files_open_here(store_dir) == []
