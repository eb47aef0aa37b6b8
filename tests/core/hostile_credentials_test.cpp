// The credential chains against hostile settings, files, helper programs and
// token services: a credential_process that never ends, floods its output
// or leaves a background child holding it; token and settings files that are
// FIFOs, devices or huge; settings that would send a token to another host or
// in clear; token services that quote the request back in their errors (the
// token server's echo mode). Nothing here may hang, fill the memory or show a
// secret.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "credentials/aws_chain.h"
#include "credentials/aws_sources.h"
#include "credentials/azure_sources.h"
#include "credentials/google_chain.h"
#include "credentials/google_sources.h"
#include "credentials/ini.h"
#include "credentials/oauth.h"
#include "support/shared_servers.h"

namespace {

// A scratch directory made by mkdtemp, which replaces the six X's with a unique suffix. The
// destructor removes the directory and everything in it, so each test's FIFO, sized files and pid
// files go away even when an assertion returns early.
struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        char pattern[] = "/tmp/nimbra-hostile-XXXXXX";
        // mkdtemp edits the pattern in place, so it must be a writable array rather than a
        // literal; the result is copied into path before the array goes out of scope.
        path = mkdtemp(pattern);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name) const { return (path / name).string(); }
    std::string write(const std::string &name, const std::string &text) const
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete on disk before its path is returned.
        std::ofstream(path / name) << text;
        return file(name);
    }
};

// A minimal credential_process answer; only the last process row prints it, and it expects
// AKIDPROCESS back as the key id.
const char kProcessAnswer[] =
    R"({"Version": 1, "AccessKeyId": "AKIDPROCESS", "SecretAccessKey": "process-secret"})";

