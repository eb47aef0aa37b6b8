#!/usr/bin/python3
"""Starts a test HTTP server on 127.0.0.1 and keeps it running for a test run.

    /usr/bin/python3 launch.py nginx|fault|s3|gcs|azurite|proxy|token --root DIR --state-dir DIR
                               [--log FILE] [--s3-credentials FILE] [--s3-region REGION]
                               [--gcs-tokens FILE] [--tls-dir DIR]
                               [--web-token TEXT] [--container-token TEXT] [--sso-token TEXT]
                               [--google-accounts FILE] [--azure-client-secret TEXT]
                               [--identity-header TEXT]

nginx  plain file serving with real Range support (Debian's /usr/sbin/nginx),
       configured from a file generated in the state dir: `daemon off`, listening
       on 127.0.0.1:PORT only, --root served at `/`, pid file, temp paths and
       error log (error.log) inside the state dir, and an access log of one JSON
       line per request: {"method", "target", "range", "auth" (true/false, never
       the value), "user_agent", "status", "bytes"}. nginx writes the line once
       the answer is sent. Under /dirs/ a folder without index.html is answered
       with nginx's directory index page (autoindex). With --tls-dir it speaks
       HTTPS only, with the certificate chain DIR/server.pem and its key
       DIR/server.key (the caller makes them, from a CA of its own).
fault  fault_server.py (beside this file): the same files, with faults chosen
       by the request's query (see that file), logging the same JSON lines.
       --host 127.0.0.2 binds it there instead (a second host on loopback).
       With --tls-dir it speaks HTTPS only (server.pem, server.key).
s3     s3_server.py (beside this file): an S3 server for the same root, with
       SigV4 checked by botocore; buckets are the root's directories (see that
       file). --s3-credentials names its credentials file (default
       <root>/.s3-credentials.json) and --s3-region its region (default
       us-east-1). Its log lines also carry "host".
gcs    gcs_server.py (beside this file): a GCS server for the same root, objects
       at /BUCKET/KEY, bearer tokens checked against --gcs-tokens (default
       <root>/.gcs-tokens.json); buckets are the root's directories (see that
       file). Its log lines have the shape of the fault server's.
azurite  Azurite's blob service (azurite/azurite_blob.py), in memory, for the
       development account at http://127.0.0.1:PORT/devstoreaccount1. It starts
       empty (--root is not used: tests upload their blobs), and its log is
       Azurite's own console output, not JSON lines. With --tls-dir it speaks
       HTTPS only (server.pem, server.key) and checks bearer tokens
       (`--oauth basic`) at https://127.0.0.1:PORT/devstoreaccount1.
token  token_server.py (beside this file): STS, IMDSv2 and container
       credentials for the credential tests (--root is not used). It checks
       AssumeRole signatures against --s3-credentials and adds every
       credential it issues to that file, so the S3 server accepts them;
       --web-token, --container-token and --sso-token are the tokens it expects. It also
       issues Google tokens (for the service accounts and users of
       --google-accounts, added to --gcs-tokens so the GCS server accepts
       them) and Entra ID tokens (for --azure-client-secret, the --web-token
       as a federated token, and managed identity with --identity-header).
       With --tls-dir it speaks HTTPS only (server.pem, server.key).
proxy  connect_proxy.py (beside this file): a CONNECT-only tunnelling proxy that
       reaches 127.0.0.1 and localhost only (--root is not used), logging each
       CONNECT as a JSON line of the same shape.

The access log is --log when given, else access.log in the state dir.

A free port is chosen on 127.0.0.1. Once the server answers, `<state-dir>/pid`
(this process's pid) and then `<state-dir>/port` are written, each atomically
(written to a temporary name, then renamed), so a reader that sees `port` sees
both. The launcher runs until SIGTERM or SIGINT, until its parent process dies,
or for at most --max-lifetime-s seconds (default 45 minutes), and then stops
what it started. It removes nothing: the state dir belongs to the caller.
Exit status 0 after a requested stop, 1 when the server could not be started
or died on its own.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NGINX = "/usr/sbin/nginx"
# Azurite (Node.js) takes seconds to start on an idle machine and several
# times that on a busy one; a server that is up answers at once.
READY_TIMEOUT_S = 45
POLL_S = 0.2

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 1;
{user}
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{ worker_connections 128; }}
http {{
    map $http_authorization $nimbra_auth {{ "" false; default true; }}
    log_format nimbra_json escape=json
        '{{"method":"$request_method","target":"$request_uri","range":"$http_range",'
        '"auth":$nimbra_auth,"user_agent":"$http_user_agent","status":$status,'
        '"bytes":$body_bytes_sent}}';
    access_log {log} nimbra_json;
    client_body_temp_path {state}/tmp/body;
    proxy_temp_path {state}/tmp/proxy;
    fastcgi_temp_path {state}/tmp/fastcgi;
    uwsgi_temp_path {state}/tmp/uwsgi;
    scgi_temp_path {state}/tmp/scgi;
    sendfile on;
    keepalive_requests 10000;
    default_type application/octet-stream;
    types {{ text/html html; }}
    server {{
        listen 127.0.0.1:{port}{ssl};
        server_name localhost;
{certificates}        root {root};
        location / {{ }}
        # Directory index pages, as a web server lists a folder of files.
        location /dirs/ {{ autoindex on; }}
    }}
}}
"""


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def alive(pid):
    """Whether process `pid` still exists (a zombie counts as gone)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return True


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


class Stop:
    """Why the launcher should stop, set from a signal handler."""
    requested = False


def start_nginx(root, state, log, tls_dir=None):
    """Starts nginx on a free port (HTTPS with the certificate in `tls_dir`
    when given); returns (process, port) or raises."""
    for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(state, "tmp", d), exist_ok=True)
    # As root, nginx would hand its workers to `nobody`, who cannot read a
    # private temporary root: keep them as the user who started the tests.
    user = ""
    if os.geteuid() == 0:
        user = "user root root;"
    ssl, certificates = "", ""
    if tls_dir:
        ssl = " ssl"
        certificates = ("        ssl_certificate {0}/server.pem;\n"
                        "        ssl_certificate_key {0}/server.key;\n").format(tls_dir)
    last_error = ""
    for _ in range(5):  # another process may take the port before nginx binds it
        port = free_port()
        conf = os.path.join(state, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(user=user, state=state, log=log, port=port, root=root, ssl=ssl,
                                      certificates=certificates))
        errors = open(os.path.join(state, "nginx.stderr"), "ab")
        proc = subprocess.Popen([NGINX, "-p", state, "-e", os.path.join(state, "error.log"), "-c", conf],
                                stdin=subprocess.DEVNULL, stdout=errors, stderr=errors)
        errors.close()
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline and proc.poll() is None and not Stop.requested:
            if answers(port):
                return proc, port
            time.sleep(0.05)
        if proc.poll() is None:
            stop_nginx(proc)
            if Stop.requested:
                raise RuntimeError("stopped before nginx was ready")
            raise RuntimeError("nginx did not answer on port %d within %d s" % (port, READY_TIMEOUT_S))
        last_error = "nginx exited with status %s (see %s/error.log)" % (proc.returncode, state)
    raise RuntimeError(last_error)


def stop_nginx(proc):
    if proc.poll() is not None:
        return
    proc.terminate()  # SIGTERM: fast shutdown of master and workers
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description="Start a test HTTP server on 127.0.0.1.")
    parser.add_argument("kind", choices=["nginx", "fault", "s3", "gcs", "azurite", "proxy", "token"])
    parser.add_argument("--root", required=True)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--log")
    parser.add_argument("--s3-credentials", help="s3: the credentials file (JSON)")
    parser.add_argument("--s3-region", default="us-east-1", help="s3: the server's region")
    parser.add_argument("--web-token", default="", help="token: the web identity token it accepts")
    parser.add_argument("--container-token", default="",
                        help="token: the Authorization the container endpoint wants")
    parser.add_argument("--gcs-tokens", help="gcs: the accepted bearer tokens file (JSON); "
                                             "token: where issued Google tokens are added")
    parser.add_argument("--google-accounts", help="token: the Google accounts file (JSON)")
    parser.add_argument("--azure-client-secret", default="", help="token: the Entra ID client secret")
    parser.add_argument("--identity-header", default="", help="token: the managed identity header")
    parser.add_argument("--sso-token", default="",
                        help="token: the IAM Identity Center access token its portal accepts")
    parser.add_argument("--tls-dir", help="nginx, azurite, token: serve HTTPS with server.pem and server.key "
                                          "from this directory")
    parser.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "127.0.0.2"],
                        help="fault: the loopback address to bind")
    parser.add_argument("--max-lifetime-s", type=float, default=45 * 60)
    parser.add_argument("--parent-pid", type=int,
                        help="stop when this process is gone (default: the launcher's parent); "
                             "for callers that start the launcher through a shell that exits")
    args = parser.parse_args()

    root = os.path.realpath(args.root)
    state = os.path.realpath(args.state_dir)
    log = os.path.abspath(args.log) if args.log else os.path.join(state, "access.log")
    os.makedirs(state, exist_ok=True)
    parent = args.parent_pid if args.parent_pid else os.getppid()
    deadline = time.monotonic() + args.max_lifetime_s

    def on_signal(signum, frame):
        Stop.requested = True
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    nginx = None
    fault = None
    azurite = None
    try:
        if args.kind == "nginx":
            nginx, port = start_nginx(root, state, log,
                                      os.path.realpath(args.tls_dir) if args.tls_dir else None)
        elif args.kind == "azurite":
            sys.path.insert(0, os.path.join(HERE, "azurite"))
            import azurite_blob
            azurite, port = azurite_blob.start(state, log, READY_TIMEOUT_S, lambda: Stop.requested,
                                               os.path.realpath(args.tls_dir) if args.tls_dir else None)
        else:
            sys.path.insert(0, HERE)
            if args.kind == "s3":
                import s3_server
                fault = s3_server.serve(root, log, args.s3_credentials, args.s3_region)
            elif args.kind == "token":
                import token_server
                fault = token_server.serve(args.s3_credentials, log, args.web_token,
                                           args.container_token, 0, args.google_accounts,
                                           args.gcs_tokens, args.azure_client_secret,
                                           args.identity_header, args.sso_token)
            elif args.kind == "gcs":
                import gcs_server
                fault = gcs_server.serve(root, log, args.gcs_tokens)
            elif args.kind == "proxy":
                import connect_proxy
                fault = connect_proxy.serve(log)
            else:
                import fault_server
                fault = fault_server.serve(root, log, args.host)
            if args.kind in ("token", "fault") and args.tls_dir:
                # HTTPS only, with the caller's certificate (made from a CA of its own).
                import ssl
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                tls_dir = os.path.realpath(args.tls_dir)
                context.load_cert_chain(os.path.join(tls_dir, "server.pem"), os.path.join(tls_dir, "server.key"))
                fault.socket = context.wrap_socket(fault.socket, server_side=True)
            port = fault.server_address[1]
            threading.Thread(target=fault.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    except Exception as e:  # nothing is running, or start_nginx stopped it
        print("launch.py: %s" % e, file=sys.stderr)
        return 1

    write_atomically(os.path.join(state, "pid"), "%d\n" % os.getpid())
    write_atomically(os.path.join(state, "port"), "%d\n" % port)

    status = 0
    while not Stop.requested and alive(parent) and time.monotonic() < deadline:
        if nginx is not None and nginx.poll() is not None:
            print("launch.py: nginx exited on its own (status %s)" % nginx.returncode, file=sys.stderr)
            status = 1
            break
        if azurite is not None and azurite.poll() is not None:
            print("launch.py: Azurite exited on its own (status %s)" % azurite.returncode, file=sys.stderr)
            status = 1
            break
        time.sleep(POLL_S)

    if nginx is not None:
        stop_nginx(nginx)
    if azurite is not None:
        azurite_blob.stop(azurite)
    if fault is not None:
        fault.shutdown()
        fault.server_close()
    return status


if __name__ == "__main__":
    sys.exit(main())
