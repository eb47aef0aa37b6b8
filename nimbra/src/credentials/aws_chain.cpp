// The AWS resolution order; the contract is in aws_chain.h.
#include "credentials/aws_chain.h"

#include <time.h>

#include <vector>

#include "credentials/aws_sources.h"
#include "credentials/aws_sso.h"
#include "credentials/ini.h"
#include "credentials/oauth.h"
#include "util/redact.h"

namespace {

// Origin text recorded when the region, endpoint or credentials come straight from the caller's
// inputs rather than from the environment or a file.
const char kAwsArguments[] = "the arguments of nimbraConfigS3()";

// One of the two shared files, as it was read.
struct shared_file {
    std::string path;     // where it is read from
    std::string display;  // how messages name it: "~/.aws/config" or the path given
    // Profiles keep pointers into these sections and values, so this ini must not be reloaded or
    // moved while any profile built from it is in use.
    ini_file ini;
};

// One key of a profile and the file it came from.
struct profile_entry {
    // Both pointers borrow from the resolver's shared_file members and stay valid only as long as
    // those members are unchanged.
    const ini_value *value = nullptr;
    const shared_file *file = nullptr;
};

struct profile {
    std::string name;
    bool exists = false;
    std::map<std::string, profile_entry> merged;        // config, overridden by credentials
    const ini_section *config_section = nullptr;
    const ini_section *credentials_section = nullptr;

    // Returns null only when neither file has the key; a key set to an empty value gives a
    // non-null empty string, which static_keys uses to tell "set but empty" from "absent".
    const std::string *get(const std::string &key) const
    {
        auto found = merged.find(key);
        return found == merged.end() ? nullptr : &found->second.value->text;
    }
    // Absent and empty values both come back as "", so callers using text() cannot tell them
    // apart.
    std::string text(const std::string &key) const
    {
        const std::string *value = get(key);
        return value == nullptr ? std::string() : *value;
    }
    // Used in error messages and origins; for example, "region" taken from the config file with
    // the default path gives "profile 'dev' in ~/.aws/config", and an absent key still names the
    // profile with "?" for the file.
    std::string where(const std::string &key) const
    {
        auto found = merged.find(key);
        const shared_file *file = found == merged.end() ? nullptr : found->second.file;
        return "profile '" + name + "' in " + (file != nullptr ? file->display : std::string("?"));
    }
};

// Lowercases ASCII letters only and then compares whole strings, so "TRUE" and "True" count as
// true while "1", "yes" or "true " do not.
bool truthy(const std::string &text)
{
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "true";
}

// The name of a config file section: "default", "profile x" (also with a
// quoted name), "services x"; `kind` receives "profile" or "services".
bool config_section_name(const std::string &section, const char *kind, std::string &name)
{
    // The rfind(kind, 0) test is a cheap prefix check; the split must then give exactly two words
    // with the first equal to `kind`, so "profile dev" yields "dev" while "profiledev" (one word)
    // and "profile a b" (three words) are rejected.
    std::vector<std::string> words;
    if (section.rfind(kind, 0) != 0 || !aws_split_command(section, words) || words.size() != 2 ||
        words[0] != kind)
        return false;
    name = words[1];
    return true;
}

// A one-shot resolver: run loads both shared files, builds the merged profiles, then settles
// region, endpoint, addressing style and credentials in that order. Every helper that can fail
// stores its message through fail() and returns false; run copies error_ to the caller. It holds
// the inputs by reference, so they must outlive it.
class aws_resolver {
public:
    explicit aws_resolver(const aws_inputs &inputs) : in_(inputs) {}

    bool run(aws_resolution &out, std::string &error);

private:
    const aws_inputs &in_;
    shared_file config_, credentials_;
    // Filled once by build_profiles and not changed afterwards, so pointers returned by find stay
    // valid for the rest of run.
    std::map<std::string, profile> profiles_;
    // True only when the caller named a profile in the inputs; a profile picked through
    // AWS_PROFILE leaves it false. When true, the environment's keys and web identity variables
    // are not consulted.
    bool explicit_profile_ = false;
    std::string error_;

    // Reads the environment map passed in the inputs, not the process environment; an absent
    // variable and an empty one both give "".
    std::string env(const char *name) const
    {
        auto found = in_.env.find(name);
        return found == in_.env.end() ? std::string() : found->second;
    }
    bool load(shared_file &file, const char *variable, const char *default_name);
    void build_profiles();
    const profile *find(const std::string &name) const
    {
        auto found = profiles_.find(name);
        return found == profiles_.end() ? nullptr : &found->second;
    }
    std::string service_setting(const profile &p, const char *service, const char *key) const;
    bool sts_target(const profile &p, const std::string &fallback_region, aws_sts_target &target);

