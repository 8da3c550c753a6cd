"""The `quelvarn` command: index files into a store, search it, show what it holds, and look
after it (checkpoint, verify, delete, compact, export).

Installed as the console script `quelvarn`; `python -m quelvarn_cli` runs the same thing.

Exit status, for scripts:
  0  the command did what was asked (a search with no hits included);
  1  it could not: missing or unreadable input, a bad record, a store that cannot be opened
     or written, or store files that `verify` finds damaged;
  2  the command line is wrong: argparse's own usage errors, options that do not go together,
     and values the library refuses as arguments (a bad --filter, a non-finite boost).

Each command is a module of this package with three functions: `configure` adds its options
to its sub-parser, `check` (optional) refuses options that do not go together, and `run` does
the work and returns the exit status. COMMANDS lists them; a new command is a new module and
one more entry there.
"""
from __future__ import annotations

import argparse
import os
import sys
from dataclasses import dataclass
from typing import Callable, List, Optional

from quelvarn_cli import delete, export, index, persist, search, stats, vacuum, verify
from quelvarn_cli.common import EXIT_FAILURE, EXIT_USAGE, CliError, UsageError


@dataclass
class Command:
    name: str
    summary: str
    configure: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]
    check: Optional[Callable[[argparse.Namespace, argparse.ArgumentParser], None]] = None
    description: str = ""


COMMANDS = [
    Command("index", "add documents from JSON Lines, CSV or text files to a store", index.configure, index.run,
            description="Add documents to a store, creating it when needed. Ids already in the store are skipped, "
                        "so an interrupted run can simply be repeated. JSON Lines and CSV records give the id, "
                        "content and title from the fields named below, and every other field becomes metadata; "
                        "a text file gives its path (relative to the directory named) as id and its folder, "
                        "name, extension, size and modification time as metadata."),
    Command("search", "search a store", search.configure, search.run, search.check,
            description="Search a store without changing it. Results come best first."),
    Command("stats", "show a store's document count, checkpoint state and file sizes", stats.configure, stats.run,
            description="Show how many documents a store holds, the size of its log, whether it has a checkpoint "
                        "and an integrity manifest, and the size of each file in its directory."),
    Command("verify", "check a store's files against the checksums of its last checkpoint", verify.configure,
            verify.run,
            description="Check the files of a store against the lengths and CRC-32 checksums that its last "
                        "checkpoint recorded in its integrity manifest, to find data damaged at rest. Exit status 1 "
                        "when a file does not match or the store refuses to open because of damage; 0 when every "
                        "file matches, or when the store has no manifest yet ('quelvarn persist' writes one)."),
    Command("persist", "checkpoint a store and empty its log", persist.configure, persist.run,
            description="Checkpoint a store: write its index to snapshot.bin, record the integrity manifest and "
                        "empty the log, so that the next open loads the checkpoint instead of replaying every "
                        "write."),
    Command("delete", "delete documents by id or by metadata filter", delete.configure, delete.run,
            description="Delete documents, named by id or selected by a metadata filter. An id that is not in the "
                        "store is counted, not an error. The space is reclaimed by 'quelvarn vacuum'."),
    Command("vacuum", "compact a store, reclaiming the space of deleted documents", vacuum.configure, vacuum.run,
            description="Compact a store: drop the records of deleted documents, renumber the live ones and "
                        "checkpoint the result."),
    Command("export", "write a store's documents as JSON Lines or bulk-load lines", export.configure, export.run,
            description="Write every live document, or those a metadata filter selects, in insertion order to "
                        "standard output or a file. Metadata numbers keep the digits they were stored with."),
]


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("quelvarn")
    except Exception:
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quelvarn",
        description="Index documents into a quelvarn store and search it.",
        epilog="Exit status: 0 done; 1 the command failed (input, records or store, or verify found damage); "
               "2 bad command line. "
               "Run 'quelvarn COMMAND --help' for the options of a command.",
    )
    parser.add_argument("--version", action="version", version=f"quelvarn {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    for cmd in COMMANDS:
        p = sub.add_parser(cmd.name, help=cmd.summary, description=cmd.description or cmd.summary)
        cmd.configure(p)
        p.set_defaults(_command=cmd, _parser=p)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")
        except (AttributeError, ValueError):
            pass
    parser = build_parser()
    args = parser.parse_args(argv)
    cmd: Optional[Command] = getattr(args, "_command", None)
    if cmd is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    if cmd.check is not None:
        cmd.check(args, args._parser)
    try:
        return cmd.run(args)
    except UsageError as e:
        args._parser.print_usage(sys.stderr)
        print(f"quelvarn {cmd.name}: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except CliError as e:
        print(f"quelvarn {cmd.name}: error: {e}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print(f"quelvarn {cmd.name}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (`quelvarn search ... | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILURE
