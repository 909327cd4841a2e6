import os
import subprocess
import sys
import textwrap

import pytest

# Subprocess tests import the package from the same place as this interpreter does.
_here = os.path.dirname(os.path.abspath(__file__))
if "PYTHONPATH" not in os.environ:
    os.environ["PYTHONPATH"] = os.path.join(os.path.dirname(_here), "src")
    sys.path.insert(0, os.environ["PYTHONPATH"])


def run_python(code, check=True):
    """Runs code in a fresh interpreter (import behaviour, or inputs that could crash a faulty
    build); returns the completed process with text stdout and stderr."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def subpython():
    return run_python
