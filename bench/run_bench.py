#!/usr/bin/python3
"""nimbra against the alternatives, on servers this script starts on 127.0.0.1
and stops again (tests/servers/launch.py). Run by `make bench`, or:

    /usr/bin/python3 bench/run_bench.py [--build-dir build] [--repeat 3]

Workloads on an emulated cloud link (bench/link_emulator.cpp between the
tools and nginx: 30 ms round trip, 100 MB/s per connection):
  L1. sequential read of the 256 MiB object in 1 MiB reads
  L2. 100 reads of 4 KiB at random offsets
  L3. R: open + list a remote TARN file, a 100 x 100 slab, a pencil across
      200 planes, the whole 200 MB array
  L4. R, the slices of a 400 x 320 x 180 array (184 MB): one pencil through
      the 180 planes, 10 pencils one call each, 40 pencils in one call, the
      whole array; against one curl stream of the whole file, with the
      requests and bytes of each and its physical limit on the link
  each by curl (one stream), 8 parallel curls (the link's limit; L1 only),
  nimbra opened as the documented sequence opens it (L1 only),
  GDAL, fsspec, nimbra in the serial setting (max_connections 1, no
  read-ahead) and nimbra by default.
Workloads on loopback:
  1. sequential read of a 256 MiB object in 1 MiB and in 64 KiB reads
  2. 2,000 reads of 4 KiB at random offsets (fixed seed) over the same object
  3. open a remote TARN file in R, list it, read one slice
  4. peak resident memory while reading 1 GiB sequentially
  5. signed requests: S3 SigV4 and Azure SharedKey
  6. R: the peak memory of 4e6 points (tarn_read_points) and of 2e5 pencils
     of 160 (tarn_read_slices) from a 256 MB array, local and over nginx,
     against the result (target: result + 64 MiB)
Tools: nimbra (bench/remote_bench.cpp over the library's stream and curl
backend; in R for workload 3), curl, GDAL's /vsicurl/ and fsspec's HTTP
filesystem (bench/python_readers.py), each with its default settings. A tool
that is not installed is shown as n/a.

For every run: the time (median of --repeat runs), the requests and body
bytes the server sent (its access log, read between byte offsets taken
before and after the run), and a modeled cloud time: requests x 30 ms +
bytes / 100 MB/s. Ratios are "nimbra speed x": the tool's time over nimbra's,
so 2.0 means nimbra took half as long, 0.5 twice as long. The targets are
printed with what was measured; nothing is asserted on time. The exit status
is non-zero only when a nimbra read failed or returned other bytes than the
other tools.
"""

import argparse
import base64
import email.utils
import hashlib
import hmac
import http.client
import json
import os
import platform
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
LAUNCH = os.path.join(REPO, "tests", "servers", "launch.py")
PYTHON = "/usr/bin/python3"
READERS = os.path.join(HERE, "python_readers.py")
TARN_SCRIPT = os.path.join(HERE, "tarn_bench.R")
LINK_TARN_SCRIPT = os.path.join(HERE, "link_tarn_bench.R")
LINK_SLICES_SCRIPT = os.path.join(HERE, "link_slices_bench.R")
LINK_DISK_SCRIPT = os.path.join(HERE, "link_disk_bench.R")
DISK_RACE_SCRIPT = os.path.join(HERE, "disk_race_bench.R")
DISK_RACE_PROCESSES = 4
DISK_RACE_ROUNDS = 20
SELECTION_MEMORY_SCRIPT = os.path.join(HERE, "selection_memory_bench.R")
LINK_CONNECTIONS = 8     # the default pool, and the 8 parallel curls of L1
SLICES_TIMEOUT_S = 1200  # one R process runs every slice workload of a setting
LINK_RTT_MS = 30
LINK_RATE_MBS = 100
LINK_RANDOM_READS = 100
SERIAL = ["--max-connections", "1", "--readahead-mb", "0"]
AZURITE_MAIN = os.path.join(REPO, "tests", "servers", "azurite", "node_modules", "azurite",
                            "dist", "src", "blob", "main.js")

MIB = 1 << 20
OBJECT_SIZE = 256 * MIB
SELECTION_SLACK = 64 * MIB  # what a many-read may take beside its result (workload 6)
BIG_SIZE = 1024 * MIB
S3_SIZE = 16 * MIB       # the test S3 server loads the whole object for every request
AZURE_SIZE = 128 * MIB   # Azurite keeps blobs in memory, 256 MiB at most
RANDOM_READS = 2000
RANDOM_LENGTH = 4096
RANDOM_SEED = 20240601
RUN_TIMEOUT_S = 300

REQUEST_COST_S = 0.030
BANDWIDTH_BPS = 100e6

S3_KEYS = {"access_key": "AKIDNIMBRABENCH", "secret_key": "nimbra-bench-secret"}
AZ_ACCOUNT = "devstoreaccount1"
AZ_KEY = ("Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/"
          "KBHBeksoGMGw==")  # the emulator's published development key

AZURITE_LINE = re.compile(r'"(GET|HEAD|PUT|POST|DELETE) \S+ HTTP/[\d.]+" (\d{3}) (\S+)\s*$')


def child_env(extra=None):
    """The environment of every tool: no proxy, so loopback stays loopback."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    # No tool may reach a cloud metadata service: each variable that names
    # one points at a closed loopback port.
    env.update({"AWS_EC2_METADATA_DISABLED": "true",
                "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9",
                "GCE_METADATA_HOST": "127.0.0.1:9", "GCE_METADATA_IP": "127.0.0.1:9",
                "NO_GCE_CHECK": "True",
                "AZURE_POD_IDENTITY_AUTHORITY_HOST": "http://127.0.0.1:9"})
    for name in ("IDENTITY_ENDPOINT", "IDENTITY_HEADER", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                 "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"):
        env.pop(name, None)
    env.update(extra or {})
    return env


def modeled(requests, sent):
    return requests * REQUEST_COST_S + sent / BANDWIDTH_BPS


# -- servers -------------------------------------------------------------------

class Server:
    """One launch.py server; its access log is read between byte offsets."""

    def __init__(self, kind, root, state, extra=()):
        self.kind = kind
        self.state = state
        self.log = os.path.join(state, "access.log")
        os.makedirs(state, exist_ok=True)
        open(self.log, "ab").close()
        self.errors = open(os.path.join(state, "launch.err"), "ab")
        self.proc = subprocess.Popen(
            [PYTHON, LAUNCH, kind, "--root", root, "--state-dir", state, "--log", self.log,
             "--parent-pid", str(os.getpid()), "--max-lifetime-s", "1800"] + list(extra),
            stdin=subprocess.DEVNULL, stdout=self.errors, stderr=self.errors, env=child_env())
        port_file = os.path.join(state, "port")
        deadline = time.monotonic() + 40
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                with open(os.path.join(state, "launch.err")) as f:
                    raise RuntimeError("%s server did not start: %s" % (kind, f.read()[-500:]))
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.errors.close()

    def mark(self):
        """The log's size once nothing more is appended (servers log after answering)."""
        size = os.path.getsize(self.log)
        for _ in range(40):
            time.sleep(0.05)
            later = os.path.getsize(self.log)
            if later == size:
                break
            size = later
        return size

    def entries(self, start, end):
        """(status, body bytes) of each request logged between two marks."""
        with open(self.log, "rb") as f:
            f.seek(start)
            text = f.read(end - start).decode("utf-8", "replace")
        out = []
        for line in text.splitlines():
            line = line.strip()
            if line.startswith("{"):
                entry = json.loads(line)
                out.append((int(entry["status"]), int(entry["bytes"])))
            else:
                m = AZURITE_LINE.search(line)
                if m:
                    out.append((int(m.group(2)), int(m.group(3)) if m.group(3).isdigit() else 0))
        return out


