"""The installed distribution as its users meet it."""

from __future__ import annotations

import importlib
import importlib.metadata
import json
import os
import platform
import re
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import missing, run_python

REPO = Path(__file__).resolve().parents[1]

DISTRIBUTION = "wendlestock-program-flow-graph"


def test_version_is_the_distributions(graph):
    import wendlestock.analysis.program_flow as package

    # One source: the build reads the version out of the package's __init__.
    assert package.__version__ == importlib.metadata.version(DISTRIBUTION)
    assert "__version__" not in vars(graph)


def test_distribution_ships_the_module_and_its_stub(graph):
    files = {str(path) for path in importlib.metadata.files(DISTRIBUTION)}
    directory = "wendlestock/analysis/program_flow"
    assert {f"{directory}/graph.pyi", f"{directory}/py.typed", f"{directory}/models.py"} <= files
    assert any(name.startswith(f"{directory}/graph.") and name.endswith(".so") for name in files)


def test_metadata_names_the_licence_and_what_the_package_is(graph):
    metadata = importlib.metadata.metadata(DISTRIBUTION)
    assert metadata["Metadata-Version"] == "2.4"
    assert metadata["License-Expression"] == "LicenseRef-Proprietary"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert "License" not in metadata  # the legacy field, superseded by the expression
    licence = next(path for path in importlib.metadata.files(DISTRIBUTION) if path.name == "LICENSE")
    assert str(licence).endswith(".dist-info/licenses/LICENSE")
    assert "All rights reserved." in licence.read_text()
    classifiers = set(metadata.get_all("Classifier"))
    assert {
        "Typing :: Typed",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 3.13",
        "Programming Language :: Python :: Implementation :: CPython",
    } <= classifiers
    assert any(classifier.startswith("Development Status :: ") for classifier in classifiers)
    assert metadata["Requires-Python"] in ("<3.14,>=3.13", ">=3.13,<3.14")
    # The test extra holds what the suite runs, and no build tools.
    test_extra = [r for r in metadata.get_all("Requires-Dist") if r.endswith('extra == "test"')]
    names = {re.match(r"[A-Za-z0-9_.-]+", requirement).group().lower() for requirement in test_extra}
    assert names == {"pytest", "hypothesis", "mypy", "pyright"}


# The pthread functions that glibc 2.32 and 2.34 moved from libpthread.so.0
# into libc.so.6 under new versions, and that the stack guard calls.
MOVED_PTHREAD_FUNCTIONS = {
    "pthread_once",
    "pthread_key_create",
    "pthread_getspecific",
    "pthread_setspecific",
    "pthread_getattr_np",
    "pthread_attr_getstack",
}


