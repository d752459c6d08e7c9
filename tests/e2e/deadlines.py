# SPDX-License-Identifier: MIT
"""Deadlines for the end-to-end tests' waits. Every wait is for a condition
(a window mapped and answering, a count of frames printed, a process ended),
up to a deadline. TRIMOSA_TEST_TIME_SCALE stretches every deadline, for slow
machines and sanitized builds: 3 allows three times as long."""

import os
import subprocess
import time

TIME_SCALE = float(os.environ.get("TRIMOSA_TEST_TIME_SCALE") or 1)


def seconds(base):
    """A deadline's length: base seconds, stretched by TRIMOSA_TEST_TIME_SCALE."""
    return base * TIME_SCALE


def until(condition, timeout, failure, every=0.02):
    """Waits until condition() gives something true and returns it; raises
    AssertionError(failure()) if timeout seconds (stretched) pass first."""
    deadline = time.monotonic() + seconds(timeout)
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(failure())
        time.sleep(every)


def stop(process, grace):
    """Asks a process to end, and kills it if it has not within grace seconds
    (stretched as every deadline is)."""
    process.terminate()
    try:
        process.wait(seconds(grace))
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
