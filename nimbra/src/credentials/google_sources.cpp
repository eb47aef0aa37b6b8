// Google's token sources; the contract is in google_sources.h.
#include "credentials/google_sources.h"

#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "credentials/http_fetch.h"
#include "credentials/oauth.h"

namespace {

using json = nlohmann::json;

// Deleters so that OpenSSL objects are freed on every early return.
struct pkey_deleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct bio_deleter {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct md_deleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

// An encrypted key would make OpenSSL ask for a passphrase on the terminal;
// key files of service accounts are never encrypted, so none is given.
int no_passphrase(char *, int, int, void *)
{
    return 0;
}

pkey_ptr parse_key(const std::string &pem, std::string &error)
{
    if (pem.find("-----BEGIN") == std::string::npos) {
        error = "the private_key is not a PEM private key (no '-----BEGIN' line)";
        return nullptr;
    }
    // A read-only BIO over pem's own bytes; pem outlives it within this function.
    std::unique_ptr<BIO, bio_deleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        error = "out of memory";
        return nullptr;
    }
    pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    // Clears OpenSSL's error queue so a failed read leaves nothing behind for later, unrelated
    // OpenSSL calls.
    ERR_clear_error();
    if (!key) {
        error = "the private_key is not a PEM private key that OpenSSL can read";
        return nullptr;
    }
    // Only RSA keys are accepted, because the header names RS256.
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
        error = "the private_key is not an RSA key (Google signs with RS256)";
        return nullptr;
    }
    return key;
}

bool sign_rs256(EVP_PKEY *key, const std::string &input, std::string &signature)
{
    std::unique_ptr<EVP_MD_CTX, md_deleter> context(EVP_MD_CTX_new());
    size_t length = 0;
    // The first EVP_DigestSignFinal call, given a null buffer, only reports the signature's
    // maximum length.
    bool ok = context && EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSignUpdate(context.get(), input.data(), input.size()) == 1 &&
              EVP_DigestSignFinal(context.get(), nullptr, &length) == 1;
    if (ok) {
        signature.assign(length, '\0');
        ok = EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char *>(&signature[0]),
                                 &length) == 1;
        // The second call stores the actual length, which may be shorter than that maximum.
        signature.resize(length);
    }
    ERR_clear_error();
    return ok;
}

bool assertion_with(EVP_PKEY *key, const google_service_account &account, int64_t now,
                    std::string &assertion, std::string &error)
{
    json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!account.key_id.empty())
        header["kid"] = account.key_id;
    // The assertion is valid for one hour from `now`, and its audience is the token endpoint it is
    // sent to.
    json claims = {{"iss", account.email},
                   {"scope", GOOGLE_STORAGE_SCOPE},
                   {"aud", account.token_uri},
                   {"iat", now},
                   {"exp", now + 3600}};
    // The JWS signing input: base64url header, a dot, then the base64url claims. The signature is
    // appended as a third part.
    const std::string input = oauth_base64url(header.dump()) + "." + oauth_base64url(claims.dump());
    std::string signature;
    if (!sign_rs256(key, input, signature)) {
        error = "OpenSSL could not sign the token request with the private_key";
        return false;
    }
    assertion = input + "." + oauth_base64url(signature);
    return true;
}

class service_account_source : public credential_source {
public:
    service_account_source(std::string origin, google_service_account account, pkey_ptr key)
        : credential_source(std::move(origin)), account_(std::move(account)), key_(std::move(key))
    {
        oauth_wipe(account_.private_key);  // OpenSSL's form is all that is needed from now on
    }

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        std::string assertion;
        // A fresh assertion on every fetch, so iat and exp follow the `now` of that fetch.
        if (!assertion_with(key_.get(), account_, now, assertion, error))
            return CREDENTIALS_FAILED;
        http_exchange request;
        request.method = "POST";
        request.url = account_.token_uri;
        request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
        // The assertion is not form-encoded: base64url characters and dots need no escaping in a
        // form body.
        request.body = "grant_type=" + oauth_form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                       "&assertion=" + assertion;
        // The request body keeps its own copy of the assertion, so the local one can be wiped.
        oauth_wipe(assertion);
        return oauth_token_exchange(request, now, "the token endpoint " + account_.token_uri, out, error);
    }

private:
    google_service_account account_;
    pkey_ptr key_;
};

class authorized_user_source : public credential_source {
public:
    authorized_user_source(std::string origin, std::string client_id, std::string client_secret,
                           std::string refresh_token, std::string token_uri)
        : credential_source(std::move(origin)), client_id_(std::move(client_id)),
          client_secret_(std::move(client_secret)), refresh_token_(std::move(refresh_token)),
          token_uri_(std::move(token_uri)) {}
    ~authorized_user_source() override
    {
        // Only the secrets are wiped; the client id and the token URI are not secret.
        oauth_wipe(client_secret_);
        oauth_wipe(refresh_token_);
    }

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        http_exchange request;
        request.method = "POST";
        request.url = token_uri_;
        request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
        // Every secret is form-encoded, since client secrets and refresh tokens may contain
        // characters such as '/' or '+'.
        request.body = "grant_type=refresh_token&client_id=" + oauth_form_encode(client_id_) +
                       "&client_secret=" + oauth_form_encode(client_secret_) +
                       "&refresh_token=" + oauth_form_encode(refresh_token_);
        return oauth_token_exchange(request, now, "the token endpoint " + token_uri_, out, error);
    }

private:
    std::string client_id_, client_secret_, refresh_token_, token_uri_;
};

class metadata_source : public credential_source {
public:
    metadata_source(std::string origin, std::string base_url, long timeout_s)
        : credential_source(std::move(origin)), base_url_(std::move(base_url)), timeout_s_(timeout_s) {}

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        http_exchange request;
        request.url = base_url_ + "/computeMetadata/v1/instance/service-accounts/default/token";
        request.headers.push_back("Metadata-Flavor: Google");
        // Off Google Cloud nothing answers: requests go anonymously, as long
        // as the server never answered before.
        return oauth_metadata_exchange(request, timeout_s_, now, "the metadata server", ever_ready_,
                                       out, error);
    }

private:
    std::string base_url_;
    long timeout_s_;
    // Starts false: no answer has been seen from the metadata server yet.
    bool ever_ready_ = false;
};

}  // namespace

std::shared_ptr<credential_source> google_service_account_source(std::string origin,
                                                                 const google_service_account &account,
                                                                 std::string &error)
{
    // The key is parsed when the source is made, so a bad key fails during resolution, not at the
    // first request.
    pkey_ptr key = parse_key(account.private_key, error);
    if (!key)
        return nullptr;
    return std::make_shared<service_account_source>(std::move(origin), account, std::move(key));
}

std::shared_ptr<credential_source> google_authorized_user_source(std::string origin,
                                                                 std::string client_id,
                                                                 std::string client_secret,
                                                                 std::string refresh_token,
                                                                 std::string token_uri)
{
    return std::make_shared<authorized_user_source>(std::move(origin), std::move(client_id),
                                                    std::move(client_secret), std::move(refresh_token),
                                                    std::move(token_uri));
}

std::shared_ptr<credential_source> google_metadata_source(std::string origin, std::string base_url,
                                                          long timeout_s)
{
    return std::make_shared<metadata_source>(std::move(origin), std::move(base_url), timeout_s);
}

bool google_signed_assertion(const google_service_account &account, int64_t now,
                             std::string &assertion, std::string &error)
{
    // The key is parsed again on every call; nothing is cached between calls.
    pkey_ptr key = parse_key(account.private_key, error);
    return key && assertion_with(key.get(), account, now, assertion, error);
}
