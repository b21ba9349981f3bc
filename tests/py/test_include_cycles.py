"""The folders under src/ form layers: no folder includes one that includes
it back, directly or round a longer cycle, and the composition (`gateway/`)
is the only folder that includes the routes (the shared roads, `route_road/`
and `one_body_route/`, sit below them). Measured by scripts/include_cycles.py,
so the rule cannot drift."""
from __future__ import annotations

import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
_SPEC = importlib.util.spec_from_file_location("include_cycles", ROOT / "scripts" / "include_cycles.py")
assert _SPEC is not None and _SPEC.loader is not None
include_cycles = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(include_cycles)

GRAPH = include_cycles.include_graph()


def test_the_folders_form_layers():
    # No two folders include each other, nor does any longer round of
    # folders close on itself: each folder sits above the ones it includes.
    pairs = include_cycles.pairs(GRAPH)
    assert pairs == [], "\n".join(include_cycles.describe(GRAPH, list(p)) for p in pairs)
    components = include_cycles.cycles(GRAPH)
    assert components == [], "\n".join(include_cycles.describe(GRAPH, c) for c in components)


def test_only_the_composition_includes_the_routes():
    routes = {f.name for f in (ROOT / "src").iterdir() if f.name.startswith("route_") and f.name != "route_road"}
    including = {a: sorted((set(edges) & routes) - {a}) for a, edges in GRAPH.items()}
    # No route includes another's either: what they share sits below them.
    assert {a: r for a, r in including.items() if r and a != "gateway"} == {}
    # Only the module above it includes the composition.
    assert sorted(a for a, edges in GRAPH.items() if "gateway" in edges) == ["module"]


def test_capture_is_reached_through_its_port():
    # The composition builds capture and the module hands it over; everyone
    # else (the road, the ladder, settlement) includes the port and nothing
    # else of capture.
    through = {
        edge.split(" -> ")[1]
        for folder, edges in GRAPH.items()
        if folder not in ("capture", "gateway", "module")
        for edge in edges.get("capture", [])
    }
    assert through == {"capture/port.h"}


def test_the_script_finds_a_planted_cycle(tmp_path):
    for folder, header in (("a", "b/b.h"), ("b", "a/a.h"), ("c", "a/a.h")):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / f"{folder}.h").write_text(f'#include "{header}"\n#include <vector>\n')
    graph = include_cycles.include_graph(tmp_path)
    assert include_cycles.pairs(graph) == [("a", "b")]
    assert include_cycles.cycles(graph) == [["a", "b"]]
    assert "a/a.h -> b/b.h" in include_cycles.describe(graph, ["a", "b"])