    bool static_keys(const profile &p, const ini_section *only, credential_set &keys,
                     std::string &origin, bool &found);
    bool web_identity(const profile &p, bool use_env, const std::string &region,
                      std::shared_ptr<credential_source> &source);
    bool assume_role(const profile &p, std::vector<std::string> &visited,
                     const std::string &region, std::shared_ptr<credential_source> &source);
    bool source_credentials(const profile &parent, const std::string &name,
                            std::vector<std::string> &visited, const std::string &region,
                            std::shared_ptr<credential_source> &source);
    bool profile_chain(const profile &p, bool use_env, const std::string &region,
                       credential_set &keys, std::shared_ptr<credential_source> &source,
                       std::string &origin, bool &found);
    bool single_sign_on(const profile &p, std::shared_ptr<credential_source> &source);
    bool container(std::shared_ptr<credential_source> &source);
    std::shared_ptr<credential_source> imds(const profile &p);
    // Keeps only the latest message and always returns false, so callers can write `return
    // fail(...)`.
    bool fail(const std::string &message)
    {
        error_ = message;
        return false;
    }
};

// A non-empty environment variable names the file directly; otherwise it is
// HOME/.aws/<default_name>. Without HOME the file keeps an empty path and display, which run's
// messages replace with "~/.aws/..." text. Only INI_READ_ERROR stops the resolution; any other
// result of ini_read_file is accepted with whatever ini it produced.
bool aws_resolver::load(shared_file &file, const char *variable, const char *default_name)
{
    std::string given = env(variable);
    if (!given.empty()) {
        file.path = given;
        file.display = given;
    } else {
        std::string home = env("HOME");
        if (home.empty())
            return true;  // no home: no default files
        file.path = home + "/.aws/" + default_name;
        file.display = std::string("~/.aws/") + default_name;
    }
    std::string why;
    if (ini_read_file(file.path, file.ini, why) == INI_READ_ERROR)
        return fail(file.display + ": " + why);
    return true;
}

// Config sections are walked first and credentials sections second, so a key present in both ends
// with the credentials file's value in `merged`. Config sections count only as "default" or
// "profile x", credentials sections by their bare name: "[profile dev]" in config and "[dev]" in
// credentials form one profile "dev", while a bare "[dev]" in config is ignored.
void aws_resolver::build_profiles()
{
    for (const ini_section &section : config_.ini.sections) {
        std::string name;
        if (section.name == "default")
            name = "default";
        else if (!config_section_name(section.name, "profile", name))
            continue;
        // Creates the profile on first sight; a later section mapping to the same name overwrites
        // keys of the same name and replaces the section pointer.
        profile &p = profiles_[name];
        p.name = name;
        p.exists = true;
        p.config_section = &section;
        for (const auto &entry : section.entries)
            p.merged[entry.first] = profile_entry{&entry.second, &config_};
    }
    for (const ini_section &section : credentials_.ini.sections) {
        profile &p = profiles_[section.name];
        p.name = section.name;
        p.exists = true;
        p.credentials_section = &section;
        for (const auto &entry : section.entries)
            p.merged[entry.first] = profile_entry{&entry.second, &credentials_};
    }
}

// A setting of `service` for the profile: its services section's nested
// "service = key = value", else nothing.
std::string aws_resolver::service_setting(const profile &p, const char *service, const char *key) const
{
    std::string services = p.text("services");
    if (services.empty())
        return std::string();
    for (const ini_section &section : config_.ini.sections) {
        std::string name;
        if (!config_section_name(section.name, "services", name) || name != services)
            continue;
        const ini_value *value = section.find(service);
        const std::string *setting = value == nullptr ? nullptr : value->nested_value(key);
        return setting == nullptr ? std::string() : *setting;
    }
    return std::string();
}

// The STS endpoint and region of a role; false when the endpoint would send
// a web identity token or a signature in clear to another host.
bool aws_resolver::sts_target(const profile &p, const std::string &fallback_region,
                          aws_sts_target &target)
{
    // The profile's own region outranks the caller's resolved region; us-east-1 is filled in only
    // after the endpoint is chosen, so with no region at all the global endpoint is used.
    target.region = p.text("region");
    if (target.region.empty())
        target.region = fallback_region;
    std::string origin;
    // AWS_ENDPOINT_URL_STS wins over AWS_ENDPOINT_URL because the loop fills the endpoint only
    // while it is still empty.
    for (const char *variable : {"AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL"}) {
        if (target.endpoint.empty() && !env(variable).empty()) {
            target.endpoint = env(variable);
            origin = variable;
        }
    }
    if (target.endpoint.empty()) {
        target.endpoint = service_setting(p, "sts", "endpoint_url");
        origin = "the sts endpoint_url of services '" + p.text("services") + "' (" + p.where("services") + ")";
    }
    // The profile's general endpoint_url also applies to STS when nothing more specific is set.
    if (target.endpoint.empty()) {
        target.endpoint = p.text("endpoint_url");
        origin = "endpoint_url of " + p.where("endpoint_url");
    }
    if (target.endpoint.empty()) {
        target.endpoint = target.region.empty()
            ? std::string("https://sts.amazonaws.com")
            : "https://sts." + target.region + ".amazonaws.com";
    } else if (!oauth_url_allowed(target.endpoint)) {
        return fail("the STS endpoint '" + redact_url(target.endpoint) + "' (" + origin +
                    ") is not allowed (use https; plain http is accepted only for loopback hosts)");
    }
    if (target.region.empty())
        target.region = "us-east-1";
    return true;
}

// Keys of the profile (only those of `only` when it is not null).
bool aws_resolver::static_keys(const profile &p, const ini_section *only, credential_set &keys,
                           std::string &origin, bool &found)
{
    // Returns true with `found` false when neither key exists, so callers move on to the next
    // source; one key without the other, or an empty value, is an error rather than a skip. With
    // `only` null the merged view is used, so the id and the secret may come from different files.
    found = false;
    auto pick = [&](const char *key) -> const std::string * {
        if (only != nullptr)
            return only->text(key);
        return p.get(key);
    };
    const std::string *id = pick("aws_access_key_id");
    const std::string *secret = pick("aws_secret_access_key");
    if (id == nullptr && secret == nullptr)
        return true;
    // With the merged view the message names the file of the id when there is one, else that of
    // the secret; with `only`, the file is chosen by comparing the section pointer with the
    // profile's credentials section.
    std::string where = only == nullptr ? p.where(id != nullptr ? "aws_access_key_id"
                                                                : "aws_secret_access_key")
                                        : "profile '" + p.name + "' in " +
                                              (only == p.credentials_section ? credentials_.display
                                                                             : config_.display);
    if (id == nullptr || secret == nullptr || id->empty() || secret->empty()) {
        return fail(where + " has only one of aws_access_key_id and aws_secret_access_key");
    }
    keys.id = *id;
    keys.secret = *secret;
    // aws_session_token is preferred and aws_security_token is the fallback name; with neither,
    // keys.token keeps what it held.
    const std::string *token = pick("aws_session_token");
    if (token == nullptr)
        token = pick("aws_security_token");
    if (token != nullptr)
        keys.token = *token;
    origin = where;
    found = true;
    return true;
}

// Returns true with `source` untouched when no token file is set. use_env is false for source
// profiles and for an explicitly named profile; the token file and the role each fall back to the
// profile on their own, so an environment token file may pair with the profile's role_arn.
bool aws_resolver::web_identity(const profile &p, bool use_env, const std::string &region,
                            std::shared_ptr<credential_source> &source)
{
    std::string token_file = use_env ? env("AWS_WEB_IDENTITY_TOKEN_FILE") : std::string();
    bool from_env = !token_file.empty();
    if (token_file.empty())
        token_file = p.text("web_identity_token_file");
    if (token_file.empty())
        return true;
    std::string role_arn = use_env ? env("AWS_ROLE_ARN") : std::string();
    if (role_arn.empty())
        role_arn = p.text("role_arn");
    if (role_arn.empty()) {
        return fail(std::string("a web identity token file is set (") +
                    (from_env ? "AWS_WEB_IDENTITY_TOKEN_FILE" : p.where("web_identity_token_file")) +
                    ") but no role: set AWS_ROLE_ARN or role_arn");
    }
    std::string session = use_env ? env("AWS_ROLE_SESSION_NAME") : std::string();
    if (session.empty())
        session = p.text("role_session_name");
    // Without a configured name, the session is "nimbra-session-" followed by the current seconds
    // since the epoch.
    if (session.empty())
        session = "nimbra-session-" + std::to_string((long long) time(nullptr));
    aws_sts_target sts;
    if (!sts_target(p, region, sts))
        return false;
    std::string origin = "the web identity token file " + token_file + " (role " + role_arn + ")";
    // The key lists every input that shapes the source, so two resolutions with identical inputs
    // produce the same key.
    std::string key = "web-identity\n" + token_file + "\n" + role_arn + "\n" + sts.endpoint + "\n" +
                      sts.region;
    source = credential_source_shared(key, [&]() {
        return aws_web_identity_source(origin, sts, token_file, role_arn, session);
    });
    return true;
}

bool aws_resolver::assume_role(const profile &p, std::vector<std::string> &visited,
                           const std::string &region, std::shared_ptr<credential_source> &source)
{
    // The name is pushed before the parent is resolved so that source_credentials can spot a loop
    // through this profile; it is popped only on success, since any failure ends the whole
    // resolution.
    visited.push_back(p.name);
    std::string source_profile = p.text("source_profile");
    std::string credential_source_name = p.text("credential_source");
    // Comparing the two emptinesses catches both "both set" and "neither set" with one test.
    if (source_profile.empty() == credential_source_name.empty()) {
        return fail(p.where("role_arn") +
                    " has role_arn and needs exactly one of source_profile and credential_source");
    }
    std::shared_ptr<credential_source> parent;
    std::string parent_text;
    if (!source_profile.empty()) {
        if (!source_credentials(p, source_profile, visited, region, parent))
            return false;
        parent_text = "profile '" + source_profile + "'";
    } else if (credential_source_name == "Environment") {
        // The environment's keys are read here whatever explicit_profile_ says: the profile asked
        // for them by name.
        std::string id = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY");
        if (id.empty() || secret.empty()) {
            return fail(p.where("credential_source") +
                        " takes its credentials from the environment, but AWS_ACCESS_KEY_ID "
                        "and AWS_SECRET_ACCESS_KEY are not both set");
        }
        credential_set keys;
        keys.id = id;
        keys.secret = secret;
        keys.token = env("AWS_SESSION_TOKEN");
        parent = credential_source_shared(
            "static\nenvironment\n" + keys.id + "\n" + keys.secret + "\n" + keys.token,
            [&]() { return std::make_shared<static_credential_source>("the environment", keys); });
        parent_text = "the environment";
    } else if (credential_source_name == "EcsContainer") {
        if (!container(parent))
            return false;
        // container returns true with a null source when neither container variable is set; run
        // treats that as "no container", but a profile that names EcsContainer needs one.
        if (!parent) {
            return fail(p.where("credential_source") +
                        " names EcsContainer, but AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
                        "AWS_CONTAINER_CREDENTIALS_FULL_URI are not set");
        }
        parent_text = "the container credentials";
    } else if (credential_source_name == "Ec2InstanceMetadata") {
        // An explicit Ec2InstanceMetadata source is used whatever AWS_EC2_METADATA_DISABLED says;
        // only run's final fallback consults that variable.
        parent = imds(p);
        parent_text = "the EC2 instance metadata";
    } else {
        return fail(p.where("credential_source") + " names the unknown credential_source '" +
                    credential_source_name +
                    "' (known: Environment, Ec2InstanceMetadata, EcsContainer)");
    }
    std::string role_arn = p.text("role_arn");
    std::string session = p.text("role_session_name");
    if (session.empty())
        session = "nimbra-session-" + std::to_string((long long) time(nullptr));
    long duration_s = 0;
    std::string duration = p.text("duration_seconds");
    if (!duration.empty()) {
        char *end = nullptr;
        // The whole string must parse in base 10 and be positive: "3600" gives 3600, while "3600s"
        // and "0" fail; an empty setting leaves 0.
        duration_s = strtol(duration.c_str(), &end, 10);
        if (*end != '\0' || duration_s <= 0)
            return fail(p.where("duration_seconds") + ": duration_seconds '" + duration +
                        "' is not a number of seconds");
    }
    aws_sts_target sts;
    if (!sts_target(p, region, sts))
        return false;
    std::string origin = "role " + role_arn + " assumed with " + parent_text + " (" +
                         p.where("role_arn") + ")";
    std::string external_id = p.text("external_id");
    // The parent's address is part of the key, so two distinct parent sources with the same origin
    // text never share a role source.
    std::string key = "assume-role\n" + role_arn + "\n" + parent->origin() + "\n" +
                      std::to_string(reinterpret_cast<uintptr_t>(parent.get())) + "\n" +
                      sts.endpoint + "\n" + sts.region + "\n" + external_id + "\n" + duration;
    source = credential_source_shared(key, [&]() {
        return aws_assume_role_source(origin, parent, sts, role_arn, session, external_id,
                                      duration_s);
    });
    visited.pop_back();
    return true;
}

// The credentials a role profile assumes its role with: those of profile
// `name`.
bool aws_resolver::source_credentials(const profile &parent, const std::string &name,
                                  std::vector<std::string> &visited, const std::string &region,
                                  std::shared_ptr<credential_source> &source)
{
    const profile *p = find(name);
    if (p == nullptr) {
        return fail(parent.where("source_profile") + " names source_profile '" + name +
                    "', which does not exist");
    }
    credential_set keys;
    std::string origin;
    bool found = false;
    // Only the access key id is tested, so a profile holding just a secret goes down the role or
    // chain branches, not the static one.
    bool has_keys = p->get("aws_access_key_id") != nullptr;
    bool seen = false;
    for (const std::string &v : visited)
        seen = seen || v == name;
    // A role profile may name itself as its source when it holds the keys.
    if (seen && !(name == parent.name && has_keys)) {
        std::string path;
        for (const std::string &v : visited)
            path += v + " -> ";
        return fail("the source_profile settings form a loop: " + path + name + " (in " +
                    config_.display + " and " + credentials_.display + ")");
    }
    // Keys outrank the source profile's own role_arn, so the role chain stops at a profile with
    // keys.
    if (has_keys) {
        if (!static_keys(*p, nullptr, keys, origin, found))
            return false;
        std::string key = "static\n" + origin + "\n" + keys.id + "\n" + keys.secret + "\n" + keys.token;
        source = credential_source_shared(key, [&]() {
            return std::make_shared<static_credential_source>(origin, keys);
        });
        return true;
    }
    // A role profile recurses into assume_role, which pushes its name onto `visited`; a role with
    // a web identity token file falls through to profile_chain, where web_identity uses the
    // role_arn.
    if (p->get("role_arn") != nullptr && p->get("web_identity_token_file") == nullptr)
        return assume_role(*p, visited, region, source);
    if (!profile_chain(*p, false, region, keys, source, origin, found))
        return false;
    if (!found) {
        return fail(parent.where("source_profile") + " names source_profile '" + name +
                    "', which has no credentials");
    }
    // Static keys found by profile_chain leave `source` null, so they are wrapped here;
    // profile_chain sets a source only for web identity, SSO and credential_process.
    if (!source) {
        source = std::make_shared<static_credential_source>(origin, keys);
    }
    return true;
}

// Web identity, keys of the credentials file, credential_process, keys of the
// config file: what a profile yields after its role.
bool aws_resolver::profile_chain(const profile &p, bool use_env, const std::string &region,
                             credential_set &keys, std::shared_ptr<credential_source> &source,
                             std::string &origin, bool &found)
{
    // The order is web identity, IAM Identity Center, credentials-file keys, credential_process,
    // then config-file keys. `found` is true with either `keys` filled (static keys) or `source`
    // set (the other kinds); it stays false with true returned when the profile has none of them.
    found = false;
    if (!web_identity(p, use_env, region, source))
        return false;
    if (source) {
        origin = source->origin();
        found = true;
        return true;
    }
    if (!single_sign_on(p, source))
        return false;
    if (source) {
        origin = source->origin();
        found = true;
        return true;
    }
    if (p.credentials_section != nullptr) {
        if (!static_keys(p, p.credentials_section, keys, origin, found))
            return false;
        if (found)
            return true;
    }
    std::string command = p.text("credential_process");
    if (!command.empty()) {
        std::vector<std::string> words;
        // The split only checks the command line is well formed and non-empty; the source receives
        // the unsplit command.
        if (!aws_split_command(command, words) || words.empty())
            return fail(p.where("credential_process") + ": credential_process has an unclosed quote or is empty");
        origin = "the credential_process of " + p.where("credential_process");
        source = credential_source_shared("process\n" + command, [&]() {
            return aws_process_source(origin, command);
        });
        found = true;
        return true;
    }
    if (p.config_section != nullptr) {
        if (!static_keys(p, p.config_section, keys, origin, found))
            return false;
    }
    return true;
}

// IAM Identity Center: the profile's sso_session names a "[sso-session x]"
// section of the config file with the start URL and region, or the profile
// carries sso_start_url and sso_region itself (the older form); either way
// with sso_account_id and sso_role_name. The token is looked for only when
// credentials are needed: the user may sign in after configuring.
bool aws_resolver::single_sign_on(const profile &p, std::shared_ptr<credential_source> &source)
{
    const std::string session = p.text("sso_session");
    // sso_session takes precedence; the older form applies only when sso_session is empty and
    // sso_start_url is set.
    const bool legacy = session.empty() && !p.text("sso_start_url").empty();
    if (session.empty() && !legacy)
        return true;
    std::string region, region_where, cache_key;
    if (!session.empty()) {
        const ini_section *found = nullptr;
        // The loop does not stop at a match, so the last "[sso-session x]" section with the name
        // wins.
        for (const ini_section &section : config_.ini.sections) {
            std::string name;
            if (config_section_name(section.name, "sso-session", name) && name == session)
                found = &section;
        }
        if (found == nullptr) {
            return fail(p.where("sso_session") + " names sso_session '" + session + "', but " +
                        config_.display + " has no [sso-session " + session + "] section");
        }
        const std::string *start_url = found->text("sso_start_url");
        const std::string *session_region = found->text("sso_region");
        if (start_url == nullptr || start_url->empty() || session_region == nullptr ||
            session_region->empty()) {
            return fail("[sso-session " + session + "] in " + config_.display +
                        " needs both sso_start_url and sso_region");
        }
        region = *session_region;
        region_where = "[sso-session " + session + "] in " + config_.display;
        // The cache file is named from the session name in the newer form and from the start URL
        // in the older one, through aws_sso_cache_name.
        cache_key = session;
    } else {
        region = p.text("sso_region");
        region_where = p.where("sso_region");
        if (region.empty())
            return fail(p.where("sso_start_url") + " has sso_start_url but no sso_region");
        cache_key = p.text("sso_start_url");
    }
    if (!aws_sso_region_valid(region))
        return fail(region_where + ": sso_region '" + region + "' is not a region name such as eu-west-1");
    aws_sso_target target;
    target.account_id = p.text("sso_account_id");
    target.role_name = p.text("sso_role_name");
    if (target.account_id.empty() || target.role_name.empty()) {
        return fail(p.where(session.empty() ? "sso_start_url" : "sso_session") +
                    " signs in with IAM Identity Center and needs both sso_account_id and sso_role_name");
    }
    // The portal may be moved (a test service on loopback) by the SSO
    // service's own endpoint settings only: a general AWS_ENDPOINT_URL meant
    // for S3 must not receive the sign-in token.
    std::string origin_of_portal;
    target.portal = env("AWS_ENDPOINT_URL_SSO");
    origin_of_portal = "AWS_ENDPOINT_URL_SSO";
    if (target.portal.empty()) {
        target.portal = service_setting(p, "sso", "endpoint_url");
        origin_of_portal = "the sso endpoint_url of services '" + p.text("services") + "' (" +
                           p.where("services") + ")";
    }
    if (target.portal.empty()) {
        target.portal = "https://portal.sso." + region + ".amazonaws.com";
    } else if (!oauth_url_allowed(target.portal)) {
        return fail("the SSO portal '" + redact_url(target.portal) + "' (" + origin_of_portal +
                    ") is not allowed (use https; plain http is accepted only for loopback hosts)");
    }
    while (!target.portal.empty() && target.portal.back() == '/')
        target.portal.pop_back();
    const std::string name = aws_sso_cache_name(cache_key);
    // HOME comes from the inputs' environment map, as for the shared files.
    std::string home = env("HOME");
    if (home.empty())
        return fail(p.where("sso_account_id") + " signs in with IAM Identity Center, but there is no home "
                    "directory to find the sign-in's ~/.aws/sso/cache in");
    target.cache_file = home + "/.aws/sso/cache/" + name;
    target.cache_display = "~/.aws/sso/cache/" + name;
    target.login_profile = p.name;
    const std::string origin = "the IAM Identity Center role " + target.role_name + " of account " +
                               target.account_id + " (" + p.where("sso_account_id") + ")";
    // The key includes the login profile, so two profiles with the same account and role still get
    // separate sources.
    const std::string key = "sso\n" + target.cache_file + "\n" + target.portal + "\n" +
                            target.account_id + "\n" + target.role_name + "\n" + target.login_profile;
    source = credential_source_shared(key, [&]() { return aws_sso_source(origin, target); });
    return true;
}

bool aws_resolver::container(std::shared_ptr<credential_source> &source)
{
    // The relative URI outranks the full one and is appended to the fixed agent address; the URL
    // built from it is used only after the check below passes.
    std::string relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    std::string url;
    if (!relative.empty()) {
        url = "http://169.254.170.2" + relative;
        if (!aws_container_relative_uri_allowed(relative)) {
            return fail("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI '" + redact_url(relative) +
                        "' is not allowed: it must be a path (\"/v2/credentials/...\") on the "
                        "container agent's address 169.254.170.2");
        }
    } else if (!full.empty()) {
        if (!aws_container_url_allowed(full)) {
            return fail("AWS_CONTAINER_CREDENTIALS_FULL_URI '" + full +
                        "' is not allowed: plain http is accepted only for loopback hosts and "
                        "the container agent's addresses; use https");
        }
        url = full;
    } else {
        // Neither variable set: not an error, and `source` stays null so callers can tell.
        return true;
    }
    std::string token_file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    // A token file, when set, replaces the inline token: the inline variable is then not read at
    // all.
    std::string token = token_file.empty() ? env("AWS_CONTAINER_AUTHORIZATION_TOKEN") : std::string();
    std::string origin = "the container credentials endpoint " + url;
    source = credential_source_shared("container\n" + url + "\n" + token_file + "\n" + token, [&]() {
        return aws_container_source(origin, url, token, token_file);
    });
    return true;
}

std::shared_ptr<credential_source> aws_resolver::imds(const profile &p)
{
    // Precedence is the environment, then the profile, then the link-local default; trailing
    // slashes are stripped from any of them.
    std::string endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint.empty())
        endpoint = p.text("ec2_metadata_service_endpoint");
    if (endpoint.empty())
        endpoint = "http://169.254.169.254";
    while (!endpoint.empty() && endpoint.back() == '/')
        endpoint.pop_back();
    long timeout_s = 1;
    std::string timeout = env("AWS_METADATA_SERVICE_TIMEOUT");
    if (!timeout.empty()) {
        // Only a positive parse replaces the one-second default; trailing text is not checked, so
        // "5s" gives 5, while "abc" parses to 0 and is ignored.
        long value = strtol(timeout.c_str(), nullptr, 10);
        if (value > 0)
            timeout_s = value;
    }
    std::string origin = "the EC2 instance metadata service at " + endpoint;
    return credential_source_shared("imds\n" + endpoint, [&]() {
        return aws_imds_source(origin, endpoint, timeout_s);
    });
}

