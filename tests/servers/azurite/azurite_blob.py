"""Azurite's blob service for the test launcher (../launch.py azurite).

Azurite is the Azure Storage emulator, installed here by
`npm ci --no-audit --no-fund` from package.json and package-lock.json (one
pinned version). Only its blob service runs, in memory, on 127.0.0.1 with a
free port; it knows the development account devstoreaccount1 with its
published key and checks SharedKey and SAS signatures itself. Clients address
it path-style: http://127.0.0.1:PORT/devstoreaccount1/CONTAINER/BLOB.
The service starts empty: tests create their containers and blobs.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MAIN = os.path.join(HERE, "node_modules", "azurite", "dist", "src", "blob", "main.js")
# In-memory blob data is capped well below the machine's memory.
EXTENT_MEMORY_LIMIT_MB = 256


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def _stop_with_launcher():
    """In the child before exec: SIGTERM when the launcher dies, even by SIGKILL."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start(state, log, ready_timeout_s, stop_requested, tls_dir=None):
    """Starts the blob service; returns (process, port) or raises RuntimeError.

    Azurite's console output (its access log, one line per request, and its
    start-up messages) goes to `log`. `stop_requested()` ends the wait early.
    With `tls_dir` (holding server.pem and server.key) it speaks HTTPS only and
    accepts OAuth bearer tokens, which Azurite allows over HTTPS only; it
    checks their form, issuer, audience and lifetime (`--oauth basic`), not
    their signature.
    """
    node = shutil.which("node")
    if node is None:
        raise RuntimeError("node is not on PATH (Azurite needs Node.js)")
    if not os.path.exists(MAIN):
        raise RuntimeError("Azurite is not installed: run `bash scripts/bootstrap` (it runs "
                           "`npm ci --no-audit --no-fund` in %s)" % HERE)
    last_error = ""
    for _ in range(5):  # another process may take the port before Azurite binds it
        port = free_port()
        output = open(log, "ab")
        proc = subprocess.Popen(
            [node, MAIN,
             "--blobHost", "127.0.0.1", "--blobPort", str(port),
             "--inMemoryPersistence", "--extentMemoryLimit", str(EXTENT_MEMORY_LIMIT_MB),
             "--loose", "--skipApiVersionCheck", "--disableTelemetry"]
            + (["--cert", os.path.join(tls_dir, "server.pem"), "--key", os.path.join(tls_dir, "server.key"),
                "--oauth", "basic"] if tls_dir else []),
            cwd=state, stdin=subprocess.DEVNULL, stdout=output, stderr=output,
            preexec_fn=_stop_with_launcher)
        output.close()
        deadline = time.monotonic() + ready_timeout_s
        while time.monotonic() < deadline and proc.poll() is None and not stop_requested():
            if answers(port):
                return proc, port
            time.sleep(0.05)
        if proc.poll() is None:
            stop(proc)
            if stop_requested():
                raise RuntimeError("stopped before Azurite was ready")
            raise RuntimeError("Azurite did not answer on port %d within %d s (see %s)"
                               % (port, ready_timeout_s, log))
        last_error = "Azurite exited with status %s (see %s)" % (proc.returncode, log)
    raise RuntimeError(last_error)


def stop(proc):
    # Azurite's graceful close waits for its clients' idle keep-alive
    # connections, which a test's connection pool holds until it exits; the
    # data is in memory, so a short grace is all it needs.
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=1)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
