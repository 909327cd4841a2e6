"""Runs the benchmarks of bench/: all of them (./run bench), some by name
(./run bench member_mask span_gather), or lists them (./run bench --list). The PostgreSQL
index benchmark runs only when named (./run bench pg)."""
import ast
import importlib
import os
import sys
import textwrap
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

# The order of a full run; a bench_<name>.py not listed here runs after these.
ORDER = ["member_mask", "sorted_distinct", "permute_rows", "span_permutation", "distinct_spans",
         "span_gather", "fragmentation", "tail_ident"]
ON_REQUEST = {"pg"}
LIST_WIDTH = 100   # columns of the --list output


def sections():
    found = {f[len("bench_"):-3] for f in os.listdir(here)
             if f.startswith("bench_") and f.endswith(".py")}
    listed = [n for n in ORDER if n in found]
    return listed + sorted(found - set(listed) - ON_REQUEST), sorted(found & ON_REQUEST)


def summary(name):
    """The first paragraph of a section's docstring as one line, without its leading "name: "."""
    with open(os.path.join(here, f"bench_{name}.py")) as f:
        doc = (ast.get_docstring(ast.parse(f.read())) or "").strip()
    text = " ".join(doc.split("\n\n")[0].split())
    return text[len(name) + 2:] if text.startswith(f"{name}: ") else text


def main(argv):
    default, extra = sections()
    if argv[:1] == ["--list"]:
        for name in default + extra:
            suffix = " (only when named)" if name in extra else ""
            # The whole paragraph, wrapped beside the name: never cut mid-sentence.
            print(textwrap.fill(summary(name) + suffix, LIST_WIDTH, initial_indent=f"{name:<19}",
                                subsequent_indent=" " * 19))
        return 0
    wanted = argv or default
    for name in wanted:
        if name not in default + extra:
            print(f"no benchmark named {name!r}; have: {', '.join(default + extra)}",
                  file=sys.stderr)
            return 2
    import harness
    if any(name != "pg" for name in wanted):
        harness.print_bandwidth()
    t0 = time.perf_counter()
    for k, name in enumerate(wanted, 1):
        print(f"\n[{k}/{len(wanted)}] {name}", flush=True)
        importlib.import_module(f"bench_{name}").run()
    print(f"\ndone in {time.perf_counter() - t0:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
