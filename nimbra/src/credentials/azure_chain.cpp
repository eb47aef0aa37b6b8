// The Azure resolution order; the contract is in azure_chain.h.
#include "credentials/azure_chain.h"

#include "credentials/azure_sources.h"
#include "credentials/oauth.h"
#include "util/text.h"

namespace {

// The origin recorded for any account, endpoint or credentials taken from the explicit arguments,
// so messages can tell the user where a value came from.
const char kAzureArguments[] = "the arguments of nimbraConfigAzure()";
const char kDevAccount[] = "devstoreaccount1";
// The storage emulator's published development key (not a secret).
const char kDevKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// A tenant goes into the token URL's path: a plain name or GUID only.
bool plain_tenant(const std::string &tenant)
{
    // Rejects empty names and anything over 256 bytes before the per-character check, since the
    // tenant goes into the token URL's path as it stands.
    if (tenant.empty() || tenant.size() > 256)
        return false;
    for (char c : tenant) {
        // Only ASCII letters, digits, '-', '.' and '_' pass, so no '/', '?' or '#' can change
        // which path or query the token request reaches; "contoso.onmicrosoft.com" and a GUID both
        // pass.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_'))
            return false;
    }
    return true;
}

// The account a blob endpoint names: the first label of a host
// "ACCOUNT.blob.SUFFIX", else the first path segment of an emulator's
// "http://host:port/ACCOUNT". "" when it names none.
std::string account_of_endpoint(const std::string &endpoint)
{
    size_t scheme = endpoint.find("://");
    if (scheme == std::string::npos)
        return std::string();
    const size_t host_start = scheme + 3;
    const size_t path_start = endpoint.find('/', host_start);
    std::string host = endpoint.substr(host_start, path_start == std::string::npos
                                                       ? std::string::npos
                                                       : path_start - host_start);
    const size_t blob = host.find(".blob.");
    if (blob != std::string::npos && blob > 0)
        return host.substr(0, blob);
    if (path_start == std::string::npos)
        return std::string();
    const size_t segment_end = endpoint.find_first_of("/?#", path_start + 1);
    return endpoint.substr(path_start + 1, segment_end == std::string::npos
                                               ? std::string::npos
                                               : segment_end - path_start - 1);
}

// Holds one resolution's state: the caller's inputs by reference, which must outlive it, and the
// parsed connection string that run fills before any cs() lookup. Names in cs_ are lower case, so
// lookups pass "accountkey", not "AccountKey".
class azure_resolver {
public:
    explicit azure_resolver(const azure_inputs &in) : in_(in) {}
    bool run(azure_resolution &out, std::string &error);

private:
    const azure_inputs &in_;
    std::map<std::string, std::string> cs_;  // the connection string's settings
    std::string cs_name_;                    // where it came from, for origins and messages

