"""Backend clients that follow the async executor's client contract (the coroutines submit_batch,
get_status, get_results and cancel_job) with no backend behind them: every job is answered at
once, each circuit's result derived from the sample bound into it."""

# per basis, an offset added to the sample's amplitudes, so results tell bases apart
BASIS_OFFSETS = {"Z": 0.0, "X": 0.25, "Y": 0.5}


def expectations_of(circuit):
    """The result the clients give a bound feature-extractor record: for every basis of the record,
    one value per qubit, the sample's amplitude of that index plus the basis offset."""
    data = circuit.parameters["data"]
    values = {b: [float(data[q]) + BASIS_OFFSETS.get(b, 0.75) for q in range(circuit.n_qubits)]
              for b in circuit.measurement_bases}
    return {"expectations": values, "counts": {}, "metadata": {"backend": "expectation-client"}}


class ExpectationClient:
    """Completes every job on the first status check. `status` may name another final word
    ("failed"); `batches` keeps the circuit lists submitted, in order."""

    def __init__(self, status="completed", result=expectations_of):
        self.status = status
        self.result = result
        self.batches = []
        self.cancelled = []
        self._jobs = {}

    async def submit_batch(self, circuits):
        job_id = f"job-{len(self.batches)}"
        self.batches.append(list(circuits))
        self._jobs[job_id] = [self.result(c) for c in circuits]
        return job_id

    async def get_status(self, job_id):
        return self.status

    async def get_results(self, job_id):
        return self._jobs.pop(job_id)

    async def cancel_job(self, job_id):
        self.cancelled.append(job_id)
