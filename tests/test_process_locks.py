"""Coordination between processes and threads: the lock file every read and write method
takes, the interrupted-checkpoint flag, concurrent use of one handle, and the background
log-sync thread."""
import contextlib
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quelvarn
from probe import run_probe

READ_ONLY_TEXT = (
    "this Quelvarn handle was opened read-only (open_readonly_wal=True) and cannot"
    + " " * 18
    + "modify the store"
)

HOLDER = textwrap.dedent(
    """
    import fcntl, sys
    f = open(sys.argv[1], "rb")
    fcntl.flock(f, fcntl.LOCK_EX if sys.argv[2] == "exclusive" else fcntl.LOCK_SH)
    print("locked", flush=True)
    sys.stdin.readline()
    """
)


@contextlib.contextmanager
def held_by_other_process(store_dir, mode):
    """Another process holds `mode` flock on the store's lock file until the block ends."""
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, os.path.join(store_dir, ".proc_lock"), mode],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "locked"
        yield holder
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)


def timeout_text(kind, after, store_dir):
    return (
        f"Quelvarn process lock acquisition timed out: process {kind} lock timed out after {after} "
        f"(path={os.path.join(store_dir, '.proc_lock')})"
    )


def timed(call):
    t0 = time.monotonic()
    try:
        call()
    finally:
        timed.elapsed = time.monotonic() - t0


@pytest.fixture
def store_dir_with_doc(store_dir):
    quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0).add("a", "alpha")
    return store_dir


def wal_size(store_dir):
    return os.path.getsize(os.path.join(store_dir, "wal.bin"))


READS = [
    pytest.param(lambda h: h.count(), id="count"),
    pytest.param(lambda h: h.get_content("a"), id="get_content"),
]
WRITES = [
    pytest.param(lambda h: h.add("b", "beta"), id="add"),
    pytest.param(lambda h: h.add_batch(["b", "c"], ["beta", "gamma"]), id="add_batch"),
    pytest.param(lambda h: h.delete("a"), id="delete"),
    pytest.param(lambda h: h.prewarm_delete_path(), id="prewarm_delete_path"),
]


@pytest.mark.parametrize("read", READS)
def test_exclusive_holder_makes_reads_wait_then_time_out(store_dir_with_doc, read):
    h = quelvarn.Quelvarn(store_dir_with_doc, wal_sync_interval_ms=0, proc_lock_timeout_ms=200)
    with held_by_other_process(store_dir_with_doc, "exclusive"):
        with pytest.raises(TimeoutError) as info:
            timed(lambda: read(h))
        assert str(info.value) == timeout_text("read", "200ms", store_dir_with_doc)
        assert 0.19 <= timed.elapsed < 3
    # Nothing stays held after a failed acquisition.
    assert h.count() == 1
    assert h.get_content("a") == "alpha"


@pytest.mark.parametrize("write", WRITES)
def test_writes_time_out_without_logging(store_dir_with_doc, write):
    h = quelvarn.Quelvarn(store_dir_with_doc, wal_sync_interval_ms=0, proc_lock_timeout_ms=100)
    before = wal_size(store_dir_with_doc)
    with held_by_other_process(store_dir_with_doc, "shared"):
        assert h.count() == 1  # a shared holder does not block reads
        assert h.get_content("a") == "alpha"
        with pytest.raises(TimeoutError) as info:
            write(h)
        assert str(info.value) == timeout_text("write", "100ms", store_dir_with_doc)
    assert wal_size(store_dir_with_doc) == before
    assert h.count() == 1
    write(h)  # and works once the peer has gone


def test_zero_timeout_gives_up_at_once(store_dir_with_doc):
    h = quelvarn.Quelvarn(store_dir_with_doc, proc_lock_timeout_ms=0)
    with held_by_other_process(store_dir_with_doc, "exclusive"):
        with pytest.raises(TimeoutError) as info:
            timed(h.count)
        assert str(info.value) == timeout_text("read", "1ms", store_dir_with_doc)
        assert timed.elapsed < 0.5


