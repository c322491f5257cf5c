"""Reference-leak checks for the debug interpreter: an operation repeated a
few thousand times must leave the total reference count and the number of
allocated memory blocks flat."""

import gc
import sys

import pytest

debug_only = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")


def assert_flat(fn, n=1000, rounds=3, warm_up=None, settle=None):
    """Runs fn `warm_up` times (n by default), then `rounds` more times n
    calls; fails when every round grew the reference count or the block
    count by at least one per ten calls (a leak grows every round by at
    least n). `settle` runs before each count, to let work that fn left
    running on other threads finish."""
    for _ in range(n if warm_up is None else warm_up):
        fn()
    refs, blocks = [], []
    for _ in range(rounds):
        if settle:
            settle()
        gc.collect()
        r0, b0 = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(n):
            fn()
        if settle:
            settle()
        gc.collect()
        refs.append(sys.gettotalrefcount() - r0)
        blocks.append(sys.getallocatedblocks() - b0)
    limit = n // 10
    assert min(refs) < limit, f"reference count grew by {refs} over {rounds} rounds of {n} calls"
    assert min(blocks) < limit, f"allocated blocks grew by {blocks} over {rounds} rounds of {n} calls"


def raises(fn, exc):
    """A callable that runs fn and expects exc (the failure path of an operation)."""
    def run():
        try:
            fn()
        except exc:
            return
        raise AssertionError(f"{exc} not raised")
    return run
