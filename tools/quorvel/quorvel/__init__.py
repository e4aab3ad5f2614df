"""quorvel: a workbench for meshes of simulated repeaters. One topology
file describes the mesh; `Mesh` runs it (hub, nodes, traffic, admin
stations), `kpi` counts what happened, `pcap` writes Wireshark captures."""
from .topology import Topology, TopologyError, load, loads
from .mesh import Mesh, MeshError, NodeFailed, WaitTimeout
from .kpi import compute as compute_kpi
from . import frames, pcap, rundb, trace

__all__ = ["Topology", "TopologyError", "load", "loads", "Mesh", "MeshError", "NodeFailed", "WaitTimeout",
           "compute_kpi", "frames", "pcap", "rundb", "trace"]
