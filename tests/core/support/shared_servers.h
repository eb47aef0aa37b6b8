// The loopback servers of a test run, shared: one server of each kind for the
// whole test program, started by the first test that asks for it and stopped
// once all tests have run (by a global test environment; the launcher also
// stops on its own when the program dies). Tests that share a server keep out
// of each other's way by the names they write: each suite uses its own files,
// buckets or containers.
//
// Kinds are launch.py's: nginx, fault, s3, gcs, azurite. Check ok() before use;
// a failed start stays failed for the run, with error() saying why.
#ifndef TESTS_CORE_SUPPORT_SHARED_SERVERS_H
#define TESTS_CORE_SUPPORT_SHARED_SERVERS_H

#include <string>
#include <vector>

#include "support/server_process.h"

namespace testserver {

/* The run's server of `kind`; the reference lives until the tests end. */
server_process &shared_server(const std::string &kind);

/* Lets the shared S3 server accept one more key pair (with its session token,
 * when not empty). Its credentials file, which it re-reads on every request,
 * holds every pair added so far in this run. */
void add_s3_credential(const std::string &access_key, const std::string &secret_key,
                       const std::string &session_token = "");

/* Lets the shared GCS server accept one more bearer token (same scheme). */
void add_gcs_token(const std::string &token);

/* Writes `bytes` to `path` under the server's root, making its folders. */
void write_object(const server_process &server, const std::string &path,
                  const std::vector<unsigned char> &bytes);

}  // namespace testserver

#endif
