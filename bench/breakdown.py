"""Where a small native call spends its instructions, by concern.

`callgrind.py --breakdown` measures the small workloads (worked, empty) on a
build of the module with debug symbols (the shipped Release build plus -g,
which changes no generated code), keeps callgrind's function-level dumps
(--dump-instr=no) and hands each native dump to `report` here.

The dump is read directly (callgrind's file format: `ob=`, `fl=`, `fi=`,
`fe=`, `fn=`, `cob=`, `cfn=`, `calls=` and cost lines), and every
instruction the module is responsible for is attributed once:

- an instruction of the module's own code goes to the concern of the
  function it belongs to (the out-of-line function, or, for code inlined
  from a header, that header);
- a call from the module's code into other code (the interpreter, libc)
  goes, with everything it executes (callgrind's inclusive cost of that
  call), to the concern of the module code that made it;
- a call from the module into the module is not counted at the call: the
  callee's own instructions and calls are.

What is left of the bracket (its total, minus the loop's own iteration and
the bracket's overhead, minus everything attributed) is the interpreter
calling the builtin and freeing what the call returned: "call dispatch".
A callback from the interpreter into the module inside a call the module
made (a deallocator, say) would be counted twice; the check line shows the
attributed sum against the measured total.

The concerns (first match wins, on the function's name or the source file):
"""

from __future__ import annotations

import re
from collections import defaultdict
from pathlib import Path

#: CMake arguments of the build with symbols (tools/build-variant.sh adds
#: -DCMAKE_BUILD_TYPE=Release first).
SYMBOL_FLAGS = ["-DCMAKE_CXX_FLAGS=-g"]

MODULE_OBJECT = re.compile(r"wendlestock/analysis/program_flow/graph[^/]*\.so$")

#: (concern, pattern on the function's name, pattern on the source file)
CONCERNS = [
    ("argument binding", r"bind_arguments|keyword_matches|find_parameter|raise_count_error", r"/binding\.(cpp|hpp)$"),
    ("recursion and stack checks", r"PassDepth|stack_left|read_lowest_address|create_keys|get_value|set_value"
     r"|RecursiveCall|__tls_get_addr|pthread_getspecific", r"/stack_guard\.(cpp|hpp)$"),
    ("type learning", r"::remember|find_in_mro|version_of|_slow\(|learn", r"/mro\.(cpp|hpp)$"),
    ("pass set-up", r"function_vectorcall|PassCall::|init_pass", r"/(function|passes|traceback)\.(cpp|hpp)$"),
    ("the pass itself", r"", r""),
]

__doc__ += "".join(f"\n- {name}: functions /{fn}/ or files /{fl}/" for name, fn, fl in CONCERNS[:-1])
__doc__ += "\n- the pass itself: the rest of the module (the passes' loops, the facade's operations)\n"


def concern_of(function: str, source: str) -> str:
    for name, fn_pattern, file_pattern in CONCERNS[:-1]:
        if (fn_pattern and re.search(fn_pattern, function)) or (file_pattern and re.search(file_pattern, source)):
            return name
    return CONCERNS[-1][0]


