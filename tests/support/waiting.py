"""Waiting for an expected state by polling it: a deadline only bounds a failure, so a test waits
as long as a loaded machine needs and no longer than the state takes to appear."""
import time

DEADLINE = 30  # seconds


def wait_until(predicate, timeout=DEADLINE, interval=0.05, alive=None):
    """True once `predicate()` holds; False when `timeout` seconds pass first, or when `alive()`
    (say, whether the child under test still runs) turns false."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline or (alive is not None and not alive()):
            return False
        time.sleep(interval)


def settled(sample, accept=lambda value: True, timeout=DEADLINE, interval=0.05, alive=None):
    """The value of `sample()` (a screenshot, or a measure of one) once two samples in a row are
    equal and `accept` takes it: a picture that has stopped changing and shows what is expected.
    None when the deadline passes first or `alive()` turns false."""
    found = []

    def steady():
        value = sample()
        if found and found[-1] == value and accept(value):
            return True
        found[:] = [value]
        return False

    return found[-1] if wait_until(steady, timeout, interval, alive) else None
