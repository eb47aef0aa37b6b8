/* The AWS sources of temporary credentials, each a credential_source
 * (credential_source.h) that fetches when asked and is refreshed by it:
 *
 *   credential_process  a program of the user's config whose standard output
 *                       is JSON {"Version": 1, "AccessKeyId", "SecretAccessKey",
 *                       "SessionToken", "Expiration"}. The command line is split
 *                       into words as a POSIX shell would split it (quotes and
 *                       backslashes), and the program is started directly,
 *                       without a shell, as the AWS command line does: no
 *                       expansion, pipe or redirection takes place.
 *   STS AssumeRole      signed with SigV4 by the parent source's credentials.
 *   STS AssumeRoleWithWebIdentity  the token file is read at every fetch (the
 *                       platform rotates it); the call is not signed.
 *   container endpoint  GET with the authorization token (the token file is
 *                       read at every fetch). Plain http only to loopback or
 *                       the container agent's link-local addresses.
 *   EC2 instance metadata  IMDSv2: a PUT for a session token first, then the
 *                       role name, then its credentials. A service that does
 *                       not answer (not on EC2) gives CREDENTIALS_NONE, once
 *                       per process.
 *
 * Every source names itself in its origin; the messages of a failed fetch say
 * what went wrong without quoting any secret. STS answers are XML, parsed
 * with libxml2; the others are JSON, parsed with nlohmann::json. */
#ifndef NIMBRA_CREDENTIALS_AWS_SOURCES_H
#define NIMBRA_CREDENTIALS_AWS_SOURCES_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "credentials/credential_source.h"
#include "credentials/http_fetch.h"
#include "util/settings_registry.h"

struct aws_sts_target {
    std::string endpoint;  /* "https://sts.eu-west-1.amazonaws.com" or a loopback test server */
    std::string region;    /* signing region */
};

std::shared_ptr<credential_source> aws_process_source(std::string origin, std::string command);

/* How long a credential_process may run, in whole seconds (60 at load; values
 * below 1 are ignored). One that runs longer, prints more than 1 MiB or is
 * interrupted (credential_interrupt_hook, polled every 100 ms) is stopped
 * with everything it started (its process group is killed). A program that
 * ends while a background process it started still holds its output is done:
 * what it printed until then is its answer. */
long aws_process_timeout_s();
void aws_set_process_timeout_s(long seconds);
/* Adds credential_process_timeout, the limit above (whole seconds from 1 to
 * 86400), to the user settings (util/settings_registry.h). */
void aws_sources_register_settings(settings_registry &registry);

std::shared_ptr<credential_source> aws_assume_role_source(
    std::string origin, std::shared_ptr<credential_source> parent, aws_sts_target sts,
    std::string role_arn, std::string session_name, std::string external_id, long duration_s);

std::shared_ptr<credential_source> aws_web_identity_source(
    std::string origin, aws_sts_target sts, std::string token_file, std::string role_arn,
    std::string session_name);

/* `url` has been checked with aws_container_url_allowed. */
std::shared_ptr<credential_source> aws_container_source(std::string origin, std::string url,
                                                        std::string token, std::string token_file);

std::shared_ptr<credential_source> aws_imds_source(std::string origin, std::string endpoint,
                                                   long timeout_s);

/* Whether the container credentials may be fetched from `url`: any https
 * URL, and http only to a loopback host (127.0.0.0/8, [::1], localhost) or
 * the container agents' 169.254.170.2, 169.254.170.23 and [fd00:ec2::23]:
 * the authorization token must not travel in clear to another host. */
bool aws_container_url_allowed(const std::string &url);

/* Reads the answer of STS to `request` (HTTP `status`, XML `body`) into
 * `out`: the <Credentials> of a 200 answer, else the error's Code and
 * Message (or the body's start). False with `error` saying why; nothing the
 * request carried is quoted. */
bool aws_read_sts_answer(long status, const std::string &body, const http_exchange &request,
                         credential_set &out, std::string &error);

/* Reads a JSON credential document (the container endpoint's and the
 * instance metadata's answer to `request`): "AccessKeyId",
 * "SecretAccessKey", `token_key`, "Expiration". False with `error`, which
 * quotes nothing the request carried. */
bool aws_credentials_from_text(const std::string &text, const char *token_key,
                               const http_exchange &request, credential_set &out, std::string &error);

/* Whether AWS_CONTAINER_CREDENTIALS_RELATIVE_URI's value is a path on the
 * container agent's fixed address (http://169.254.170.2): it starts with "/"
 * and the URL it makes names that host and no other ("@127.0.0.2:80/x"
 * would send the authorization token there). */
bool aws_container_relative_uri_allowed(const std::string &relative);

/* Seconds since 1970 UTC of an ISO 8601 time ("2024-05-01T12:00:00Z",
 * fractions and "+hh:mm" offsets accepted), or -1. */
int64_t aws_parse_time(const std::string &text);

/* Splits a command line into words as a POSIX shell does (blanks separate;
 * '...' literal; "..." with \" \\ \$ \` escapes; \x outside quotes).
 * Returns false when a quote is not closed. */
bool aws_split_command(const std::string &command, std::vector<std::string> &words);

#endif
