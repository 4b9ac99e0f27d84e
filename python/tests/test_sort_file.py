"""qzsort.sort_file: the qzsort command on binary and CSV files, its errors and Ctrl-C; the
module's statistics and memory sizes against the command's."""

import json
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


@pytest.mark.parametrize("by,ascending,threads", [
    ([2, 0], [False, True], None),
    (3, True, 64),
    ([], True, None),
])
def test_binary_file_matches_lexsort(tmp_path, by, ascending, threads):
    keys = [by] if isinstance(by, int) else by
    a = nasty_records(300_000 if threads else 5000, 5, seed=1, keys=keys)
    a.tofile(tmp_path / "in.bin")
    qzsort.sort_file(tmp_path / "in.bin", tmp_path / "out.bin", by, ascending, width=5,
                     threads=threads, temp_dir=tmp_path)
    got = np.fromfile(tmp_path / "out.bin").reshape(-1, 5)
    assert_same_bits(got, reference_sort(a, keys, ascending))
    assert sorted(os.listdir(tmp_path)) == ["in.bin", "out.bin"]


def test_csv_file_by_header_name_and_index(tmp_path):
    rng = np.random.default_rng(2)
    a = rng.integers(0, 9, size=(2000, 3)).astype(np.float64)
    a[:, 2] = rng.random(2000)
    np.savetxt(tmp_path / "in.csv", a, delimiter=",", header="x,y,z", comments="", fmt="%.17g")
    qzsort.sort_file(tmp_path / "in.csv", tmp_path / "out.csv", ["y", 2], [False, True])
    with open(tmp_path / "out.csv") as lines:
        assert lines.readline().strip() == "x,y,z"
    got = np.loadtxt(tmp_path / "out.csv", delimiter=",", skiprows=1)
    assert_same_bits(got, reference_sort(a, [1, 2], [False, True]))


def _without_ticks(stats):
    """The statistics without the processor times, which differ from one sort to the next."""
    if isinstance(stats, dict):
        return {name: _without_ticks(value) for name, value in stats.items()
                if not name.endswith("Ticks")}
    if isinstance(stats, list):
        return [_without_ticks(value) for value in stats]
    return stats


def _names(stats):
    """The field names of the statistics, of the top level and of a chunk and a merge."""
    return (set(stats), set(stats["chunks"][0]), set(stats["merges"][0]) if stats["merges"]
            else None)


@pytest.mark.parametrize("rows,threads", [(5000, 1), (300_000, 64)])
def test_stats_are_the_commands(tmp_path, rows, threads):
    # The module's statistics are the command's --stats=json: the same fields and, for the same
    # records, the same figures. Workers may finish their chunks in another order.
    a = np.random.default_rng(3).random((rows, 4))
    a.tofile(tmp_path / "in.bin")
    tool = qzsort.sort_file(tmp_path / "in.bin", tmp_path / "out.bin", 1, width=4,
                            threads=threads, stats=True)
    _, module = qzsort.sort(a, 1, threads=threads, stats=True)
    assert _names(module) == _names(tool)
    assert (_names(tool)[2] is None) == (threads == 1)
    for stats in (tool, module):
        stats["chunks"].sort(key=lambda chunk: chunk["rows"])
    assert _without_ticks(module) == _without_ticks(tool)
    assert module["totalRecords"] == rows


# Sizes as --memory might spell them: the module takes and refuses what the command does, and
# makes the same budget of them.
MEMORY_SPELLINGS = ["512M", "1g", "1GiB", "1gb", "2048MB", "1073741824", "100M", "12X", " 512M",
                    "512 M", "1.5G", "1B", "1GiBB", "-1G", "99999999999T"]


@pytest.mark.parametrize("text", MEMORY_SPELLINGS)
def test_memory_sizes_are_read_as_the_command_reads_them(tmp_path, text):
    a = np.arange(30.0).reshape(10, 3)
    a.tofile(tmp_path / "in.bin")
    exit_code, _, errors = qzsort._qzsort.run_tool([
        "qzsort", "--no-progress", "--width=3", "--key=1", "--stats=json", f"--memory={text}",
        f"--output={tmp_path / 'out.bin'}", "--", str(tmp_path / "in.bin")])
    if exit_code == 2:
        assert b"--memory" in errors
        with pytest.raises(ValueError, match="^memory:"):
            qzsort.sort(a, 0, memory=text)
    else:
        assert exit_code == 0, errors
        tool = json.loads(errors.decode().splitlines()[-1])
        _, module = qzsort.sort(a, 0, memory=text, threads=1, stats=True)
        assert module["chunks"][0]["memoryBytes"] == tool["chunks"][0]["memoryBytes"]


