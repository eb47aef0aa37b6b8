#!/usr/bin/python3
"""A loopback token server for the credential tests: it plays AWS STS
(AssumeRole, AssumeRoleWithWebIdentity), the EC2 instance metadata service
(IMDSv2) and the container credentials endpoint, and issues short-lived
credentials that the S3 test server (s3_server.py) then accepts. It also plays
Google's OAuth2 token endpoint and the GCE metadata server (tokens the GCS
test server then accepts), and Microsoft Entra ID's token endpoint with the
Azure managed identity endpoints (JWTs that Azurite's `--oauth basic` accepts).

    /usr/bin/python3 token_server.py --credentials FILE [--web-token TEXT]
                                     [--container-token TEXT] [--log FILE]
                                     [--google-accounts FILE] [--gcs-tokens FILE]
                                     [--azure-client-secret TEXT] [--identity-header TEXT]
                                     [--sso-token TEXT]

--credentials is the S3 server's credentials file ({"credentials": [...]}).
Its keys are the ones an AssumeRole request may be signed with (checked with
botocore's own SigV4 signer, service "sts", the region of the request's
scope), and every credential issued is added to it (written atomically), so
the S3 server knows them at once.

The request chooses the behaviour through a leading path segment, which the
client gets by configuring the endpoint with it
(AWS_ENDPOINT_URL_STS=http://127.0.0.1:PORT/lifetime-120, say):
  /lifetime-N     issued credentials expire N seconds after issue (default 3600)
  /fail-after-N   the first N issues on this prefix succeed, later requests
                  fail (STS: 403 AccessDenied; others: 500)
  /key-TEXT       nothing but a name, so that a test gets a prefix (and a
                  client-side cache) of its own
  /stall-MS       hold every answer MS milliseconds before sending it (a
                  token service that hangs)
  /status-N       a service that refuses: every request, whatever it asks,
                  gets status N in the form of the service asked (STS: an
                  <ErrorResponse>; the others: an OAuth error in JSON), and
                  for a 3xx a Location to the second loopback address
                  (which no token client may follow). Nothing is issued.
  /echo-FORM      a hostile service: every request, whatever it asks, gets an
                  error that quotes the whole request back (request line,
                  header lines with their values, the body as sent, then each
                  form value percent-decoded), in the FORM of one service:
                  `xml` (STS: 400 <ErrorResponse> with the text as <Message>),
                  `json` (OAuth: 400 {"error": "echo", "error_description"}),
                  `text` (400 text/plain). Nothing is issued.
They may be combined: /key-a/lifetime-30/fail-after-1/...

Endpoints (after the prefix):
  POST /          STS; the form's Action is AssumeRole (signed) or
                  AssumeRoleWithWebIdentity (WebIdentityToken must equal
                  --web-token). XML answers as STS gives them.
  PUT  /latest/api/token                      IMDSv2 session token (needs
                  X-aws-ec2-metadata-token-ttl-seconds)
  GET  /latest/meta-data/iam/security-credentials/        the role name
  GET  /latest/meta-data/iam/security-credentials/<role>  its credentials (JSON)
                  (both need X-aws-ec2-metadata-token with the issued token)
  GET  /container  container credentials (JSON); Authorization must equal
                  --container-token when one is given
  GET  /federation/credentials?role_name=R&account_id=A   the IAM Identity
                  Center portal: x-amz-sso_bearer_token must equal
                  --sso-token (else 401 UnauthorizedException); answers
                  {"roleCredentials": {accessKeyId, secretAccessKey,
                  sessionToken, expiration (ms)}}; both parameters required

Google (tokens issued are added to --gcs-tokens, {"tokens": [...]}, written
atomically, so the GCS server accepts them at once):
  POST /token     the OAuth2 token endpoint. grant_type jwt-bearer: the
                  assertion must be a JWT signed RS256 by the private key of a
                  service account of --google-accounts (its signature checked
                  against the account's public key with python3-cryptography),
                  with iss = the account, aud = the URL called, the storage
                  read-only scope, and iat/exp within an hour around now.
                  grant_type refresh_token: client_id, client_secret and
                  refresh_token must be those of an authorized user there.
                  --google-accounts is re-read on every request:
                    {"service_accounts": {"EMAIL": "PUBLIC KEY PEM"},
                     "authorized_users": [{"client_id", "client_secret",
                                           "refresh_token"}]}
  GET  /computeMetadata/v1/instance/service-accounts/default/token
                  the GCE metadata server; needs "Metadata-Flavor: Google".
Microsoft Entra ID (tokens are JWTs with aud https://storage.azure.com and
iss https://sts.windows.net/TENANT/, as Azurite checks them):
  POST /TENANT/oauth2/v2.0/token   client_credentials with client_secret equal
                  to --azure-client-secret, or with a client_assertion equal
                  to --web-token (a workload identity's federated token); the
                  scope must be https://storage.azure.com/.default.
  GET  /metadata/identity/oauth2/token   the instance metadata service; needs
                  "Metadata: true" and resource=https://storage.azure.com/.
  GET  /msi/token  the App Service identity endpoint; needs X-IDENTITY-HEADER
                  equal to --identity-header, and the same resource.
OAuth errors answer 400 (or 401) with {"error", "error_description"}.

Every request is appended to the log as one JSON line: {"method", "path",
"kind" (sts-assume-role, sts-web-identity, imds-token, imds-role, imds-
credentials, container, sso, google-jwt, google-refresh, gce-metadata,
entra-secret, entra-assertion, azure-imds, azure-identity-endpoint, echo,
refused),
"status", "issued" (the access key id issued, or the id of the token issued,
or ""), "signer" (the access key id that signed an AssumeRole, or the service
account that signed a JWT, or "ROLE@ACCOUNT" of an SSO request)}. No secret and no token is ever logged (the echo
mode sends them back to the client, and only there).
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import re
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs
from xml.sax.saxutils import escape

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_PATTERN = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/,\s]+)/(\d{8})/([^/,\s]+)/sts/aws4_request,\s*"
    r"SignedHeaders=([a-z0-9;-]+),\s*Signature=([0-9a-f]{64})$")
PREFIX = re.compile(r"^/(lifetime|fail-after|key|stall|echo|status)-(\w+)(?=/|$)")
ROLE_NAME = "nimbra-instance-role"
GOOGLE_SCOPE = "https://www.googleapis.com/auth/devstorage.read_only"
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
CLIENT_ASSERTION = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
AZURE_SCOPE = "https://storage.azure.com/.default"
AZURE_RESOURCE = "https://storage.azure.com/"
ENTRA_PATH = re.compile(r"^/([A-Za-z0-9._-]+)/oauth2/v2\.0/token$")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class TokenServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, credentials_path, log_path, web_token, container_token, port=0,
                 google_accounts=None, gcs_tokens=None, azure_secret="", identity_header="",
                 sso_token=""):
        super().__init__(("127.0.0.1", port), TokenHandler)
        self.sso_token = sso_token
        self.google_accounts = google_accounts
        self.gcs_tokens = gcs_tokens
        self.azure_secret = azure_secret
        self.identity_header = identity_header
        self.jwt_key = secrets.token_bytes(32)  # signs the Entra tokens; nobody checks it
        self.credentials_path = credentials_path
        self.log_path = log_path
        self.web_token = web_token
        self.container_token = container_token
        self.lock = threading.Lock()
        self.issued = {}        # prefix -> number of credentials issued
        self.imds_tokens = set()
        self.counter = 0

    def known(self):
        with self.lock, open(self.credentials_path, encoding="utf-8") as f:
            entries = json.load(f).get("credentials", [])
        return {e["access_key"]: e for e in entries if "access_key" in e}

    def issue(self, prefix, lifetime_s, fail_after):
        """New credentials, added to the S3 server's file; None when the
        prefix's issues are used up."""
        with self.lock:
            count = self.issued.get(prefix, 0)
            if fail_after is not None and count >= fail_after:
                return None
            self.issued[prefix] = count + 1
            self.counter += 1
            entry = {"access_key": "ASIANIMBRA%06d" % self.counter,
                     "secret_key": secrets.token_urlsafe(30),
                     "session_token": secrets.token_urlsafe(60)}
            with open(self.credentials_path, encoding="utf-8") as f:
                document = json.load(f)
            document.setdefault("credentials", []).append(entry)
            temporary = self.credentials_path + ".tmp"
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(document, f)
            os.replace(temporary, self.credentials_path)
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=lifetime_s)
        return dict(entry, expiration=expires.strftime("%Y-%m-%dT%H:%M:%SZ"))

    def count_issue(self, prefix, fail_after):
        """The next token number, or None when the prefix's issues are used up."""
        with self.lock:
            count = self.issued.get(prefix, 0)
            if fail_after is not None and count >= fail_after:
                return None
            self.issued[prefix] = count + 1
            self.counter += 1
            return self.counter

    def accept_gcs_token(self, token):
        if not self.gcs_tokens:
            return
        with self.lock:
            try:
                with open(self.gcs_tokens, encoding="utf-8") as f:
                    document = json.load(f)
            except (OSError, ValueError):
                document = {}
            document.setdefault("tokens", []).append(token)
            temporary = self.gcs_tokens + ".tmp"
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(document, f)
            os.replace(temporary, self.gcs_tokens)

    def accounts(self):
        try:
            with open(self.google_accounts, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError, TypeError):
            return {}

    def log(self, record):
        if self.log_path:
            with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

    def handle_error(self, request, client_address):
        pass


class TokenHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.route()

    def do_PUT(self):
        self.route()

    def do_POST(self):
        self.route()

    def route(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        self.body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        prefix, lifetime_s, fail_after = "", 3600, None
        self.echo, self.stall_ms, self.refusal = "", 0, 0
        while True:
            m = PREFIX.match(path)
            if not m:
                break
            prefix += m.group(0)
            if m.group(1) == "lifetime":
                lifetime_s = int(m.group(2))
            elif m.group(1) == "fail-after":
                fail_after = int(m.group(2))
            elif m.group(1) == "stall":
                self.stall_ms = int(m.group(2))
            elif m.group(1) == "echo":
                self.echo = m.group(2)
            elif m.group(1) == "status":
                self.refusal = int(m.group(2))
            path = path[m.end():]
        self.record = {"method": self.command, "path": self.path, "kind": "", "issued": "",
                       "signer": ""}
        self.prefix, self.lifetime_s, self.fail_after = prefix, lifetime_s, fail_after
        if self.echo:
            return self.echo_request()
        if self.refusal:
            return self.refuse(path)
        if self.command == "POST" and path in ("", "/"):
            return self.sts()
        if self.command == "PUT" and path == "/latest/api/token":
            return self.imds_token()
        base = "/latest/meta-data/iam/security-credentials/"
        if self.command == "GET" and path.startswith(base):
            return self.imds_credentials(path[len(base):])
        if self.command == "GET" and path == "/container":
            return self.container()
        if self.command == "GET" and path == "/federation/credentials":
            return self.sso()
        if self.command == "POST" and path == "/token":
            return self.google_token()
        if self.command == "GET" and path == "/computeMetadata/v1/instance/service-accounts/default/token":
            return self.gce_metadata()
        if self.command == "POST" and ENTRA_PATH.match(path):
            return self.entra(ENTRA_PATH.match(path).group(1))
        if self.command == "GET" and path == "/metadata/identity/oauth2/token":
            return self.azure_managed("azure-imds")
        if self.command == "GET" and path == "/msi/token":
            return self.azure_managed("azure-identity-endpoint")
        self.send(404, "text/plain", b"not found")

    # -- STS -------------------------------------------------------------------
    def sts(self):
        form = {k: v[0] for k, v in parse_qs(self.body.decode("utf-8"), keep_blank_values=True).items()}
        action = form.get("Action", "")
        if action == "AssumeRole":
            self.record["kind"] = "sts-assume-role"
            problem = self.check_signature()
            if problem:
                return self.sts_error(403, "SignatureDoesNotMatch", problem)
            if not form.get("RoleArn") or not form.get("RoleSessionName"):
                return self.sts_error(400, "ValidationError", "RoleArn and RoleSessionName are required")
        elif action == "AssumeRoleWithWebIdentity":
            self.record["kind"] = "sts-web-identity"
            if self.headers.get("Authorization"):
                return self.sts_error(400, "InvalidRequest", "AssumeRoleWithWebIdentity is not signed")
            if form.get("WebIdentityToken") != self.server.web_token:
                return self.sts_error(400, "InvalidIdentityToken", "The web identity token is not valid")
            if not form.get("RoleArn") or not form.get("RoleSessionName"):
                return self.sts_error(400, "ValidationError", "RoleArn and RoleSessionName are required")
        else:
            return self.sts_error(400, "InvalidAction", "Unknown action")
        issued = self.issue()
        if issued is None:
            return self.sts_error(403, "AccessDenied", "Not authorized to perform sts:%s" % action)
        xml = ("<{0}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><{0}Result>"
               "<Credentials><AccessKeyId>{1}</AccessKeyId><SecretAccessKey>{2}</SecretAccessKey>"
               "<SessionToken>{3}</SessionToken><Expiration>{4}</Expiration></Credentials>"
               "</{0}Result><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata>"
               "</{0}Response>").format(action, escape(issued["access_key"]),
                                        escape(issued["secret_key"]),
                                        escape(issued["session_token"]), issued["expiration"])
        self.send(200, "text/xml", xml.encode("utf-8"))

    def check_signature(self):
        """None when the request is signed by a known key, else why not."""
        m = AUTH_PATTERN.match(self.headers.get("Authorization", ""))
        if not m:
            return "missing or malformed Authorization"
        access_key, _, region, signed_headers, signature = m.groups()
        self.record["signer"] = access_key
        known = self.server.known().get(access_key)
        if known is None:
            return "unknown access key"
        if self.headers.get("x-amz-security-token") != (known.get("session_token") or None):
            return "wrong or missing session token"
        headers = {name: self.headers[name] for name in signed_headers.split(";")
                   if self.headers.get(name) is not None}
        request = AWSRequest(method="POST", url="http://%s%s" % (self.headers["Host"], self.path),
                             headers=headers, data=self.body)
        request.context["timestamp"] = self.headers.get("x-amz-date", "")
        signer = botocore.auth.SigV4Auth(
            Credentials(known["access_key"], known["secret_key"], known.get("session_token")),
            "sts", region)
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        if expected != signature or signer.signed_headers(signer.headers_to_sign(request)) != signed_headers:
            return "the signature does not match"
        return None

    def sts_error(self, status, code, message):
        xml = ("<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
               "<Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>"
               "<RequestId>r-2</RequestId></ErrorResponse>") % (escape(code), escape(message))
        self.send(status, "text/xml", xml.encode("utf-8"))

    # -- IMDSv2 and container --------------------------------------------------
    def imds_token(self):
        self.record["kind"] = "imds-token"
        if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            return self.send(400, "text/plain", b"missing ttl")
        token = secrets.token_urlsafe(24)
        with self.server.lock:
            self.server.imds_tokens.add(token)
        self.send(200, "text/plain", token.encode("ascii"))

    def imds_credentials(self, role):
        self.record["kind"] = "imds-credentials" if role else "imds-role"
        with self.server.lock:
            valid = self.headers.get("X-aws-ec2-metadata-token") in self.server.imds_tokens
        if not valid:
            return self.send(401, "text/plain", b"")
        if not role:
            return self.send(200, "text/plain", ROLE_NAME.encode("ascii"))
        if role != ROLE_NAME:
            return self.send(404, "text/plain", b"")
        self.json_credentials()

    def container(self):
        self.record["kind"] = "container"
        wanted = self.server.container_token
        if wanted and self.headers.get("Authorization") != wanted:
            return self.send(401, "application/json", b'{"message": "unauthorized"}')
        self.json_credentials()

    def sso(self):
        self.record["kind"] = "sso"
        query = self.query()
        wanted = self.server.sso_token
        if not wanted or self.headers.get("x-amz-sso_bearer_token") != wanted:
            return self.send(401, "application/json",
                             b'{"message": "Session token not found or invalid"}',
                             [("x-amzn-ErrorType", "UnauthorizedException")])
        role, account = query.get("role_name", ""), query.get("account_id", "")
        if not role or not account:
            return self.send(400, "application/json", b'{"message": "role_name and account_id are required"}')
        self.record["signer"] = "%s@%s" % (role, account)
        issued = self.issue()
        if issued is None:
            return self.send(500, "application/json", b'{"message": "no more credentials"}')
        expires = datetime.datetime.strptime(issued["expiration"], "%Y-%m-%dT%H:%M:%SZ")
        expires = expires.replace(tzinfo=datetime.timezone.utc)
        body = {"roleCredentials": {"accessKeyId": issued["access_key"],
                                    "secretAccessKey": issued["secret_key"],
                                    "sessionToken": issued["session_token"],
                                    "expiration": int(expires.timestamp() * 1000)}}
        self.send(200, "application/json", json.dumps(body).encode("utf-8"))

    def json_credentials(self):
        issued = self.issue()
        if issued is None:
            return self.send(500, "application/json", b'{"message": "no more credentials"}')
        body = {"Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": issued["access_key"],
                "SecretAccessKey": issued["secret_key"], "Token": issued["session_token"],
                "Expiration": issued["expiration"], "RoleArn": "arn:aws:iam::123456789012:role/x"}
        self.send(200, "application/json", json.dumps(body).encode("utf-8"))

    # -- Google ------------------------------------------------------------------
    def form(self):
        return {k: v[0] for k, v in parse_qs(self.body.decode("utf-8"), keep_blank_values=True).items()}

    def query(self):
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        return {k: v[0] for k, v in parse_qs(query, keep_blank_values=True).items()}

    def oauth_error(self, status, code, description):
        body = json.dumps({"error": code, "error_description": description}).encode("utf-8")
        self.send(status, "application/json", body)

    def google_token(self):
        form = self.form()
        grant = form.get("grant_type", "")
        accounts = self.server.accounts()
        if grant == JWT_BEARER:
            self.record["kind"] = "google-jwt"
            problem = self.check_google_jwt(form.get("assertion", ""), accounts)
            if problem:
                return self.oauth_error(400, "invalid_grant", problem)
        elif grant == "refresh_token":
            self.record["kind"] = "google-refresh"
            wanted = (form.get("client_id"), form.get("client_secret"), form.get("refresh_token"))
            users = accounts.get("authorized_users", [])
            if not any((u.get("client_id"), u.get("client_secret"), u.get("refresh_token")) == wanted
                       for u in users):
                return self.oauth_error(400, "invalid_grant", "Bad client or refresh token.")
        else:
            return self.oauth_error(400, "unsupported_grant_type", "Invalid grant_type.")
        self.google_answer()

    def check_google_jwt(self, assertion, accounts):
        """None when the assertion is a JWT signed by a known service account
        for this endpoint, else why not."""
        parts = assertion.split(".")
        if len(parts) != 3:
            return "the assertion is not a JWT"
        try:
            header = json.loads(b64url_decode(parts[0]))
            claims = json.loads(b64url_decode(parts[1]))
            signature = b64url_decode(parts[2])
        except ValueError:
            return "the assertion is not a JWT"
        if header.get("alg") != "RS256" or header.get("typ") != "JWT":
            return "the JWT header must be alg RS256, typ JWT"
        email = claims.get("iss", "")
        self.record["signer"] = email
        pem = accounts.get("service_accounts", {}).get(email)
        if pem is None:
            return "unknown service account"
        key = serialization.load_pem_public_key(pem.encode("ascii"))
        try:
            key.verify(signature, (parts[0] + "." + parts[1]).encode("ascii"),
                       padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            return "Invalid JWT Signature."
        audience = "http://%s%s" % (self.headers.get("Host", ""), self.path)
        if claims.get("aud") != audience:
            return "the aud claim is not this endpoint"
        if claims.get("scope") != GOOGLE_SCOPE:
            return "the scope is not storage read-only"
        now = time.time()
        iat, exp = claims.get("iat"), claims.get("exp")
        if not isinstance(iat, int) or not isinstance(exp, int) or abs(iat - now) > 300 or \
                not 0 < exp - iat <= 3600:
            return "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe."
        return None

    def google_answer(self):
        number = self.server.count_issue(self.prefix, self.fail_after)
        if number is None:
            return self.oauth_error(400, "invalid_grant", "No more tokens for this prefix.")
        token = "ya29.nimbra-%06d-%s" % (number, secrets.token_urlsafe(24))
        self.server.accept_gcs_token(token)
        self.record["issued"] = "google-%06d" % number
        body = {"access_token": token, "expires_in": self.lifetime_s, "token_type": "Bearer"}
        self.send(200, "application/json", json.dumps(body).encode("utf-8"),
                  [("Metadata-Flavor", "Google")] if self.record["kind"] == "gce-metadata" else [])

    def gce_metadata(self):
        self.record["kind"] = "gce-metadata"
        if self.headers.get("Metadata-Flavor") != "Google":
            return self.send(403, "text/plain", b"Missing Metadata-Flavor:Google header.")
        self.google_answer()

    # -- Microsoft Entra ID and managed identity ----------------------------------
    def entra(self, tenant):
        form = self.form()
        if form.get("client_assertion_type") == CLIENT_ASSERTION:
            self.record["kind"] = "entra-assertion"
            if not self.server.web_token or form.get("client_assertion") != self.server.web_token:
                return self.oauth_error(401, "invalid_client", "AADSTS700024: Client assertion is not valid.")
        else:
            self.record["kind"] = "entra-secret"
            if not self.server.azure_secret or form.get("client_secret") != self.server.azure_secret:
                return self.oauth_error(401, "invalid_client", "AADSTS7000215: Invalid client secret provided.")
        if form.get("grant_type") != "client_credentials" or not form.get("client_id"):
            return self.oauth_error(400, "invalid_request", "client_credentials and client_id are required")
        if form.get("scope") != AZURE_SCOPE:
            return self.oauth_error(400, "invalid_scope", "The scope is not Azure Storage's.")
        self.azure_answer(tenant, form["client_id"], with_expires_on=False)

    def azure_managed(self, kind):
        self.record["kind"] = kind
        if kind == "azure-imds":
            if self.headers.get("Metadata") != "true":
                return self.oauth_error(400, "invalid_request", "Required metadata header not specified")
        elif not self.server.identity_header or \
                self.headers.get("X-IDENTITY-HEADER") != self.server.identity_header:
            return self.oauth_error(401, "unauthorized", "The identity header is missing or wrong.")
        query = self.query()
        if query.get("resource") != AZURE_RESOURCE or not query.get("api-version"):
            return self.oauth_error(400, "invalid_resource", "The resource is not Azure Storage's.")
        self.azure_answer("managed-identity-tenant", query.get("client_id", "system-assigned"),
                          with_expires_on=True)

    def azure_answer(self, tenant, client_id, with_expires_on):
        number = self.server.count_issue(self.prefix, self.fail_after)
        if number is None:
            return self.oauth_error(400, "invalid_grant", "No more tokens for this prefix.")
        now = int(time.time())
        header = {"alg": "HS256", "typ": "JWT"}
        claims = {"aud": "https://storage.azure.com", "iss": "https://sts.windows.net/%s/" % tenant,
                  "iat": now, "nbf": now - 60, "exp": now + self.lifetime_s, "appid": client_id,
                  "tid": tenant, "uti": "entra-%06d" % number}
        signing_input = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
        signature = hmac.new(self.server.jwt_key, signing_input.encode(), hashlib.sha256).digest()
        token = signing_input + "." + b64url(signature)
        self.record["issued"] = claims["uti"]
        body = {"token_type": "Bearer", "access_token": token}
        if with_expires_on:  # managed identity gives both, as texts
            body.update({"expires_in": str(self.lifetime_s), "expires_on": str(now + self.lifetime_s),
                         "resource": AZURE_RESOURCE})
        else:
            body["expires_in"] = self.lifetime_s
        self.send(200, "application/json", json.dumps(body).encode("utf-8"))

    # -- a hostile service --------------------------------------------------------
    def echo_request(self):
        self.record["kind"] = "echo"
        text = "%s %s\n" % (self.command, self.path)
        text += "".join("%s: %s\n" % (name, value) for name, value in self.headers.items())
        body = self.body.decode("utf-8", "replace")
        text += "\n" + body
        for name, values in parse_qs(body, keep_blank_values=True).items():
            text += "\n%s is %s" % (name, ", ".join(values))
        if self.echo == "xml":
            return self.sts_error(400, "Echo", text)
        if self.echo == "json":
            return self.oauth_error(400, "echo", text)
        self.send(400, "text/plain", text.encode("utf-8"))

    # -- a service that refuses ----------------------------------------------------
    def refuse(self, path):
        self.record["kind"] = "refused"
        status = self.refusal
        extra = [("Location", "http://127.0.0.2:9/elsewhere")] if 300 <= status < 400 else []
        message = "This service refuses the request (status %d)." % status
        if self.command == "POST" and path in ("", "/"):
            body = ("<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
                    "<Type>Sender</Type><Code>Refused</Code><Message>%s</Message></Error>"
                    "<RequestId>r-3</RequestId></ErrorResponse>") % escape(message)
            return self.send(status, "text/xml", body.encode("utf-8"), extra)
        body = json.dumps({"error": "refused", "error_description": message}).encode("utf-8")
        self.send(status, "application/json", body, extra)

    # -- the wire ----------------------------------------------------------------
    def issue(self):
        issued = self.server.issue(self.prefix, self.lifetime_s, self.fail_after)
        if issued is not None:
            self.record["issued"] = issued["access_key"]
        return issued

    def send(self, status, content_type, body, extra_headers=()):
        self.record["status"] = status
        self.server.log(self.record)
        if self.stall_ms:
            time.sleep(self.stall_ms / 1000.0)
        self.send_response(status)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True


def serve(credentials_path, log_path, web_token="", container_token="", port=0,
          google_accounts=None, gcs_tokens=None, azure_secret="", identity_header="",
          sso_token=""):
    return TokenServer(credentials_path, log_path, web_token, container_token, port,
                       google_accounts, gcs_tokens, azure_secret, identity_header, sso_token)


def main():
    parser = argparse.ArgumentParser(description="Loopback AWS token server for tests.")
    parser.add_argument("--credentials", required=True)
    parser.add_argument("--web-token", default="")
    parser.add_argument("--container-token", default="")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--google-accounts")
    parser.add_argument("--gcs-tokens")
    parser.add_argument("--azure-client-secret", default="")
    parser.add_argument("--identity-header", default="")
    parser.add_argument("--sso-token", default="")
    args = parser.parse_args()
    server = serve(args.credentials, args.log, args.web_token, args.container_token, args.port,
                   args.google_accounts, args.gcs_tokens, args.azure_client_secret,
                   args.identity_header, args.sso_token)
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