class Link:
    """The link emulator in front of a server: the same log, another port."""

    def __init__(self, build_dir, server, state):
        os.makedirs(state, exist_ok=True)
        port_file = os.path.join(state, "link-port")
        self.server = server
        self.proc = subprocess.Popen(
            [os.path.join(build_dir, "link_emulator"), "--target-port", str(server.port),
             "--rtt-ms", str(LINK_RTT_MS), "--rate-mbs", str(LINK_RATE_MBS), "--port-file", port_file,
             "--max-lifetime-s", "3600"], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the link emulator did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


# -- runs ----------------------------------------------------------------------

def run_once(server, cmd, env=None, json_out=True):
    """Runs one tool; returns its JSON (or {}) with wall time, CPU and the server's count."""
    m0 = server.mark()
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT_S,
                           env=child_env(env))
        rc, out, err = p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        rc, out, err = -1, "", "timed out after %d s" % RUN_TIMEOUT_S
    wall = time.monotonic() - t0
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    m1 = server.mark()
    result = {}
    if json_out:
        for line in reversed(out.strip().splitlines()):
            if line.startswith("{"):
                result = json.loads(line)
                break
    result.setdefault("seconds", wall)
    result.setdefault("cpu_seconds", (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime))
    result["wall"] = wall
    log = server.entries(m0, m1)
    result["requests"] = len(log)
    result["sent"] = sum(b for _, b in log)
    result["bad_status"] = sum(1 for s, _ in log if s >= 400)
    if not json_out:
        result["bytes_read"] = result["sent"]  # curl: what it received is what was sent
    if rc != 0 or result.get("ok") is False or (json_out and "bytes_read" not in result):
        result["ok"] = False
        result["error"] = (err.strip() or out.strip())[-300:]
    else:
        result["ok"] = True
    return result


def run(server, cmd, repeat, env=None, json_out=True):
    """The run with the median time of `repeat` runs."""
    runs = [run_once(server, cmd, env, json_out) for _ in range(repeat)]
    failed = [r for r in runs if not r["ok"]]
    if failed:
        return failed[0]
    runs.sort(key=lambda r: r["seconds"])
    return runs[(len(runs) - 1) // 2]


class Row:
    def __init__(self, tool, result=None, note="", size=None):
        self.tool, self.result, self.note, self.size = tool, result, note, size

    @property
    def available(self):
        return self.result is not None and self.result.get("ok")


def tool_row(name, available, why, fn):
    if not available:
        return Row(name, None, why)
    return Row(name, fn())


# -- environment ---------------------------------------------------------------

def first_line(cmd):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=30, env=child_env())
        text = (p.stdout.strip() or p.stderr.strip()).splitlines()
        return text[0] if text and p.returncode == 0 else None
    except (OSError, subprocess.TimeoutExpired):
        return None


def environment(build_dir, have):
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    lines = [
        "CPUs: %d (%s); memory %.0f GiB; %s %s" % (
            os.cpu_count(), cpu, os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30,
            platform.system(), platform.release()),
        "curl: %s" % first_line(["curl", "--version"]),
        "nginx: %s" % first_line(["/usr/sbin/nginx", "-v"]),
        "python: %s" % first_line([PYTHON, "--version"]),
        "GDAL: %s" % (first_line([PYTHON, READERS, "gdal", "--version"]) if have["gdal"] else "n/a"),
        "fsspec: %s" % (first_line([PYTHON, READERS, "fsspec", "--version"]) if have["fsspec"] else "n/a"),
        "R: %s" % (first_line(["R", "--version"]) if have["r"] else "n/a (nimbra not installed)"),
        "Azurite: %s" % (azurite_version() if have["azurite"] else "n/a"),
        "nimbra driver: %s" % os.path.join(build_dir, "remote_bench"),
    ]
    return lines


def azurite_version():
    try:
        with open(os.path.join(os.path.dirname(AZURITE_MAIN), "..", "..", "..", "package.json")) as f:
            return "%s (node %s)" % (json.load(f)["version"], first_line(["node", "--version"]))
    except (OSError, ValueError, KeyError):
        return "?"


def detect(build_dir):
    def ok(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, timeout=60, env=child_env()).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False
    r_env = {"R_LIBS": os.path.join(REPO, ".rlib")}
    have = {
        "driver": os.access(os.path.join(build_dir, "remote_bench"), os.X_OK),
        "curl": shutil.which("curl") is not None,
        "gdal": ok([PYTHON, "-c", "from osgeo import gdal"]),
        "fsspec": ok([PYTHON, "-c", "import fsspec, aiohttp"]),
        "r": shutil.which("Rscript") is not None and subprocess.run(
            ["Rscript", "-e", "library(nimbra); library(tarnlib)"], capture_output=True,
            env=child_env(r_env)).returncode == 0,
        "azurite": shutil.which("node") is not None and os.path.exists(AZURITE_MAIN),
    }
    return have


# -- data ----------------------------------------------------------------------

