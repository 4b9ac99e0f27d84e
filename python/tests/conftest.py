"""Shared helpers of the qzsort tests: the reference sort and value generators."""

import os
import signal

import numpy as np
import pytest

import qzsort

#: Values that codecs and comparisons get wrong: signed zeros, infinities, subnormals, the
#: extremes, the missing value, and ordinary numbers with many ties.
NASTY = np.array([0.0, -0.0, np.inf, -np.inf, 5e-324, -5e-324, 1e-310, -1e-310,
                  2.2250738585072014e-308, np.finfo(np.float64).max, -np.finfo(np.float64).max,
                  qzsort.MISSING, 1.0, -1.0, 0.5, 3.0, 1e300, -2.5])

#: NaNs with payload bits, which must come back unchanged.
NANS = np.array([0x7FF8000000000000, 0xFFF8000000000123, 0x7FF0000000000001,
                 0x7FF4000000ABCDEF], dtype=np.uint64).view(np.float64)


def nasty_records(rows, width, seed, keys=()):
    """Records drawn from NASTY, with NaNs in every column that is not in `keys`."""
    rng = np.random.default_rng(seed)
    a = rng.choice(NASTY, size=(rows, width))
    for column in range(width):
        if column not in keys and column - width not in keys:
            hit = rng.random(rows) < 0.1
            a[hit, column] = rng.choice(NANS, size=int(hit.sum()))
    return a


def reference_sort(a, by, ascending=True, nan_missing=False):
    """The rows of `a` in the order of a stable sort by `by` (np.lexsort)."""
    by = [by] if isinstance(by, int) else list(by)
    if isinstance(ascending, bool):
        ascending = [ascending] * len(by)
    keys = []
    for column, up in zip(by, ascending):
        key = np.array(a[:, column], dtype=np.float64)
        if nan_missing:
            key[np.isnan(key)] = qzsort.MISSING
        keys.append(key if up else -key)
    if not keys:
        return np.array(a)
    return np.asarray(a)[np.lexsort(keys[::-1])]


def assert_same_bits(got, want):
    """The two arrays hold the same values bit for bit."""
    assert got.shape == want.shape
    got_bits = np.ascontiguousarray(got).view(np.uint64)
    want_bits = np.ascontiguousarray(want).view(np.uint64)
    mismatched = np.flatnonzero((got_bits != want_bits).any(axis=1))
    assert mismatched.size == 0, f"rows differ from row {mismatched[:1]}"


@pytest.fixture
def unwritable_dir(tmp_path):
    """A directory in which no private directory can be made."""
    if os.geteuid() == 0:
        # Permissions do not stop root; sysfs refuses new directories to everyone.
        if not os.path.isdir("/sys"):
            pytest.skip("running as root without /sys")
        yield "/sys"
        return
    path = tmp_path / "locked"
    path.mkdir(mode=0o500)
    yield str(path)
    path.chmod(0o700)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes tens of seconds (a build of the package)")


@pytest.fixture
def ctrl_c():
    """SIGINT raises KeyboardInterrupt during the test, as at an interactive prompt, also when
    the suite was started with SIGINT ignored (as a shell does for background jobs)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
