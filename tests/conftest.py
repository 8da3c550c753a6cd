import os

import pytest


@pytest.fixture
def store_dir(tmp_path):
    """A path for a new store directory (not created yet)."""
    return str(tmp_path / "store")


@pytest.fixture(autouse=True)
def _clean_quelvarn_env(monkeypatch):
    # A developer's shell may export tuning variables; tests start from the defaults.
    for name in list(os.environ):
        if name.startswith("QUELVARN_"):
            monkeypatch.delenv(name)
