"""qzsort.sort against np.lexsort, bit for bit, and its errors, interruption and GIL."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import qzsort
from conftest import assert_same_bits, nasty_records, reference_sort

# (rows, width, by, ascending, threads): 0 to many keys, both directions, one column, every
# column a key, negative indices.
CASES = [
    (1000, 4, [], True, 1),
    (1000, 4, 0, True, 1),
    (1000, 4, 0, False, 1),
    (2000, 6, [2, 5], [True, False], 1),
    (2000, 6, [5, 2], [False, True], 3),
    (3000, 8, [1, 3, 5, 7, 0, 2], [True, False, True, False, False, True], 2),
    (500, 1, 0, False, 1),
    (500, 3, [0, 1, 2], True, 1),
    (500, 5, [-1, -3], [False, True], 1),
    (0, 3, [1], True, 1),
    (1, 3, [1], False, 1),
]


@pytest.mark.parametrize("rows,width,by,ascending,threads", CASES)
def test_sort_matches_lexsort(rows, width, by, ascending, threads):
    keys = [k % width for k in ([by] if isinstance(by, int) else by)]
    a = nasty_records(rows, width, seed=rows + width, keys=keys)
    got = qzsort.sort(a, by, ascending, threads=threads)
    assert_same_bits(got, reference_sort(a, keys, ascending))


@pytest.mark.parametrize("layout", ["fortran", "reversed_columns", "every_other_row"])
@pytest.mark.parametrize("out_layout", ["every_other_column", "reversed_rows"])
def test_strided_input_and_output(layout, out_layout):
    base = nasty_records(4000, 6, seed=7, keys=(1, 4))
    if layout == "fortran":
        a = np.asfortranarray(base)
    elif layout == "reversed_columns":
        a = base[:, ::-1]
    else:
        a = base[::2]
    rows, width = a.shape
    if out_layout == "every_other_column":
        out = np.full((rows, 2 * width), 7.0)[:, ::2]
    else:
        out = np.full((rows, width), 7.0)[::-1]
    result = qzsort.sort(a, [4, 1], [False, True], out=out)
    assert result is out
    assert_same_bits(out, reference_sort(a, [4, 1], [False, True]))


@pytest.mark.parametrize("threads, fan_in", [(8, None), (64, None), (64, 2), (64, 5)])
def test_many_threads_force_runs_and_merges(threads, fan_in):
    # At the 512 MiB minimum budget, 64 threads give chunks of a few ten thousand records.
    rng = np.random.default_rng(threads)
    a = rng.integers(0, 50, size=(300_000, 10)).astype(np.float64)
    a[:, 5:] = rng.random((300_000, 5))
    got, stats = qzsort.sort(a, [3, 8], [True, False], threads=threads, fan_in=fan_in,
                             stats=True)
    assert_same_bits(got, reference_sort(a, [3, 8], [True, False]))
    assert stats["threadsUsed"] == threads
    assert stats["totalRecords"] == 300_000
    assert sum(chunk["rows"] for chunk in stats["chunks"]) == 300_000
    # Without fan_in, the qzsort command's rule: one run per 4 MiB of the budget.
    assert stats["mergeFanIn"] == (fan_in or qzsort.MEMORY_MINIMUM // (4 << 20))
    if threads == 64:
        runs, f = len(stats["chunks"]), stats["mergeFanIn"]
        assert runs > 2 and len(stats["merges"]) == -(-(runs - 1) // (f - 1))
        assert all(1 <= m["runsMerged"] <= f for m in stats["merges"])
        assert stats["runBytes"] > 0


def test_stats_of_a_sort_in_one_chunk():
    a = nasty_records(1000, 3, seed=1, keys=(0,))
    _, stats = qzsort.sort(a, 0, stats=True, threads=1)
    assert (stats["totalRecords"], stats["recordBytes"], stats["runBytes"]) == (1000, 24, 0)
    assert stats["threadsUsed"] == 1
    assert len(stats["chunks"]) == 1 and stats["merges"] == []
    assert stats["chunks"][0]["rows"] == 1000
    assert stats["chunks"][0]["memoryBytes"] == qzsort.MEMORY_MINIMUM


def test_memmap_to_memmap(tmp_path):
    rows, width = 200_000, 5
    source = np.lib.format.open_memmap(tmp_path / "in.npy", mode="w+", dtype=np.float64,
                                       shape=(rows, width))
    source[:] = nasty_records(rows, width, seed=3, keys=(0, 2))
    source.flush()
    del source
    a = np.load(tmp_path / "in.npy", mmap_mode="r")
    out = np.memmap(tmp_path / "out.bin", mode="w+", dtype=np.float64, shape=(rows, width))
    qzsort.sort(a, [2, 0], [False, True], out=out, threads=16, temp_dir=tmp_path)
    out.flush()
    written = np.fromfile(tmp_path / "out.bin").reshape(rows, width)
    assert_same_bits(written, reference_sort(np.asarray(a), [2, 0], [False, True]))
    assert sorted(os.listdir(tmp_path)) == ["in.npy", "out.bin"]


@pytest.mark.parametrize("threads", [1, 64])
def test_nan_keys_sort_as_missing_and_keep_their_bits(threads):
    rng = np.random.default_rng(5)
    a = rng.integers(-3, 3, size=(100_000, 4)).astype(np.float64)
    for column in (0, 2):
        hit = rng.random(a.shape[0]) < 0.05
        a[hit, column] = rng.choice(np.array([np.nan, qzsort.MISSING]), size=int(hit.sum()))
    a[7, 0] = np.array([0xFFF800000000BEEF], dtype=np.uint64).view(np.float64)[0]
    got = qzsort.sort(a, [0, 2], [False, True], nan="missing", threads=threads)
    assert_same_bits(got, reference_sort(a, [0, 2], [False, True], nan_missing=True))


def test_nan_outside_the_keys_passes():
    a = nasty_records(1000, 4, seed=9, keys=(0, 2))
    assert np.isnan(a[:, 1]).any()
    assert_same_bits(qzsort.sort(a, [0, 2]), reference_sort(a, [0, 2]))


def test_missing_is_the_lowest_finite_double():
    assert qzsort.MISSING == -np.finfo(np.float64).max


@pytest.mark.parametrize("threads", [1, 64])
def test_nan_key_raises(threads):
    rng = np.random.default_rng(2)
    a = rng.random((200_000, 3))
    a[150_017, 2] = np.nan
    with pytest.raises(ValueError, match=r"^a: NaN in key column 2 at row 150017"):
        qzsort.sort(a, [0, 2], threads=threads)


def _small():
    return np.zeros((10, 3))


# (arguments, keyword arguments, exception, message start)
BAD_ARGUMENTS = [
    (([[1.0, 2.0]], 0), {}, TypeError, "a:"),
    ((np.zeros((10, 3), dtype=np.int64), 0), {}, TypeError, "a:"),
    ((np.zeros((10, 3), dtype=np.float32), 0), {}, TypeError, "a:"),
    ((np.zeros((10, 3), dtype=">f8"), 0), {}, TypeError, "a:"),
    ((np.zeros(10), 0), {}, ValueError, "a:"),
    ((np.zeros((2, 3, 4)), 0), {}, ValueError, "a:"),
    ((np.zeros((10, 0)), []), {}, ValueError, "a:"),
    ((_small(), 3), {}, ValueError, "by:"),
    ((_small(), [0, -4]), {}, ValueError, "by:"),
    ((_small(), [1, 1]), {}, ValueError, "by:"),
    ((_small(), 1.5), {}, TypeError, "by:"),
    ((_small(), [True]), {}, TypeError, "by:"),
    ((_small(), [0, 1], [True]), {}, ValueError, "ascending:"),
    ((_small(), [0], ["yes"]), {}, TypeError, "ascending:"),
    ((_small(), 0), {"memory": "12X"}, ValueError, "memory:"),
    ((_small(), 0), {"memory": -1}, ValueError, "memory:"),
    ((_small(), 0), {"memory": 1.5}, TypeError, "memory:"),
    ((_small(), 0), {"threads": 0}, ValueError, "threads:"),
    ((_small(), 0), {"threads": "2"}, TypeError, "threads:"),
    ((_small(), 0), {"fan_in": 1}, ValueError, "fan_in:"),
    ((_small(), 0), {"out": np.zeros((10, 4))}, ValueError, "out:"),
    ((_small(), 0), {"out": np.zeros((10, 3), dtype=np.float32)}, TypeError, "out:"),
    ((_small(), 0), {"nan": "ignore"}, ValueError, "nan:"),
    ((_small(), 0), {"temp_dir": 5}, TypeError, "temp_dir:"),
]


@pytest.mark.parametrize("args,kwargs,error,start", BAD_ARGUMENTS)
def test_bad_arguments_name_the_argument(args, kwargs, error, start):
    with pytest.raises(error, match="^" + start):
        qzsort.sort(*args, **kwargs)


def test_read_only_or_overlapping_out_is_refused():
    a = np.zeros((10, 3))
    frozen = np.zeros((10, 3))
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="^out: the array is read-only"):
        qzsort.sort(a, 0, out=frozen)
    with pytest.raises(ValueError, match="^out: must not overlap a"):
        qzsort.sort(a, 0, out=a)


def test_out_mapping_the_file_of_a_is_refused(tmp_path):
    np.zeros((10, 3)).tofile(tmp_path / "records.bin")
    a = np.memmap(tmp_path / "records.bin", dtype=np.float64, mode="r", shape=(10, 3))
    out = np.memmap(tmp_path / "records.bin", dtype=np.float64, mode="r+", shape=(10, 3))
    with pytest.raises(ValueError, match="^out: must not overlap a"):
        qzsort.sort(a, 0, out=out)


def test_unwritable_temp_dir_raises_os_error(unwritable_dir):
    with pytest.raises(OSError, match="temp_dir: cannot make a private directory"):
        qzsort.sort(np.zeros((10, 3)), 0, temp_dir=unwritable_dir)


def test_failed_writes_raise_sort_error_with_the_status(tmp_path):
    # Files may not grow beyond 64 KiB in the child: the runs cannot be written.
    script = textwrap.dedent(f"""
        import os, resource, signal, numpy as np, qzsort
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
        a = np.random.default_rng(0).random((300_000, 10))
        try:
            qzsort.sort(a, [3, 8], threads=64, temp_dir={str(tmp_path)!r})
            print("sorted")
        except qzsort.SortError as e:
            print("status", e.status, os.listdir({str(tmp_path)!r}))
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stderr
    words = run.stdout.split()
    assert words[0] == "status" and int(words[1]) in (7, 303), run.stdout
    assert run.stdout.strip().endswith("[]"), run.stdout


