"""The installed distribution as its users meet it."""

from __future__ import annotations

import importlib.metadata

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