def attribute(path: Path):
    """({concern: [own instructions, instructions of calls out]},
    {(concern, callee): instructions}, {(function, file): [own, out]}, total)."""
    names: dict[str, dict[str, str]] = defaultdict(dict)

    def name(kind: str, text: str) -> str:
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), text)

    concerns: dict[str, list[int]] = defaultdict(lambda: [0, 0])
    callees: dict[tuple[str, str], int] = defaultdict(int)
    functions: dict[tuple[str, str], list[int]] = defaultdict(lambda: [0, 0])
    ob = fl = source = fn = ""
    cob = cfn = None
    pending_call = False
    total = 0
    with path.open(errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                if pending_call:
                    pending_call = False
                    parts = line.split()
                    cost = int(parts[1]) if len(parts) > 1 else 0
                    callee_ob = cob if cob is not None else ob
                    if MODULE_OBJECT.search(ob) and not MODULE_OBJECT.search(callee_ob):
                        concern = concern_of(fn, source)
                        # A callee's own name can say what the call is for.
                        callee_concern = concern_of(cfn or "", "")
                        if callee_concern != CONCERNS[-1][0]:
                            concern = callee_concern
                        concerns[concern][1] += cost
                        callees[(concern, cfn or "?")] += cost
                        functions[(fn, source)][1] += cost
                    cob = cfn = None
                    continue
                if MODULE_OBJECT.search(ob):
                    parts = line.split()
                    cost = int(parts[1]) if len(parts) > 1 else 0
                    concerns[concern_of(fn, source)][0] += cost
                    functions[(fn, source)][0] += cost
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                ob = name("ob", value)
            elif key == "fl":
                fl = source = name("fl", value)
            elif key in ("fi", "fe"):
                source = name("fl", value)
            elif key == "fn":
                fn = name("fn", value)
                source = fl
            elif key == "cob":
                cob = name("ob", value)
            elif key in ("cfi", "cfl"):
                name("fl", value)
            elif key == "cfn":
                cfn = name("fn", value)
            elif key == "calls":
                pending_call = True
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    return concerns, callees, functions, total


def short(function: str) -> str:
    function = function.replace("graph::", "").replace("(anonymous namespace)::", "")
    return re.sub(r"\(.*\)$", "", function)


def report(workload: str, flavour: str, counts: dict, files: dict, site: str, markdown: bool) -> dict:
    """Prints the table; returns {pass: {column: instructions per call}}."""
    calls = counts["_calls"]
    empty = counts.get("empty", 0)
    print(f"# {workload} ({flavour}, {calls} calls each; module {site}): native instructions per call by concern")
    rows = []
    details = []
    for pass_name in ("fall-through", "convergence", "reachability", "all"):
        label = f"{pass_name}/native"
        if label not in files:
            continue
        concerns, callees, functions, total = attribute(files[label])
        loop = counts[f"loop/{pass_name}"] - empty
        measured = (counts[label] - empty - loop) / calls
        attributed = sum(own + out for own, out in concerns.values()) / calls
        cells = {}
        for name, _, _ in CONCERNS:
            own, out = concerns.get(name, (0, 0))
            cells[name] = (own / calls, out / calls)
        rows.append((pass_name, measured, attributed, cells))
        top = sorted(callees.items(), key=lambda kv: -kv[1])[:8]
        details.append((pass_name, top, sorted(functions.items(), key=lambda kv: -sum(kv[1]))[:10]))

    # The pass's own concern splits into its own code and the operations it
    # makes on the caller's objects (its calls out of the module).
    pass_concern = CONCERNS[-1][0]
    heads = [name for name, _, _ in CONCERNS[:-1]] + ["operations on caller objects", "pass's own code",
                                                      "call dispatch"]

    summary = {}
    for pass_name, measured, attributed, cells in rows:
        entry = {"measured": measured}
        for name, _, _ in CONCERNS[:-1]:
            entry[name] = sum(cells[name])
        entry["operations on caller objects"] = cells[pass_concern][1]
        entry["pass's own code"] = cells[pass_concern][0]
        entry["call dispatch"] = measured - attributed
        summary[pass_name] = entry

    def columns(measured, attributed, cells):
        out = [f"{sum(cells[name]):,.0f}" + (f" ({cells[name][1]:,.0f})" if cells[name][1] else "")
               for name, _, _ in CONCERNS[:-1]]
        own, calls_out = cells[pass_concern]
        return out + [f"{calls_out:,.0f}", f"{own:,.0f}", f"{measured - attributed:,.0f}"]

    if markdown:
        print()
        print("| pass | native per call | " + " | ".join(heads) + " |")
        print("|" + "---|" * (len(heads) + 2))
        for pass_name, measured, attributed, cells in rows:
            print(f"| {pass_name} | {measured:,.0f} | " + " | ".join(columns(measured, attributed, cells)) + " |")
        print()
        print("In parentheses: the part of a concern spent in calls out of the module (the interpreter, libc).")
        print()
        return summary
    width = 16
    short_heads = ["binding", "stack checks", "type learning", "pass set-up", "caller objects", "own code",
                   "call dispatch"]
    assert len(short_heads) == len(heads)
    print(f"{'pass':<13} {'measured':>9} " + " ".join(f"{h:>{width}}" for h in short_heads))
    for pass_name, measured, attributed, cells in rows:
        print(f"{pass_name:<13} {measured:>9,.0f} "
              + " ".join(f"{c:>{width}}" for c in columns(measured, attributed, cells)))
    print("(binding: argument binding; stack checks: the recursion and stack checks; caller objects: the"
          " operations on caller objects, the passes' calls out of the module; own code: the rest of the passes'"
          " code; call dispatch: the rest of the measured call, the interpreter calling the builtin. In"
          " parentheses: the part spent in calls out of the module)")
    for pass_name, top, top_functions in details:
        print(f"  {pass_name}: calls out of the module, per call: "
              + "; ".join(f"{short(callee)} {cost / calls:,.0f} [{concern}]" for (concern, callee), cost in top))
        print(f"  {pass_name}: module functions (own + calls out), per call: "
              + "; ".join(f"{short(fn)} [{Path(src).name}] {(own + out) / calls:,.0f}"
                          for (fn, src), (own, out) in top_functions))
    print()
    return summary
