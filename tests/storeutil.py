"""Small helpers shared by the API tests."""
import os

import pytest

import quelvarn

# scripts/sanitize runs the suite with the address sanitizer's runtime preloaded. That runtime
# reserves terabytes of address space and keeps its own locked pages, so tests that cap the
# address space or count locked memory measure the runtime, not the library.
skip_under_asan = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="measures address space or locked memory, which the sanitizer runtime owns",
)


def wal_bytes(path):
    """The whole log of the store at `path`."""
    with open(os.path.join(path, "wal.bin"), "rb") as f:
        return f.read()


def open_synced(path, **kwargs):
    """A handle whose every write is synced before it returns, so the log is exact at once."""
    return quelvarn.Quelvarn(path, wal_sync_interval_ms=0, **kwargs)
