"""docs/road.md maps every folder under src/, each under the build layer its
sources go to, so the map cannot fall behind the tree."""
from __future__ import annotations

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
ROAD = (ROOT / "docs" / "road.md").read_text()
LAYERS = {"gateway_core": "core", "gateway_net": "net", "tes_gateway_native": "py"}


def cmake_list(text: str, name: str) -> list[str]:
    return re.search(rf"set\({name}\s+(.*?)\)", text, re.S)[1].split()


def source_layers() -> dict[str, set[str]]:
    """Each folder under src/ with the layers of its own .cpp files, by the
    path rules of CMakeLists.txt."""
    cmake = (ROOT / "CMakeLists.txt").read_text()
    net, py = cmake_list(cmake, "GATEWAY_NET_PATHS"), cmake_list(cmake, "GATEWAY_PY_PATHS")
    core_files = set(cmake_list(cmake, "GATEWAY_CORE_FILES"))
    out: dict[str, set[str]] = {}
    for folder in sorted(p for p in SRC.rglob("*") if p.is_dir()):
        layers = set()
        for source in folder.glob("*.cpp"):
            rel = source.relative_to(SRC).as_posix()
            layer = "core"
            if any(rel.startswith(p + "/") for p in net):
                layer = "net"
            if any(rel.startswith(p + "/") for p in py):
                layer = "py"
            if rel in core_files:
                layer = "core"
            layers.add(layer)
        out[folder.relative_to(SRC).as_posix() + "/"] = layers
    return out


def mapped() -> dict[str, str]:
    """Each folder of the layer tables with the layer it is listed under."""
    out: dict[str, str] = {}
    sections = re.split(r"^### ", ROAD.split("## Every folder by build layer", 1)[1], flags=re.M)[1:]
    for section in sections:
        layer = LAYERS[section.split()[0]]
        for folder in re.findall(r"^\| `([^`]+/)` \|", section, re.M):
            assert folder not in out, f"{folder} is listed twice"
            out[folder] = layer
    return out


def test_every_folder_under_src_is_in_the_map():
    folders = source_layers()
    assert [f for f in folders if f"`{f}`" not in ROAD] == []
    # Each folder with sources sits in one layer table, one whose sources it holds.
    table = mapped()
    assert sorted(table) == sorted(f for f, layers in folders.items() if layers)
    assert {f: layer for f, layer in table.items() if layer not in folders[f]} == {}
