#!/usr/bin/python3
"""What AWS's own resolver (botocore, Debian's python3-botocore) makes of a set
of AWS settings: the oracle that nimbra's credential search is compared with.

    /usr/bin/python3 aws_oracle.py CASE_DIR...

Each CASE_DIR holds `env`: lines NAME=VALUE, the whole environment botocore
sees for that case, and may hold `profile`: a profile named by the caller, as
Session(profile=...) names it (nothing of this process's own environment is used, so the
machine's ~/.aws is never read: a case names its files with AWS_CONFIG_FILE
and AWS_SHARED_CREDENTIALS_FILE). Prints one line per case, fields separated
by tabs:

    ok <TAB> profile <TAB> access key <TAB> secret key <TAB> session token <TAB> region
    error <TAB> the exception's class name

Fields without a value are empty. The instance metadata service is never
asked: the resolver runs without its container and instance providers.
"""

import os
import sys

import botocore.credentials
import botocore.exceptions
import botocore.session


def resolve(case_dir):
    env = {}
    with open(os.path.join(case_dir, "env"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line:
                name, value = line.split("=", 1)
                env[name] = value
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(env)
    try:
        named = None
        profile_file = os.path.join(case_dir, "profile")
        if os.path.exists(profile_file):
            with open(profile_file, encoding="utf-8") as f:
                named = f.read().strip()
        session = botocore.session.Session(profile=named)
        resolver = botocore.credentials.create_credential_resolver(session)
        for name in ("container-role", "iam-role"):
            resolver.remove(name)
        credentials = resolver.load_credentials()
        region = session.get_config_variable("region") or ""
        profile = session.get_config_variable("profile") or "default"
        if credentials is None:
            return ["ok", profile, "", "", "", region]
        frozen = credentials.get_frozen_credentials()
        return ["ok", profile, frozen.access_key or "", frozen.secret_key or "",
                frozen.token or "", region]
    except Exception as e:  # the class names the kind of failure
        return ["error", type(e).__name__]
    finally:
        os.environ.clear()
        os.environ.update(saved)


def main():
    for case_dir in sys.argv[1:]:
        print("\t".join(resolve(case_dir)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
