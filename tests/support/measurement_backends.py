"""Measurement backends as a host program supplies them to EarlyStoppingMeasurement.

One for each operation the measurement looks for, each recording its calls as
(circuit, shots, other keyword arguments):
- OneOutcomeBackend.measure_async puts every shot on "00";
- EvenSplitBackend.run_async splits the shots evenly between "00" and "11", in a result object;
- OvercountingBackend.run (synchronous) reports twice as many counts as shots requested.
"""


class _Recorder:
    def __init__(self):
        self.calls = []

    def record(self, circuit, shots, kwargs):
        self.calls.append((circuit, shots, kwargs))

    @property
    def batches(self):
        return [shots for _, shots, _ in self.calls]


class OneOutcomeBackend(_Recorder):
    async def measure_async(self, circuit, shots, **kwargs):
        self.record(circuit, shots, kwargs)
        return {"00": shots}


class Result:
    def __init__(self, counts):
        self.counts = counts


class EvenSplitBackend(_Recorder):
    async def run_async(self, circuit, shots, **kwargs):
        self.record(circuit, shots, kwargs)
        return Result({"00": shots // 2, "11": shots - shots // 2})


class OvercountingBackend(_Recorder):
    def run(self, circuit, shots, **kwargs):
        self.record(circuit, shots, kwargs)
        return {"00": 2 * shots}