def test_timeout_comes_from_the_environment_when_not_given(store_dir_with_doc, monkeypatch):
    monkeypatch.setenv("QUELVARN_PROC_LOCK_TIMEOUT_MS", "1500")
    h = quelvarn.Quelvarn(store_dir_with_doc)
    explicit = quelvarn.Quelvarn(store_dir_with_doc, proc_lock_timeout_ms=50)
    with held_by_other_process(store_dir_with_doc, "exclusive"):
        with pytest.raises(TimeoutError) as info:
            explicit.count()
        assert str(info.value) == timeout_text("read", "50ms", store_dir_with_doc)
        with pytest.raises(TimeoutError) as info:
            timed(h.count)
        assert str(info.value) == timeout_text("read", "1.5s", store_dir_with_doc)
        assert timed.elapsed >= 1.45


def test_opening_waits_for_the_write_lock(store_dir_with_doc):
    with held_by_other_process(store_dir_with_doc, "shared"):
        with pytest.raises(TimeoutError) as info:
            quelvarn.Quelvarn(store_dir_with_doc, proc_lock_timeout_ms=50)
        assert str(info.value) == timeout_text("write", "50ms", store_dir_with_doc)


def test_non_blocking_reads_ignore_the_peer_lock(store_dir_with_doc):
    h = quelvarn.Quelvarn(store_dir_with_doc, proc_lock_timeout_ms=100, non_blocking_reads=True)
    with held_by_other_process(store_dir_with_doc, "exclusive"):
        assert h.count() == 1
        assert h.get_content("a", max_result_bytes=20) == "alpha"
        with pytest.raises(TimeoutError, match="process write lock timed out"):
            h.add("b", "beta")


def test_read_only_refusal_comes_before_waiting(store_dir_with_doc):
    r = quelvarn.Quelvarn(store_dir_with_doc, open_readonly_wal=True, proc_lock_timeout_ms=5000)
    with held_by_other_process(store_dir_with_doc, "exclusive"):
        for call in (lambda: r.add("b", "x"), lambda: r.delete("a"), r.prewarm_delete_path):
            with pytest.raises(PermissionError) as info:
                timed(call)
            assert str(info.value) == READ_ONLY_TEXT
            assert timed.elapsed < 1


def test_interrupted_checkpoint_flag_blocks_writes_only(store_dir_with_doc):
    w = quelvarn.Quelvarn(store_dir_with_doc, wal_sync_interval_ms=0)
    r = quelvarn.Quelvarn(store_dir_with_doc, open_readonly_wal=True)
    lock_path = os.path.join(store_dir_with_doc, ".proc_lock")
    fd = os.open(lock_path, os.O_RDWR)
    try:
        # Another writer of the store raising the flag, as a checkpoint in progress does.
        os.pwrite(fd, b"\x01", 0)
        before = wal_size(store_dir_with_doc)
        for call in (lambda: w.add("b", "x"), lambda: w.add_batch(["b"], ["x"]), lambda: w.delete("a"),
                     w.prewarm_delete_path):
            with pytest.raises(quelvarn.RecoveryRequiredError) as info:
                call()
            assert str(info.value) == (
                "Quelvarn: an interrupted checkpoint needs a writable reopen before this handle can modify the store."
            )
        # A read-only handle is refused for being read-only first.
        with pytest.raises(PermissionError):
            r.add("b", "x")
        assert w.count() == 1
        assert w.get_content("a") == "alpha"
        assert wal_size(store_dir_with_doc) == before
        # The refused writes released the lock: the flag cleared, writing works again.
        os.pwrite(fd, b"\x00", 0)
        w.add("b", "beta")
        assert w.count() == 2
    finally:
        os.close(fd)


