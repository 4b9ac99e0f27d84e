#!/usr/bin/python3
"""Sorts a memory-mapped file of records larger than the memory budget into another one.

Writes ROWS records of 8 doubles (default 12M, 732 MiB: more than the 512 MiB budget) to a
raw file, sorts it by column 1 ascending, then column 4 descending, from one numpy.memmap
into another, and checks the order. The files go in a temporary directory under DIR
(default /tmp) and are deleted at the end.

  PYTHONPATH=build/python /usr/bin/python3 examples/python/memmap_sort.py [ROWS] [DIR]
"""

import os
import sys
import tempfile

import numpy as np

import qzsort

rows = int(sys.argv[1]) if len(sys.argv) > 1 else 12_000_000
parent = sys.argv[2] if len(sys.argv) > 2 else "/tmp"
width = 8

with tempfile.TemporaryDirectory(dir=parent, prefix="qzsort-example-") as work:
    source_path = os.path.join(work, "records.bin")
    sorted_path = os.path.join(work, "sorted.bin")

    # Write the input in pieces, as a producer larger than memory would.
    rng = np.random.default_rng(1)
    with open(source_path, "wb") as f:
        for start in range(0, rows, 1_000_000):
            piece = rng.random((min(1_000_000, rows - start), width))
            piece[:, 1] = np.floor(piece[:, 1] * 100)  # a key with many ties
            piece.tofile(f)

    source = np.memmap(source_path, dtype=np.float64, mode="r", shape=(rows, width))
    target = np.memmap(sorted_path, dtype=np.float64, mode="w+", shape=(rows, width))
    _, stats = qzsort.sort(source, by=[1, 4], ascending=[True, False], out=target,
                           memory="512M", temp_dir=work, stats=True)
    target.flush()

    size = rows * width * 8 / 2**20
    print(f"sorted {stats['totalRecords']} records ({size:.0f} MiB) in "
          f"{len(stats['chunks'])} chunks with {stats['threadsUsed']} threads and "
          f"{len(stats['merges'])} merges")

    # Check the order piece by piece, without loading the output.
    previous = None
    for start in range(0, rows, 1_000_000):
        piece = target[start:start + 1_000_000]
        keys = piece[:, [1, 4]] * [1, -1]
        if previous is not None:
            keys = np.vstack([previous, keys])
        order_ok = (np.diff(keys[:, 0]) > 0) | ((np.diff(keys[:, 0]) == 0) &
                                                (np.diff(keys[:, 1]) >= 0))
        assert order_ok.all(), "the output is out of order"
        previous = keys[-1:]
    print("the output is in order")