// Whether process `pid` has ended (gone, or a zombie that its new parent has
// not reaped yet), waiting a bounded while for the signal to land.
bool process_gone(pid_t pid)
{
    // Up to 100 tries 50 ms apart, about five seconds in all, before reporting that the process is
    // still alive.
    for (int i = 0; i < 100; i++) {
        // Signal 0 only probes for existence. ESRCH means the pid is gone and reaped; any other
        // outcome falls through to the zombie check.
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the command name in parentheses, and the name may itself
        // contain ')' or spaces, so the search starts from the right. For "4321 (sleep) Z 1 ...",
        // paren is at ')' and paren + 2 at 'Z'. A vanished /proc entry leaves line empty and skips
        // the check.
        const size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Polls because the shell may not have written the pid yet, or only part of it. It returns 0 after
// about five seconds, which the caller's ASSERT_GT turns into a failure.
pid_t read_pid(const std::string &path)
{
    for (int i = 0; i < 100; i++) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid && pid > 0)
            return static_cast<pid_t>(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// Installs the global hook for one row and clears it on scope exit, so the hook cannot outlive the
// row even when an expectation fails; rows without an interrupt install null.
struct interrupt_guard {
    explicit interrupt_guard(int (*hook)(void)) { credential_interrupt_hook = hook; }
    ~interrupt_guard() { credential_interrupt_hook = nullptr; }
};

/* The user interrupts once the helper has started its background child: an
 * interrupt seen before the shell ran would stop it with nothing to tidy up,
 * which a busy machine makes likely. */
static std::string interrupt_once_written;
// Reports an interrupt only once the pid file exists, that is after the shell has started its
// background sleep and recorded it.
static int interrupt_once_started()
{
    return std::filesystem::exists(interrupt_once_written) ? 1 : 0;
}

// Each row runs a helper through aws_process_source and checks the reported outcome. Where the
// helper started a background sleep, the row also checks that the sleep has ended afterwards.
TEST(HostileCredentials, ACredentialProcessIsStoppedWithEverythingItStarted)
{
    temp_dir dir;
    const std::string pid_file = dir.file("pid");
    interrupt_once_written = pid_file;
    struct row {
        const char *name;
        std::string command;
        long timeout_s;
        bool interrupt;
        const char *error;  // null: the credentials come
    };
    // In the first two rows the shell writes the sleep's pid ($!) and then waits on it, so only
    // stopping the whole group ends it. In the last row the shell echoes its $0, which is the JSON
    // passed as the argument after the script, and exits. That leaves the sleep behind, still
    // holding the output.
    const std::vector<row> rows = {
        {"past its deadline", "sh -c 'sleep 1000 & echo $! > " + pid_file + "; wait'", 1, false,
         "'sh' was stopped: it did not finish within 1 s"},
        {"interrupted", "sh -c 'sleep 1000 & echo $! > " + pid_file + "; wait'", 60, true,
         "'sh' was stopped: it was interrupted by the user"},
        {"printing forever", "yes", 60, false,
         "'yes' was stopped: it printed more than 1 MiB"},
        {"leaving a background child on its output",
         "sh -c 'sleep 1000 & echo $! > " + pid_file + "; echo \"$0\"' '" + kProcessAnswer + "'", 60,
         false, nullptr},
    };
    // The timeout is a process-wide setting, so it is saved here and put back after the loop.
    const long saved = aws_process_timeout_s();
    for (const row &r : rows) {
        // A stale pid file would let read_pid and the interrupt hook see the previous row's child.
        std::filesystem::remove(pid_file);
        aws_set_process_timeout_s(r.timeout_s);
        interrupt_guard guard(r.interrupt ? interrupt_once_started : nullptr);
        auto source = aws_process_source("the test's process", r.command);
        credential_set keys;
        std::string error;
        const credential_status status = source->current(time(nullptr), keys, error);
        if (r.error == nullptr) {
            EXPECT_EQ(status, CREDENTIALS_READY) << r.name << ": " << error;
            EXPECT_EQ(keys.id, "AKIDPROCESS") << r.name;
        } else {
            EXPECT_EQ(status, CREDENTIALS_FAILED) << r.name;
            EXPECT_NE(error.find(r.error), std::string::npos) << r.name << ": " << error;
        }
        // Only rows whose command mentions the pid file start a background child; the "yes" row
        // has none and is skipped.
        if (r.command.find(pid_file) != std::string::npos) {
            const pid_t background = read_pid(pid_file);
            ASSERT_GT(background, 0) << r.name;
            // In the success row nothing here ends the sleep, so the test kills it itself. In the
            // failure rows the test never signals it, so process_gone passing means that stopping
            // the helper also ended the child it left.
            if (r.error == nullptr)
                kill(background, SIGKILL);  // the helper's own business; the test tidies up
            EXPECT_TRUE(process_gone(background)) << r.name;
        }
    }
    aws_set_process_timeout_s(saved);
}

TEST(HostileCredentials, TokenAndSettingsFilesMustBeSmallRegularFiles)
{
    temp_dir dir;
    const std::string fifo = dir.file("fifo");
    // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it before
    // checking the type would hang this test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge");
    // 1ull << 30 is 1 GiB, far above both caps, so each reader must refuse on size alone without
    // reading.
    std::filesystem::resize_file(dir.write("huge", ""), 1ull << 30);  // sparse: no disk used
    const std::string folder = dir.path.string();
    struct row {
        std::string path;
        const char *token_why, *ini_why;
    };
    // The token reader's messages carry the path while the INI reader's are bare reasons. The two
    // caps differ, 1 MiB and 16 MiB, hence the two size messages for the huge file.
    const std::vector<row> rows = {
        {fifo, "is not a regular file", "is not a regular file"},
        {"/dev/zero", "is not a regular file", "is not a regular file"},
        {folder, "is not a regular file", "is not a regular file"},
        {huge, "is larger than 1 MiB", "is larger than 16 MiB"},
    };
    for (const row &r : rows) {
        std::string content, error;
        EXPECT_FALSE(oauth_read_file(r.path, true, content, error));
        EXPECT_EQ(error, "the file " + r.path + " " + r.token_why);
        ini_file ini;
        EXPECT_EQ(ini_read_file(r.path, ini, error), INI_READ_ERROR) << r.path;
        EXPECT_EQ(error, r.ini_why);
    }
    // The readers behind the settings: AWS's web identity and Google's file.
    aws_sts_target sts{"https://sts.example", "us-east-1"};
    // Through a source the reader's message is wrapped in more context, so only containment is
    // checked, not the exact match used for the bare readers above.
    auto web = aws_web_identity_source("web identity", sts, fifo, "arn:aws:iam::1:role/r", "s");
    credential_set keys;
    std::string error;
    EXPECT_EQ(web->current(time(nullptr), keys, error), CREDENTIALS_FAILED);
    EXPECT_NE(error.find("the file " + fifo + " is not a regular file"), std::string::npos) << error;
    google_inputs google;
    // GOOGLE_APPLICATION_CREDENTIALS names the 1 GiB file, so resolving must stop at the 1 MiB
    // cap.
    google.env = {{"GOOGLE_APPLICATION_CREDENTIALS", huge}};
    google_resolution resolved;
    EXPECT_FALSE(google_resolve(google, resolved, error));
    EXPECT_NE(error.find("is larger than 1 MiB"), std::string::npos) << error;
    aws_inputs aws;
    // The shared credentials file is a missing path in the scratch directory. The exact error
    // expected is the FIFO's path, a colon, and the INI reader's bare reason.
    aws.env = {{"AWS_CONFIG_FILE", fifo}, {"AWS_SHARED_CREDENTIALS_FILE", dir.file("none")}};
    aws_resolution out;
    EXPECT_FALSE(aws_resolve(aws, out, error));
    EXPECT_EQ(error, fifo + ": is not a regular file");
}

/* The caps themselves: a token file of exactly 1 MiB and a settings file of
 * exactly 16 MiB are read; one byte more is refused. */
TEST(HostileCredentials, FilesOfExactlyTheCapAreReadAndOneByteMoreIsNot)
{
    temp_dir dir;
    struct row {
        size_t size;
        bool token_read, ini_read;
    };
    // token_cap + 1 is still under the INI cap, so INI reads it; ini_cap is over the token cap, so
    // only INI reads it.
    const size_t token_cap = OAUTH_MAX_FILE_BYTES, ini_cap = INI_MAX_FILE_BYTES;
    const row rows[] = {
        {token_cap, true, true},
        {token_cap + 1, false, true},
        {ini_cap, false, true},
        {ini_cap + 1, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " bytes");
        // A valid settings file, padded with a comment to the size.
        const std::string head = "[default]\nregion = eu-west-1\n# ";
        // The padding is the size minus the head and the final newline. For 1 MiB that is 1048576
        // − 31 − 1 = 1048544 x's after the 31-byte head, all inside one comment line the INI
        // parser accepts.
        const std::string path = dir.write("sized", head + std::string(r.size - head.size() - 1, 'x') + "\n");
        // Guards the padding arithmetic, so a mismatch fails here rather than as a confusing cap
        // result.
        ASSERT_EQ(std::filesystem::file_size(path), r.size);
        std::string content, error;
        EXPECT_EQ(oauth_read_file(path, false, content, error), r.token_read) << error;
        if (r.token_read) {
            // A file at or under the cap comes back whole, every byte counted.
            EXPECT_EQ(content.size(), r.size);
        } else {
            EXPECT_EQ(error, "the file " + path + " is larger than 1 MiB");
        }
        ini_file ini;
        EXPECT_EQ(ini_read_file(path, ini, error), r.ini_read ? INI_READ_OK : INI_READ_ERROR) << error;
        if (!r.ini_read) {
            EXPECT_EQ(error, "is larger than 16 MiB");
        }
    }
}

// Each row resolves AWS settings from the environment alone and checks whether a container
// relative URI or an STS endpoint is accepted.
TEST(HostileCredentials, SettingsThatWouldSendATokenElsewhereAreRefused)
{
    temp_dir dir;
    const std::string none = dir.file("none");
    struct row {
        const char *name;
        std::map<std::string, std::string> env;
        const char *error;  // null: resolves
    };
    const char kRelative[] = "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI";
    const char kRelativeRefused[] = "' is not allowed: it must be a path";
    // In the STS rows plain http is refused for a public name and a private address but accepted
    // for 127.0.0.1. When AWS_ENDPOINT_URL_STS is absent, AWS_ENDPOINT_URL supplies the endpoint,
    // and the error names whichever variable did.
    const std::vector<row> rows = {
        {"a relative URI that is a path", {{kRelative, "/v2/credentials/abc"}}, nullptr},
        {"a relative URI naming another host", {{kRelative, "@127.0.0.2:8080/x"}}, kRelativeRefused},
        {"a relative URI with a port", {{kRelative, ":8080/x"}}, kRelativeRefused},
        {"a relative URI with a host suffix", {{kRelative, ".evil.example/x"}}, kRelativeRefused},
        {"a relative URI with user information", {{kRelative, "/x@127.0.0.2/"}}, kRelativeRefused},
        {"STS in clear to another host",
         {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
          {"AWS_ENDPOINT_URL_STS", "http://sts.example.org"}},
         "the STS endpoint 'http://sts.example.org' (AWS_ENDPOINT_URL_STS) is not allowed (use "
         "https; plain http is accepted only for loopback hosts)"},
        {"STS from AWS_ENDPOINT_URL in clear",
         {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
          {"AWS_ENDPOINT_URL", "http://10.0.0.1:9000"}},
         "the STS endpoint 'http://10.0.0.1:9000' (AWS_ENDPOINT_URL) is not allowed"},
        {"STS on loopback",
         {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
          {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9"}},
         nullptr},
    };
    for (const row &r : rows) {
        aws_inputs in;
        in.env = r.env;
        // Both files point at a missing path so the machine's own AWS files cannot affect the
        // result; the first row's success shows a missing file is accepted.
        in.env["AWS_CONFIG_FILE"] = none;
        in.env["AWS_SHARED_CREDENTIALS_FILE"] = none;
        aws_resolution out;
        std::string error;
        const bool ok = aws_resolve(in, out, error);
        if (r.error == nullptr) {
            EXPECT_TRUE(ok) << r.name << ": " << error;
        } else {
            EXPECT_FALSE(ok) << r.name;
            EXPECT_NE(error.find(r.error), std::string::npos) << r.name << ": " << error;
        }
    }
}

// oauth_quote is given a service's text and the request behind it, and must remove each secret the
// request carried. The second text puts a secret after 290 filler characters so that the quote's
// cut falls inside it; the six-character prefix check catches such a partial leak.
TEST(HostileCredentials, AnswersThatQuoteTheRequestShowNoSecret)
{
    http_exchange request;
    request.url = "https://login.example/tenant/oauth2/v2.0/token";
    request.headers = {"Content-Type: application/x-www-form-urlencoded",
                       "X-IDENTITY-HEADER: identity-header-value"};
    request.body = "grant_type=client_credentials&client_id=app&client_secret=Sec%2Fret-Value_1234"
                   "&refresh_token=1%2F%2Frefresh-token-value";
    // Secrets appear both percent-encoded, as sent in the body, and decoded ("%2F" is "/"), plus
    // the header value, since a service may echo any of these forms.
    const std::vector<std::string> secrets = {"Sec%2Fret-Value_1234", "Sec/ret-Value_1234",
                                              "1%2F%2Frefresh-token-value", "1//refresh-token-value",
                                              "identity-header-value"};
    const std::string echoed = "POST /token\nX-IDENTITY-HEADER: identity-header-value\n\n" +
                               request.body + "\nclient_secret is Sec/ret-Value_1234\n" +
                               "refresh_token is 1//refresh-token-value";
    // Whole, and cut by the quote's end in the middle of a secret.
    for (const std::string &text : {echoed, std::string(290, '.') + "Sec/ret-Value_1234"}) {
        const std::string quoted = oauth_quote(text, request);
        for (const std::string &secret : secrets) {
            EXPECT_EQ(quoted.find(secret), std::string::npos) << quoted;
            EXPECT_EQ(quoted.find(secret.substr(0, 6)), std::string::npos) << quoted;
        }
        EXPECT_NE(quoted.find("[redacted]"), std::string::npos) << quoted;
    }
    // STS: the error's Message and a body without one.
    http_exchange sts;
    sts.url = "https://sts.example";
    sts.body = "Action=AssumeRoleWithWebIdentity&WebIdentityToken=eyJ.web-identity.token";
    credential_set out;
    std::string error;
    // One body is an XML error whose Message quotes the request and the other has no Message at
    // all. Both must be refused with the web identity token removed.
    for (const std::string &body :
         {"<ErrorResponse><Error><Code>Echo</Code><Message>" + sts.body + "</Message></Error></ErrorResponse>",
          "echo: " + sts.body}) {
        EXPECT_FALSE(aws_read_sts_answer(400, body, sts, out, error));
        EXPECT_EQ(error.find("web-identity.token"), std::string::npos) << error;
        EXPECT_NE(error.find("[redacted]"), std::string::npos) << error;
    }
}

TEST(HostileCredentials, TokenServicesThatEchoTheRequestShowNoSecret)
{
    // A shared token server whose echo paths return the request in JSON, text or XML form; each
    // source below is pointed at one of them.
    testserver::server_process &server = testserver::shared_server("token");
    ASSERT_TRUE(server.ok()) << server.error();
    temp_dir dir;
    const std::string web_token = "eyJ.web-identity-token-value";
    const std::string token_file = dir.write("web-token", web_token + "\n");
    auto url = [&](const std::string &path) { return server.url(path); };
    struct row {
        const char *name;
        std::shared_ptr<credential_source> source;
        std::vector<std::string> secrets;
    };
    // The two container rows pass the authorization token once directly and once through
    // token_file. In the second case the secret is the file's content without its trailing
    // newline.
    const std::vector<row> rows = {
        {"Entra ID client secret",
         azure_client_secret_source("the source", url("/echo-json/tenant/oauth2/v2.0/token"), "app-1",
                                    "entra-client-secret/value+1"),
         {"entra-client-secret/value+1"}},
        {"Google authorized user",
         google_authorized_user_source("the source", "client-1", "google-client-secret",
                                       "1//google-refresh-token", url("/echo-json/token")),
         {"google-client-secret", "1//google-refresh-token"}},
        {"Azure identity endpoint", azure_identity_endpoint_source("the source", url("/echo-text/msi/token"),
                                                                  "idhdr-secret-value", ""),
         {"idhdr-secret-value"}},
        {"STS web identity, error XML",
         aws_web_identity_source("the source", {url("/echo-xml"), "us-east-1"}, token_file,
                                 "arn:aws:iam::1:role/r", "session"),
         {web_token}},
        {"STS web identity, plain body",
         aws_web_identity_source("the source", {url("/echo-text"), "us-east-1"}, token_file,
                                 "arn:aws:iam::1:role/r", "session"),
         {web_token}},
        {"container authorization, plain body",
         aws_container_source("the source", url("/echo-text/container"), "ctoken-secret-value", ""),
         {"ctoken-secret-value"}},
        {"container authorization, JSON",
         aws_container_source("the source", url("/echo-json/container"), "", token_file),
         {web_token}},
    };
    for (const row &r : rows) {
        credential_set out;
        std::string error;
        // An echoed request holds no credentials, so every source must fail.
        EXPECT_EQ(r.source->current(time(nullptr), out, error), CREDENTIALS_FAILED) << r.name;
        // The echo came back (redacted), and no secret, whole or cut, is in it.
        EXPECT_NE(error.find("[redacted]"), std::string::npos) << r.name << ": " << error;
        for (const std::string &secret : r.secrets) {
            // Prefixes of 8 characters are checked so that a secret cut short still counts as a
            // leak. The form-encoded version is the shape it takes inside a request body.
            EXPECT_EQ(error.find(secret.substr(0, 8)), std::string::npos) << r.name << ": " << error;
            EXPECT_EQ(error.find(oauth_form_encode(secret).substr(0, 8)), std::string::npos)
                << r.name << ": " << error;
        }
    }
}

}  // namespace
