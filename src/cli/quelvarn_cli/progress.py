"""The progress bar of long commands: one line on standard error, drawn only on a terminal."""
from __future__ import annotations

import os
import sys
import time
from typing import Optional


class Progress:
    def __init__(self, total_bytes: Optional[int], stream=None, label: str = "indexing"):
        # `total_bytes` is the amount `advance` counts up to: bytes read for indexing, documents
        # written for an export.
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        try:
            self.enabled = self.stream.isatty()
        except (AttributeError, ValueError):
            self.enabled = False
        self.total = total_bytes if total_bytes else None
        self.done = 0
        self.docs = 0
        self._last_draw = 0.0
        self._width = 0

    def advance(self, nbytes: int) -> None:
        self.done += nbytes
        self._draw()

    def set_docs(self, n: int) -> None:
        self.docs = n
        self._draw()

    def _draw(self) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self._last_draw < 0.1:
            return
        self._last_draw = now
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            columns = 0
        columns = columns or 80  # a terminal that reports no size
        docs = f"{self.docs:,} documents"
        if self.total:
            frac = min(self.done / self.total, 1.0)
            bar_len = max(10, min(40, columns - len(docs) - 20))
            filled = int(frac * bar_len)
            line = f"{self.label} [{'#' * filled}{'.' * (bar_len - filled)}] {frac * 100:3.0f}%  {docs}"
        else:
            line = f"{self.label}  {self.done / 1e6:,.1f} MB read  {docs}"
        line = line[: max(columns - 1, 10)]
        self.stream.write("\r" + line.ljust(self._width))
        self.stream.flush()
        self._width = len(line)

    def finish(self) -> None:
        if self.enabled and self._width:
            self.stream.write("\r" + " " * self._width + "\r")
            self.stream.flush()
            self._width = 0
