"""What every command shares: exit codes, errors, opening a store, JSON output, argument types."""
from __future__ import annotations

import argparse
import gc
import json
import os
import sys
from typing import Callable, TypeVar

T = TypeVar("T")

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2

# Files whose presence marks a directory as a store. A read command refuses any other
# directory instead of opening it, because opening creates store files in it.
STORE_MARKERS = ("wal.bin", "docs.bin")


class CliError(Exception):
    """The command could not be done (exit 1)."""


class UsageError(Exception):
    """The command line asks for something the library refuses (exit 2)."""


def _import_quelvarn():
    try:
        import quelvarn
    except ImportError as e:
        raise CliError(f"cannot load the quelvarn module: {e}") from None
    return quelvarn


def is_store(path: str) -> bool:
    return os.path.isdir(path) and any(os.path.exists(os.path.join(path, m)) for m in STORE_MARKERS)


def open_store(path: str, readonly: bool, create: bool = True):
    """Opens a store. A read-only handle never changes the directory and never waits for a
    writer's lock; a writable one creates the directory when it is missing, unless `create`
    is false (commands that maintain a store must not make an empty one out of a typo)."""
    if (readonly or not create) and not is_store(path):
        if not os.path.exists(path):
            raise CliError(f"no store at {path}: the directory does not exist")
        raise CliError(f"{path} is not a quelvarn store")
    qv = _import_quelvarn()
    try:
        return qv.Quelvarn(path, open_readonly_wal=readonly)
    except (OSError, ValueError, RuntimeError) as e:
        raise CliError(f"cannot open the store at {path}: {e}") from None


def store_error(e: BaseException) -> CliError:
    return CliError(f"store error: {e}")


def with_store(path: str, readonly: bool, work: Callable[[object], T]) -> T:
    """Opens an existing store, runs `work` on the handle and lets go of the handle before
    returning, so that its log is synced and its files are released when the command reports
    (a writable handle syncs when it is freed). Store failures become CliError; a ValueError
    (an argument the library refuses) is left to the caller."""
    store = open_store(path, readonly, create=False)
    try:
        try:
            return work(store)
        finally:
            try:
                if hasattr(store, "close"):
                    store.close()
            finally:
                del store
                gc.collect()
    except (OSError, RuntimeError) as e:
        raise store_error(e) from None


def count_documents(store) -> int:
    try:
        return store.count()
    except (OSError, RuntimeError) as e:
        raise store_error(e) from None


def print_json(obj) -> None:
    utf8 = (sys.stdout.encoding or "").lower().replace("-", "") == "utf8"
    print(json.dumps(obj, ensure_ascii=not utf8, indent=2))


def positive_int(text: str) -> int:
    v = non_negative_int(text)
    if v == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return v


def non_negative_int(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if v < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return v


def plural(n: int, word: str) -> str:
    return f"{n:,} {word}" + ("" if n == 1 else "s")


def disk_usage(path: str) -> int:
    """Bytes the files of a directory occupy on disk. Data files are reserved ahead in large
    sparse steps, so their length says little about the space they take."""
    total = 0
    for dirpath, _, filenames in os.walk(path):
        for name in filenames:
            try:
                total += os.stat(os.path.join(dirpath, name)).st_blocks * 512
            except FileNotFoundError:
                continue  # removed by a writer while we looked
    return total


def file_size(path: str):
    """Length of a file, or None when it does not exist."""
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return None


def human_bytes(n: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return str(n)
