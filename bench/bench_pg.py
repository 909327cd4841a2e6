"""PostgreSQL index benchmark: rows keyed by tail_ident() against rows keyed by uuid.uuid4().

Runs only on request (./run bench pg). It starts a throw-away PostgreSQL server on 127.0.0.1
in a temporary data directory (installing the server with apt-get when it is missing and this
is a Debian-like system run by root), loads the same number of rows into two tables with a
uuid primary key through psql's COPY, and prints the load time, the size of the primary-key
index and its average leaf density (pgstattuple's pgstatindex) side by side. The server is
stopped and the directory removed at the end. Without a PostgreSQL it says so and skips.

tail_ident() keys sort by the second they were made in; within one second only a counter that
wraps every 64 keys and random bits order them. The keys here are all made just before the load,
within a few seconds (the row says how many), so within each second they arrive in random order,
as uuid4 keys do, and the index gains little: ratios near 1, on either side of it, are what this
run can show. Keys made over many seconds, as rows arrive in a real database, are appended at
the end of the index.
"""
import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import uuid

from harness import Table, Timing

from quorvane.vantix.tail_ident import tail_ident

ROWS = 10**6
USER = "bench"  # the database superuser of the throw-away cluster
KEYS = {"tail_ident": tail_ident, "uuid4": uuid.uuid4}


def skip(reason):
    print(f"\n== PostgreSQL index benchmark: skipped: {reason}", flush=True)


def find_bindir():
    """The directory holding initdb, pg_ctl and psql of the newest installed server."""
    for pg_ctl in [shutil.which("pg_ctl")] + sorted(
            glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
            key=lambda p: int(p.split("/")[-3]) if p.split("/")[-3].isdigit() else 0,
            reverse=True):
        if not pg_ctl:
            continue
        bindir = os.path.dirname(os.path.realpath(pg_ctl))
        if all(os.access(os.path.join(bindir, t), os.X_OK) for t in ("initdb", "pg_ctl", "psql")):
            return bindir
    return None


def install_server():
    """apt-get install of the server and its contrib modules (pgstattuple); root only."""
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        return False
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    cmd = ["apt-get", "install", "-y", "-q", "postgresql", "postgresql-contrib"]
    print("installing PostgreSQL with apt-get ...", flush=True)
    if subprocess.run(cmd, env=env, capture_output=True).returncode != 0:
        subprocess.run(["apt-get", "update", "-q"], env=env, capture_output=True)
        if subprocess.run(cmd, env=env, capture_output=True).returncode != 0:
            return False
    return True


