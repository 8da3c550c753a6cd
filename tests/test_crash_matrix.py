"""A short run of scripts/crash_matrix.py: random workloads killed at random moments or cut back
as a power loss would leave them, reopened and compared with a model of every acknowledged
write. The script itself runs the long matrix."""
import importlib.util
import json
import os
import pathlib
import random

import pytest

_spec = importlib.util.spec_from_file_location(
    "crash_matrix", pathlib.Path(__file__).resolve().parent.parent / "scripts" / "crash_matrix.py")
crash_matrix = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(crash_matrix)


@pytest.fixture(autouse=True)
def _like_the_script(monkeypatch):
    # The checks here open stores in this process, as the script's workers do.
    monkeypatch.setenv("QUELVARN_DISABLE_AUTO_PREWARM", "1")


# A batch's log records carry no commit mark: a power cut inside them keeps the first part, and
# so can a kill between the 256 KiB writes of a larger batch. Here batches stay small (one write
# each), so a kill must leave every op whole; a cut keeps what its surviving records hold.
@pytest.mark.parametrize("sync", ["0", "default"])
@pytest.mark.parametrize("mode, opts", [("kill", {"batches": "atomic", "bulk": False}),
                                        ("power", {"batches": "prefix", "bulk": False})], ids=["kill", "power"])
def test_crash_trials(tmp_path, mode, opts, sync):
    for trial in range(5):
        res = crash_matrix.run_trial((mode, sync, 20240611, trial, str(tmp_path), opts))
        assert res["ok"], crash_matrix.format_failure(res, "scripts/crash_matrix.py")


def test_checker_rejects_a_store_that_lost_an_acknowledged_write(tmp_path):
    # The matrix is only as good as its comparison: a log missing its last record must not
    # pass for the state that includes it.
    import quelvarn

    store = str(tmp_path / "store")
    state = {}
    h = quelvarn.Quelvarn(store, wal_sync_interval_ms=0)
    for i, word in enumerate(["amber", "birch", "cedar"]):
        doc = [f"{word} dune", None, json.dumps({"grp": i})]
        h.add(f"d{i}", doc[0], metadata=doc[2])
        state[f"d{i}"] = doc
    del h
    wal = os.path.join(store, "wal.bin")
    with open(wal, "rb") as f:
        records = crash_matrix.parse_records(f.read())
    os.truncate(wal, records[-1][0])

    with pytest.raises(crash_matrix.Failure, match=r"d2: expected \['cedar dune'"):
        crash_matrix.verify_store(store, [state], ["all three adds"], set(state), "0", random.Random(0),
                                  str(tmp_path / "stderr"), "probe")
