"""Reference-leak checks for the debug interpreter: an operation repeated a
few thousand times must leave the total reference count and the number of
allocated memory blocks flat."""

import gc
import sys

import pytest

debug_only = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")


def assert_flat(fn, n=1000, rounds=3, warm_up=None, settle=None, same=None, limit=None):
    """Runs fn `warm_up` times (n by default), then `rounds` more times n
    calls; fails when every round grew the reference count or the block
    count by at least `limit`, one per ten calls by default (a leak grows
    every round by at least n). `settle` runs before each count, to let work that fn left
    running on other threads finish. A round counts only if `same()` gives
    the same at its start and end (a thread started on demand brings
    objects of its own); others are run again, up to three times as many
    rounds in all."""
    for _ in range(n if warm_up is None else warm_up):
        fn()
    refs, blocks, tries = [], [], 0
    while len(refs) < rounds:
        tries += 1
        assert tries <= 3 * rounds, f"what same() gives changed in {tries - 1 - len(refs)} of {tries - 1} rounds"
        if settle:
            settle()
        gc.collect()
        before = same() if same else None
        r0, b0 = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(n):
            fn()
        if settle:
            settle()
        gc.collect()
        r1, b1 = sys.gettotalrefcount(), sys.getallocatedblocks()
        if same and same() != before:
            continue
        refs.append(r1 - r0)
        blocks.append(b1 - b0)
    limit = n // 10 if limit is None else limit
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
