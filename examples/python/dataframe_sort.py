#!/usr/bin/python3
"""Sorts a pandas DataFrame of numeric columns by two keys with qzsort.

The frame's values go to qzsort.sort as one float64 array (DataFrame.to_numpy), the sorted
rows come back as a frame with the same columns; the result equals
DataFrame.sort_values(..., kind="stable"), ties in their original order.

  PYTHONPATH=build/python /usr/bin/python3 examples/python/dataframe_sort.py
"""

import numpy as np
import pandas as pd

import qzsort


def sort_frame(frame, by, ascending=True, **options):
    """`frame` sorted by the columns named in `by` (numeric columns only); the index goes
    along as a column of its own."""
    columns = list(frame.columns)
    values = frame.to_numpy(dtype=np.float64)
    keys = [columns.index(name) for name in by]
    positions = np.arange(len(frame), dtype=np.float64)[:, None]
    records = np.hstack([values, positions])
    result = qzsort.sort(records, keys, ascending, **options)
    index = frame.index[result[:, -1].astype(np.int64)]
    return pd.DataFrame(result[:, :-1], columns=columns, index=index)


rng = np.random.default_rng(7)
frame = pd.DataFrame({
    "store": rng.integers(1, 20, 100_000).astype(np.float64),
    "price": np.round(rng.random(100_000) * 100, 2),
    "quantity": rng.integers(1, 50, 100_000).astype(np.float64),
})
frame.loc[::97, "price"] = np.nan  # missing prices

by, ascending = ["store", "price"], [True, False]
mine = sort_frame(frame, by, ascending, nan="missing")
# pandas puts NaN last in every direction; qzsort sorts it as its missing value, first when
# ascending and last when descending, as here.
theirs = frame.sort_values(by, ascending=ascending, kind="stable", na_position="last")
pd.testing.assert_frame_equal(mine, theirs)
print(mine.head(8))
print("equal to DataFrame.sort_values(kind='stable')")