    std::string env(const char *name) const
    {
        auto found = in_.env.find(name);
        return found == in_.env.end() ? std::string() : found->second;
    }
    std::string cs(const char *name) const
    {
        auto found = cs_.find(name);
        return found == cs_.end() ? std::string() : found->second;
    }
    bool entra(azure_resolution &r, std::string &error);
};

// Picks at most one Entra ID source, in this order: client secret, workload identity, identity
// endpoint, instance metadata. True with no source means anonymous requests; false means a
// variable is malformed.
bool azure_resolver::entra(azure_resolution &r, std::string &error)
{
    const std::string tenant = env("AZURE_TENANT_ID"), client = env("AZURE_CLIENT_ID");
    const std::string secret = env("AZURE_CLIENT_SECRET"), federated = env("AZURE_FEDERATED_TOKEN_FILE");
    // Tenant and client alone are not enough: a secret or a token file must also be set, or the
    // search falls through to managed identities, where AZURE_CLIENT_ID names the user-assigned
    // identity.
    if (!tenant.empty() && !client.empty() && (!secret.empty() || !federated.empty())) {
        if (!plain_tenant(tenant)) {
            error = "AZURE_TENANT_ID '" + tenant +
                    "' is not a tenant id (letters, digits, '-', '.' and '_' only)";
            return false;
        }
        std::string authority = env("AZURE_AUTHORITY_HOST");
        if (authority.empty())
            authority = "https://login.microsoftonline.com";
        if (authority.find("://") == std::string::npos)
            authority = "https://" + authority;
        while (!authority.empty() && authority.back() == '/')
            authority.pop_back();
        if (!oauth_url_allowed(authority)) {
            error = "AZURE_AUTHORITY_HOST '" + authority +
                    "' is not allowed (use https; plain http is accepted only for loopback hosts)";
            return false;
        }
        const std::string url = authority + "/" + tenant + "/oauth2/v2.0/token";
        // When both a secret and a token file are set, the secret wins.
        if (!secret.empty()) {
            const std::string origin = "the client secret of application " + client + " in tenant " +
                                       tenant + " (AZURE_CLIENT_SECRET)";
            // The first argument joins the kind and every value the source depends on with
            // newlines; the lambda captures the locals by reference and builds the source from
            // them.
            r.source = credential_source_shared(
                "azure-client-secret\n" + url + "\n" + client + "\n" + secret,
                [&]() { return azure_client_secret_source(origin, url, client, secret); });
        } else {
            const std::string origin = "the workload identity of application " + client +
                                       " in tenant " + tenant + " (AZURE_FEDERATED_TOKEN_FILE " +
                                       federated + ")";
            r.source = credential_source_shared(
                "azure-workload-identity\n" + url + "\n" + client + "\n" + federated,
                [&]() { return azure_workload_identity_source(origin, url, client, federated); });
        }
        return true;
    }
    const std::string endpoint = env("IDENTITY_ENDPOINT"), header = env("IDENTITY_HEADER");
    // Used only when both variables are set. client may be empty here, and the source then sends
    // no client_id.
    if (!endpoint.empty() && !header.empty()) {
        if (!oauth_url_allowed(endpoint)) {
            error = "IDENTITY_ENDPOINT '" + endpoint +
                    "' is not allowed (use https; plain http is accepted only for loopback hosts)";
            return false;
        }
        const std::string origin = "the managed identity endpoint " + endpoint + " (IDENTITY_ENDPOINT)";
        r.source = credential_source_shared(
            "azure-identity-endpoint\n" + endpoint + "\n" + header + "\n" + client,
            [&]() { return azure_identity_endpoint_source(origin, endpoint, header, client); });
        return true;
    }
    // The instance metadata service is asked only where something says this
    // is Azure: its address set, a user-assigned identity named, or the
    // machine's firmware calling it an Azure machine ("azure_vm", which the
    // caller reads). Elsewhere nothing is asked and requests go anonymously.
    std::string base = env("AZURE_POD_IDENTITY_AUTHORITY_HOST");
    // With no pod identity host, no client id and no "azure_vm" entry equal to "true", true is
    // returned with no source and no credentials origin, so requests go anonymously.
    if (base.empty() && client.empty() && env("azure_vm") != "true")
        return true;
    if (base.empty())
        base = "http://169.254.169.254";
    if (base.find("://") == std::string::npos)
        base = "http://" + base;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string origin = "the managed identity of the instance metadata service at " + base;
    r.source = credential_source_shared("azure-imds\n" + base + "\n" + client, [&]() {
        // The last argument is the source's timeout in seconds.
        return azure_imds_source(origin, base, client, 1);
    });
    // Nothing is fetched yet, and a machine without an identity gives none.
    r.credentials_origin = origin + ", if this machine has one (asked at the first request; "
                                    "anonymous otherwise)";
    return true;
}

// Applies the header's precedence to account, endpoint and credentials in turn. Everything is
// built in a local, so out stays untouched on any false return.
bool azure_resolver::run(azure_resolution &out, std::string &error)
{
    azure_resolution r;
    std::string text = in_.connection_string;
    cs_name_ = "the connection_string argument of nimbraConfigAzure()";
    // The argument shadows the variable entirely: the variable's string is parsed only when no
    // argument string is given, and cs_name_ follows whichever one is used.
    if (text.empty()) {
        text = env("AZURE_STORAGE_CONNECTION_STRING");
        cs_name_ = "AZURE_STORAGE_CONNECTION_STRING";
    }
    if (!text.empty()) {
        std::string why;
        if (!azure_parse_connection_string(text, cs_, why)) {
            error = cs_name_ + ": " + why;
            return false;
        }
    }
    // The parser accepts only "true", in any case, for this name, so development is true exactly
    // when the setting is present.
    const bool development = lower_ascii(cs("usedevelopmentstorage")) == "true";
    auto in_cs = [&](const char *name) { return name + std::string(" in ") + cs_name_; };

    // Account.
    if (!in_.account_name.empty()) {
        r.account_name = in_.account_name;
        r.account_origin = kAzureArguments;
    } else if (!cs("accountname").empty()) {
        r.account_name = cs("accountname");
        r.account_origin = in_cs("AccountName");
    } else if (development) {
        r.account_name = kDevAccount;
        r.account_origin = in_cs("UseDevelopmentStorage=true");
    } else if (!env("AZURE_STORAGE_ACCOUNT").empty()) {
        r.account_name = env("AZURE_STORAGE_ACCOUNT");
        r.account_origin = "AZURE_STORAGE_ACCOUNT";
    }
    // The portal's SAS connection strings name the account in BlobEndpoint only.

    // Endpoint and suffix.
    const std::string protocol = lower_ascii(cs("defaultendpointsprotocol"));
    // The argument and the variable are taken as the whole host suffix, while the connection
    // string's EndpointSuffix gets "blob." put in front of it: "core.windows.net" becomes
    // "blob.core.windows.net".
    if (!in_.endpoint_suffix.empty()) {
        r.endpoint_suffix = in_.endpoint_suffix;
    } else if (!cs("endpointsuffix").empty()) {
        r.endpoint_suffix = "blob." + cs("endpointsuffix");
    } else {
        r.endpoint_suffix = env("AZURE_STORAGE_ENDPOINT_SUFFIX");
    }
    if (!in_.endpoint.empty()) {
        r.endpoint = in_.endpoint;
        r.endpoint_origin = kAzureArguments;
    } else if (!cs("blobendpoint").empty()) {
        r.endpoint = cs("blobendpoint");
        r.endpoint_origin = in_cs("BlobEndpoint");
    } else if (development) {
        std::string proxy = cs("developmentstorageproxyuri");
        std::string host = "http://127.0.0.1";
        if (!proxy.empty()) {
            while (!proxy.empty() && proxy.back() == '/')
                proxy.pop_back();
            host = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
        }
        r.endpoint = host + ":10000/" + kDevAccount;
        r.endpoint_origin = in_cs("UseDevelopmentStorage=true");
    } else if (protocol == "http" && !r.account_name.empty()) {
        // The suffix assumes https; plain http needs the whole endpoint.
        r.endpoint = "http://" + r.account_name + "." +
                     (r.endpoint_suffix.empty() ? std::string("blob.core.windows.net") : r.endpoint_suffix);
        r.endpoint_origin = in_cs("DefaultEndpointsProtocol=http");
    } else if (!env("AZURE_STORAGE_BLOB_ENDPOINT").empty()) {
        r.endpoint = env("AZURE_STORAGE_BLOB_ENDPOINT");
        r.endpoint_origin = "AZURE_STORAGE_BLOB_ENDPOINT";
    }

    if (r.account_name.empty() && !r.endpoint.empty()) {
        r.account_name = account_of_endpoint(r.endpoint);
        if (!r.account_name.empty())
            r.account_origin = "the endpoint (" + r.endpoint_origin + ")";
    }

    // Credentials.
    bool done = in_.anonymous;
    // Arguments are taken as a group: if any one of the three is set, all three are copied, empty
    // ones included, and nothing later is consulted. Anonymous skips this and every step below,
    // leaving no credentials and no origin.
    if (!done && (!in_.account_key.empty() || !in_.sas_token.empty() || !in_.access_token.empty())) {
        r.account_key = in_.account_key;
        r.sas_token = in_.sas_token;
        r.access_token = in_.access_token;
        r.credentials_origin = kAzureArguments;
        done = true;
    }
    if (!done && !cs("accountkey").empty()) {
        r.account_key = cs("accountkey");
        r.credentials_origin = in_cs("AccountKey");
        done = true;
    }
    if (!done && !cs("sharedaccesssignature").empty()) {
        r.sas_token = cs("sharedaccesssignature");
        r.credentials_origin = in_cs("SharedAccessSignature");
        done = true;
    }
    if (!done && development) {
        r.account_key = kDevKey;
        r.credentials_origin = "the development account's published key (" +
                               in_cs("UseDevelopmentStorage=true") + ")";
        done = true;
    }
    // Each entry pairs a variable with the azure_resolution member it fills through a pointer to
    // member, so the loop below applies one rule to all three.
    const struct {
        const char *variable;
        std::string azure_resolution::*field;
    } singles[] = {{"AZURE_STORAGE_KEY", &azure_resolution::account_key},
                   {"AZURE_STORAGE_SAS_TOKEN", &azure_resolution::sas_token},
                   {"AZURE_STORAGE_ACCESS_TOKEN", &azure_resolution::access_token}};
    for (const auto &single : singles) {
        // done stops the loop after the first set variable in table order: AZURE_STORAGE_KEY beats
        // the SAS token, which beats the access token.
        if (!done && !env(single.variable).empty()) {
            r.*single.field = env(single.variable);
            r.credentials_origin = single.variable;
            done = true;
        }
    }
    if (!done) {
        // An Entra error aborts the whole resolution. A source that did not set its own origin
        // text (every source but the metadata service) takes the origin the source reports.
        if (!entra(r, error))
            return false;
        if (r.source && r.credentials_origin.empty())
            r.credentials_origin = r.source->origin();
    }
    out = std::move(r);
    return true;
}

}  // namespace

