#!/usr/bin/env python3
"""Oracle test of qzsort on CSV: random files in several dialects, with text columns, quoted
cells (delimiters, quotes and line breaks inside), blank lines, CRLF, a BOM, missing values and
numbers in many spellings, sorted by qzsort and compared byte for byte with the reference:
Python's csv module parses each record, float() reads its key cells (as strtod does), and a
stable sort by the keys orders the records, each written back exactly as generated.

Many threads split the 512 MiB budget into small chunks, so the larger cases go through runs
and merges (checked with --stats=json); one case reads standard input through a pipe, which the
tool spools. Usage: csv_oracle.py QZSORT
"""

import csv
import io
import json
import os
import random
import subprocess
import sys
import tempfile

MISSING = -sys.float_info.max  # the library's missing value, the lowest finite double
WORDS = ["General Motors", "Ford", "a,b", 'say "hi"', "two\nlines", "Ünïcode", "", "x;y",
         "tab\there", "pipe|d", "  padded  ", "NaN", "1,5"]
NUMBERS = ["1.5", "  2 ", "-0", "0", "+4", "inf", "-inf", "1e-400", "-1e-400", "1e400", "1E3",
           ".5", "5.", "9007199254740993", "-1.7976931348623157e308", "3", "3.0", "2.50",
           "-7", "4.9e-324", "12345678901234567890"]


def quote(cell, delimiter, force=False):
    special = delimiter in cell or '"' in cell or "\n" in cell or "\r" in cell
    if force or special:
        return '"' + cell.replace('"', '""') + '"'
    return cell


def make_case(rng, rows, delimiter, crlf, bom, header, keys, columns):
    """The file's bytes, the raw records (each with its line break) and the header line."""
    end = "\r\n" if crlf else "\n"
    names = ["c%d" % c for c in range(columns)]
    head = delimiter.join(names) + end if header else ""
    records = []
    blank_lines = []
    for _ in range(rows):
        cells = []
        for c in range(columns):
            if c in keys:
                r = rng.random()
                if r < 0.05:
                    cell = ""
                elif r < 0.08:
                    cell = "NA"
                elif r < 0.5:
                    cell = str(rng.randrange(20))
                else:
                    cell = rng.choice(NUMBERS)
                if delimiter == " ":
                    cells.append(cell.strip() or "NA")  # no empty cells or spaces here
                else:
                    cells.append(quote(cell, delimiter, force=rng.random() < 0.1))
            else:
                word = rng.choice(WORDS) if delimiter != " " else rng.choice(["a", "b", "x"])
                cells.append(quote(word, delimiter) if delimiter != " " else word)
        records.append(delimiter.join(cells) + end)
        if rng.random() < 0.01:
            blank_lines.append(len(records))
    text = head
    for i, record in enumerate(records):
        text += record
        if i + 1 in blank_lines and delimiter != " ":
            text += end
    if records and len(records) not in blank_lines and rng.random() < 0.5:
        # The last record without its line break.
        text = text[: -len(end)]
        records[-1] = records[-1][: -len(end)]
    data = ("\ufeff" if bom else "") + text
    return data.encode("utf-8"), records, head


def key_value(cell):
    cell = cell.strip()
    if cell == "" or cell == "NA":
        return MISSING
    return float(cell)


def reference(records, head, delimiter, keys, descending, crlf, bom):
    parsed = []
    for raw in records:
        rows = list(csv.reader(io.StringIO(raw, newline=""), delimiter=delimiter,
                               skipinitialspace=delimiter == " "))
        assert len(rows) == 1, (raw, rows)
        row = rows[0]
        parsed.append([key_value(row[k]) for k in keys])
    order = list(range(len(records)))
    for k in reversed(range(len(keys))):
        order.sort(key=lambda i: parsed[i][k], reverse=descending[k])
    end = "\r\n" if crlf else "\n"
    out = ("\ufeff" if bom else "") + head
    for i in order:
        raw = records[i]
        out += raw if raw.endswith("\n") else raw + end
    return out.encode("utf-8")


def run_case(qzsort, tmp, name, rng, rows, delimiter, crlf, bom, header, keys, descending,
             columns, threads, pipe, expect_merge):
    data, records, head = make_case(rng, rows, delimiter, crlf, bom, header, keys, columns)
    expected = reference(records, head, delimiter, keys, descending, crlf, bom)
    path = os.path.join(tmp, name + ".csv")
    with open(path, "wb") as f:
        f.write(data)
    key_args = []
    for k, d in zip(keys, descending):
        key_args += ["-k", "%d%s" % (k + 1, ":desc" if d else "")]
    args = [qzsort, "--missing", "NA", "--threads", str(threads), "--stats=json",
            "--temp-dir", tmp, "--header" if header else "--no-header"] + key_args
    if delimiter == " ":
        args += ["-d", "space"]
    if pipe:
        args += ["--format", "csv"]
        with open(path, "rb") as f:
            # A real pipe: cat writes into it, so the tool cannot seek and spools the input.
            cat = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
            run = subprocess.run(args, stdin=cat.stdout, capture_output=True)
            cat.stdout.close()
            cat.wait()
    else:
        run = subprocess.run(args + [path], capture_output=True)
    if run.returncode != 0:
        print("%s: exit %d: %s" % (name, run.returncode, run.stderr.decode(errors="replace")))
        return False
    stats = json.loads(run.stderr.decode().strip().splitlines()[-1])
    ok = True
    if run.stdout != expected:
        out, exp = run.stdout, expected
        at = next((i for i in range(min(len(out), len(exp))) if out[i] != exp[i]),
                  min(len(out), len(exp)))
        print("%s: output differs at byte %d of %d (expected %d): %r vs %r" %
              (name, at, len(out), len(exp), out[at - 40:at + 40], exp[at - 40:at + 40]))
        ok = False
    if stats["csv"]["delimiter"] != {",": "comma", ";": "semicolon", "\t": "tab", "|": "pipe",
                                     " ": "space"}[delimiter]:
        print("%s: delimiter taken: %s" % (name, stats["csv"]["delimiter"]))
        ok = False
    if expect_merge and not stats["merges"]:
        print("%s: expected runs and merges, got %d chunks" % (name, len(stats["chunks"])))
        ok = False
    print("%s: %d records, %d chunks, %d merges: %s" %
          (name, len(records), len(stats["chunks"]), len(stats["merges"]),
           "ok" if ok else "FAILED"))
    return ok


def main():
    qzsort = sys.argv[1]
    rng = random.Random(931)
    cases = [
        # name, rows, delimiter, crlf, bom, header, keys, descending, columns, threads, pipe,
        # expect_merge
        ("comma_small", 300, ",", False, False, True, [1], [False], 4, 1, False, False),
        ("semicolon_crlf_bom", 2000, ";", True, True, True, [2, 0], [True, False], 5, 3, False,
         False),
        ("tab_two_keys", 2000, "\t", False, False, False, [0, 3], [False, True], 4, 2, False,
         False),
        ("pipe_piped", 5000, "|", True, False, True, [1], [True], 3, 4, True, False),
        ("space", 3000, " ", False, False, False, [0], [False], 3, 2, False, False),
        ("comma_merged", 120000, ",", False, False, True, [2, 1], [False, True], 5, 512, False,
         True),
        ("crlf_piped_merged", 100000, ",", True, True, True, [0], [True], 3, 512, True, True),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        results = [run_case(qzsort, tmp, *case[:1], rng, *case[1:]) for case in cases]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
