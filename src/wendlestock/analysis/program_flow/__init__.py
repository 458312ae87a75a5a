"""Program-flow analysis: the flow-graph model and its whole-graph passes.

The passes themselves live in the compiled submodule ``graph``; import it
explicitly (``from wendlestock.analysis.program_flow import graph``) so that
importing the model alone never loads native code.
"""

# The distribution's version: pyproject.toml reads it from this line.
__version__ = "0.1.0"
