#!/usr/bin/python3
"""The expected S3 request for a table of cases, computed independently of
nimbra: the URL by the addressing rules written out here, the headers by AWS's
own Signature Version 4 signer (botocore's S3SigV4Auth, Debian's
python3-botocore). Run with /usr/bin/python3.

    /usr/bin/python3 sigv4_oracle.py TABLE

TABLE has one case per line, ten tab-separated fields, each the hexadecimal
form of its bytes (so any byte can be tested, tabs and newlines included):

    name  location  access_key  secret_key  session_token  region  endpoint
    path_style  range  time

`path_style` is "1", "0" or "-1" (automatic), `time` seconds since 1970 UTC.
An empty field is an absent value.

For each case one line is printed, tab-separated and again in hexadecimal:

    name  url  header_1 ... header_n  canonical_request

where the headers are the lines botocore adds to the request ("Name: value",
in the order Authorization, x-amz-date, x-amz-content-sha256,
x-amz-security-token), none for an anonymous request (no access key or no
secret key), and the canonical request is what botocore signed ("" when
anonymous), for the reader's diagnostics.

Exit status 0, or 1 with the reason on stderr (botocore missing, a malformed
table, a location the rules refuse).
"""

import binascii
import datetime as real_datetime
import sys
import types
from urllib.parse import quote

try:
    import botocore.auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError as e:  # the test reports this text
    sys.stderr.write("sigv4_oracle.py: botocore is not importable (%s); install Debian's "
                     "python3-botocore and run this with /usr/bin/python3\n" % e)
    sys.exit(1)

DEFAULT_REGION = "us-east-1"
FIELDS = ("name", "location", "access_key", "secret_key", "session_token", "region",
          "endpoint", "path_style", "range", "time")


def resolve(location, region, endpoint, path_style):
    """(url, host, path) of an s3:// location, by the S3 addressing rules."""
    if not location.startswith(b"s3://"):
        raise ValueError("not an s3:// location")
    bucket, slash, key = location[5:].partition(b"/")
    if not bucket or not slash or not key:
        raise ValueError("no bucket or no key")
    bucket = bucket.decode("ascii")
    # S3 URI-encodes every byte of the key except unreserved characters and "/".
    encoded_key = quote(key, safe="/~")
    if endpoint:
        text = endpoint.decode("ascii")
        scheme = "https"
        for candidate in ("https", "http"):
            if text.lower().startswith(candidate + "://"):
                scheme, text = candidate, text[len(candidate) + 3:]
                break
        cut = min([i for i in (text.find("/"), text.find("?")) if i >= 0] or [len(text)])
        host, rest = text[:cut], text[cut:]
        prefix = rest.split("?", 1)[0].rstrip("/") if rest.startswith("/") else ""
        # libcurl sends no port in Host when it is the scheme's default.
        default = ":443" if scheme == "https" else ":80"
        if host.endswith(default):
            host = host[:-len(default)]
        path_style = path_style != 0
    else:
        scheme, host, prefix = "https", "s3.%s.amazonaws.com" % region, ""
        path_style = path_style > 0
    if path_style:
        path = "%s/%s/%s" % (prefix, bucket, encoded_key)
    else:
        host = "%s.%s" % (bucket, host)
        path = "%s/%s" % (prefix, encoded_key)
    return "%s://%s%s" % (scheme, host, path), host, path


def fixed_clock(seconds):
    """A stand-in for the datetime module whose utcnow() is `seconds`."""
    moment = real_datetime.datetime(1970, 1, 1) + real_datetime.timedelta(seconds=seconds)

    class FixedDatetime(real_datetime.datetime):
        @classmethod
        def utcnow(cls):
            return moment

    return types.SimpleNamespace(datetime=FixedDatetime, timedelta=real_datetime.timedelta)


class RecordingSigner(botocore.auth.S3SigV4Auth):
    """S3SigV4Auth that keeps the canonical request it signed."""
    signed_canonical_request = ""

    def canonical_request(self, request):
        self.signed_canonical_request = super().canonical_request(request)
        return self.signed_canonical_request


def expected(case):
    region = case["region"].decode("utf-8") or DEFAULT_REGION
    url, host, _ = resolve(case["location"], region, case["endpoint"], int(case["path_style"]))
    access_key = case["access_key"].decode("utf-8")
    secret_key = case["secret_key"].decode("utf-8")
    token = case["session_token"].decode("utf-8") or None
    if not access_key or not secret_key:
        return url, [], ""

    # The request as libcurl sends it: Host from the URL's authority as written,
    # and the Range line. botocore adds x-amz-date, x-amz-content-sha256 (the
    # hash of the empty body) and x-amz-security-token itself.
    request = AWSRequest(method="GET", url=url,
                         headers={"host": host, "range": case["range"].decode("ascii")})
    signer = RecordingSigner(Credentials(access_key, secret_key, token), "s3", region)
    saved = botocore.auth.datetime
    botocore.auth.datetime = fixed_clock(int(case["time"]))
    try:
        signer.add_auth(request)
    finally:
        botocore.auth.datetime = saved
    canonical = signer.signed_canonical_request

    headers = []
    for name in ("Authorization", "X-Amz-Date", "X-Amz-Content-SHA256", "X-Amz-Security-Token"):
        if name in request.headers:
            value = request.headers[name]
            if isinstance(value, bytes):
                value = value.decode("utf-8")
            # nimbra writes these names in lower case, except Authorization.
            shown = name if name == "Authorization" else name.lower()
            headers.append("%s: %s" % (shown, value))
    return url, headers, canonical


def hexed(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return binascii.hexlify(text).decode("ascii")


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: sigv4_oracle.py TABLE\n")
        return 1
    out = []
    with open(argv[1], "rb") as f:
        for number, line in enumerate(f.read().splitlines(), 1):
            if not line.strip():
                continue
            parts = line.split(b"\t")
            if len(parts) != len(FIELDS):
                sys.stderr.write("sigv4_oracle.py: line %d has %d fields, not %d\n"
                                 % (number, len(parts), len(FIELDS)))
                return 1
            case = {k: binascii.unhexlify(v) for k, v in zip(FIELDS, parts)}
            try:
                url, headers, canonical = expected(case)
            except (ValueError, UnicodeDecodeError) as e:
                sys.stderr.write("sigv4_oracle.py: case %s: %s\n" % (case["name"].decode(), e))
                return 1
            out.append("\t".join([hexed(case["name"]), hexed(url)] + [hexed(h) for h in headers]
                                 + [hexed(canonical)]))
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
