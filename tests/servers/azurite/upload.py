#!/usr/bin/python3
"""Creates a container in Azurite and uploads files into it as block blobs,
signing with the development account's SharedKey (standard library only).

    upload.py ENDPOINT CONTAINER [--public] [--ca FILE] FILE=BLOB ...

ENDPOINT is the account's base URL, such as http://127.0.0.1:PORT/devstoreaccount1.
With --public the container allows anonymous reads of its blobs. With --ca an
https endpoint's certificate is checked against the CA certificate in FILE.
"""

import base64
import hashlib
import ssl
import hmac
import sys
import urllib.error
import urllib.parse
import urllib.request
from email.utils import formatdate

ACCOUNT = "devstoreaccount1"
# Azurite's published development key (not a secret).
KEY = base64.b64decode(
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==")
VERSION = "2020-10-02"


CONTEXT = None  # the TLS context of --ca


def put(url, headers, body=b""):
    parts = urllib.parse.urlsplit(url)
    # urllib would add a Content-Type of its own to a PUT, which the signature must cover.
    headers = dict({"Content-Type": "application/octet-stream"}, **headers)
    headers.update({"x-ms-date": formatdate(usegmt=True), "x-ms-version": VERSION})
    ms = sorted((k.lower(), v) for k, v in headers.items() if k.lower().startswith("x-ms-"))
    query = sorted(urllib.parse.parse_qsl(parts.query))
    # Path-style emulator URLs carry the account as the first path segment,
    # and the canonicalized resource names it once more in front.
    resource = "/" + ACCOUNT + parts.path
    string_to_sign = "\n".join(
        ["PUT", "", "", str(len(body)) if body else "", "", headers.get("Content-Type", ""),
         "", "", "", "", "", ""]
        + ["%s:%s" % kv for kv in ms]
        + [resource] + ["%s:%s" % kv for kv in query])
    signature = base64.b64encode(hmac.new(KEY, string_to_sign.encode(), hashlib.sha256).digest())
    headers["Authorization"] = "SharedKey %s:%s" % (ACCOUNT, signature.decode())
    request = urllib.request.Request(url, data=body, method="PUT", headers=headers)
    try:
        urllib.request.urlopen(request, timeout=30, context=CONTEXT).read()
    except urllib.error.HTTPError as e:
        if e.code != 409:  # the container exists already
            raise


def main(argv):
    global CONTEXT
    endpoint, container, rest = argv[1].rstrip("/"), argv[2], argv[3:]
    if "--ca" in rest:
        at = rest.index("--ca")
        CONTEXT = ssl.create_default_context(cafile=rest[at + 1])
        rest = rest[:at] + rest[at + 2:]
    public = "--public" in rest
    extra = {"x-ms-blob-public-access": "blob"} if public else {}
    put("%s/%s?restype=container" % (endpoint, container), extra)
    for item in rest:
        if item == "--public":
            continue
        path, blob = item.split("=", 1)
        with open(path, "rb") as f:
            data = f.read()
        put("%s/%s/%s" % (endpoint, container, urllib.parse.quote(blob)),
            {"x-ms-blob-type": "BlockBlob"}, data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
