// One server of each kind per test program; see shared_servers.h.
#include "support/shared_servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "transport/http_request.h"

namespace testserver {

namespace {

std::map<std::string, std::unique_ptr<server_process>> &servers()
{
    static std::map<std::string, std::unique_ptr<server_process>> all;
    return all;
}

struct s3_credential {
    std::string access_key, secret_key, session_token;
};
std::vector<s3_credential> s3_credentials;
std::vector<std::string> gcs_tokens;

// The servers re-read these files on every request: replace them whole, so
// that no request sees half a file.
void replace_file(const std::string &path, const std::string &text)
{
    const std::string temporary = path + ".tmp";
    std::ofstream(temporary, std::ios::trunc) << text;
    std::filesystem::rename(temporary, path);
}

// Test credentials are plain printable text; quotes and backslashes are
// escaped so the JSON stays valid whatever a test picks.
std::string json_text(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

class stop_servers : public ::testing::Environment {
public:
    void TearDown() override { servers().clear(); }
};

// Registered before main runs: gtest calls TearDown after the last test.
::testing::Environment *const stopper = ::testing::AddGlobalTestEnvironment(new stop_servers);

}  // namespace

server_process &shared_server(const std::string &kind)
{
    std::unique_ptr<server_process> &slot = servers()[kind];
    if (!slot)
        slot = std::make_unique<server_process>(kind);
    return *slot;
}

server_process &shared_second_host_server()
{
    // Not a kind of launch.py: the fault server, bound elsewhere.
    std::unique_ptr<server_process> &slot = servers()["fault@127.0.0.2"];
    if (!slot)
        slot = std::make_unique<server_process>("fault", std::vector<std::string> {"--host", "127.0.0.2"});
    return *slot;
}

void add_s3_credential(const std::string &access_key, const std::string &secret_key,
                       const std::string &session_token)
{
    server_process &server = shared_server("s3");
    if (!server.ok())
        return;
    s3_credentials.push_back({access_key, secret_key, session_token});
    std::string text = "{\"credentials\": [";
    for (size_t i = 0; i < s3_credentials.size(); i++) {
        const s3_credential &c = s3_credentials[i];
        text += std::string(i ? ", " : "") + "{\"access_key\": " + json_text(c.access_key) +
                ", \"secret_key\": " + json_text(c.secret_key);
        if (!c.session_token.empty())
            text += ", \"session_token\": " + json_text(c.session_token);
        text += "}";
    }
    replace_file(server.root() + "/.s3-credentials.json", text + "]}\n");
}

void add_gcs_token(const std::string &token)
{
    server_process &server = shared_server("gcs");
    if (!server.ok())
        return;
    gcs_tokens.push_back(token);
    std::string text = "{\"tokens\": [";
    for (size_t i = 0; i < gcs_tokens.size(); i++)
        text += std::string(i ? ", " : "") + json_text(gcs_tokens[i]);
    replace_file(server.root() + "/.gcs-tokens.json", text + "]}\n");
}

void write_object(const server_process &server, const std::string &path,
                  const std::vector<unsigned char> &bytes)
{
    const std::filesystem::path full = server.root() + "/" + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testserver

// Token sources reach the network through the transport, as in the package;
// naming the installer also links it into the tests.
static const bool token_fetch_installed = (install_token_fetch(), true);
