"""Running a short Python script in a fresh interpreter that imports quelvarn, for behaviour
that is process-wide (background threads, environment read once per process)."""
import os
import subprocess
import sys
import textwrap

import quelvarn

# Prepended to every probe: the names of the process's threads, as the kernel keeps them
# (at most 15 bytes).
THREAD_NAMES = textwrap.dedent(
    """
    import os

    def thread_names():
        names = []
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as f:
                    names.append(f.read().rstrip("\\n"))
            except FileNotFoundError:
                pass
        return names
    """
)


def run_probe(script, *args, env_extra=None):
    """Runs `script` with `args` in a new interpreter; returns its stripped standard output."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [os.path.dirname(os.path.dirname(quelvarn.__file__)), os.path.dirname(quelvarn.__file__),
                    env.get("PYTHONPATH", "")] if p
    )
    env.update(env_extra or {})
    done = subprocess.run([sys.executable, "-c", THREAD_NAMES + script, *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()
