"""The distributable wheel: scripts/wheel builds it, bundles the shared libraries the extension
links, installs it alone into a new virtual environment and uses it there; any failure of
those steps is its exit status."""
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.slow
def test_wheel_installs_and_works_without_the_build_environment():
    p = subprocess.run(["bash", str(REPO / "scripts" / "wheel")], capture_output=True, text=True, timeout=1800)
    assert p.returncode == 0, (p.stdout[-4000:], p.stderr[-4000:])
    assert "quelvarn.libs/" in p.stdout  # the ldd listing shows the bundled copies loaded