// Splits on ';' and each part at its first '=', so values may themselves contain '=', as SAS
// tokens and base64 keys do. Names are trimmed and lower-cased, values trimmed, and a repeated
// name keeps its last value.
bool azure_parse_connection_string(const std::string &text,
                                   std::map<std::string, std::string> &settings, std::string &error)
{
    std::map<std::string, std::string> parsed;
    size_t start = 0;
    int part = 0;
    // The <= lets the text after the last ';' be read, and for a trailing ';' it runs one final
    // empty pass: "a=b;" visits "a=b" and then "".
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = trim_blanks(text.substr(start, end - start));
        start = end + 1;
        if (item.empty())
            continue;  // "a=b;;" and a trailing ';' are common
        // part counts only non-empty parts, so in "a=b;;c" the message blames part 2.
        part++;
        size_t equals = item.find('=');
        if (equals == std::string::npos || trim_blanks(item.substr(0, equals)).empty()) {
            error = "part " + std::to_string(part) + " is not Name=value";
            return false;
        }
        parsed[lower_ascii(trim_blanks(item.substr(0, equals)))] = trim_blanks(item.substr(equals + 1));
    }
    if (parsed.empty()) {
        error = "the connection string has no Name=value part";
        return false;
    }
    // Only these two settings have their values checked; every other name, known or not, is stored
    // as given.
    auto development = parsed.find("usedevelopmentstorage");
    if (development != parsed.end() && lower_ascii(development->second) != "true") {
        error = "UseDevelopmentStorage must be true, not '" + development->second + "'";
        return false;
    }
    auto protocol = parsed.find("defaultendpointsprotocol");
    if (protocol != parsed.end() && lower_ascii(protocol->second) != "http" && lower_ascii(protocol->second) != "https") {
        error = "DefaultEndpointsProtocol must be http or https, not '" + protocol->second + "'";
        return false;
    }
    settings = std::move(parsed);
    return true;
}

bool azure_resolve(const azure_inputs &inputs, azure_resolution &out, std::string &error)
{
    azure_resolver r(inputs);
    return r.run(out, error);
}
