"""Dataset service client: calls through BackendAPIClient beside the same requests made with a plain
requests.Session, against the loopback fake of the dataset backend service (tests/support)."""
import io
import json
import pathlib
import sys
import time
import tracemalloc

import numpy as np
import requests

from korvid.data.mirrowen import BackendAPIClient

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
sys.path.insert(0, str(HERE.parent / "tests"))
from support.dataset_service import DatasetService  # noqa: E402

CALLS = 1_000
ROWS, COLS = 12_500, 1_000  # float64: 100 MB of x


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def peak_bytes(fn):
    """Peak of traced allocations (numpy's included) while fn runs."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def get_rows(service):
    info = service.add("mnist", source="keras", description="digits", num_samples=70000, num_classes=10,
                       metadata={"version": 3})
    dataset_id = info["id"]
    client = BackendAPIClient(service.base_url)
    session = requests.Session()
    url = f"{service.base_url}/datasets/{dataset_id}"

    def korvid():
        for _ in range(CALLS):
            client.get_dataset(dataset_id)

    def plain():
        for _ in range(CALLS):
            response = session.get(url, timeout=30, verify=True)
            response.raise_for_status()
            response.json()

    assert client.get_dataset(dataset_id).num_samples == 70000
    plain(), korvid()  # warm both pools
    k, p = best(korvid, 5), best(plain, 5)
    client.close()
    session.close()
    return k, p


def download_rows(service):
    rng = np.random.default_rng(5)
    x = rng.random((ROWS, COLS))
    y = rng.integers(0, 10, ROWS)
    info = service.add("big", splits={"train": (x, y)})
    size = len(service.splits[info["id"], "train"].npz())
    client = BackendAPIClient(service.base_url)
    session = requests.Session()
    url = f"{service.base_url}/datasets/{info['id']}/download"

    def korvid():
        return client.download_dataset_data(info["id"])

    def plain():
        response = session.get(url, params={"split": "train", "format": "numpy"}, timeout=30, verify=True)
        response.raise_for_status()
        with np.load(io.BytesIO(response.content), allow_pickle=False) as archive:
            return archive["x"], archive["y"]

    got, want = korvid(), plain()
    assert all(np.array_equal(a, b) for a, b in zip(got, want)) and np.array_equal(got[0], x)
    del got, want
    k, p = best(korvid, 5), best(plain, 5)
    k_peak, p_peak = peak_bytes(korvid), peak_bytes(plain)
    client.close()
    session.close()
    return k, p, k_peak, p_peak, size


def main():
    with DatasetService() as service:
        k_get, p_get = get_rows(service)
        k_dl, p_dl, k_peak, p_peak, size = download_rows(service)
    rows = [
        (f"{CALLS:,} `get_dataset` calls", k_get, p_get, "`Session.get` + `raise_for_status` + `.json()`"),
        (f"\"numpy\" download, {size / 1e6:.0f} MB archive (peak traced memory korvid {k_peak / 1e6:.0f} MB, "
         f"plain {p_peak / 1e6:.0f} MB)", k_dl, p_dl, "`Session.get` + `np.load(io.BytesIO(body))`"),
    ]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "dataset_client.json").write_text(json.dumps(
        [{"case": c, "korvid_s": k, "plain_s": p, "plain": how} for c, k, p, how in rows]
        + [{"download_peak_bytes": {"korvid": k_peak, "plain": p_peak}, "archive_bytes": size}], indent=2))
    lines = ["| case | korvid | plain | plain ÷ korvid | korvid per call over plain | plain way |",
             "|---|---|---|---|---|---|"]
    for (case, k, p, how), n in zip(rows, (CALLS, 1)):
        lines.append(f"| {case} | {fmt(k)} | {fmt(p)} | {p / k:.2f} | {fmt((k - p) / n)} | {how} |")
    (RESULTS / "dataset_client.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def fmt(seconds):
    sign = "-" if seconds < 0 else ""
    seconds = abs(seconds)
    if seconds >= 1:
        return f"{sign}{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{sign}{seconds * 1e3:.2f} ms"
    return f"{sign}{seconds * 1e6:.1f} µs"


if __name__ == "__main__":
    main()
