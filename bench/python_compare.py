#!/usr/bin/python3
"""qzsort.sort against numpy's stable sort on the records of the other benchmarks.

Records of 10 doubles: columns 0..4 category codes 0..20 (many ties), columns 5..9
full-precision values of both signs; keys column 2 ascending, then column 7 descending.

  in-memory   4M x 10: qzsort.sort(a, [2, 7], [True, False]) against a[np.lexsort(...)] with
              the same keys, each in a child process of its own (wall time, peak RSS).
  --memmap    40M x 10 (3 GiB): qzsort.sort from a numpy.memmap into another memmap, against
              np.lexsort on the file loaded into memory, each in a child process (wall time,
              peak RSS, and for qzsort the peak resident pages of the two maps). The files go
              under --dir (default /tmp) and are deleted afterwards.

Every sorted output is checked bit for bit against the np.lexsort order. Run with the
interpreter that has numpy and the built package, for instance
  PYTHONPATH=build/python /usr/bin/python3 bench/python_compare.py [--memmap] [--repeat N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

WIDTH = 10
KEYS = [2, 7]
ASCENDING = [True, False]


def make_records(rows, seed=20240611):
    rng = np.random.default_rng(seed)
    a = np.empty((rows, WIDTH))
    a[:, :5] = rng.integers(0, 21, size=(rows, 5))
    a[:, 5:] = rng.standard_normal((rows, 5)) * 10.0 ** rng.integers(-3, 4, size=(rows, 5))
    return a


def lexsort_order(a):
    return np.lexsort((-a[:, KEYS[1]], a[:, KEYS[0]]))


def peak_rss_mib():
    """The process's peak RSS (VmHWM: unlike ru_maxrss, not inherited across exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


class MapResidency:
    """Samples the resident pages of the mappings of `paths` (from /proc/self/smaps) on a
    thread, keeping the peak of their sum and of the process's RSS at that moment."""

    def __init__(self, paths, interval=0.05):
        self.paths = set(os.path.realpath(p) for p in paths)
        self.interval = interval
        self.peak_maps = 0
        self.peak_rss_minus_maps = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _sample(self):
        maps = 0
        rss = 0
        current = None
        with open("/proc/self/smaps") as smaps:
            for line in smaps:
                if line[0] in "0123456789abcdef" and "-" in line.split(" ", 1)[0]:
                    fields = line.split()
                    current = fields[5] if len(fields) > 5 else None
                elif line.startswith("Rss:"):
                    kib = int(line.split()[1])
                    rss += kib
                    if current in self.paths:
                        maps += kib
        self.peak_maps = max(self.peak_maps, maps)
        self.peak_rss_minus_maps = max(self.peak_rss_minus_maps, rss - maps)

    def _run(self):
        while not self._stop.is_set():
            self._sample()
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sample()


def child_in_memory(method, rows, threads):
    import qzsort
    a = make_records(rows)
    want = a[lexsort_order(a)] if method == "qzsort" else None
    base_rss = peak_rss_mib()
    start = time.perf_counter()
    if method == "qzsort":
        got = qzsort.sort(a, KEYS, ASCENDING, threads=threads)
    else:
        got = a[lexsort_order(a)]
    seconds = time.perf_counter() - start
    if want is not None and not np.array_equal(got.view(np.uint64), want.view(np.uint64)):
        raise SystemExit("qzsort's output differs from np.lexsort's")
    return {"seconds": seconds, "peak_rss_mib": peak_rss_mib(), "rss_before_mib": base_rss}


def child_memmap(method, path, out_path, rows, threads, memory):
    import qzsort
    if method == "qzsort":
        a = np.memmap(path, dtype=np.float64, mode="r", shape=(rows, WIDTH))
        out = np.memmap(out_path, dtype=np.float64, mode="w+", shape=(rows, WIDTH))
        base_rss = peak_rss_mib()
        start = time.perf_counter()
        with MapResidency([path, out_path]) as residency:
            qzsort.sort(a, KEYS, ASCENDING, threads=threads, memory=memory, out=out,
                        temp_dir=os.path.dirname(out_path))
            out.flush()
        seconds = time.perf_counter() - start
        return {"seconds": seconds, "peak_rss_mib": peak_rss_mib(), "rss_before_mib": base_rss,
                "peak_map_pages_mib": residency.peak_maps / 1024,
                "peak_rss_outside_maps_mib": residency.peak_rss_minus_maps / 1024}
    base_rss = peak_rss_mib()
    start = time.perf_counter()
    a = np.fromfile(path).reshape(rows, WIDTH)
    got = a[lexsort_order(a)]
    seconds = time.perf_counter() - start
    got.tofile(out_path)
    return {"seconds": seconds, "peak_rss_mib": peak_rss_mib(), "rss_before_mib": base_rss}


