"""Stable, bounded-memory sorts of numeric records: numpy arrays, memory maps and files.

``qzsort.sort`` sorts the rows of a 2-D float64 array (any strides, or a ``numpy.memmap``)
by key columns with the qzfilesort931r library: what does not fit the memory budget is sorted
in chunks, written to temporary runs and merged, so a memory map larger than RAM sorts into
another memory map. ``qzsort.sort_file`` runs the ``qzsort`` command on binary and CSV files.

Sorts are stable (rows with equal keys keep their order) and exact (every value comes back
bit for bit). The GIL is released while a sort runs, and Ctrl-C stops it with
``KeyboardInterrupt``, leaving no temporary file behind.
"""

from __future__ import annotations

import json
import operator
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _qzsort

__all__ = ["MISSING", "MEMORY_MINIMUM", "SortError", "ToolError", "sort", "sort_file"]

#: The library's missing value: the lowest finite double. It sorts before every number
#: ascending, and after every number descending.
MISSING: float = _qzsort.MISSING

#: The smallest memory budget the library works with (512 MiB); smaller budgets are raised to
#: it, as the qzsort command raises --memory.
MEMORY_MINIMUM: int = _qzsort.MEMORY_MINIMUM

#: What the library's error statuses mean for the caller (QZFileSort.h).
_STATUS_TEXT = {
    2: "a temporary file could not be read back",
    3: "not enough memory or temporary files for the sort",
    7: "a temporary file could not be written (is the disk full?)",
    22: "the library refused the keys or the record width",
    303: "a sort thread failed (out of memory or temporary space?)",
}

Memory = Union[int, str]
PathLike = Union[str, "os.PathLike[str]"]
Stats = Dict[str, Any]