def test_input_name_starting_with_a_dash(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a = nasty_records(100, 2, seed=4, keys=(0,))
    a.tofile("-records.bin")
    qzsort.sort_file("-records.bin", "--sorted.bin", 0, width=2)
    assert_same_bits(np.fromfile("--sorted.bin").reshape(-1, 2), reference_sort(a, [0]))


def _write(path, values):
    np.asarray(values, dtype=np.float64).tofile(path)
    return path


# (keyword arguments, exit code, message part): the command's own failures.
TOOL_FAILURES = [
    ({"width": 2, "by": 0}, 1, "NaN in a key column"),
    ({"by": 0}, 2, "--width"),
    ({"width": 2, "by": 5}, 2, "column"),
]


@pytest.mark.parametrize("kwargs,exit_code,part", TOOL_FAILURES)
def test_tool_failures_raise_tool_error(tmp_path, kwargs, exit_code, part):
    source = _write(tmp_path / "in.bin", [[1.0, 2.0], [np.nan, 0.0]])
    with pytest.raises(qzsort.ToolError) as failure:
        qzsort.sort_file(source, tmp_path / "out.bin", **kwargs)
    assert failure.value.exit_code == exit_code
    assert part in failure.value.message
    assert not (tmp_path / "out.bin").exists()


def test_missing_input_names_the_file(tmp_path):
    with pytest.raises(qzsort.ToolError, match="nothing-here.bin") as failure:
        qzsort.sort_file(tmp_path / "nothing-here.bin", tmp_path / "out.bin", 0, width=2)
    assert failure.value.exit_code == 1


@pytest.mark.parametrize("kwargs,error,start", [
    ({"by": 1.5}, TypeError, "by:"),
    ({"by": [0, 1], "ascending": [True]}, ValueError, "ascending:"),
    ({"by": 0, "format": "xml"}, ValueError, "format:"),
    ({"by": 0, "width": 0}, ValueError, "width:"),
    ({"by": 0, "memory": "lots"}, ValueError, "memory:"),
    ({"by": 0, "header": "yes"}, TypeError, "header:"),
])
def test_bad_arguments_name_the_argument(tmp_path, kwargs, error, start):
    with pytest.raises(error, match="^" + start):
        qzsort.sort_file(tmp_path / "in.bin", tmp_path / "out.bin", **kwargs)


def test_ctrl_c_stops_the_command_and_leaves_no_file(tmp_path, ctrl_c):
    work = tmp_path / "work"
    work.mkdir()
    np.random.default_rng(5).random((3_000_000, 10)).tofile(tmp_path / "in.bin")
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            qzsort.sort_file(tmp_path / "in.bin", tmp_path / "out.bin", [3, 8], width=10,
                             threads=8, temp_dir=work)
    finally:
        timer.cancel()
    assert os.listdir(work) == []
    assert sorted(os.listdir(tmp_path)) == ["in.bin", "work"]


def test_ctrl_c_at_a_terminal_raises_keyboard_interrupt(tmp_path):
    # A terminal sends SIGINT to the whole foreground process group: the interpreter and the
    # command's process both get it. Here the group is a session of its own.
    work = tmp_path / "work"
    work.mkdir()
    np.random.default_rng(6).random((3_000_000, 10)).tofile(tmp_path / "in.bin")
    script = textwrap.dedent(f"""
        import signal, sys, qzsort
        # As at a terminal, whatever the disposition the test suite was started with.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        print("ready", flush=True)
        try:
            qzsort.sort_file({str(tmp_path / "in.bin")!r}, {str(tmp_path / "out.bin")!r},
                             [3, 8], width=10, threads=8, temp_dir={str(work)!r})
            print("sorted")
        except KeyboardInterrupt:
            print("interrupted")
        except qzsort.ToolError as e:
            print("tool error", e)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             start_new_session=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    os.killpg(child.pid, signal.SIGINT)
    output, _ = child.communicate(timeout=300)
    assert output.strip() == "interrupted"
    assert os.listdir(work) == []
    assert sorted(os.listdir(tmp_path)) == ["in.bin", "work"]