bool aws_resolver::run(aws_resolution &out, std::string &error)
{
    aws_resolution r;
    if (!load(config_, "AWS_CONFIG_FILE", "config") ||
        !load(credentials_, "AWS_SHARED_CREDENTIALS_FILE", "credentials")) {
        error = error_;
        return false;
    }
    build_profiles();

    // Only a profile given in the inputs makes the choice explicit; AWS_PROFILE selects a profile
    // without it.
    explicit_profile_ = !in_.profile.empty();
    std::string name = in_.profile;
    if (name.empty())
        name = env("AWS_PROFILE");
    const bool named = !name.empty();
    if (!named)
        name = "default";
    const profile *found = find(name);
    if (named && found == nullptr) {
        error = "the profile '" + name + "'" + (explicit_profile_ ? "" : " (from AWS_PROFILE)") +
                " is in neither " + (config_.display.empty() ? "~/.aws/config" : config_.display) +
                " nor " + (credentials_.display.empty() ? "~/.aws/credentials" : credentials_.display);
        return false;
    }
    profile empty;
    empty.name = name;
    const profile &p = found != nullptr ? *found : empty;
    if (found != nullptr)
        r.profile = name;

    // Region.
    if (!in_.region.empty()) {
        r.region = in_.region;
        r.region_origin = kAwsArguments;
    } else if (!env("AWS_REGION").empty()) {
        r.region = env("AWS_REGION");
        r.region_origin = "AWS_REGION";
    } else if (!env("AWS_DEFAULT_REGION").empty()) {
        r.region = env("AWS_DEFAULT_REGION");
        r.region_origin = "AWS_DEFAULT_REGION";
    } else if (!p.text("region").empty()) {
        r.region = p.text("region");
        r.region_origin = p.where("region");
    }

    // Endpoint.
    const bool ignore_configured = truthy(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) ||
                                   truthy(p.text("ignore_configured_endpoint_urls"));
    // An endpoint from the inputs is always used; configured ones are skipped when the ignore flag
    // is true in the environment or the profile. Their order is AWS_ENDPOINT_URL_S3,
    // AWS_ENDPOINT_URL, the services s3 endpoint_url, then the profile's endpoint_url.
    if (!in_.endpoint.empty()) {
        r.endpoint = in_.endpoint;
        r.endpoint_origin = kAwsArguments;
    } else if (!ignore_configured) {
        std::string service = service_setting(p, "s3", "endpoint_url");
        if (!env("AWS_ENDPOINT_URL_S3").empty()) {
            r.endpoint = env("AWS_ENDPOINT_URL_S3");
            r.endpoint_origin = "AWS_ENDPOINT_URL_S3";
        } else if (!env("AWS_ENDPOINT_URL").empty()) {
            r.endpoint = env("AWS_ENDPOINT_URL");
            r.endpoint_origin = "AWS_ENDPOINT_URL";
        } else if (!service.empty()) {
            r.endpoint = service;
            r.endpoint_origin = "services '" + p.text("services") + "' of " + p.where("services");
        } else if (!p.text("endpoint_url").empty()) {
            r.endpoint = p.text("endpoint_url");
            r.endpoint_origin = p.where("endpoint_url");
        }
    }

    // Addressing style, from the profile's nested s3 settings.
    auto s3 = p.merged.find("s3");
    if (s3 != p.merged.end()) {
        const std::string *style = s3->second.value->nested_value("addressing_style");
        // Only "path" (1) and "virtual" (0) are taken; any other value leaves r.path_style as it
        // was.
        if (style != nullptr && (*style == "path" || *style == "virtual")) {
            r.path_style = *style == "path" ? 1 : 0;
            r.path_style_origin = p.where("s3");
        }
    }

    // Credentials.
    const bool anonymous = in_.anonymous || truthy(env("AWS_NO_SIGN_REQUEST"));
    bool done = anonymous;
    // Either key alone from the inputs is enough to take this branch; the pair is not checked for
    // completeness here.
    if (!done && (!in_.access_key.empty() || !in_.secret_key.empty())) {
        r.credentials.id = in_.access_key;
        r.credentials.secret = in_.secret_key;
        r.credentials.token = in_.session_token;
        r.credentials_origin = kAwsArguments;
        done = true;
    }
    // The environment's keys apply only when the profile was not named explicitly, and both must
    // be set.
    if (!done && !explicit_profile_) {
        std::string id = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY");
        if (!id.empty() || !secret.empty()) {
            if (id.empty() || secret.empty()) {
                error = std::string("only ") + (id.empty() ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID") +
                        " is set; the environment needs both AWS_ACCESS_KEY_ID and "
                        "AWS_SECRET_ACCESS_KEY";
                return false;
            }
            r.credentials.id = id;
            r.credentials.secret = secret;
            r.credentials.token = env("AWS_SESSION_TOKEN");
            r.credentials_origin = r.credentials.token.empty()
                ? "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"
                : "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN";
            done = true;
        }
    }
    // A role profile without a web identity token file is assumed here; with a token file,
    // profile_chain handles it through web_identity.
    if (!done && p.get("role_arn") != nullptr && p.get("web_identity_token_file") == nullptr) {
        std::vector<std::string> visited;
        if (!assume_role(p, visited, r.region, r.source)) {
            error = error_;
            return false;
        }
        done = true;
    }
    if (!done) {
        bool found_keys = false;
        if (!profile_chain(p, !explicit_profile_, r.region, r.credentials, r.source,
                           r.credentials_origin, found_keys)) {
            error = error_;
            return false;
        }
        // found_keys is true for every kind of credential profile_chain yields, so a source from
        // SSO or credential_process also ends the search.
        done = found_keys;
    }
    if (!done) {
        if (!container(r.source)) {
            error = error_;
            return false;
        }
        done = r.source != nullptr;
    }
    // The last resort: instance metadata, unless AWS_EC2_METADATA_DISABLED is true. Anonymous
    // resolution reaches here with done already true, so it gets no source.
    if (!done && !truthy(env("AWS_EC2_METADATA_DISABLED")))
        r.source = imds(p);
    // Whichever source was chosen, its own origin text replaces any origin recorded earlier.
    if (r.source)
        r.credentials_origin = r.source->origin();
    // `out` is written only here, so on any failure the caller's resolution is left untouched.
    out = std::move(r);
    return true;
}

}  // namespace

bool aws_resolve(const aws_inputs &inputs, aws_resolution &out, std::string &error)
{
    // A fresh resolver per call, so no loaded files or profiles carry over between resolutions.
    aws_resolver r(inputs);
    return r.run(out, error);
}