def server_account():
    """(uid, gid) to run the server as: initdb and postgres refuse to run as root."""
    if os.geteuid() != 0:
        return None
    try:
        pw = pwd.getpwnam("postgres")
    except KeyError:
        return "no 'postgres' account to run the server as (it refuses root)"
    return pw.pw_uid, pw.pw_gid


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, bindir, account, workdir):
        self.bindir = bindir
        self.account = account
        self.workdir = workdir
        self.data = os.path.join(workdir, "data")
        self.log = os.path.join(workdir, "server.log")
        self.port = free_port()
        self.running = False

    def tool(self, name):
        return os.path.join(self.bindir, name)

    def as_owner(self, cmd):
        """Runs a server tool as the account that owns the data directory."""
        kwargs = {}
        if self.account:
            kwargs = {"user": self.account[0], "group": self.account[1], "extra_groups": []}
        proc = subprocess.run(cmd, cwd=self.workdir, capture_output=True, text=True, **kwargs)
        if proc.returncode != 0:
            raise RuntimeError(f"{os.path.basename(cmd[0])} failed:\n{proc.stdout}{proc.stderr}")

    def start(self):
        if self.account:
            os.chown(self.workdir, *self.account)
        self.as_owner([self.tool("initdb"), "-D", self.data, "-U", USER, "-A", "trust",
                       "-E", "UTF8", "--locale=C", "-N"])
        opts = (f"-c listen_addresses=127.0.0.1 -p {self.port} "
                f"-c unix_socket_directories='{self.workdir}'")
        self.running = True  # from here on, stop() must run even if start fails half-way
        self.as_owner([self.tool("pg_ctl"), "-D", self.data, "-l", self.log, "-w",
                       "-t", "60", "-o", opts, "start"])

    def stop(self):
        if self.running:
            self.running = False
            try:
                self.as_owner([self.tool("pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop"])
            except RuntimeError as e:
                print(f"warning: {e}")

    def psql(self, sql, stdin=None):
        """Runs sql through psql over TCP on 127.0.0.1; returns the unaligned output."""
        proc = subprocess.run(
            [self.tool("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
             "-h", "127.0.0.1", "-p", str(self.port), "-U", USER, "-d", "postgres", "-c", sql],
            input=stdin, capture_output=True)
        if proc.returncode != 0:
            raise RuntimeError(f"psql failed on {sql!r}:\n{proc.stderr.decode(errors='replace')}")
        return proc.stdout.decode().strip()


def copy_data(make_key, n):
    """COPY text for n rows (key, row number)."""
    return "".join(f"{make_key()}\t{i}\n" for i in range(n)).encode()


def measure(server, name, make_key):
    table = f"keys_{name}"
    server.psql(f"CREATE TABLE {table} (id uuid PRIMARY KEY, n integer NOT NULL)")
    t0 = time.time()
    data = copy_data(make_key, ROWS)
    made_in = time.time() - t0
    server.psql("CHECKPOINT")
    t0 = time.perf_counter()
    server.psql(f"COPY {table} (id, n) FROM STDIN", stdin=data)
    elapsed = time.perf_counter() - t0
    count = int(server.psql(f"SELECT count(*) FROM {table}"))
    assert count == ROWS, (table, count)
    size, density, fragmentation = server.psql(
        f"SELECT index_size, avg_leaf_density, leaf_fragmentation "
        f"FROM pgstatindex('{table}_pkey')").split("|")
    return {"time": elapsed, "size": int(size), "density": float(density),
            "fragmentation": float(fragmentation), "made_in": made_in}


def report(version, res):
    ours, theirs = res["tail_ident"], res["uuid4"]
    table = Table(f"PostgreSQL {version}: COPY of {ROWS} rows into a table with a uuid primary key",
                  {"uuid.uuid4() keys": "the same rows keyed by uuid.uuid4(), loaded the same way"},
                  ours="tail_ident() keys")
    # Why a ratio can fall below 1 here (the module docstring says more).
    why = (f"the {ROWS} tail_ident() keys were made within {ours['made_in']:.1f} s, and within "
           f"one second they come in random order, as uuid4 keys do")
    table.row("load time (COPY, index maintained), one load", Timing(ours["time"], ours["time"], 1),
              [Timing(theirs["time"], theirs["time"], 1)], slower=why)
    print(f"\n{'primary-key index':<36} {'tail_ident()':>14} {'uuid.uuid4()':>14} {'ratio':>8}")
    mib = 1 << 20
    size_ratio = theirs['size'] / ours['size']
    print(f"{'index size':<36} {ours['size'] / mib:>10.1f} MiB {theirs['size'] / mib:>10.1f} MiB "
          f"{size_ratio:7.2f}x" + (f"  below 1x: {why}" if size_ratio < 1 else ""))
    print(f"{'avg leaf density (pgstatindex)':<36} {ours['density']:>12.1f} % "
          f"{theirs['density']:>12.1f} %")
    print(f"{'leaf fragmentation (pgstatindex)':<36} {ours['fragmentation']:>12.1f} % "
          f"{theirs['fragmentation']:>12.1f} %", flush=True)


def run():
    bindir = find_bindir()
    if bindir is None:
        if not install_server() or (bindir := find_bindir()) is None:
            skip("no PostgreSQL server found (initdb, pg_ctl, psql) and none could be installed")
            return
    account = server_account()
    if isinstance(account, str):
        skip(account)
        return
    workdir = tempfile.mkdtemp(prefix="vx-bench-pg-")
    server = Server(bindir, account, workdir)
    try:
        server.start()
        version = server.psql("SHOW server_version").split()[0]
        try:
            server.psql("CREATE EXTENSION pgstattuple")
        except RuntimeError:
            skip("the pgstattuple extension is missing (package postgresql-contrib)")
            return
        results = {name: measure(server, name, make_key) for name, make_key in KEYS.items()}
        report(version, results)
    except RuntimeError as e:
        skip(f"the server could not be used: {e}")
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    run()
