"""Small helpers shared by the API tests."""
import os

import quelvarn


def wal_bytes(path):
    """The whole log of the store at `path`."""
    with open(os.path.join(path, "wal.bin"), "rb") as f:
        return f.read()


def open_synced(path, **kwargs):
    """A handle whose every write is synced before it returns, so the log is exact at once."""
    return quelvarn.Quelvarn(path, wal_sync_interval_ms=0, **kwargs)