def write_random(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def azure_put(port, path, query, ms_headers, body_file=None, length=0):
    """A SharedKey-signed PUT to Azurite (path-style: the account is the first path segment)."""
    headers = dict(ms_headers)
    headers["x-ms-date"] = email.utils.formatdate(usegmt=True)
    headers["x-ms-version"] = "2020-10-02"
    canonical_headers = "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers))
    resource_text = "/%s/%s%s" % (AZ_ACCOUNT, AZ_ACCOUNT, path) + "".join(
        "\n%s:%s" % (k, v) for k, v in sorted(query.items()))
    to_sign = "PUT\n\n\n%s\n\n\n\n\n\n\n\n\n" % (length or "") + canonical_headers + resource_text
    signature = base64.b64encode(hmac.new(base64.b64decode(AZ_KEY), to_sign.encode(),
                                          hashlib.sha256).digest()).decode()
    headers["Authorization"] = "SharedKey %s:%s" % (AZ_ACCOUNT, signature)
    headers["Content-Length"] = str(length)
    target = "/%s%s" % (AZ_ACCOUNT, path)
    if query:
        target += "?" + "&".join("%s=%s" % kv for kv in sorted(query.items()))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.putrequest("PUT", target, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.endheaders()
        if body_file:
            with open(body_file, "rb") as f:
                left = length
                while left:
                    chunk = f.read(min(left, MIB))
                    conn.send(chunk)
                    left -= len(chunk)
        answer = conn.getresponse()
        answer.read()
        if answer.status not in (200, 201):
            raise RuntimeError("Azurite answered %d to PUT %s" % (answer.status, target))
    finally:
        conn.close()


# -- workloads -----------------------------------------------------------------

class Bench:
    def __init__(self, args, have, tmp):
        self.args, self.have, self.tmp = args, have, tmp
        self.driver = os.path.join(args.build_dir, "remote_bench")
        self.sections = []  # (title, rows, notes)
        self.extra = []     # free text after the tables
        self.targets = []   # (target, measured, met)
        self.failures = []

    def nimbra(self, server, location_args, mode_args, repeat, env=None):
        return run(server, [self.driver] + location_args + mode_args, repeat, env)

    def python(self, tool, server, location, mode_args, repeat, env=None):
        return run(server, [PYTHON, READERS, tool, location] + mode_args, repeat, env)

    def check(self, title, rows):
        """Every tool that reports a checksum must agree with nimbra's."""
        ref = rows[0].result if rows and rows[0].result else None
        if ref is None or not ref.get("ok"):
            self.failures.append("%s: nimbra failed: %s" % (title, (ref or {}).get("error", "not run")))
            return
        for row in rows[1:]:
            r = row.result
            if r and r.get("ok") and "checksum" in r and r["checksum"] != ref["checksum"]:
                self.failures.append("%s: %s read other bytes than nimbra" % (title, row.tool))

    def sequential_and_random(self, www, url, offsets):
        r = self.args.repeat
        h = self.have
        for chunk, label in ((MIB, "1 MiB"), (64 * 1024, "64 KiB")):
            mode = ["--seq", str(chunk)]
            rows = [Row("nimbra", self.nimbra(www, ["--http", url], mode, r))]
            rows.append(tool_row("curl -o /dev/null", h["curl"], "curl not installed",
                                 lambda: run(www, ["curl", "-sf", "-o", "/dev/null", url], r,
                                             json_out=False)))
            rows.append(tool_row("GDAL /vsicurl/", h["gdal"], "python3-gdal not installed",
                                 lambda: self.python("gdal", www, url, mode, r)))
            rows.append(tool_row("fsspec http", h["fsspec"], "python3-fsspec/aiohttp not installed",
                                 lambda: self.python("fsspec", www, url, mode, r)))
            title = "1. sequential read, 256 MiB object, %s reads (nginx)" % label
            self.check(title, rows)
            self.sections.append((title, rows, "curl: one GET of the whole object, wall time of "
                                               "the process; the read size does not apply"))
            self.compare_targets("1 (%s)" % label, rows, curl_target=True)

        # 2. random reads
        cfg = os.path.join(self.tmp, "curl-random.cfg")
        with open(offsets) as f, open(cfg, "w") as out:
            entries = ['url = "%s"\nrange = "%d-%d"\noutput = "/dev/null"\n'
                       % (url, int(o), int(o) + RANDOM_LENGTH - 1) for o in f if o.strip()]
            out.write("next\n".join(entries))
        mode = ["--random", offsets, "--length", str(RANDOM_LENGTH)]
        rows = [Row("nimbra", self.nimbra(www, ["--http", url], mode, r))]
        rows.append(tool_row("curl --config", h["curl"], "curl not installed",
                             lambda: run(www, ["curl", "-sf", "--config", cfg], r, json_out=False)))
        rows.append(tool_row("GDAL /vsicurl/", h["gdal"], "python3-gdal not installed",
                             lambda: self.python("gdal", www, url, mode, r)))
        rows.append(tool_row("fsspec http", h["fsspec"], "python3-fsspec/aiohttp not installed",
                             lambda: self.python("fsspec", www, url, mode, r)))
        title = "2. %d random 4 KiB reads (seed %d), 256 MiB object, 64 MiB cache (nginx)" % (
            RANDOM_READS, RANDOM_SEED)
        self.check(title, rows)
        n = rows[0].result
        note = ("curl: one process, %d range requests from a --config file ('next' between "
                "them), one reused connection, wall time" % RANDOM_READS)
        if n.get("ok"):
            note += "; nimbra cache: %d hits, %d misses" % (n["cache_hits"], n["cache_misses"])
        self.sections.append((title, rows, note))
        self.compare_targets("2", rows, curl_target=False)

    def link(self, www, root, offsets_all):
        """The L workloads, through the link emulator in front of nginx."""
        link = Link(self.args.build_dir, www, os.path.join(self.tmp, "link"))
        try:
            self.link_workloads(www, link, root, offsets_all)
        finally:
            link.stop()

    def link_workloads(self, www, link, root, offsets_all):
        h, r = self.have, self.args.repeat
        url = "http://127.0.0.1:%d/object.bin" % link.port
        mode = ["--seq", str(MIB)]
        part = OBJECT_SIZE // 8
        parallel = " ".join("curl -sf -o /dev/null -r %d-%d '%s' &" % (i * part, (i + 1) * part - 1, url)
                            for i in range(8)) + " wait"
        rows = [Row("nimbra default", self.nimbra(www, ["--http", url], mode, r)),
                Row("nimbra, documented open", self.nimbra(www, ["--http", url, "--documented"], mode, r)),
                Row("nimbra serial", self.nimbra(www, ["--http", url], mode + SERIAL, r))]
        rows.append(tool_row("curl, one stream", h["curl"], "curl not installed",
                             lambda: run(www, ["curl", "-sf", "-o", "/dev/null", url], r, json_out=False)))
        rows.append(tool_row("8 parallel curl -r", h["curl"], "curl not installed",
                             lambda: run(www, ["bash", "-c", parallel], r, json_out=False)))
        rows.append(tool_row("GDAL /vsicurl/", h["gdal"], "python3-gdal not installed",
                             lambda: self.python("gdal", www, url, mode, r)))
        rows.append(tool_row("fsspec http", h["fsspec"], "python3-fsspec/aiohttp not installed",
                             lambda: self.python("fsspec", www, url, mode, r)))
        title = "L1. link (%d ms RTT, %d MB/s per connection): sequential 256 MiB in 1 MiB reads" % (
            LINK_RTT_MS, LINK_RATE_MBS)
        self.check(title, rows)
        self.sections.append((title, rows, "8 parallel curls: one 32 MiB range each, at once; "
                                           "documented open: cloud_stream_create over "
                                           "curl_backend_vtable alone, default settings"))
        by = {row.tool: row.result for row in rows if row.available}
        d = by.get("nimbra, documented open")
        if d and d.get("ok") and "8 parallel curl -r" in by:
            par = by["8 parallel curl -r"]["seconds"]
            self.targets.append(("L1: documented open sequence at most 1.3x the 8 parallel curls",
                                 "%.2f s vs %.2f s = %.2fx" % (d["seconds"], par, d["seconds"] / par),
                                 d["seconds"] <= 1.3 * par))
        n = by.get("nimbra default")
        if n and "8 parallel curl -r" in by and "curl, one stream" in by:
            par, one = by["8 parallel curl -r"]["seconds"], by["curl, one stream"]["seconds"]
            self.targets.append(("L1: at most 1.3x the 8 parallel curls",
                                 "%.2f s vs %.2f s = %.2fx" % (n["seconds"], par, n["seconds"] / par),
                                 n["seconds"] <= 1.3 * par))
            self.targets.append(("L1: under a third of curl, one stream",
                                 "%.2f s vs %.2f s = %.2fx" % (n["seconds"], one, n["seconds"] / one),
                                 n["seconds"] < one / 3))

        offsets = os.path.join(self.tmp, "link-offsets.txt")
        with open(offsets_all) as f, open(offsets, "w") as out:
            out.writelines(f.readlines()[:LINK_RANDOM_READS])
        cfg = os.path.join(self.tmp, "link-curl-random.cfg")
        with open(offsets) as f, open(cfg, "w") as out:
            out.write("next\n".join('url = "%s"\nrange = "%d-%d"\noutput = "/dev/null"\n'
                                    % (url, int(o), int(o) + RANDOM_LENGTH - 1) for o in f if o.strip()))
        mode = ["--random", offsets, "--length", str(RANDOM_LENGTH)]
        rows = [Row("nimbra default", self.nimbra(www, ["--http", url], mode, r)),
                Row("nimbra serial", self.nimbra(www, ["--http", url], mode + SERIAL, r))]
        rows.append(tool_row("curl, one stream", h["curl"], "curl not installed",
                             lambda: run(www, ["curl", "-sf", "--config", cfg], r, json_out=False)))
        rows.append(Row("8 parallel curl -r", None, "not applicable to dependent reads"))
        rows.append(tool_row("GDAL /vsicurl/", h["gdal"], "python3-gdal not installed",
                             lambda: self.python("gdal", www, url, mode, r)))
        rows.append(tool_row("fsspec http", h["fsspec"], "python3-fsspec/aiohttp not installed",
                             lambda: self.python("fsspec", www, url, mode, r)))
        title = "L2. link: %d random 4 KiB reads" % LINK_RANDOM_READS
        self.check(title, rows)
        self.sections.append((title, rows, "curl: one process, one range request per read, one connection"))
        n, serial = rows[0].result, rows[1].result
        if n.get("ok") and serial.get("ok"):
            self.targets.append(("L2: random reads no slower than serial, <= 1 request each",
                                 "%.2f s vs %.2f s, %d requests for %d reads" % (
                                     n["seconds"], serial["seconds"], n["requests"], LINK_RANDOM_READS),
                                 n["seconds"] <= serial["seconds"] * 1.05 and n["requests"] <= LINK_RANDOM_READS + 1))
        self.link_tarn(www, link, root)
        self.link_slices(www, link, root)
        self.link_disk(www, link, root)

    def r_settings(self, title, script, url, path, log, timeout):
        """The JSON of an R link script in the default and the serial setting (None: failed)."""
        runs = {}
        for setting in ("default", "serial"):
            cmd = ["Rscript", script, url, path, log, setting]
            try:
                p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                                   env=child_env({"R_LIBS": os.path.join(REPO, ".rlib")}))
                runs[setting] = json.loads(p.stdout.strip().splitlines()[-1]) if p.returncode == 0 else None
                err = p.stderr.strip()[-300:]
            except (subprocess.TimeoutExpired, ValueError, IndexError):
                runs[setting], err = None, "timed out or no output"
            if runs[setting] is None:
                self.failures.append("%s (%s): %s" % (title, setting, err))
            elif not runs[setting]["identical"]:
                self.failures.append("%s (%s): remote and local reads differ" % (title, setting))
        return runs

    def link_slices(self, www, link, root):
        title = ("L4. link: slices of a 400 x 320 x 180 array (184 MB) in R, against one curl "
                 "stream of the whole file")
        if not self.have["r"]:
            self.sections.append((title, [Row("nimbra (R)", None, "nimbra/tarnlib not installed in .rlib")], ""))
            return
        path = os.path.join(root, "slices.tarn")
        url = "http://127.0.0.1:%d/slices.tarn" % link.port
        runs = self.r_settings(title, LINK_SLICES_SCRIPT, url, path, www.log, SLICES_TIMEOUT_S)
        curl = None
        if self.have["curl"] and os.path.exists(path):
            curl = run(www, ["curl", "-sf", "-o", "/dev/null", url], self.args.repeat, json_out=False)
        one = curl["seconds"] if curl and curl.get("ok") else None
        # The practical limit for the whole array: 8 parallel curls of the file.
        eight = None
        if self.have["curl"] and os.path.exists(path):
            size = os.path.getsize(path)
            part = -(-size // 8)
            parallel = " ".join("curl -sf -o /dev/null -r %d-%d '%s' &" % (i * part, min(size, (i + 1) * part) - 1, url)
                                for i in range(8) if i * part < size) + " wait"
            par = run(www, ["bash", "-c", parallel], self.args.repeat, json_out=False)
            eight = par["seconds"] if par and par.get("ok") else None
        # Absolute goals, in seconds, for the default setting.
        seconds_goals = {"pencil, 180 planes": 0.1, "10 separate pencils": 0.6}
        targets = {"pencil, 180 planes": 0.25, "10 separate pencils": 1.5,
                   "40 pencils, one call": 0.5, "whole array": 0.5}
        rate = LINK_RATE_MBS * 1e6
        lines = ["%-10s %-22s %9s %9s %11s %10s %9s %9s %8s" % (
            "setting", "workload", "time s", "requests", "MiB sent", "needed", "limit s", "x curl", "target")]
        if curl and curl.get("ok"):
            limit = LINK_RTT_MS / 1000 + curl["sent"] / rate
            lines.append("%-10s %-22s %9.3f %9d %11.1f %10s %9.3f %9s %8s" % (
                "curl", "whole file, 1 stream", one, curl["requests"], curl["sent"] / MIB,
                "%.1f MiB" % (curl["sent"] / MIB), limit, "1.00x", ""))
        if eight is not None:
            lines.append("%-10s %-22s %9.3f %9d %11s %10s %9s %s %8s" % (
                "curl", "whole file, 8 at once", eight, 8, "", "", "",
                "%8.2fx" % (eight / one) if one else "%9s" % "-", ""))
        for setting in ("default", "serial"):
            data = runs.get(setting)
            if data is None:
                lines.append("%-10s %s" % (setting, "FAILED"))
                continue
            for name, w in data["workloads"].items():
                e = www.entries(int(w["from"]), int(w["to"]))
                sent = sum(b for _, b in e)
                # Every call waits for its answer: a round trip each, and the
                # bytes it needs over the connections of the pool.
                limit = w["calls"] * LINK_RTT_MS / 1000 + w["bytes"] / (LINK_CONNECTIONS * rate)
                ratio = "%8.2fx" % (w["seconds"] / one) if one else "%9s" % "-"
                goal = targets.get(name)
                lines.append("%-10s %-22s %9.3f %9d %11.2f %10s %9.3f %s %8s" % (
                    setting, name, w["seconds"], len(e), sent / MIB,
                    "%.0f B" % w["bytes"] if w["bytes"] < MIB else "%.1f MiB" % (w["bytes"] / MIB),
                    limit, ratio, "<= %.2fx" % goal if goal else ""))
                if setting == "default" and goal and one:
                    self.targets.append(("L4: %s <= %.2fx one curl stream" % (name, goal),
                                         "%.2f s = %.2fx, %d requests, %.1f MiB" % (
                                             w["seconds"], w["seconds"] / one, len(e), sent / MIB),
                                         w["seconds"] <= goal * one))
                if setting == "default" and name in seconds_goals:
                    self.targets.append(("L4: %s <= %.1f s" % (name, seconds_goals[name]),
                                         "%.3f s" % w["seconds"], w["seconds"] <= seconds_goals[name]))
                if setting == "default" and name == "whole array" and eight:
                    self.targets.append(("L4: whole array <= 1.2x 8 parallel curls of the file",
                                         "%.2f s vs %.2f s = %.2fx" % (w["seconds"], eight, w["seconds"] / eight),
                                         w["seconds"] <= 1.2 * eight))
        self.sections.append((title, lines,
                              "needed = the bytes of the selection; limit = one round trip (%d ms) per "
                              "call plus the needed bytes over %d connections of %d MB/s; cache "
                              "cleared before each workload; serial = max_connections 1, no "
                              "read-ahead; GDAL and fsspec do not read TARN files, so they have no "
                              "row" % (LINK_RTT_MS, LINK_CONNECTIONS, LINK_RATE_MBS)))

    def r_json(self, cmd, timeout):
        """The last JSON line an R script prints, or (None, its error)."""
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                               env=child_env({"R_LIBS": os.path.join(REPO, ".rlib")}))
            if p.returncode == 0:
                return json.loads(p.stdout.strip().splitlines()[-1]), ""
            return None, p.stderr.strip()[-300:]
        except (subprocess.TimeoutExpired, ValueError, IndexError):
            return None, "timed out or no output"

    def link_disk(self, www, link, root):
        title = ("L5. link: the disk cache, a first R session (cold) and a second one (warm) on one "
                 "cache folder; the 184 MB array of L4")
        if not self.have["r"]:
            self.sections.append((title, [Row("nimbra (R)", None, "nimbra/tarnlib not installed in .rlib")], ""))
            return
        path = os.path.join(root, "slices.tarn")
        url = "http://127.0.0.1:%d/slices.tarn" % link.port
        lines = ["%-12s %-12s %9s %9s %11s %10s" % ("workload", "step", "session", "time s", "requests",
                                                   "MiB sent")]
        for workload in ("whole array", "pencils"):
            folder = os.path.join(self.tmp, "disk-cache-" + workload.replace(" ", "-"))
            sessions = {}
            for session in ("cold", "warm"):
                data, err = self.r_json(["Rscript", LINK_DISK_SCRIPT, url, path, www.log, folder, workload],
                                        SLICES_TIMEOUT_S)
                if data is None:
                    self.failures.append("%s (%s, %s): %s" % (title, workload, session, err))
                    continue
                if not data["identical"]:
                    self.failures.append("%s (%s, %s): remote and local reads differ" % (title, workload, session))
                sessions[session] = data
                for step, s in data["steps"].items():
                    e = www.entries(int(s["from"]), int(s["to"]))
                    s["requests"], s["sent"] = len(e), sum(b for _, b in e)
                    lines.append("%-12s %-12s %9s %9.3f %11d %10.1f" % (
                        workload, step, session, s["seconds"], len(e), s["sent"] / MIB))
            if "cold" not in sessions or "warm" not in sessions:
                continue
            cold, warm = sessions["cold"]["steps"], sessions["warm"]["steps"]
            if workload == "whole array":
                c, w = cold["session"], warm["session"]
                self.targets.append(("L5: whole array, second session warm <= 0.15x the first, 1 request",
                                     "%.2f s vs %.2f s = %.2fx, %d request(s)" % (
                                         w["seconds"], c["seconds"], w["seconds"] / c["seconds"], w["requests"]),
                                     w["seconds"] <= 0.15 * c["seconds"] and w["requests"] <= 1))
            else:
                for step in ("pencil", "40 pencils"):
                    self.targets.append(("L5: %s warm, <= 1 request beyond the open" % step,
                                         "%d request(s), %.3f s (cold %d, %.3f s)" % (
                                             warm[step]["requests"], warm[step]["seconds"],
                                             cold[step]["requests"], cold[step]["seconds"]),
                                         warm[step]["requests"] <= 1))
        # Four processes at once on one cold object, round after round, each
        # round in a new folder; straight to nginx (the race, not the link).
        race_path = os.path.join(root, "race.tarn")
        race_url = "http://127.0.0.1:%d/race.tarn" % www.port
        self.r_json(["Rscript", DISK_RACE_SCRIPT, race_url, race_path, os.path.join(self.tmp, "race-prep"), "1"],
                    SLICES_TIMEOUT_S)
        base = os.path.join(self.tmp, "race")
        cmd = ["Rscript", DISK_RACE_SCRIPT, race_url, race_path, base, str(DISK_RACE_ROUNDS)]
        procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=child_env({"R_LIBS": os.path.join(REPO, ".rlib")}))
                 for _ in range(DISK_RACE_PROCESSES)]
        wrong = bad = hits = 0
        ok = True
        for p in procs:
            out, err = p.communicate(timeout=SLICES_TIMEOUT_S)
            try:
                data = json.loads(out.strip().splitlines()[-1])
                wrong, bad, hits = wrong + data["wrong"], bad + data["bad_entries"], hits + data["disk_hits"]
            except (ValueError, IndexError):
                ok = False
                self.failures.append("%s (race): %s" % (title, err.strip()[-300:]))
        lines.append("race: %d processes x %d rounds, each round cold: %d wrong rounds, %d bad entries "
                     "read, %d reads served from disk" % (DISK_RACE_PROCESSES, DISK_RACE_ROUNDS, wrong, bad, hits))
        self.targets.append(("L5: %d processes on one cold object, %d rounds: 0 wrong values, no partial entry"
                             % (DISK_RACE_PROCESSES, DISK_RACE_ROUNDS),
                             "%d wrong rounds, %d bad entries" % (wrong, bad), ok and wrong == 0 and bad == 0))
        self.sections.append((title, lines, "requests and bytes from nginx's log; the memory cache is cleared "
                                            "before each step; warm = the same folder, a new R session"))

    def link_tarn(self, www, link, root):
        title = "L3. link: a remote TARN file with a 200 MB array, in R"
        if not self.have["r"]:
            self.sections.append((title, [Row("nimbra (R)", None, "nimbra/tarnlib not installed in .rlib")], ""))
            return
        path = os.path.join(root, "link.tarn")
        url = "http://127.0.0.1:%d/link.tarn" % link.port
        runs = self.r_settings(title, LINK_TARN_SCRIPT, url, path, www.log, RUN_TIMEOUT_S)
        print_rows = []
        names = ["open + list", "100x100 slab", "pencil, 200 planes", "whole 200 MB array"]
        for setting in ("default", "serial"):
            data = runs.get(setting)
            for name in names:
                if data is None:
                    print_rows.append(Row("%s: %s" % (setting, name), {"ok": False, "error": "failed"}))
                    continue
                w = data["workloads"][name]
                e = www.entries(int(w["from"]), int(w["to"]))
                res = {"ok": True, "seconds": w["seconds"], "requests": len(e), "sent": sum(b for _, b in e),
                       "bytes_read": None}
                print_rows.append(Row("%s: %s" % (setting, name), res))
                if setting == "default" and name == "open + list":
                    self.targets.append(("L3: open + list in one round trip", "%d requests" % len(e), len(e) == 1))
                if setting == "default" and name == "whole 200 MB array":
                    self.targets.append(("L3: whole 200 MB array under 1.5 s", "%.2f s, %d requests" % (
                        w["seconds"], len(e)), w["seconds"] < 1.5))
        self.sections.append((title, print_rows, "nimbra default = 8 connections, read-ahead up to 64 MiB; "
                                                 "serial = one request per missing block; ratios against "
                                                 "the first row"))

    def compare_targets(self, label, rows, curl_target):
        n = rows[0].result
        if not (n and n.get("ok")):
            return
        for row in rows[1:]:
            if not row.available:
                if row.tool.startswith(("GDAL", "fsspec")):
                    self.targets.append(("W%s: nimbra at least as fast as %s" % (label, row.tool),
                                         "n/a", None))
                continue
            speed = row.result["seconds"] / n["seconds"]
            cloud = modeled(row.result["requests"], row.result["sent"]) / modeled(n["requests"], n["sent"])
            if row.tool.startswith("curl"):
                if curl_target:
                    self.targets.append(("W%s: throughput >= 0.9x curl" % label,
                                         "%.2fx (modeled cloud %.2fx)" % (speed, cloud), speed >= 0.9))
            else:
                self.targets.append(("W%s: nimbra at least as fast as %s" % (label, row.tool),
                                     "%.2fx loopback, %.2fx modeled cloud" % (speed, cloud),
                                     speed >= 1.0 and cloud >= 1.0))

    def tarn(self, www, root):
        title = "3. remote TARN file in R: open, list, read one slice (nginx)"
        if not self.have["r"]:
            self.sections.append((title, [Row("nimbra (R)", None, "nimbra/tarnlib not installed in .rlib")], ""))
            self.targets.append(("W3: open + list in <= 2 requests", "n/a", None))
            return
        path = os.path.join(root, "sample.tarn")
        url = "http://127.0.0.1:%d/sample.tarn" % www.port
        cmd = ["Rscript", TARN_SCRIPT, url, path, www.log, str(max(1, self.args.repeat))]
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT_S,
                               env=child_env({"R_LIBS": os.path.join(REPO, ".rlib")}))
            data = json.loads(p.stdout.strip().splitlines()[-1]) if p.returncode == 0 else None
        except (subprocess.TimeoutExpired, ValueError, IndexError):
            data, p = None, None
        if data is None:
            err = (p.stderr.strip()[-300:] if p else "timed out")
            self.failures.append("%s: %s" % (title, err))
            self.sections.append((title, [Row("nimbra (R)", {"ok": False, "error": err})], ""))
            return
        if not data["identical"]:
            self.failures.append("%s: remote and local reads differ" % title)

        def phases(run_, with_log):
            out = {"open": run_["open_s"], "list": run_["list_s"], "read": run_["read_s"]}
            if with_log:
                offs = run_["offsets"]
                for i, name in enumerate(("open", "list", "read")):
                    e = www.entries(int(offs[i]), int(offs[i + 1]))
                    out[name + "_req"] = len(e)
                    out[name + "_sent"] = sum(b for _, b in e)
            return out

        remote = [phases(x, True) for x in data["remote"]]
        local = [phases(x, False) for x in data["local"]]

        def median(runs, key):
            return statistics.median(x[key] for x in runs)

        def result(runs, with_log):
            res = {"ok": True, "seconds": sum(median(runs, k) for k in ("open", "list", "read"))}
            res["phases"] = "open %.1f ms, list %.1f ms, read %.1f ms" % tuple(
                1000 * median(runs, k) for k in ("open", "list", "read"))
            if with_log:
                first = runs[0]
                res["requests"] = sum(first[k + "_req"] for k in ("open", "list", "read"))
                res["sent"] = sum(first[k + "_sent"] for k in ("open", "list", "read"))
                res["phases"] += "; requests %d + %d + %d" % tuple(
                    first[k + "_req"] for k in ("open", "list", "read"))
            else:
                res["requests"] = 0
                res["sent"] = 0
            return res

        rows = [Row("nimbra (R)", result(remote, True)), Row("local file (R)", result(local, False))]
        if self.have["curl"]:
            dl = run(www, ["curl", "-sf", "-o", os.path.join(self.tmp, "download.tarn"), url],
                     self.args.repeat, json_out=False)
            if dl.get("ok"):
                dl = dict(dl)
                dl["phases"] = "download %.1f ms, then the local steps" % (1000 * dl["seconds"])
                dl["seconds"] += rows[1].result["seconds"]
            rows.append(Row("curl download + local", dl))
        notes = ("file %.1f MiB, %d entries listed, slice %.0f KiB; phases: %s"
                 % (data["file_bytes"] / MIB, data["entries"], data["slice_bytes"] / 1024,
                    " | ".join("%s: %s" % (r.tool, r.result.get("phases", "")) for r in rows if r.available)))
        self.sections.append((title, rows, notes))
        first = remote[0]
        opened = first["open_req"] + first["list_req"]
        self.targets.append(("W3: open + list in <= 2 requests", "%d requests" % opened, opened <= 2))

    def memory(self, www, url):
        title = "4. 1 GiB sequential read in 1 MiB reads, peak resident memory (nginx, sparse file)"
        mode = ["--seq", str(MIB)]
        rows = [Row("nimbra", self.nimbra(www, ["--http", url], mode, 1))]
        rows.append(tool_row("GDAL /vsicurl/", self.have["gdal"], "python3-gdal not installed",
                             lambda: self.python("gdal", www, url, mode, 1)))
        rows.append(tool_row("fsspec http", self.have["fsspec"], "python3-fsspec/aiohttp not installed",
                             lambda: self.python("fsspec", www, url, mode, 1)))
        self.check(title, rows)
        n = rows[0].result
        notes = "growth = VmHWM during the read - VmRSS just before it (libraries loaded, buffer allocated)"
        if n.get("ok"):
            growth = (n["hwm_kib"] - n["rss_before_kib"]) / 1024
            budget = n["cache_budget"] / MIB
            self.targets.append(("W4: memory growth <= cache budget + 8 MiB (%.0f MiB)" % (budget + 8),
                                 "%.1f MiB" % growth, growth <= budget + 8))
        self.sections.append((title, rows, notes))

    def selection_memory(self, www, root):
        title = ("6. R: peak memory of many points and slices, 500 x 400 x 160 doubles (256 MB), "
                 "local and over nginx")
        if not self.have["r"]:
            self.sections.append((title, [Row("nimbra (R)", None, "nimbra/tarnlib not installed in .rlib")], ""))
            return
        path = os.path.join(root, "selection.tarn")
        url = "http://127.0.0.1:%d/selection.tarn" % www.port
        env = child_env({"R_LIBS": os.path.join(REPO, ".rlib")})

        def script(case, where):
            cmd = ["Rscript", SELECTION_MEMORY_SCRIPT, url, path, www.log, case, where]
            try:
                p = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT_S, env=env)
                if p.returncode == 0:
                    return json.loads(p.stdout.strip().splitlines()[-1]) if case != "write" else {}, ""
                return None, p.stderr.strip()[-300:]
            except (subprocess.TimeoutExpired, ValueError, IndexError):
                return None, "timed out or no output"

        written, err = script("write", "local")
        if written is None:
            self.failures.append("%s: writing the file: %s" % (title, err))
            self.sections.append((title, [Row("nimbra (R)", {"ok": False, "error": err})], ""))
            return
        lines = ["%-28s %8s %9s %10s %11s %10s %12s %6s" % (
            "read", "time s", "requests", "MiB sent", "result MiB", "peak MiB", "limit MiB", "")]
        cases = [("points", "4e6 points"), ("pencils", "2e5 pencils of 160")]
        for case, label in cases:
            for where in ("local", "remote"):
                name = "%s, %s" % (label, where)
                data, err = script(case, where)
                if data is None:
                    lines.append("%-28s FAILED: %s" % (name, err[:100]))
                    self.failures.append("%s (%s): %s" % (title, name, err))
                    continue
                if not data["identical"]:
                    self.failures.append("%s (%s): remote and local reads differ" % (title, name))
                e = www.entries(int(data["from"]), int(data["to"])) if where == "remote" else []
                peak = (data["hwm_kib"] - data["rss_before_kib"]) * 1024
                limit = data["result_bytes"] + SELECTION_SLACK
                met = peak <= limit
                lines.append("%-28s %8.2f %9s %10s %11.1f %10.1f %12.1f %6s" % (
                    name, data["seconds"], len(e) if where == "remote" else "-",
                    "%.1f" % (sum(b for _, b in e) / MIB) if where == "remote" else "-",
                    data["result_bytes"] / MIB, peak / MIB, limit / MIB, "met" if met else "NOT met"))
                self.targets.append(("W6: %s: peak <= result + 64 MiB" % name,
                                     "%.1f MiB, result %.1f MiB" % (peak / MIB, data["result_bytes"] / MIB),
                                     met))
        self.sections.append((title, lines,
                              "peak = VmHWM after the read - VmRSS just before it (file open, arguments "
                              "made); result = object.size() of the value; limit = result + 64 MiB, "
                              "for memory the practical bound beside the result; points at random, "
                              "repeats and all; pencils = every grid point once, in random order"))

    def signed_s3(self):
        title = "5a. S3 SigV4, %d MiB object in 1 MiB reads (loopback S3 test server)" % (S3_SIZE // MIB)
        root = os.path.join(self.tmp, "s3root")
        os.makedirs(os.path.join(root, "bench"))
        with open(os.path.join(root, "bench", ".public"), "w"):
            pass
        with open(os.path.join(root, ".s3-credentials.json"), "w") as f:
            json.dump({"credentials": [S3_KEYS]}, f)
        with open(os.path.join(self.tmp, "www", "object.bin"), "rb") as src, \
                open(os.path.join(root, "bench", "object.bin"), "wb") as dst:
            dst.write(src.read(S3_SIZE))
        server = Server("s3", root, os.path.join(self.tmp, "s3state"))
        try:
            endpoint = "http://127.0.0.1:%d" % server.port
            loc = ["--s3", "s3://bench/object.bin", "--endpoint", endpoint]
            keys = ["--access-key", S3_KEYS["access_key"], "--secret-key", S3_KEYS["secret_key"]]
            mode = ["--seq", str(MIB)]
            r = self.args.repeat
            rows = [Row("nimbra SigV4", self.nimbra(server, loc + keys, mode, r)),
                    Row("nimbra anonymous", self.nimbra(server, loc, mode, r))]
            url = endpoint + "/bench/object.bin"
            rows.append(tool_row("curl --aws-sigv4", self.have["curl"], "curl not installed",
                                 lambda: run(server, ["curl", "-sf", "-o", "/dev/null", "--aws-sigv4",
                                                      "aws:amz:us-east-1:s3", "--user",
                                                      "%s:%s" % (S3_KEYS["access_key"], S3_KEYS["secret_key"]),
                                                      "-H", "x-amz-content-sha256: " + hashlib.sha256(b"").hexdigest(),
                                                      url], r, json_out=False)))
            gdal_env = {"AWS_S3_ENDPOINT": "127.0.0.1:%d" % server.port, "AWS_HTTPS": "NO",
                        "AWS_VIRTUAL_HOSTING": "FALSE", "AWS_REGION": "us-east-1",
                        "AWS_ACCESS_KEY_ID": S3_KEYS["access_key"],
                        "AWS_SECRET_ACCESS_KEY": S3_KEYS["secret_key"],
                        "AWS_CONFIG_FILE": os.devnull, "AWS_SHARED_CREDENTIALS_FILE": os.devnull}
            rows.append(tool_row("GDAL /vsis3/", self.have["gdal"], "python3-gdal not installed",
                                 lambda: self.python("gdal", server, "/vsis3/bench/object.bin", mode, r,
                                                     gdal_env)))
            rows.append(Row("fsspec", None, "needs s3fs (not installed)"))
            self.check(title, rows)
            self.sections.append((title, rows, self.signing_note(rows, loc + keys, "S3")))
        finally:
            server.stop()

    def signed_azure(self):
        title = "5b. Azure SharedKey, %d MiB blob in 1 MiB reads (Azurite)" % (AZURE_SIZE // MIB)
        if not self.have["azurite"]:
            self.sections.append((title, [Row("nimbra SharedKey", None, "Azurite not installed")], ""))
            return
        server = Server("azurite", os.path.join(self.tmp, "www"), os.path.join(self.tmp, "azstate"))
        try:
            azure_put(server.port, "/bench", {"restype": "container"},
                      {"x-ms-blob-public-access": "blob"})
            azure_put(server.port, "/bench/object.bin", {}, {"x-ms-blob-type": "BlockBlob"},
                      os.path.join(self.tmp, "www", "object.bin"), AZURE_SIZE)
            endpoint = "http://127.0.0.1:%d/%s" % (server.port, AZ_ACCOUNT)
            loc = ["--azure", "az://bench/object.bin", "--endpoint", endpoint, "--account", AZ_ACCOUNT]
            keys = ["--account-key", AZ_KEY]
            mode = ["--seq", str(MIB)]
            r = self.args.repeat
            rows = [Row("nimbra SharedKey", self.nimbra(server, loc + keys, mode, r)),
                    Row("nimbra anonymous", self.nimbra(server, loc, mode, r))]
            rows.append(tool_row("curl (anonymous)", self.have["curl"], "curl not installed",
                                 lambda: run(server, ["curl", "-sf", "-o", "/dev/null",
                                                      endpoint + "/bench/object.bin"], r,
                                             json_out=False)))
            gdal_env = {"AZURE_STORAGE_CONNECTION_STRING":
                        "DefaultEndpointsProtocol=http;AccountName=%s;AccountKey=%s;BlobEndpoint=%s;"
                        % (AZ_ACCOUNT, AZ_KEY, endpoint)}
            rows.append(tool_row("GDAL /vsiaz/", self.have["gdal"], "python3-gdal not installed",
                                 lambda: self.python("gdal", server, "/vsiaz/bench/object.bin", mode, r,
                                                     gdal_env)))
            rows.append(Row("fsspec", None, "needs adlfs (not installed)"))
            self.check(title, rows)
            self.sections.append((title, rows, self.signing_note(rows, loc + keys, "Azure")))
        finally:
            server.stop()

    def signing_note(self, rows, location_args, name):
        signed, anon = rows[0].result, rows[1].result
        parts = []
        if signed.get("ok") and anon.get("ok") and signed["requests"]:
            per = (signed["seconds"] - anon["seconds"]) / signed["requests"] * 1000
            parts.append("signed - anonymous: %+.2f ms per request (client signing + server check)" % per)
        try:
            p = subprocess.run([self.driver] + location_args + ["--sign", "20000"], capture_output=True,
                               text=True, timeout=60, env=child_env())
            s = json.loads(p.stdout)
            parts.append("signing alone: %.1f us per request, %d header bytes added"
                         % (s["us_per_sign"], s["header_bytes"]))
            self.extra.append((name, s["us_per_sign"], s["header_bytes"]))
        except (subprocess.TimeoutExpired, ValueError, OSError):
            parts.append("signing alone: n/a")
        return "; ".join(parts)


# -- output --------------------------------------------------------------------

def print_section(title, rows, note):
    print("\n" + title)
    if rows and isinstance(rows[0], str):  # a table of its own, already formatted
        for line in rows:
            print("  " + line)
        if note:
            print("  note: " + note)
        return
    header = ("  %-22s %9s %8s %7s %9s %10s %9s %10s %10s %9s"
              % ("tool", "time s", "MiB/s", "CPU s", "requests", "MiB sent", "cloud s", "nimbra x",
                 "x cloud", "peak MiB"))
    print(header)
    ref = rows[0].result if rows and rows[0].available else None
    for row in rows:
        r = row.result
        if r is None:
            print("  %-22s %9s   (%s)" % (row.tool, "n/a", row.note))
            continue
        if not r.get("ok"):
            print("  %-22s %9s   (%s)" % (row.tool, "FAILED", r.get("error", "")[:120]))
            continue
        read = r.get("bytes_read")
        rate = "%8.0f" % (read / MIB / r["seconds"]) if read else "%8s" % "-"
        cloud = modeled(r["requests"], r["sent"])
        if ref is not None and r is not ref:
            ratio = "%9.2fx" % (r["seconds"] / ref["seconds"])
            ref_cloud = modeled(ref["requests"], ref["sent"])
            cratio = "%9.2fx" % (cloud / ref_cloud) if r["requests"] else "%10s" % "-"
        else:
            ratio = cratio = "%10s" % "-"
        peak = ("%9.1f" % ((r["hwm_kib"] - r["rss_before_kib"]) / 1024)
                if "hwm_kib" in r else "%9s" % "-")
        cpu = "%7.2f" % r["cpu_seconds"] if "cpu_seconds" in r else "%7s" % "-"
        print("  %-22s %9.3f %s %s %9d %10.1f %9.2f %s %s %s"
              % (row.tool, r["seconds"], rate, cpu, r["requests"], r["sent"] / MIB,
                 cloud, ratio, cratio, peak))
    if note:
        print("  note: " + note)


def main():
    parser = argparse.ArgumentParser(description="nimbra against curl, GDAL and fsspec on loopback.")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement (median)")
    parser.add_argument("--no-link", dest="link", action="store_false",
                        help="skip the workloads on the emulated link")
    parser.add_argument("--link-only", action="store_true", help="only the workloads on the emulated link")
    parser.add_argument("--slices-only", action="store_true",
                        help="only the slice workloads on the emulated link (L4)")
    parser.add_argument("--disk-only", action="store_true",
                        help="only the disk cache workloads on the emulated link (L5)")
    parser.add_argument("--selection-memory-only", action="store_true",
                        help="only the memory of many points and slices in R (6)")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    args.repeat = max(1, args.repeat)

    have = detect(args.build_dir)
    if args.link and not os.access(os.path.join(args.build_dir, "link_emulator"), os.X_OK):
        print("run_bench: %s/link_emulator is missing; build it with "
              "`cmake --build %s --target link_emulator`" % (args.build_dir, args.build_dir))
        return 2
    if not have["driver"]:
        print("run_bench: %s/remote_bench is missing; build it with "
              "`cmake --build %s --target remote_bench`" % (args.build_dir, args.build_dir))
        return 2
    print("nimbra remote benchmark (loopback servers started and stopped by this run)")
    for line in environment(args.build_dir, have):
        print("  " + line)
    print("  modeled cloud time = requests x %.0f ms + bytes / %.0f MB/s; "
          "'nimbra x' = tool time / nimbra time (above 1: nimbra faster), 'x cloud' the same "
          "for the modeled time; peak MiB = resident growth during the read; time = median of %d"
          % (REQUEST_COST_S * 1000, BANDWIDTH_BPS / 1e6, args.repeat))
    started = time.monotonic()

    with tempfile.TemporaryDirectory(prefix="nimbra-bench-") as tmp:
        www_root = os.path.join(tmp, "www")
        os.makedirs(www_root)
        write_random(os.path.join(www_root, "object.bin"), OBJECT_SIZE, RANDOM_SEED)
        with open(os.path.join(www_root, "big.bin"), "wb") as f:
            f.truncate(BIG_SIZE)  # sparse: the content does not matter for memory
        offsets = os.path.join(tmp, "offsets.txt")
        rng = random.Random(RANDOM_SEED)
        with open(offsets, "w") as f:
            for _ in range(RANDOM_READS):
                f.write("%d\n" % rng.randrange(OBJECT_SIZE - RANDOM_LENGTH + 1))

        bench = Bench(args, have, tmp)
        www = Server("nginx", www_root, os.path.join(tmp, "nginx"))
        try:
            url = "http://127.0.0.1:%d/object.bin" % www.port
            if args.selection_memory_only:
                args.link_only = True
                bench.selection_memory(www, www_root)
            elif args.slices_only or args.disk_only:
                args.link_only = True
                link = Link(args.build_dir, www, os.path.join(tmp, "link"))
                try:
                    if args.slices_only:
                        bench.link_slices(www, link, www_root)
                    else:
                        bench.link_disk(www, link, www_root)
                finally:
                    link.stop()
            elif args.link:
                bench.link(www, www_root, offsets)
            if args.link_only:
                raise StopIteration
            bench.sequential_and_random(www, url, offsets)
            bench.tarn(www, www_root)
            bench.memory(www, "http://127.0.0.1:%d/big.bin" % www.port)
            bench.selection_memory(www, www_root)
        except StopIteration:
            pass
        finally:
            www.stop()
        os.remove(os.path.join(www_root, "big.bin"))
        if os.path.exists(os.path.join(www_root, "selection.tarn")):
            os.remove(os.path.join(www_root, "selection.tarn"))
        if args.link_only:
            bench.signed_s3 = bench.signed_azure = lambda: None
        bench.signed_s3()
        try:
            bench.signed_azure()
        except RuntimeError as e:
            bench.sections.append(("5b. Azure SharedKey (Azurite)", [Row("nimbra SharedKey", None, str(e)[:200])], ""))

    for title, rows, note in bench.sections:
        print_section(title, rows, note)
    print("\ntargets (printed, not asserted)")
    for target, measured, met in bench.targets:
        verdict = "n/a" if met is None else ("met" if met else "NOT met")
        print("  %-58s %-42s %s" % (target, measured, verdict))
    print("\ntotal %.0f s" % (time.monotonic() - started))
    if bench.failures:
        print("\nFAILURES:")
        for f in bench.failures:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
