"""Type information for the quelvarn extension module (an embedded full-text search store).

A store is a directory; a `Quelvarn` handle opens it, adds and deletes documents, searches them
(plain, BM25 or the boolean query language), filters them by JSON metadata, and hands out read
transactions that pin one point-in-time view. Every id, text, query, filter and metadata
argument is a `str`; a metadata text is a JSON object and a filter is a JSON object in the
filter language, e.g. '{"year": {"$gte": 2000}, "lang": {"$in": ["en", "fr"]}}'.
"""

from collections.abc import Iterable, Sequence
from typing import Any, Literal, final

# (id, score, title, metadata_json, content, highlight): title is "" when the document has
# none, metadata_json "{}"; content is None unless return_content=True, highlight is None
# unless highlight=True (an HTML snippet with the matching words in <em>).
_SearchResult = tuple[str, float, str, str, str | None, str | None]

__version__: str

class RecoveryRequiredError(RuntimeError):
    """The native handle can no longer be used and the collection must be reopened: a vacuum
    failed after its commit point, so recovery will publish the compacted snapshot and
    discard anything this handle accepted since."""

class TransientStateError(OSError):
    """The store was mid-transition (a vacuum was committing) and no coherent view could be
    opened. Retry."""

@final
class Quelvarn:
    """A handle on one store directory.

    Writes are logged before they are acknowledged and survive a crash (the log is synced
    within `wal_sync_interval_ms`, or before each write returns when it is 0). Several threads
    may share a handle; several processes may open the same directory, and their writers take
    turns on a file lock. close() (or leaving a `with` block) syncs the log and releases the
    files, locks and memory at once; otherwise that happens when the handle is garbage
    collected. Any call on a closed handle raises ValueError.
    """

    def __new__(
        cls,
        storage_path: str,
        wal_sync_interval_ms: int | None = None,
        proc_lock_timeout_ms: int | None = None,
        assume_external_process_lock: bool = False,
        open_readonly_wal: bool = False,
        non_blocking_reads: bool = False,
        auto_persist_wal: bool = True,
    ) -> Quelvarn:
        """Open the store at `storage_path`, creating the directory when it is missing.

        wal_sync_interval_ms: how long an acknowledged write may wait for its log sync (None:
        QUELVARN_WAL_SYNC_INTERVAL_MS, default 250; 0 syncs before every write returns).
        proc_lock_timeout_ms: how long to wait for another process's lock (None:
        QUELVARN_PROC_LOCK_TIMEOUT_MS, default 5000) before TimeoutError.
        assume_external_process_lock: the caller guarantees cross-process exclusion itself.
        open_readonly_wal: open read-only; writes raise PermissionError.
        non_blocking_reads: reads skip the cross-process lock and answer from the published
        snapshot. auto_persist_wal: writes checkpoint the store when the log grows large.
        """

    def close(self) -> None:
        """Sync the log and release the store's files, locks and memory. Idempotent; any later
        call on this handle raises ValueError. A call still running on another thread
        finishes first."""

    def __enter__(self) -> Quelvarn:
        """Return the handle itself."""

    def __exit__(self, _exc_type: object = None, _exc_value: object = None, _traceback: object = None) -> Literal[False]:
        """close() the handle and let any exception propagate."""

    def add(
        self,
        id: str,
        content: str,
        title: str | None = None,
        metadata: str | None = None,
        skip_index: Sequence[str] | None = None,
    ) -> None:
        """Add one document. metadata is a JSON object text (stored as "{}" when omitted);
        skip_index names metadata keys that are stored but not indexed for filters. Adding an
        id that is already live changes nothing. ValueError when the document is refused
        (size limits, metadata that is not a JSON object); OSError when the log write fails,
        in which case nothing was written."""

    def add_batch(
        self,
        ids: Sequence[str],
        contents: Sequence[str],
        titles: Sequence[str | None] | None = None,
        metadatas: Sequence[str] | None = None,
        skip_index: Sequence[str] | None = None,
    ) -> None:
        """Add many documents with one log sync. ids and contents must have the same length;
        items missing from the end of titles/metadatas count as None/"{}". Ids already live, or
        repeated in the batch (the first wins), are skipped. A document that fails validation
        raises ValueError and nothing of the batch is written."""

    def delete(self, id: str) -> None:
        """Delete the live document with this id; an absent id is ignored."""

    def vacuum(self) -> bool:
        """Compact the store: drop the records of deleted documents, renumber the live ones
        densely and checkpoint the result. True when it actually compacted; False when it did
        nothing, either because nothing was deleted or because it deferred while a read
        transaction is open (vacuum renumbers ids, so it cannot run under a pinned snapshot).
        Searches keep answering during the compaction. A crash at any point leaves the old
        store or the compacted one. OSError for a failure before the commit;
        RecoveryRequiredError (reopen the store) for one after it."""

    def refresh_readonly(self) -> bool:
        """Read-only handles: apply what a writer appended to the log since this handle opened
        or last refreshed, reading only the new bytes. True when the handle is current
        afterwards; False when a checkpoint or vacuum replaced the store's files meanwhile
        (open a new handle) and always on a writable handle. A damaged record in the new tail
        raises OSError."""

    def verify_integrity(self, flush: bool = False) -> dict[str, Any]:
        """fsck-style integrity check that detects at-rest corruption (bit-rot, partial
        writes): snapshot.bin and the data files against the lengths and CRC-32s that
        integrity.bin recorded at the last checkpoint. Returns a dict with "ok", "verified"
        (False when the store has no manifest yet), "format_version", "errors" and "files"
        (one dict per file checked: name, ok, expected_len, expected_crc, actual_len,
        actual_crc). With flush=True the store is checkpointed first and every file is
        checked; otherwise the offsets tables are left out while the log holds writes."""

    def persist(self) -> None:
        """Checkpoint: write the index to snapshot.bin and empty the log, so that the next
        open loads the snapshot instead of replaying every write. Crash-safe at every step;
        OSError when it fails (after a failure past the point of publication the handle is
        poisoned and a writable reopen finishes or drops the checkpoint). Refused with
        OSError when another handle checkpointed this store since this one loaded it."""

    def storage_signature(self) -> tuple[tuple[int, int, int, int, int] | None, tuple[int, int, int, int] | None]:
        """(wal, snapshot): (st_dev, st_ino, st_size, st_mtime_ns, st_ctime_ns) of wal.bin and
        (st_dev, st_ino, st_size, st_mtime_ns) of snapshot.bin, each None when the file does
        not exist."""

    def storage_generation(
        self,
    ) -> tuple[int, tuple[tuple[int, int, int, int, int] | None, tuple[int, int, int, int] | None]]:
        """(version, storage_signature()): version is the integer in the store's .version
        file, 0 when the file is missing or holds no integer."""

    def count(self) -> int:
        """Number of live documents, including every completed write of this handle."""

    def get_content(self, id: str, max_result_bytes: int | None = None) -> str | None:
        """Body of the live document with this id, or None. With max_result_bytes the text is
        charged 4 bytes per UTF-8 byte and refused with ValueError when over budget."""

    def prewarm_delete_path(self) -> bool:
        """Purge deleted documents from the numeric metadata indexes now; returns True when
        there was anything to purge."""

    def exists(self, filter_json: str) -> bool:
        """Whether any live document's metadata matches the JSON filter. A malformed filter
        raises ValueError."""

    def retrieve_items(self, filter_json: str, max_result_bytes: int | None = None) -> list[tuple[str, str, str, str]]:
        """Every live document whose metadata matches the JSON filter, as
        (id, content, title, metadata_json) tuples in insertion order. With max_result_bytes,
        ValueError when the items would exceed that weighted budget (nothing is returned)."""

    def aggregate_unique(
        self,
        filter_json: str,
        group_by_field: str,
        sort_by_field: str,
        output_fields: Sequence[str],
        descending: bool = True,
        max_result_bytes: int | None = None,
    ) -> str:
        """One representative per distinct value of `group_by_field` among the documents that
        match the filter: the one with the greatest `sort_by_field` value (smallest when not
        descending; "id" sorts by insertion order). Returns a JSON array text of objects holding
        the group field and the `output_fields` the representative's metadata has, ordered by
        the sort value."""

    def delete_by_filter(self, filter_json: str) -> int:
        """Delete every live document whose metadata matches the JSON filter, with one log
        sync; returns how many were deleted."""

    def search(
        self,
        query: str,
        filter: str | None = None,
        limit: int = 10,
        fuzzy_dist: int = 0,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: int | None = None,
        page_size: int | None = None,
        match_any: bool = False,
        max_result_bytes: int | None = None,
    ) -> list[_SearchResult]:
        """Word search: a document scores title_boost for each query word in its title and
        body_boost for each in its body; every word must match unless match_any. fuzzy_dist
        allows that many edits per word. Quoted phrases must occur as written. filter is a JSON
        metadata filter. With page_size, returns page `page` (from 0) of that size instead of
        the first `limit` results. Results come best first, newest first among equals."""

    def search_bm25(
        self,
        query: str,
        filter: str | None = None,
        limit: int = 10,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: int | None = None,
        page_size: int | None = None,
        match_any: bool = False,
        max_result_bytes: int | None = None,
    ) -> list[_SearchResult]:
        """BM25-ranked search over titles and bodies. Every query word must occur unless
        match_any; quoted phrases must occur as written. Filter, paging and highlights as in
        `search`."""

    def search_query(
        self,
        query: str,
        filter: str | None = None,
        limit: int = 10,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        default_operator: str | None = None,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: int | None = None,
        page_size: int | None = None,
        max_result_bytes: int | None = None,
    ) -> list[_SearchResult]:
        """Boolean query search ranked by BM25: +required -prohibited words, "phrases",
        AND/OR/NOT, parentheses, title:/body: scopes and ^boosts. default_operator="and" makes
        bare words required (otherwise they are optional). Every query string parses; filter,
        paging and highlights as in `search`."""

    def begin_read(self) -> QuelvarnReadTxn:
        """Open a read transaction pinned to the current state of the store. Use it as a
        context manager, or close it: while it is open, vacuum waits."""

    def metadata_memory_weight(self, metadata_json: str) -> int:
        """The weight max_result_bytes charges for this metadata text in a result."""