def run_child(*args):
    run = subprocess.run([sys.executable, __file__, "--child", json.dumps(args)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"child {args} failed:\n{run.stderr}")
    return json.loads(run.stdout)


def check_same_file(path_a, path_b, rows):
    a = np.memmap(path_a, dtype=np.uint64, mode="r", shape=(rows, WIDTH))
    b = np.memmap(path_b, dtype=np.uint64, mode="r", shape=(rows, WIDTH))
    step = 1 << 20
    for start in range(0, rows, step):
        if not np.array_equal(a[start:start + step], b[start:start + step]):
            raise SystemExit("qzsort's memmap output differs from np.lexsort's")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=4_000_000, help="in-memory records")
    parser.add_argument("--threads", type=lambda t: None if t == "default" else int(t),
                        action="append",
                        help="qzsort threads, or 'default' for the default rule (repeatable; "
                             "default: the default rule)")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each (the median counts)")
    parser.add_argument("--memmap", action="store_true", help="also the 40M memmap case")
    parser.add_argument("--memmap-rows", type=int, default=40_000_000)
    parser.add_argument("--memory", default="512M", help="qzsort's budget for the memmap case")
    parser.add_argument("--dir", default="/tmp", help="where the memmap case's files go")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.child:
        args = json.loads(options.child)
        kind, rest = args[0], args[1:]
        result = child_in_memory(*rest) if kind == "memory" else child_memmap(*rest)
        print(json.dumps(result))
        return

    threads = options.threads or [None]
    print(f"in memory: {options.rows} x {WIDTH}, keys {KEYS} ascending {ASCENDING}, "
          f"median of {options.repeat} runs taken in turn")
    names = ["lexsort"] + [f"qzsort threads={t or 'default'}" for t in threads]
    runs = {name: [] for name in names}
    for _ in range(options.repeat):
        runs["lexsort"].append(run_child("memory", "lexsort", options.rows, None))
        for name, t in zip(names[1:], threads):
            runs[name].append(run_child("memory", "qzsort", options.rows, t))
    median = {name: float(np.median([r["seconds"] for r in runs[name]])) for name in names}
    for name in names:
        peak = max(r["peak_rss_mib"] for r in runs[name])
        label = "np.lexsort + take" if name == "lexsort" else f"qzsort.sort {name[7:]}"
        each = ", ".join(f"{r['seconds']:.2f}" for r in runs[name])
        print(f"  {label}: {median[name]:.2f} s ({median[name] / median['lexsort']:.2f} of "
              f"np.lexsort; runs {each}), peak RSS {peak:.0f} MiB")

    if not options.memmap:
        return
    rows = options.memmap_rows
    with tempfile.TemporaryDirectory(dir=options.dir, prefix="qzsort-bench-") as work:
        source = os.path.join(work, "in.bin")
        sorted_qz = os.path.join(work, "qzsort.bin")
        sorted_np = os.path.join(work, "lexsort.bin")
        step = 2_000_000
        with open(source, "wb") as f:
            for start in range(0, rows, step):
                make_records(min(step, rows - start), seed=start).tofile(f)
        print(f"memmap: {rows} x {WIDTH} ({rows * WIDTH * 8 / 2**30:.1f} GiB), budget "
              f"{options.memory}; RSS outside the maps is sampled every 50 ms")
        for t in threads:
            qz = run_child("memmap", "qzsort", source, sorted_qz, rows, t, options.memory)
            print(f"  qzsort.sort memmap -> memmap threads={t or 'default'}: "
                  f"{qz['seconds']:.1f} s, peak RSS {qz['peak_rss_mib']:.0f} MiB (before the "
                  f"sort {qz['rss_before_mib']:.0f}), peak resident pages of the two maps "
                  f"{qz['peak_map_pages_mib']:.0f} MiB, peak RSS outside the maps "
                  f"{qz['peak_rss_outside_maps_mib']:.0f} MiB")
        lex = run_child("memmap", "lexsort", source, sorted_np, rows, None, options.memory)
        print(f"  np.fromfile + np.lexsort + take: {lex['seconds']:.1f} s, peak RSS "
              f"{lex['peak_rss_mib']:.0f} MiB")
        check_same_file(sorted_qz, sorted_np, rows)
        print("  outputs equal bit for bit")


if __name__ == "__main__":
    main()