def test_a_write_waiting_for_a_peer_lets_other_threads_run(store_dir_with_doc):
    # If the waiting write kept the interpreter lock, this thread could not release the
    # peer and the write would time out instead.
    h = quelvarn.Quelvarn(store_dir_with_doc, wal_sync_interval_ms=0, proc_lock_timeout_ms=4000)
    outcome = []
    with held_by_other_process(store_dir_with_doc, "exclusive"):
        writer = threading.Thread(target=lambda: outcome.append(h.add("b", "beta")))
        t0 = time.monotonic()
        writer.start()
        time.sleep(0.3)
        assert writer.is_alive()
    writer.join(timeout=10)
    assert outcome == [None]
    assert 0.3 <= time.monotonic() - t0 < 3.5
    assert h.get_content("b") == "beta"


def test_threads_of_one_handle_write_and_count_concurrently(store_dir):
    h = quelvarn.Quelvarn(store_dir, proc_lock_timeout_ms=10)
    per_thread = 60
    errors = []
    barrier = threading.Barrier(8)

    def work(t):
        try:
            barrier.wait()
            for i in range(per_thread):
                h.add(f"t{t}-{i}", f"thread {t} document {i}")
                # This thread's live documents are complete writes, so they are always counted.
                assert h.count() >= i + 1 - (i + 2) // 3
                assert h.get_content(f"t{t}-{i}") == f"thread {t} document {i}"
                if i % 3 == 0:
                    h.delete(f"t{t}-{i}")
        except Exception as exc:  # collected: assertions in threads do not fail the test
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == []
    assert h.count() == 8 * (per_thread - per_thread // 3)
    # The log holds exactly what the threads acknowledged.
    del h
    assert quelvarn.Quelvarn(store_dir).count() == 8 * (per_thread - per_thread // 3)


FLUSHER_PROBE = textwrap.dedent(
    """
    import os, sys, time
    import quelvarn

    def flushers():
        return thread_names().count("quelvarn-wal-sync"[:15])

    def settled():
        deadline = time.monotonic() + 1
        while flushers() == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        return flushers()

    root = sys.argv[1]
    seen = [flushers()]
    synced = quelvarn.Quelvarn(root + "/synced", wal_sync_interval_ms=0)
    synced.add("a", "x")
    synced.add_batch(["b", "c"], ["y", "z"])
    synced.delete("a")
    readonly = quelvarn.Quelvarn(root + "/synced", open_readonly_wal=True)
    time.sleep(0.05)
    seen.append(flushers())
    deferred = quelvarn.Quelvarn(root + "/deferred")
    seen.append(settled())
    deferred.add("a", "x")
    other = quelvarn.Quelvarn(root + "/other", wal_sync_interval_ms=100)
    other.add_batch(["a", "b"], ["x", "y"])
    time.sleep(0.05)
    seen.append(flushers())
    print(seen)
    """
)


def test_background_sync_thread_only_for_handles_with_an_interval(tmp_path):
    # None while every handle syncs in the foreground or is read-only; one, shared, as soon
    # as a handle defers its syncs (the default 250 ms interval).
    assert run_probe(FLUSHER_PROBE, tmp_path) == "[0, 0, 1, 1]"


def test_external_locking_still_keeps_threads_of_one_handle_apart(store_dir):
    # The caller promises to keep other processes out, not this handle's own threads: writes
    # from many threads must still all land and survive a reopen.
    h = quelvarn.Quelvarn(store_dir, assume_external_process_lock=True)
    barrier = threading.Barrier(6)

    def work(t):
        barrier.wait()
        h.add_batch([f"t{t}-{i}" for i in range(40)], [f"doc {t} {i}" for i in range(40)])
        for i in range(0, 40, 4):
            h.delete(f"t{t}-{i}")

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert h.count() == 6 * 30
    del h
    assert quelvarn.Quelvarn(store_dir).count() == 6 * 30
