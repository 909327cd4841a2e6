"""tail_ident: identifiers that sort at the end of an index, against uuid.uuid4().

uuid.uuid4() is the identifier a user would otherwise make; there is no NumPy way.
"""
import uuid

from harness import Table, measure

from quorvane.vantix.tail_ident import tail_ident


def run():
    table = Table("tail_ident: making identifiers",
                  {"uuid.uuid4()": "the standard library's random identifier"})
    why = "a tie: both build a uuid.UUID from 16 random bytes; that object is the cost"
    table.row("one call", measure(tail_ident), [measure(uuid.uuid4)], slower=why)
    n = 100_000
    ours = measure(lambda: [tail_ident() for _ in range(n)], repeat=3, min_time=0)
    theirs = measure(lambda: [uuid.uuid4() for _ in range(n)], repeat=3, min_time=0)
    table.row(f"{n} identifiers in a list", ours, [theirs],
              f"{ours.best / n * 1e9:.0f} ns vs {theirs.best / n * 1e9:.0f} ns per identifier",
              slower=why)


if __name__ == "__main__":
    run()