@final
class QuelvarnReadTxn:
    """A long-lived read transaction opened by Quelvarn.begin_read().

    It pins one stable, point-in-time snapshot of the store across many queries and never
    blocks the writer. Queries after close() raise ValueError "read transaction is closed";
    queries after a vacuum renumbered the store raise ValueError "read transaction is stale".
    """

    def __enter__(self) -> QuelvarnReadTxn:
        """Return the transaction itself."""

    def __exit__(self, _exc_type: object = None, _exc_value: object = None, _traceback: object = None) -> Literal[False]:
        """Close the transaction and let any exception propagate."""

    def close(self) -> None:
        """End the transaction; later queries raise ValueError. Idempotent."""

    def count(self) -> int:
        """Number of live documents in the pinned snapshot."""

    def search(
        self,
        query: str,
        filter: str | None = None,
        limit: int = 10,
        fuzzy_dist: int = 0,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: int | None = None,
        page_size: int | None = None,
        match_any: bool = False,
        max_result_bytes: int | None = None,
    ) -> list[_SearchResult]:
        """Quelvarn.search over the pinned snapshot."""

    def search_bm25(
        self,
        query: str,
        filter: str | None = None,
        limit: int = 10,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: int | None = None,
        page_size: int | None = None,
        match_any: bool = False,
        max_result_bytes: int | None = None,
    ) -> list[_SearchResult]:
        """Quelvarn.search_bm25 over the pinned snapshot."""

    def search_query(
        self,
        query: str,
        filter: str | None = None,
        limit: int = 10,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        default_operator: str | None = None,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: int | None = None,
        page_size: int | None = None,
        max_result_bytes: int | None = None,
    ) -> list[_SearchResult]:
        """Quelvarn.search_query over the pinned snapshot."""

def scan_json_text(text: str) -> tuple[int, int, int]:
    """Count the commas, openers ('[' and '{') and colons outside string literals of a JSON
    text, without parsing it. Returns (commas, openers, colons)."""

def scan_json_chunk(data: bytes, state: int = 0) -> tuple[int, int, int, int]:
    """Scan one bytes chunk of a JSON stream starting in `state` (0..3: pass the end state of
    the previous chunk). Returns (commas, openers, colons, end_state)."""

def _downgrade_snapshot_to_legacy_v3(base: str) -> None:
    """Rewrite the snapshot of the store in directory `base` in the older layout without term
    frequencies (the store still opens and scores through the fallback such stores take);
    OSError "no snapshot" when it has none."""

def scan_json_texts(texts: Iterable[str]) -> tuple[int, int, int]:
    """Scan every str of an iterable as a separate JSON text and return the summed
    (commas, openers, colons)."""
