// libFuzzer target: the readers of credential settings and token answers, fed
// directly (no file, no network). The first byte of an input picks the reader
// (its value modulo 6) and, for the answers, the HTTP status (200 or 400, by
// the value divided by 6); the rest is the text read:
//   0  an INI settings file (~/.aws/config)
//   1  an Azure connection string
//   2  a command line split into words, and an ISO 8601 time
//   3  an OAuth token answer (Google, Entra ID)
//   4  a JSON credential document (the container endpoint's, the instance
//      metadata's)
//   5  an STS answer (XML)
// Besides crashing, a reader fails the run when a message names a line other
// than by "line N:", when it hands out credentials with a line break (they go
// into header lines), or when a message shows the secret the request carried,
// however the answer spells it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "credentials/aws_sources.h"
#include "credentials/azure_chain.h"
#include "credentials/ini.h"
#include "credentials/oauth.h"

namespace {

const char kSecret[] = "FUZZ-SECRET-VALUE";

bool has_line_break(const std::string &text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

void check_answer(bool ok, const credential_set &out, const std::string &error)
{
    if (error.find(kSecret) != std::string::npos)
        __builtin_trap();
    if (ok && (has_line_break(out.id) || has_line_break(out.token)))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const long status = (data[0] / 6) % 2 == 0 ? 200 : 400;
    http_exchange request;
    request.url = "https://token.example/token";
    request.headers = {"Authorization: Bearer FUZZ-SECRET-VALUE"};
    request.body = std::string("grant_type=refresh_token&client_secret=") + kSecret;
    credential_set out;
    std::string error;
    switch (data[0] % 6) {
    case 0: {
        ini_file file;
        if (!ini_parse(text, file, error) && error.rfind("line ", 0) != 0)
            __builtin_trap();
        break;
    }
    case 1: {
        std::map<std::string, std::string> settings;
        azure_parse_connection_string(text, settings, error);
        break;
    }
    case 2: {
        std::vector<std::string> words;
        aws_split_command(text, words);
        aws_parse_time(text);
        break;
    }
    case 3: {
        const credential_status got =
            oauth_read_token_answer(status, text, request, 1700000000, "the token endpoint", out, error);
        check_answer(got == CREDENTIALS_READY, out, error);
        if (got == CREDENTIALS_READY && (out.token.empty() || out.expires_at < 0))
            __builtin_trap();
        break;
    }
    case 4: {
        const bool ok = aws_credentials_from_text(text, "Token", request, out, error);
        check_answer(ok, out, error);
        break;
    }
    default: {
        const bool ok = aws_read_sts_answer(status, text, request, out, error);
        check_answer(ok, out, error);
        break;
    }
    }
    return 0;
}
