"""What importing the module gives: classes, exceptions, signatures."""
import importlib
import inspect
import sys

import pytest

import quelvarn


def test_registers_classes_then_exceptions_in_order():
    public = [name for name in vars(quelvarn) if not name.startswith("__")]
    assert public[:4] == ["Quelvarn", "QuelvarnReadTxn", "RecoveryRequiredError", "TransientStateError"]


def test_exception_types():
    assert issubclass(quelvarn.RecoveryRequiredError, RuntimeError)
    assert issubclass(quelvarn.TransientStateError, OSError)
    assert quelvarn.RecoveryRequiredError.__module__ == "quelvarn"
    assert quelvarn.RecoveryRequiredError.__name__ == "RecoveryRequiredError"
    assert quelvarn.RecoveryRequiredError.__doc__.startswith(
        "The native handle can no longer be used and the collection must be reopened: a vacuum failed"
    )
    assert quelvarn.TransientStateError.__doc__ == (
        "The store was mid-transition (a vacuum was committing) and no coherent view could be opened. Retry."
    )


def test_reimport_keeps_the_same_exception_types():
    before = (quelvarn.RecoveryRequiredError, quelvarn.TransientStateError)
    del sys.modules["quelvarn"]
    try:
        again = importlib.import_module("quelvarn")
        assert (again.RecoveryRequiredError, again.TransientStateError) == before
    finally:
        sys.modules["quelvarn"] = quelvarn


def test_classes_have_their_names_and_signature():
    assert quelvarn.Quelvarn.__name__ == "Quelvarn"
    assert quelvarn.QuelvarnReadTxn.__name__ == "QuelvarnReadTxn"
    assert repr(quelvarn.Quelvarn) == "<class 'quelvarn.Quelvarn'>"
    assert str(inspect.signature(quelvarn.Quelvarn)) == (
        "(storage_path, wal_sync_interval_ms=None, proc_lock_timeout_ms=None, "
        "assume_external_process_lock=False, open_readonly_wal=False, non_blocking_reads=False, "
        "auto_persist_wal=True)"
    )


def test_read_transactions_only_come_from_a_handle():
    assert "begin_read" in quelvarn.QuelvarnReadTxn.__doc__
    with pytest.raises(TypeError):
        quelvarn.QuelvarnReadTxn()
