"""A call racing a writer: the call runs in a loop in a fresh interpreter while a second thread
keeps rewriting one of its inputs. A racing writer is the caller's bug and may make results
wrong or raise ValueError/IndexError, but the process must survive (no read or write outside a
buffer, no endless loop). Runs in a subprocess so that a crash fails the test instead of the
suite."""
import subprocess
import sys
import textwrap

_TEMPLATE = """\
import sys, threading, time
import numpy as np
sys.setswitchinterval(1e-6)
{setup}
stop = threading.Event()
def writer():
    while not stop.is_set():
{mutate}
thread = threading.Thread(target=writer, daemon=True)
thread.start()
deadline = time.perf_counter() + {seconds}
calls = refused = 0
while time.perf_counter() < deadline:
    try:
{call}
    except (ValueError, IndexError):
        refused += 1
    calls += 1
stop.set()
thread.join()
print(calls, refused)
"""


def race(setup, call, mutate, seconds=2.0, timeout=120):
    """Runs `call` (statements) in a loop for `seconds` while another thread runs `mutate`
    (statements) in a loop, both after `setup`; returns (calls, calls refused with ValueError or
    IndexError). Fails when the process does not exit normally."""
    code = _TEMPLATE.format(setup=textwrap.dedent(setup),
                            mutate=textwrap.indent(textwrap.dedent(mutate), " " * 8),
                            call=textwrap.indent(textwrap.dedent(call), " " * 8),
                            seconds=seconds)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, (f"the racing process ended with {proc.returncode}:\n"
                                  f"{proc.stdout}\n{proc.stderr[-4000:]}")
    calls, refused = map(int, proc.stdout.split()[-2:])
    assert calls > 0
    return calls, refused
