// The token sources' way to the network; the contract is in http_fetch.h.
#include "credentials/http_fetch.h"

namespace {

// Set once at load (before any token source runs), on R's thread.
http_fetcher installed = nullptr;

}  // namespace

void set_http_fetcher(http_fetcher fetcher)
{
    installed = fetcher;
}

bool http_fetch(const http_exchange &request, http_answer &answer, std::string &error)
{
    answer = http_answer();
    if (installed == nullptr) {
        error = "no transport is installed for token requests";
        return false;
    }
    return installed(request, answer, error);
}

std::string http_body_excerpt(const std::string &body)
{
    std::string text = body.substr(0, 300);
    for (char &c : text) {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    }
    return text;
}
