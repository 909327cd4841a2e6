"""tail_ident() against uuid.uuid4(), the identifier a user would otherwise make.

The "numpy" column of the table holds the uuid.uuid4() time: this module has no NumPy way.
"""
import uuid

from harness import Table, best_time

from quorvane.vantix.tail_ident import tail_ident


def run():
    table = Table("tail_ident: one identifier per call (other column: uuid.uuid4())")
    table.row("tail_ident() vs uuid.uuid4(), one call", best_time(tail_ident),
              best_time(uuid.uuid4), "per call")
    n = 100_000
    ours = best_time(lambda: [tail_ident() for _ in range(n)], repeat=3, min_time=0)
    theirs = best_time(lambda: [uuid.uuid4() for _ in range(n)], repeat=3, min_time=0)
    table.row(f"{n} identifiers in a list", ours, theirs,
              f"{ours / n * 1e9:.0f} ns vs {theirs / n * 1e9:.0f} ns per identifier")


if __name__ == "__main__":
    run()
