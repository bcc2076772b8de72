"""Dataset service client: calls through BackendAPIClient beside the same requests made with a plain
requests.Session, against the loopback fake of the dataset backend service (tests/support)."""
import io
import json
import tracemalloc

import numpy as np
import requests

from bench_worker import agree, fmt, in_turns, results_dir, sizes, table_header, table_row
from korvid.data.mirrowen import BackendAPIClient
from support.dataset_service import DatasetService

CALLS = sizes([1_000], smallest=100)[0]  # get_dataset calls per row, timed as the best of CHUNKS runs of CALLS // 10
CHUNKS = 30  # the two ways take turns, so a busy machine slows both alike
ROWS, COLS = sizes([12_500], smallest=1_250)[0], 1_000  # float64: 100 MB of x (10 MB when quick)


def peak_bytes(fn):
    """Peak of traced allocations (numpy's included) while fn runs."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


class CannedBody(io.BytesIO):
    """A body read the way urllib3's response is: read1 with decode_content."""

    def read1(self, amt=-1, decode_content=None):
        return super().read1(amt)

    def stream(self, amt=65536, decode_content=None):
        while chunk := self.read(amt):
            yield chunk


class CannedAdapter(requests.adapters.BaseAdapter):
    """A transport that answers every request with the same JSON body, without a socket: what
    is left of a call is the client's own work and the HTTP library's."""

    def __init__(self, body: bytes):
        super().__init__()
        self.body = body

    def send(self, request, **kwargs):
        response = requests.Response()
        response.status_code, response.url, response.request = 200, request.url, request
        response.raw = CannedBody(self.body)  # read as a stream, as the client reads a body
        response.headers["Content-Type"] = "application/json"
        return response

    def close(self):
        pass


def calls_in_turns(client, session, dataset_id, url):
    """CALLS get_dataset calls through the client and the same requests through the plain
    session, scaled from the best run of CALLS // 10 of each."""
    chunk = CALLS // 10

    def korvid():
        for _ in range(chunk):
            client.get_dataset(dataset_id)

    def plain():
        for _ in range(chunk):
            response = session.get(url, timeout=30, verify=True)
            response.raise_for_status()
            response.json()

    plain(), korvid()  # warm both pools
    k, p = in_turns(korvid, plain, CHUNKS)
    return k * 10, p * 10


def in_memory_rows(obj):
    base = "http://canned"
    client = BackendAPIClient(base)
    session = requests.Session()
    for s in (client.session, session):
        s.mount(base, CannedAdapter(json.dumps(obj).encode()))
    url = f"{base}/datasets/{obj['id']}"

    return calls_in_turns(client, session, obj["id"], url)


def get_rows(service):
    info = service.add("mnist", source="keras", description="digits", num_samples=70000, num_classes=10,
                       metadata={"version": 3})
    dataset_id = info["id"]
    client = BackendAPIClient(service.base_url)
    session = requests.Session()
    url = f"{service.base_url}/datasets/{dataset_id}"

    agree(client.get_dataset(dataset_id).num_samples == 70000, "get_dataset reads the record")
    k, p = calls_in_turns(client, session, dataset_id, url)
    client.close()
    session.close()
    return k, p, info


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
    agree(all(np.array_equal(a, b) for a, b in zip(got, want)), "the download equals the plain session's")
    agree(np.array_equal(got[0], x), "the download equals the stored array")
    del got, want
    k, p = in_turns(korvid, plain, 5)
    k_peak, p_peak = peak_bytes(korvid), peak_bytes(plain)
    client.close()
    session.close()
    return k, p, k_peak, p_peak, size


def main():
    with DatasetService() as service:
        k_get, p_get, info = get_rows(service)
        k_mem, p_mem = in_memory_rows(info)
        k_dl, p_dl, k_peak, p_peak, size = download_rows(service)
    rows = [
        (f"{CALLS:,} `get_dataset` calls", k_get, p_get, "`Session.get` + `raise_for_status` + `.json()`"),
        (f"{CALLS:,} `get_dataset` calls answered in memory (a transport adapter, no socket)", k_mem, p_mem,
         "the same, on the same adapter"),
        (f"\"numpy\" download, {size / 1e6:.0f} MB archive (peak traced memory korvid {k_peak / 1e6:.0f} MB, "
         f"plain {p_peak / 1e6:.0f} MB)", k_dl, p_dl, "`Session.get` + `np.load(io.BytesIO(body))`"),
    ]
    results = results_dir()
    (results / "dataset_client.json").write_text(json.dumps(
        [{"case": c, "korvid_s": k, "plain_s": p, "plain": how} for c, k, p, how in rows]
        + [{"download_peak_bytes": {"korvid": k_peak, "plain": p_peak}, "archive_bytes": size}], indent=2))
    lines = table_header("case", "korvid", "plain", "plain ÷ korvid", "korvid per call over plain", "plain way")
    for (case, k, p, how), n in zip(rows, (CALLS, CALLS, 1)):
        lines.append(table_row(case, fmt(k), fmt(p), f"{p / k:.2f}", fmt((k - p) / n), how))
    (results / "dataset_client.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