def needed_symbol_versions(path: Path) -> dict[str, tuple[str, str]]:
    """For each undefined dynamic symbol of an x86-64 ELF shared object that
    asks for a version: (the library its version need names, the version)."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not a 64-bit little-endian ELF file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    by_type = {section[1]: section for section in sections}
    dynsym, versym, verneed = by_type[11], by_type[0x6FFFFFFF], by_type[0x6FFFFFFE]

    def string(table: tuple, offset: int) -> str:
        start = table[4] + offset
        return data[start : data.index(b"\0", start)].decode()

    dynstr = sections[dynsym[6]]
    versions: dict[int, tuple[str, str]] = {}
    need = verneed[4]
    for _ in range(verneed[7]):  # sh_info: the number of entries
        _, count, file, aux, following = struct.unpack_from("<HHIII", data, need)
        entry = need + aux
        for _ in range(count):
            _, _, index, name, next_aux = struct.unpack_from("<IHHII", data, entry)
            versions[index] = (string(dynstr, file), string(dynstr, name))
            entry += next_aux
        need += following
    needed = {}
    for i in range(dynsym[5] // 24):
        name, _, _, section_index = struct.unpack_from("<IBBH", data, dynsym[4] + i * 24)
        index, = struct.unpack_from("<H", data, versym[4] + 2 * i)
        if section_index == 0 and (index & 0x7FFF) in versions:
            needed[string(dynstr, name)] = versions[index & 0x7FFF]
    return needed


def glibc_version(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in version.removeprefix("GLIBC_").split("."))


@pytest.mark.skipif(
    sys.platform != "linux" or platform.machine() != "x86_64", reason="the wheel's tag is for x86-64 Linux"
)
def test_module_asks_for_nothing_newer_than_glibc_2_17(graph):
    # What the wheel's tag (manylinux_2_17) promises: every glibc symbol the
    # module needs exists on glibc 2.17. The functions glibc moved are asked
    # for at their old version from libpthread.so.0, where glibc up to 2.29
    # insists on finding them (newer ones find them in libc.so.6).
    needed = needed_symbol_versions(Path(graph.__file__))
    glibc = {symbol: need for symbol, need in needed.items() if need[1].startswith("GLIBC_")}
    assert glibc, needed
    too_new = {symbol: need for symbol, need in glibc.items() if glibc_version(need[1]) > (2, 17)}
    assert too_new == {}
    moved = {symbol: need for symbol, need in glibc.items() if symbol in MOVED_PTHREAD_FUNCTIONS}
    # A sanitizer build's runtime defines some of them itself; the rest, and
    # every one in the shipped build, come from libpthread.so.0.
    assert moved
    assert set(moved.values()) == {("libpthread.so.0", "GLIBC_2.2.5")}
    # The module links no C++ runtime, whose versions a manylinux tag limits too.
    assert {file for file, _ in needed.values()} <= {"libc.so.6", "libpthread.so.0"}


def test_wendlestock_and_analysis_are_namespace_packages(graph):
    import wendlestock
    import wendlestock.analysis
    import wendlestock.analysis.program_flow as package

    for namespace in (wendlestock, wendlestock.analysis):
        assert getattr(namespace, "__file__", None) is None, namespace
        assert namespace.__spec__.origin is None, namespace
        assert type(namespace.__path__).__name__ == "_NamespacePath", namespace
    # The one regular package, holding the model, the stub and the module.
    assert Path(package.__file__).name == "__init__.py"
    assert Path(graph.__file__).parent == Path(package.__file__).parent
    # Nor does the distribution install an __init__.py of theirs.
    files = {str(path) for path in importlib.metadata.files(DISTRIBUTION)}
    assert not {"wendlestock/__init__.py", "wendlestock/analysis/__init__.py"} & files


def test_another_distribution_of_the_analysis_sits_beside_it(graph, tmp_path):
    # Another distribution installs its own portions of both namespaces in
    # another directory: both import, and neither hides the other.
    other = tmp_path / "other-site"
    (other / "wendlestock" / "analysis" / "data_flow").mkdir(parents=True)
    (other / "wendlestock" / "analysis" / "data_flow" / "__init__.py").write_text("PASSES = ['def-use']\n")
    (other / "wendlestock" / "scanner.py").write_text("NAME = 'scanner'\n")
    path = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), str(other)) if p)
    proc = run_python(
        """
        import json
        import wendlestock, wendlestock.analysis
        from wendlestock import scanner
        from wendlestock.analysis import data_flow
        from wendlestock.analysis.program_flow import __version__, graph
        from wendlestock.analysis.program_flow.models import FlowNode
        print(json.dumps({
            "portions": [list(wendlestock.__path__), list(wendlestock.analysis.__path__)],
            "other": [scanner.NAME, data_flow.PASSES],
            "graph": graph.__file__,
            "version": __version__,
            "result": graph.find_unreachable_nodes({"A": FlowNode("A")}, [], ["A", "B"], ["A"]),
        }))
        """,
        env={"PYTHONPATH": path},
    )
    seen = json.loads(proc.stdout)
    assert seen["other"] == ["scanner", ["def-use"]]
    assert seen["graph"] == graph.__file__
    assert seen["version"] == importlib.metadata.version(DISTRIBUTION)
    assert seen["result"] == ["B"]
    top, analysis = seen["portions"]
    assert str(other / "wendlestock") in top and str(Path(graph.__file__).parents[2]) in top
    assert str(other / "wendlestock" / "analysis") in analysis


def test_editable_install_imports_the_sources_and_its_build(tmp_path):
    # `pip install -e .`, as DEVELOPING.md gives it (here without build
    # isolation, with this environment's build tools), into a new
    # environment: the Python files are the source tree's, the module is
    # built into the environment, and the namespaces stay namespaces.
    try:
        import scikit_build_core  # noqa: F401
    except ImportError:
        missing("scikit-build-core is needed to build the editable install (make install puts it in .venv)")
    tools = Path(sys.executable).parent
    if not (tools / "cmake").exists() or not (tools / "ninja").exists():
        missing("cmake and ninja are needed to build the editable install (make install puts them in .venv)")
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "PYTHONMALLOC", "PYTHONPATH")}
    subprocess.run([sys._base_executable, "-m", "venv", str(tmp_path / "venv")], check=True, env=env)
    python = tmp_path / "venv" / "bin" / "python"
    # The build backend and what it imports, and nothing else of this
    # environment (its installed copy of the package would be found too).
    backend = tmp_path / "backend"
    backend.mkdir()
    for name in ("scikit_build_core", "pathspec", "packaging"):
        module = importlib.import_module(name)
        (backend / name).symlink_to(Path(module.__file__).parent)
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-build-isolation",
         "--no-deps", "--no-index", "-C", f"build-dir={tmp_path / 'build'}", "-e", str(REPO)],
        env={**env, "PYTHONPATH": str(backend), "PATH": os.pathsep.join([str(tools), env.get("PATH", "")]),
             "CMAKE_BUILD_PARALLEL_LEVEL": "3"},
        capture_output=True, text=True, timeout=900,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    proc = subprocess.run(
        [str(python), "-c", textwrap.dedent(
            """
            import json
            import wendlestock, wendlestock.analysis
            import wendlestock.analysis.program_flow as package
            from wendlestock.analysis.program_flow import graph, models
            print(json.dumps({
                "namespaces": [m.__spec__.origin or getattr(m, "__file__", None) for m in (wendlestock, wendlestock.analysis)],
                "package": package.__file__, "models": models.__file__, "version": package.__version__,
                "graph": graph.__file__, "result": graph.find_unreachable_nodes({"A": 1}, [], ["A", "B"], ["A"]),
            }))
            """)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    seen = json.loads(proc.stdout)
    source = REPO / "src" / "wendlestock" / "analysis" / "program_flow"
    assert seen["namespaces"] == [None, None]
    assert (seen["package"], seen["models"]) == (str(source / "__init__.py"), str(source / "models.py"))
    assert seen["version"] == importlib.metadata.version(DISTRIBUTION)
    assert Path(seen["graph"]).is_relative_to(tmp_path / "venv")
    assert seen["result"] == ["B"]
