"""The gate-dictionary passes of the training optimiser written in plain Python: the reference the
tests compare the module against, and the peer the benchmark times."""
import math

TWO_PI = 2 * math.pi

def _qubit(g):
    if "target" in g:
        return g["target"]
    targets = g.get("targets")
    return targets[0] if targets else None


def _plain_rotation(g):
    return g.get("gate", "") in ("rx", "ry", "rz") and "control" not in g and "controls" not in g


def merge_rotations(gates):
    if len(gates) <= 1:
        return gates
    out, i, n = [], 0, len(gates)
    while i < n:
        g = gates[i]
        if not _plain_rotation(g):
            out.append(g)
            i += 1
            continue
        name, qubit = g["gate"], _qubit(g)
        total, j = g.get("rotation", 0.0), i + 1
        while j < n and gates[j].get("gate", "") == name and _plain_rotation(gates[j]) and _qubit(gates[j]) == qubit:
            total += gates[j].get("rotation", 0.0)
            j += 1
        merged = g.copy()
        merged["rotation"] = total % TWO_PI
        out.append(merged)
        i = j
    return out


def remove_identities(gates, threshold):
    out = []
    for g in gates:
        name = g.get("gate", "")
        if name == "p" or _plain_rotation(g):
            angle = abs(g.get("rotation", 0.0)) % TWO_PI
            if angle < threshold or angle > TWO_PI - threshold:
                continue
        out.append(g)
    return out


def prune_entanglement(gates, target):
    depth = len(gates)
    if depth <= target:
        return gates
    ent = [i for i, g in enumerate(gates) if g.get("gate", "") in ("cnot", "cz", "swap", "ms")]
    excess = depth - target
    if len(ent) <= 2 or excess <= 0:
        return gates
    middle = ent[1:-1]
    remove = min(excess, len(middle))
    step = len(middle) / max(1, remove)
    marked = {middle[int(i * step)] for i in range(remove)}
    return [g for i, g in enumerate(gates) if i not in marked]
