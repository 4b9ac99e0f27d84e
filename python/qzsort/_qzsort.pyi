"""Type stubs of the extension module qzsort._qzsort (use the package qzsort)."""

from typing import Any, Dict, List, Optional, Tuple

import numpy as np

MISSING: float
MEMORY_MINIMUM: int

def sort_array(a: np.ndarray, out: np.ndarray, columns: List[int], ascending: List[bool],
               memory: int, threads: int, temp_dir: str, fan_in: Optional[int],
               nan_missing: bool) -> Dict[str, Any]: ...

def _parse_memory(text: str) -> Optional[int]: ...

def _choose_threads(rows: int, width: int, memory: int) -> int: ...

def run_tool(arguments: List[str]) -> Tuple[int, int, bytes]: ...
