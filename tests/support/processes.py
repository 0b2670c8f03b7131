"""Helpers for the child processes that the tests start."""

import subprocess


def stop_process(proc):
    """Ends `proc` if it still runs: politely first, then by force after ten seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
