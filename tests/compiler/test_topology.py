"""Device topologies: shapes, presets, coupling queries and their errors."""

import math

import networkx as nx
import pytest

from korvid.compiler.topology import (
    GOOGLE_SYCAMORE,
    IBM_BROOKLYN,
    RIGETTI_ASPEN,
    DeviceTopology,
    create_topology,
)


@pytest.mark.parametrize(
    "kind, n, kwargs, edges, name",
    [
        ("linear", 5, {}, [(0, 1), (1, 2), (2, 3), (3, 4)], "linear_5"),
        ("linear", 1, {}, [], "linear_1"),
        ("ring", 4, {}, [(0, 1), (1, 2), (2, 3), (3, 0)], "ring_4"),
        ("ring", 2, {}, [(0, 1), (1, 0)], "ring_2"),
        ("heavy_hex", 5, {}, [(0, 1), (1, 2), (2, 3), (3, 4)], "heavy_hex_5"),
        ("heavy_hex", 4, {}, [(0, 1), (1, 2), (2, 3)], "heavy_hex_4"),
        ("all_to_all", 4, {}, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)], "all_to_all_4"),
        ("grid", 10, {"rows": 2, "cols": 3}, [(0, 1), (1, 2), (3, 4), (4, 5), (0, 3), (1, 4), (2, 5)], "grid_2x3"),
    ],
)
def test_create_topology_shapes(kind, n, kwargs, edges, name):
    topo = create_topology(kind, n, **kwargs)
    assert topo.edges == edges
    assert topo.name == name
    expected_n = kwargs["rows"] * kwargs["cols"] if kind == "grid" else n
    assert topo.n_qubits == expected_n
    assert sorted(topo.graph.nodes) == list(range(expected_n))


def test_custom_keeps_the_callers_list_and_ignores_other_keywords():
    edges = [(0, 2)]
    topo = create_topology("custom", 3, edges=edges, name="mine", rows=9)
    assert topo.edges is edges
    assert topo.name == "custom"
    assert topo.to_dict()["edges"] is edges


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("linear",), {}, "linear topology requires n_qubits"),
        (("ring",), {"n_qubits": None}, "ring topology requires n_qubits"),
        (("heavy_hex",), {}, "heavy_hex topology requires n_qubits"),
        (("all_to_all",), {}, "all_to_all topology requires n_qubits"),
        (("grid", 4), {"rows": 2}, "grid topology requires rows and cols"),
        (("grid",), {"rows": 2, "cols": None}, "grid topology requires rows and cols"),
        (("custom", 3), {}, "custom topology requires n_qubits and edges"),
        (("custom",), {"edges": [(0, 1)]}, "custom topology requires n_qubits and edges"),
        (("Linear", 3), {}, "Unknown topology type: Linear"),
    ],
)
def test_create_topology_errors(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        create_topology(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(3,), ("linear", "3"), ("linear", [3])])
def test_create_topology_argument_types(args):
    with pytest.raises(TypeError):
        create_topology(*args)


def test_record_behaviour():
    a = DeviceTopology(2, [(0, 1)], "pair")
    assert a == DeviceTopology(n_qubits=2, edges=[(0, 1)], name="pair")
    assert a != DeviceTopology(2, [(0, 1)])
    assert repr(a) == "DeviceTopology(n_qubits=2, edges=[(0, 1)], name='pair')"
    assert DeviceTopology.__hash__ is None
    assert list(a.to_dict()) == ["n_qubits", "edges", "name"]
    assert "graph" not in repr(a)


def test_single_qubit_ring_is_a_self_loop():
    topo = create_topology("ring", 1)
    assert topo.edges == [(0, 0)]
    assert topo.is_connected(0, 0)
    assert topo.get_neighbors(0) == [0]
    assert topo.degree(0) == 2
    assert create_topology("ring", 2).degree(0) == 1


def test_single_qubit_line_is_connected_with_diameter_zero():
    topo = create_topology("linear", 1)
    assert topo.is_fully_connected()
    assert topo.diameter() == 0
    assert topo.shortest_path(0, 0) == [0]
    assert topo.distance(0, 0) == 0


def test_presets():
    assert (IBM_BROOKLYN.n_qubits, GOOGLE_SYCAMORE.n_qubits, RIGETTI_ASPEN.n_qubits) == (65, 54, 32)
    for preset in (IBM_BROOKLYN, GOOGLE_SYCAMORE, RIGETTI_ASPEN):
        assert not preset.is_fully_connected()
        assert preset.diameter() == math.inf
    assert GOOGLE_SYCAMORE.shortest_path(5, 8) == [5, 0, 1, 2, 3, 8]
    assert GOOGLE_SYCAMORE.distance(5, 8) == 5
    assert IBM_BROOKLYN.shortest_path(1, 3) == [1, 2, 3]
    assert RIGETTI_ASPEN.get_neighbors(0) == [1, 7]
    assert RIGETTI_ASPEN.distance(0, 4) == 4
    assert RIGETTI_ASPEN.to_dict() == {
        "n_qubits": 32,
        "edges": [(0, 1), (1, 2), (2, 3), (3, 4), (0, 7), (4, 5), (5, 6), (6, 7)],
        "name": "rigetti_aspen",
    }


def test_no_path_is_a_value_error_and_an_infinite_distance():
    with pytest.raises(ValueError, match=r"^No path between qubits 4 and 5$"):
        IBM_BROOKLYN.shortest_path(4, 5)
    distance = IBM_BROOKLYN.distance(4, 5)
    assert isinstance(distance, float) and distance == math.inf


