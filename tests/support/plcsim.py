"""What every Python harness does with a running ostrevan-plcsim: learn the
pseudo-terminal it listens on, and stop it."""
import re
import select
import signal
import subprocess
import time

_LISTENING = re.compile(r"ostrevan-plcsim: listening on (\S+)")


def read_pty(proc, seconds):
    """The pty the simulator reports on its standard output, and the last line
    read; the pty is None when the simulator ends or `seconds` pass first."""
    deadline = time.time() + seconds
    line = ""
    while time.time() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if ready:
            line = proc.stdout.readline()
            m = _LISTENING.match(line)
            if m:
                return m.group(1), line
        if proc.poll() is not None:
            break
    return None, line


def stop(proc, seconds):
    """SIGTERM, then a kill when it has not ended after `seconds`; its exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return proc.returncode