class SortError(RuntimeError):
    """A sort failed. ``status`` is the library's status code (see QZFileSort.h: 2 a storage
    or input failure, 3 no memory for a large buffer, 7 a write was refused, 303 a worker
    failed). No partial result is returned; an ``out`` array may hold part of the records."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


class ToolError(RuntimeError):
    """The qzsort command failed. ``exit_code`` is its exit status (1 a failure of the input,
    the output or the sort, 2 a usage error) and ``message`` its error line."""

    def __init__(self, message: str, exit_code: int) -> None:
        super().__init__(message)
        self.message = message
        self.exit_code = exit_code


def _memory_bytes(memory: Memory) -> int:
    """The budget in bytes from an int (bytes) or a size such as "512M" or "2G" (powers of
    1024, read as the qzsort command reads --memory), raised to MEMORY_MINIMUM."""
    if isinstance(memory, bool):
        raise TypeError("memory: expected an int (bytes) or a size such as '512M'")
    if isinstance(memory, str):
        parsed = _qzsort._parse_memory(memory)
        if parsed is None:
            raise ValueError(f"memory: expected a size such as '512M', '2G' or 1073741824, "
                             f"got {memory!r}")
        value = parsed
    else:
        try:
            value = operator.index(memory)
        except TypeError:
            raise TypeError(f"memory: expected an int (bytes) or a size such as '512M', "
                            f"got {type(memory).__name__}") from None
    if value < 0 or value >= 1 << 64:
        raise ValueError(f"memory: {memory!r} is out of range")
    return max(value, MEMORY_MINIMUM)


def _int_argument(value: Any, name: str, minimum: int, maximum: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name}: expected an int, got bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected an int, got {type(value).__name__}") from None
    if not minimum <= number <= maximum:
        raise ValueError(f"{name}: expected {minimum} to {maximum}, got {number}")
    return number


def _key_list(by: Any, width: int) -> List[int]:
    """The 0-based key columns of `by` (an int or a sequence of ints; negative counts from the
    end, as in numpy)."""
    items = [by] if isinstance(by, (int, np.integer)) and not isinstance(by, bool) else by
    try:
        items = list(items)
    except TypeError:
        raise TypeError(f"by: expected a column index or a list of them, "
                        f"got {type(by).__name__}") from None
    columns: List[int] = []
    for item in items:
        if isinstance(item, bool):
            raise TypeError("by: expected column indices, got bool")
        try:
            column = operator.index(item)
        except TypeError:
            raise TypeError(f"by: expected column indices, got {type(item).__name__}") from None
        if not -width <= column < width:
            raise ValueError(f"by: column {column} is out of range for {width} columns")
        column %= width
        if column in columns:
            raise ValueError(f"by: column {column} appears more than once")
        columns.append(column)
    return columns


def _ascending_list(ascending: Any, count: int) -> List[bool]:
    if isinstance(ascending, (bool, np.bool_)):
        return [bool(ascending)] * count
    try:
        flags = list(ascending)
    except TypeError:
        raise TypeError(f"ascending: expected a bool or one bool per key, "
                        f"got {type(ascending).__name__}") from None
    if len(flags) != count:
        raise ValueError(f"ascending: expected {count} entries, one per key, got {len(flags)}")
    for flag in flags:
        if not isinstance(flag, (bool, np.bool_)):
            raise TypeError(f"ascending: expected bools, got {type(flag).__name__}")
    return [bool(flag) for flag in flags]


def _check_array(array: Any, name: str) -> np.ndarray:
    if not isinstance(array, np.ndarray):
        raise TypeError(f"{name}: expected a numpy array, got {type(array).__name__}")
    if array.dtype != np.float64:
        raise TypeError(f"{name}: expected dtype float64, got {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"{name}: expected a 2-D array of records, got {array.ndim}-D")
    return array


def _same_file(a: np.ndarray, b: np.ndarray) -> bool:
    """True when both arrays map the same file (as two numpy.memmap objects may)."""
    names = [getattr(x, "filename", None) for x in (a, b)]
    if None in names:
        return False
    try:
        return os.path.samefile(names[0], names[1])
    except OSError:
        return False


def _nan_missing(nan: str) -> bool:
    if nan not in ("raise", "missing"):
        raise ValueError(f"nan: expected 'raise' or 'missing', got {nan!r}")
    return nan == "missing"


def _temp_directory(temp_dir: Optional[PathLike]) -> str:
    if temp_dir is None:
        return ""
    try:
        return os.fsdecode(os.fspath(temp_dir))
    except TypeError:
        raise TypeError(f"temp_dir: expected a path, got {type(temp_dir).__name__}") from None


def sort(a: np.ndarray, by: Union[int, Sequence[int]], ascending: Union[bool, Sequence[bool]] = True,
         *, memory: Memory = "512M", threads: Optional[int] = None,
         temp_dir: Optional[PathLike] = None, fan_in: Optional[int] = None,
         out: Optional[np.ndarray] = None, stats: bool = False, nan: str = "raise",
         ) -> Union[np.ndarray, Tuple[np.ndarray, Stats]]:
    """Sorts the rows of `a` by the columns `by`, stably, within a memory budget.

    Parameters
    ----------
    a : numpy.ndarray
        A 2-D float64 array of records, one per row, with any strides; a ``numpy.memmap``
        is read as the sort goes, never loaded as a whole.
    by : int or sequence of int
        The key column, or the key columns most significant first, 0-based (negative counts
        from the end). An empty list keeps the rows in their order.
    ascending : bool or sequence of bool
        The direction of every key, or of each key.
    memory : int or str
        The memory budget: bytes, or a size such as ``"512M"`` or ``"2G"`` (powers of 1024).
        At least 512 MiB (``MEMORY_MINIMUM``); a smaller budget is raised to it. To keep the
        peak near the budget, the first sort fixes glibc's mmap threshold at 512 KiB for the
        whole process (as the qzsort command does), unless ``MALLOC_MMAP_THRESHOLD_`` is set.
    threads : int, optional
        Sort threads (1 to 1024). By default the qzsort command's rule for an input of this
        many records (see "Threads" in ``qzsort --help``): 1 when the rows fit a sort in
        memory, more once they go through runs.
    temp_dir : path, optional
        Where the private directory of temporary runs is made (default ``$TMPDIR``, else the
        system's). It and its files are removed before the call returns, also after an error
        or Ctrl-C.
    fan_in : int, optional
        The most runs one merge group takes (at least 2). By default the qzsort command's rule
        (see "Merging" in ``qzsort --help``): one run per 4 MiB of `memory`, so that most sorts
        merge their runs in one pass. 2 merges two runs at a time. The result is the same for
        every fan-in.
    out : numpy.ndarray, optional
        A writable float64 array of the shape of `a` (any strides, or a ``numpy.memmap``
        opened for writing) that receives the sorted rows; it must not overlap `a`. By
        default a new C-ordered array.
    stats : bool
        Also return the library's statistics as a dict keyed as ``qzsort --stats=json``.
    nan : {"raise", "missing"}
        NaN in a key column raises ValueError, or with ``"missing"`` sorts as ``MISSING``;
        the NaN keeps its bits in the output. (The sort then carries one extra value per key
        column, which the statistics' ``recordBytes`` shows.)

    Returns
    -------
    numpy.ndarray or (numpy.ndarray, dict)
        The sorted rows (`out` when given), and the statistics when `stats` is true.

    Raises
    ------
    TypeError, ValueError
        For a bad argument, named in the message; ValueError also for a NaN key.
    OSError
        When the temporary directory cannot be made in `temp_dir`.
    SortError
        When the sort fails; ``status`` is the library's status code.
    KeyboardInterrupt
        On Ctrl-C (or another signal handler's exception); the sort stops promptly.
    """
    a = _check_array(a, "a")
    rows, width = a.shape
    if width == 0:
        raise ValueError("a: records need at least one column")
    columns = _key_list(by, width)
    directions = _ascending_list(ascending, len(columns))
    budget = _memory_bytes(memory)
    if threads is None:
        thread_number = _qzsort._choose_threads(rows, width, budget)
    else:
        thread_number = _int_argument(threads, "threads", 1, 1024)
    if fan_in is not None:
        _int_argument(fan_in, "fan_in", 2, 2**32 - 1)
    directory = _temp_directory(temp_dir)
    nan_missing = _nan_missing(nan)
    if not isinstance(stats, (bool, np.bool_)):
        raise TypeError(f"stats: expected a bool, got {type(stats).__name__}")
    if out is None:
        target = np.empty((rows, width), dtype=np.float64)
    else:
        target = _check_array(out, "out")
        if target.shape != a.shape:
            raise ValueError(f"out: expected shape {a.shape}, got {target.shape}")
        if not target.flags.writeable:
            raise ValueError("out: the array is read-only")
        if np.may_share_memory(a, target) or _same_file(a, target):
            raise ValueError("out: must not overlap a")

    result = _qzsort.sort_array(a, target, columns, directions, budget, thread_number,
                                directory, fan_in, nan_missing)
    outcome = result["outcome"]
    if outcome == "nan_key":
        raise ValueError(f"a: NaN in key column {result['nan_column']} at row "
                         f"{result['nan_row']}; pass nan='missing' to sort NaN as missing")
    if outcome == "no_temp_dir":
        raise OSError(result["errno"], f"temp_dir: cannot make a private directory: "
                      f"{result['message']}", directory or None)
    if outcome == "cancelled":
        # The interpreter's exception, if any, has been raised by the extension already.
        raise SortError("the sort was cancelled", result["status"])
    if outcome != "sorted":
        status = result["status"]
        what = _STATUS_TEXT.get(status, result["message"])
        raise SortError(f"sort failed: {what} (status {status})", status)
    if stats:
        return target, json.loads(result["stats"])
    return target


def _tool_arguments(input: PathLike, output: PathLike, by: Any, ascending: Any,
                    format: Optional[str], output_format: Optional[str], width: Optional[int],
                    header: Optional[bool], missing: Optional[str], memory: Optional[Memory],
                    threads: Optional[int], temp_dir: Optional[PathLike],
                    fan_in: Optional[int], delimiter: Optional[str],
                    stats: bool) -> List[str]:
    """The qzsort command line for sort_file's arguments."""
    arguments = ["qzsort", "--no-progress"]
    items = [by] if isinstance(by, (int, np.integer, str)) and not isinstance(by, bool) else by
    try:
        keys = list(items)
    except TypeError:
        raise TypeError(f"by: expected a column (index or CSV header name) or a list of them, "
                        f"got {type(by).__name__}") from None
    directions = _ascending_list(ascending, len(keys))
    for key, up in zip(keys, directions):
        if isinstance(key, str):
            if key == "":
                raise ValueError("by: empty column name")
            column = key
        else:
            column = str(_int_argument(key, "by", 0, (1 << 28) - 2) + 1)
        arguments.append(f"--key={column}:{'asc' if up else 'desc'}")
    for value, name, option in ((format, "format", "--format"),
                                (output_format, "output_format", "--output-format")):
        if value is not None:
            if value not in ("binary", "csv"):
                raise ValueError(f"{name}: expected 'binary' or 'csv', got {value!r}")
            arguments.append(f"{option}={value}")
    if width is not None:
        arguments.append(f"--width={_int_argument(width, 'width', 1, (1 << 28) - 1)}")
    if header is not None:
        if not isinstance(header, (bool, np.bool_)):
            raise TypeError(f"header: expected a bool or None, got {type(header).__name__}")
        arguments.append("--header" if header else "--no-header")
    if missing is not None:
        if not isinstance(missing, str):
            raise TypeError(f"missing: expected a str, got {type(missing).__name__}")
        arguments.append(f"--missing={missing}")
    if memory is not None:
        arguments.append(f"--memory={_memory_bytes(memory)}")
    if threads is not None:
        arguments.append(f"--threads={_int_argument(threads, 'threads', 1, 1024)}")
    if temp_dir is not None:
        arguments.append(f"--temp-dir={_temp_directory(temp_dir)}")
    if fan_in is not None:
        arguments.append(f"--fan-in={_int_argument(fan_in, 'fan_in', 2, 2**32 - 1)}")
    if delimiter is not None:
        if not isinstance(delimiter, str) or delimiter == "":
            raise TypeError(f"delimiter: expected a delimiter name or character, got "
                            f"{delimiter!r}")
        arguments.append(f"--delimiter={delimiter}")
    if stats:
        arguments.append("--stats=json")
    paths = []
    for value, name in ((input, "input"), (output, "output")):
        try:
            paths.append(os.fsdecode(os.fspath(value)))
        except TypeError:
            raise TypeError(f"{name}: expected a path, got {type(value).__name__}") from None
    arguments.append(f"--output={paths[1]}")
    # The input after "--", so that a name starting with '-' is a name.
    arguments += ["--", paths[0]]
    return arguments


def sort_file(input: PathLike, output: PathLike, by: Union[int, str, Sequence[Union[int, str]]],
              ascending: Union[bool, Sequence[bool]] = True, *, format: Optional[str] = None,
              output_format: Optional[str] = None, width: Optional[int] = None,
              header: Optional[bool] = None, missing: Optional[str] = None,
              memory: Optional[Memory] = None, threads: Optional[int] = None,
              temp_dir: Optional[PathLike] = None, fan_in: Optional[int] = None,
              delimiter: Optional[str] = None, stats: bool = False) -> Optional[Stats]:
    """Sorts the records of the file `input` into the file `output` as the qzsort command does.

    Records are raw little-endian doubles (`width` values each) or CSV lines of numbers. The
    command runs in a child process of the interpreter; the output replaces `output` only once
    the sort has succeeded.

    Parameters
    ----------
    input, output : path
        The files; ``"-"`` means standard input or output, as for the command.
    by : int, str or sequence of them
        Key columns, most significant first: 0-based indices, or CSV header names.
    ascending : bool or sequence of bool
        The direction of every key, or of each key.
    format, output_format : {"binary", "csv"}, optional
        The input format (default: CSV for a ``.csv`` name, else binary when `width` is
        given) and the output format (default: the input's).
    width : int, optional
        Values per record; needed for binary input.
    header : bool, optional
        Whether the CSV's first line holds names (default: when it is not all numbers).
    missing : str, optional
        A CSV cell that means the missing value, besides the empty cell.
    memory : int or str, optional
        The memory budget as for ``sort`` (default 512M).
    threads : int, optional
        Sort threads (default: the command's rule, as for ``sort``).
    temp_dir : path, optional
        Where the temporary runs go (default ``$TMPDIR``).
    fan_in : int, optional
        The most runs one merge group takes (default: the command's rule, as for ``sort``).
    delimiter : str, optional
        The CSV delimiter: a name (comma, semicolon, tab, pipe, space) or the character
        (default: tab for ``.tsv`` names, else detected).
    stats : bool
        Return the library's statistics as a dict keyed as ``qzsort --stats=json``.

    Returns
    -------
    dict or None
        The statistics when `stats` is true.

    Raises
    ------
    TypeError, ValueError
        For a bad argument, named in the message.
    ToolError
        When the command fails (its message and ``exit_code``), for instance on a NaN key.
    KeyboardInterrupt
        On Ctrl-C; the command removes its temporary files and ends.
    """
    arguments = _tool_arguments(input, output, by, ascending, format, output_format, width,
                                header, missing, memory, threads, temp_dir, fan_in,
                                delimiter, stats)
    exit_code, signal_number, errors = _qzsort.run_tool(arguments)
    lines = errors.decode("utf-8", "replace").splitlines()
    if signal_number != 0:
        raise ToolError(f"qzsort was ended by signal {signal_number}", -signal_number)
    if exit_code != 0:
        messages = [line[len("qzsort: "):] for line in lines if line.startswith("qzsort: ")]
        raise ToolError(messages[0] if messages else f"qzsort failed with exit code {exit_code}",
                        exit_code)
    if stats:
        for line in reversed(lines):
            if line.startswith("{"):
                return json.loads(line)
        raise ToolError("qzsort printed no statistics", 0)
    return None