def test_paths_follow_networkx_tie_breaks_on_a_grid():
    topo = create_topology("grid", rows=4, cols=4)
    graph = nx.Graph()
    graph.add_nodes_from(range(16))
    graph.add_edges_from(topo.edges)
    for a in range(16):
        for b in range(16):
            assert topo.shortest_path(a, b) == nx.shortest_path(graph, a, b)
            assert topo.distance(a, b) == nx.shortest_path_length(graph, a, b)
    assert topo.diameter() == 6


def test_couplings_come_from_the_edge_list_in_both_orientations():
    topo = DeviceTopology(3, [(0, 5)])
    assert sorted(topo.graph.nodes) == [0, 1, 2, 5]
    assert topo.n_qubits == 3
    assert topo.is_connected(5, 0) and topo.is_connected(0, 5)
    assert not topo.is_connected(0, 1)
    assert not topo.is_connected(7, 8)
    assert not topo.is_fully_connected()
    assert topo._bidirectional_edges == {(0, 5), (5, 0)}


def test_neighbour_order_follows_first_appearance():
    topo = DeviceTopology(4, [(2, 1), (0, 2), (2, 3), (1, 2)])
    assert topo.get_neighbors(2) == [1, 0, 3]
    assert topo.degree(2) == 3


def test_bad_arguments():
    topo = create_topology("linear", 3)
    with pytest.raises(TypeError, match="qubit1"):
        topo.is_connected("0", 1)
    with pytest.raises(TypeError, match="qubit"):
        topo.get_neighbors("0")
    with pytest.raises(nx.NetworkXError):
        topo.get_neighbors(9)
    with pytest.raises(nx.NodeNotFound):
        topo.shortest_path(0, 9)
    with pytest.raises(TypeError):
        DeviceTopology(2.5, [])
    with pytest.raises(Exception):
        DeviceTopology(3, [(0,)])
    with pytest.raises(nx.NetworkXPointlessConcept):
        create_topology("linear", 0).is_fully_connected()


def python_shape(kind, n=None, rows=None, cols=None):
    """(n_qubits, edges) as the same arithmetic gives on Python ints."""
    if kind == "grid":
        edges = [(r * cols + c, r * cols + c + 1) for r in range(rows) for c in range(cols - 1)]
        edges += [(r * cols + c, (r + 1) * cols + c) for r in range(rows - 1) for c in range(cols)]
        return rows * cols, edges
    if kind == "linear":
        return n, [(i, i + 1) for i in range(n - 1)]
    if kind == "ring":
        return n, [(i, (i + 1) % n) for i in range(n)]
    if kind == "all_to_all":
        return n, [(i, j) for i in range(n) for j in range(i + 1, n)]
    edges = []
    for i in range(0, n - 1, 2):
        edges.append((i, i + 1))
        if i + 2 < n:
            edges.append((i + 1, i + 2))
    return n, edges


SIZES = [-2**63, -2**63 + 1, -2**64, -2**70, -1, 0, 2, 7]
GRIDS = [(-2**32, 2**32), (-2, -3), (-1, 2**63), (0, 2**70), (-2**63, 2), (1, 1), (3, 2)]


@pytest.mark.parametrize(
    "kind, n, kwargs",
    [(kind, n, {}) for kind in ("linear", "ring", "heavy_hex", "all_to_all") for n in SIZES]
    + [("grid", None, {"rows": r, "cols": k}) for r, k in GRIDS],
)
def test_sizes_of_any_magnitude_give_what_python_ints_give(kind, n, kwargs):
    topo = create_topology(kind, n, **kwargs)
    n_qubits, edges = python_shape(kind, n, **kwargs)
    assert (topo.n_qubits, topo.edges) == (n_qubits, edges)
    shape = f"{kwargs['rows']}x{kwargs['cols']}" if kind == "grid" else n
    assert topo.name == f"{kind}_{shape}"
    assert sorted(topo.graph.nodes) == sorted({q for e in edges for q in e} | set(range(max(n_qubits, 0))))


@pytest.mark.parametrize(
    "rows, cols, n_qubits", [(2**32, -2**32, -2**64), (2**64, 0, 0), (2**63, -1, -2**63), (2**70, -2**70, -2**140)]
)
def test_a_grid_with_many_rows_and_no_columns_has_no_couplings(rows, cols, n_qubits):
    # Python's loops give the same, only after walking every empty row
    topo = create_topology("grid", rows=rows, cols=cols)
    assert (topo.n_qubits, topo.edges, topo.name) == (n_qubits, [], f"grid_{rows}x{cols}")


@pytest.mark.parametrize(
    "kind, n, kwargs",
    [("linear", 2**63 - 1, {}), ("linear", 2**64, {}), ("ring", 2**62, {}), ("heavy_hex", 2**63, {}),
     ("all_to_all", 2**32, {}), ("grid", None, {"rows": 2**31, "cols": 2**31}),
     ("grid", None, {"rows": 2**64, "cols": 1}), ("grid", None, {"rows": 2, "cols": 2**70})],
)
def test_more_couplings_than_a_list_holds_is_the_hosts_memory_error(kind, n, kwargs):
    # appending them one by one ends the same way, only much later
    with pytest.raises(MemoryError):
        create_topology(kind, n, **kwargs)