def _interrupt_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def test_ctrl_c_stops_the_sort_and_leaves_no_file(tmp_path, ctrl_c):
    rng = np.random.default_rng(4)
    a = rng.random((3_000_000, 10))
    out = np.full_like(a, 2.0)
    timer = _interrupt_after(0.3)
    try:
        with pytest.raises(KeyboardInterrupt):
            qzsort.sort(a, [3, 8], threads=8, temp_dir=tmp_path, out=out)
    finally:
        timer.cancel()
    assert os.listdir(tmp_path) == []
    # Stopped, not finished: the sorted records were never written.
    assert (out == 2.0).all()


def test_the_gil_is_released_while_sorting():
    a = np.random.default_rng(6).random((2_000_000, 10))
    worker = threading.Thread(target=qzsort.sort, args=(a, [3, 8]), kwargs={"threads": 2})
    stamps = []
    start = time.perf_counter()
    worker.start()
    while worker.is_alive():
        stamps.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    duration = time.perf_counter() - start
    # Holding the GIL for the sort would stop this thread for about the whole sort.
    assert max(np.diff([start] + stamps)) < duration / 2


def test_default_threads_are_the_commands(tmp_path):
    # The default rule is the command's code: on both sides of the last row count that the
    # rule sorts with one thread (found with the module's rule), the command, sorting the same
    # records from a file, picks what sort does.
    width, budget = 1, qzsort.MEMORY_MINIMUM
    rule = qzsort._qzsort._choose_threads
    fits, runs = 1, 1 << 40
    assert rule(fits, width, budget) == 1 != rule(runs, width, budget)
    while runs - fits > 1:
        middle = (fits + runs) // 2
        if rule(middle, width, budget) == 1:
            fits = middle
        else:
            runs = middle
    chosen = []
    for rows in (fits, runs):
        a = np.random.default_rng(rows).random((rows, width))
        _, module = qzsort.sort(a, 0, stats=True)
        a.tofile(tmp_path / "in.bin")
        del a
        tool = qzsort.sort_file(tmp_path / "in.bin", tmp_path / "out.bin", 0, width=width,
                                stats=True)
        assert module["threadsUsed"] == tool["threadsUsed"]
        chosen.append(tool["threadsUsed"])
    assert chosen[0] == 1 and chosen[1] > 1, chosen
