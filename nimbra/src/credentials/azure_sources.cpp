// Entra ID's token sources; the contract is in azure_sources.h.
#include "credentials/azure_sources.h"

#include "credentials/http_fetch.h"
#include "credentials/oauth.h"

namespace {

// Builds the form-encoded POST that both Entra token grants send to url; the caller supplies the
// encoded body.
http_exchange token_post(const std::string &url, const std::string &body)
{
    http_exchange request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    request.body = body;
    return request;
}

// Client credentials grant with a fixed secret. The secret is wiped when the source is destroyed,
// and it is encoded into a new request body on every fetch.
class client_secret_source : public credential_source {
public:
    client_secret_source(std::string origin, std::string url, std::string client_id, std::string secret)
        : credential_source(std::move(origin)), url_(std::move(url)), client_id_(std::move(client_id)),
          secret_(std::move(secret)) {}
    ~client_secret_source() override { oauth_wipe(secret_); }

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        // Every value passes through oauth_form_encode, so a '&', '=' or '+' in a secret cannot
        // split the body into other fields.
        http_exchange request = token_post(
            url_, "grant_type=client_credentials&client_id=" + oauth_form_encode(client_id_) +
                      "&client_secret=" + oauth_form_encode(secret_) +
                      "&scope=" + oauth_form_encode(AZURE_STORAGE_SCOPE));
        return oauth_token_exchange(request, now, "Microsoft Entra ID at " + url_, out, error);
    }

private:
    std::string url_, client_id_, secret_;
};

// Client assertion grant: the token file is read again on every fetch, so a file rewritten between
// fetches sends its new contents the next time.
class workload_identity_source : public credential_source {
public:
    workload_identity_source(std::string origin, std::string url, std::string client_id,
                             std::string token_file)
        : credential_source(std::move(origin)), url_(std::move(url)), client_id_(std::move(client_id)),
          token_file_(std::move(token_file)) {}

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        std::string assertion;
        // An unreadable file fails this fetch with the reader's error before any request is made.
        if (!oauth_read_file(token_file_, true, assertion, error))
            return CREDENTIALS_FAILED;
        http_exchange request = token_post(
            url_, "grant_type=client_credentials&client_id=" + oauth_form_encode(client_id_) +
                      "&client_assertion_type=" +
                      oauth_form_encode("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
                      "&client_assertion=" + oauth_form_encode(assertion) +
                      "&scope=" + oauth_form_encode(AZURE_STORAGE_SCOPE));
        // The local copy of the file's contents is wiped once it has been encoded into the body.
        oauth_wipe(assertion);
        return oauth_token_exchange(request, now, "Microsoft Entra ID at " + url_, out, error);
    }

private:
    std::string url_, client_id_, token_file_;
};

// Asks the instance metadata service at base_url_ for a storage token, with the timeout its
// factory was given; a non-empty client_id_ selects a user-assigned identity.
class azure_instance_metadata : public credential_source {
public:
    azure_instance_metadata(std::string origin, std::string base_url, std::string client_id, long timeout_s)
        : credential_source(std::move(origin)), base_url_(std::move(base_url)),
          client_id_(std::move(client_id)), timeout_s_(timeout_s) {}

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        http_exchange request;
        request.url = base_url_ + "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" +
                      oauth_form_encode(AZURE_STORAGE_RESOURCE);
        if (!client_id_.empty())
            request.url += "&client_id=" + oauth_form_encode(client_id_);
        request.headers.push_back("Metadata: true");
        // Off Azure nothing answers, and an Azure machine without an identity
        // answers with an error: either way requests go anonymously, as long as
        // the service never gave a token before.
        const credential_status status = oauth_metadata_exchange(
            request, timeout_s_, now, "the instance metadata service", ever_ready_, out, error);
        // A failure while ever_ready_ is false becomes CREDENTIALS_NONE with the error cleared;
        // once ever_ready_ is true, failures are passed on.
        if (status == CREDENTIALS_FAILED && !ever_ready_) {
            error.clear();
            return CREDENTIALS_NONE;
        }
        return status;
    }

private:
    std::string base_url_, client_id_;
    long timeout_s_;
    bool ever_ready_ = false;
};

// Managed identity endpoint: the header value is sent as X-IDENTITY-HEADER on every fetch and
// wiped when the source is destroyed.
class identity_endpoint_source : public credential_source {
public:
    identity_endpoint_source(std::string origin, std::string endpoint, std::string header,
                             std::string client_id)
        : credential_source(std::move(origin)), endpoint_(std::move(endpoint)),
          header_(std::move(header)), client_id_(std::move(client_id)) {}
    ~identity_endpoint_source() override { oauth_wipe(header_); }

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        http_exchange request;
        request.url = endpoint_ + (endpoint_.find('?') == std::string::npos ? "?" : "&") +
                      "api-version=2019-08-01&resource=" + oauth_form_encode(AZURE_STORAGE_RESOURCE);
        if (!client_id_.empty())
            request.url += "&client_id=" + oauth_form_encode(client_id_);
        request.headers.push_back("X-IDENTITY-HEADER: " + header_);
        return oauth_token_exchange(request, now, "the identity endpoint", out, error);
    }

private:
    std::string endpoint_, header_, client_id_;
};

}  // namespace

// Each factory moves its arguments into a new source and returns it as the base type.
std::shared_ptr<credential_source> azure_client_secret_source(std::string origin, std::string token_url,
                                                              std::string client_id,
                                                              std::string client_secret)
{
    return std::make_shared<client_secret_source>(std::move(origin), std::move(token_url),
                                                  std::move(client_id), std::move(client_secret));
}

std::shared_ptr<credential_source> azure_workload_identity_source(std::string origin,
                                                                  std::string token_url,
                                                                  std::string client_id,
                                                                  std::string token_file)
{
    return std::make_shared<workload_identity_source>(std::move(origin), std::move(token_url),
                                                      std::move(client_id), std::move(token_file));
}

std::shared_ptr<credential_source> azure_imds_source(std::string origin, std::string base_url,
                                                     std::string client_id, long timeout_s)
{
    return std::make_shared<azure_instance_metadata>(std::move(origin), std::move(base_url), std::move(client_id),
                                         timeout_s);
}

std::shared_ptr<credential_source> azure_identity_endpoint_source(std::string origin,
                                                                  std::string endpoint,
                                                                  std::string header,
                                                                  std::string client_id)
{
    return std::make_shared<identity_endpoint_source>(std::move(origin), std::move(endpoint),
                                                      std::move(header), std::move(client_id));
}
