"""Runs every benchmark of bench/ (./run bench), or one by name (./run bench member_mask),
or the PostgreSQL index benchmark (./run bench pg)."""
import importlib
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)


def main(argv):
    names = sorted(f[len("bench_"):-3] for f in os.listdir(here)
                   if f.startswith("bench_") and f.endswith(".py"))
    wanted = argv or [n for n in names if n != "pg"]
    for name in wanted:
        if name not in names:
            print(f"no benchmark named {name!r}; have: {', '.join(names)}", file=sys.stderr)
            return 2
        importlib.import_module(f"bench_{name}").run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
