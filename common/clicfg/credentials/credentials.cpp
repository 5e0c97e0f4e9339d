/*
 * Implements the credential store: three collections (Nimb clients, DBMS profiles, embedding
 * providers) kept in one JSON file, with their secrets either in that file or in the OS keyring. A
 * collection changes its records in memory and then calls its `onUpdate` hook, which the store
 * wires to `save`. In insecure mode `save` writes the file with the secrets in it. In keyring mode
 * it first writes each secret to the keyring, then writes the file with the secrets blanked and
 * puts them back in memory. `load` decodes the file and, when the JSON is corrupt, backs it up and
 * resets to empty. Secrets are read from the keyring separately, by
 * `loadSensitiveFieldsFromKeyring`. `unread_` records keys whose keyring read failed, so that no
 * save or migration deletes or overwrites their entries.
 */
#include "common/clicfg/credentials/credentials.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>

#include "buildinfo.h"
#include "common/clicfg/fileutils/fileutils.h"
#include "common/clierr/clierr.h"
#include "platform/base/format.h"
#include "platform/json/json.h"
#include "platform/keyring/keyring.h"

namespace common::clicfg::credentials {

using nlohmann::ordered_json;
using platform::Errorf;
using platform::Result;

// ---- keyring provider

namespace {

// Each call is a direct pass-through to `platform::keyring`, with the service and key unchanged.
class OsKeyringProvider : public KeyringProvider {
public:
    Error Delete(const std::string& service, const std::string& key) override {
        return platform::keyring::Delete(service, key);
    }
    Result<std::string> Get(const std::string& service, const std::string& key) override {
        return platform::keyring::Get(service, key);
    }
    Error Set(const std::string& service, const std::string& key, const std::string& value) override {
        return platform::keyring::Set(service, key, value);
    }
};

}  // namespace

// Returns a new provider on each call; `defaultKeyring` is initialised from it.
KeyringProviderPtr goKeyringProvider() { return std::make_shared<OsKeyringProvider>(); }
const Error& ErrNotFound() { return platform::keyring::ErrNotFound(); }
bool IsNotFound(const Error& e) { return platform::keyring::IsNotFound(e); }

// Wall-clock milliseconds since the Unix epoch; this is the default behind `nowUnixMilli`, which
// tests can replace.
int64_t systemNowUnixMilli() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// For example, ("dbms", "prod", "password") gives "dbms/prod/password".
std::string KeyringKey(const std::string& credType, const std::string& name, const std::string& field) {
    return platform::Sprintf("%s/%s/%s", credType, name, field);
}

std::string MaskURIPassword(const std::string& uri) {
    size_t scheme = uri.find("://");
    // With no "://", the user information is searched for from the start of the string.
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    // The authority ends at the first '/', '?' or '#', so an '@' in the path or query is never
    // taken as the end of the user information.
    size_t end = uri.find_first_of("/?#", start);
    if (end == std::string::npos) end = uri.size();
    // Takes the last '@' inside the authority. The `end == 0` guard stops `end - 1` from wrapping
    // around.
    size_t at = uri.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return uri;
    // The search starts after the scheme, so the scheme's own ':' is never taken for the
    // user/password separator.
    size_t colon = uri.find(':', start);
    if (colon == std::string::npos || colon > at) return uri;
    return uri.substr(0, colon + 1) + "***" + uri.substr(at);
}

// ---- records

bool NimbCredential::HasValidAccessToken() const { return !AccessToken.empty() && nowUnixMilli() < TokenExpiry; }

// Each entry holds a pointer into this record, so it is valid only while the record lives.
// `required` marks the client secret, whose absence produces warnings and migration errors; the
// access token is optional.
std::vector<sensitiveField> NimbCredential::sensitiveFields() {
    return {{&ClientSecret, KeyringKey("nimb", Name, "client-secret"), true},
            {&AccessToken, KeyringKey("nimb", Name, "access-token"), false}};
}
std::vector<sensitiveField> DbmsCredential::sensitiveFields() {
    return {{&Password, KeyringKey("dbms", Name, "password"), true}};
}
std::vector<sensitiveField> EmbedCredential::sensitiveFields() {
    return {{&APIKey, KeyringKey("embed", Name, "api-key"), false}};
}

namespace {

// A missing entry counts as success, so deleting a secret that was never stored is not an error.
Error deleteEntry(KeyringProvider& p, const std::string& key) {
    Error err = p.Delete(kKeyringService, key);
    if (!err || IsNotFound(err)) return {};
    return Errorf("keyring delete %s: %w", key, err);
}

}  // namespace

// Both deletes are attempted and their errors joined, so a failure on the first still lets the
// second run.
Error NimbCredential::deleteFromKeyring(KeyringProvider& p) {
    return platform::JoinErrors({deleteEntry(p, KeyringKey("nimb", Name, "client-secret")),
                                 deleteEntry(p, KeyringKey("nimb", Name, "access-token"))});
}
Error DbmsCredential::deleteFromKeyring(KeyringProvider& p) {
    return deleteEntry(p, KeyringKey("dbms", Name, "password"));
}
Error EmbedCredential::deleteFromKeyring(KeyringProvider& p) {
    return deleteEntry(p, KeyringKey("embed", Name, "api-key"));
}

// ---- file layout

namespace {

// An absent or null key reads as empty. A non-string value throws nlohmann's `type_error` from
// `get`, and `load` treats that as a corrupt file.
std::string str(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return {};
    return it->get<std::string>();
}
// An absent or null key reads as 0. A non-integer such as 1.5 is rejected with `type_error` 302
// instead of being truncated.
int64_t num(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) throw nlohmann::json::type_error::create(302, std::string(k) + " must be an integer", nullptr);
    return it->get<int64_t>();
}

// Fills every field of a freshly made record; keys missing from the file leave empty strings or
// zero.
void fromJSON(const nlohmann::json& o, NimbCredential& c) {
    c.Name = str(o, "name");
    c.ClientId = str(o, "client-id");
    c.ClientSecret = str(o, "client-secret");
    c.AccessToken = str(o, "access-token");
    c.TokenExpiry = num(o, "token-expiry");
}
void fromJSON(const nlohmann::json& o, DbmsCredential& c) {
    c.Name = str(o, "name");
    c.Username = str(o, "username");
    c.Password = str(o, "password");
    c.DatabaseName = str(o, "database-name");
    c.URI = str(o, "uri");
    c.EmbedCredential = str(o, "embed-credential");
}
void fromJSON(const nlohmann::json& o, EmbedCredential& c) {
    c.Name = str(o, "name");
    c.Provider = str(o, "provider");
    c.Model = str(o, "model");
    c.BaseURL = str(o, "base-url");
    c.Dimensions = num(o, "dimensions");
    c.APIKey = str(o, "api-key");
    c.VertexProject = str(o, "vertex-project");
    c.VertexLocation = str(o, "vertex-location");
}

// Writes secrets exactly as they are in memory. In keyring mode the callers blank them first, so
// the file holds "". `ordered_json` keeps the keys in the order listed.
ordered_json toJSON(const NimbCredential& c) {
    return ordered_json{{"name", c.Name},
                        {"client-id", c.ClientId},
                        {"client-secret", c.ClientSecret},
                        {"access-token", c.AccessToken},
                        {"token-expiry", c.TokenExpiry}};
}
// `embed-credential` is written only when set; `str` reads an absent key back as empty, so a round
// trip gives the same record.
ordered_json toJSON(const DbmsCredential& c) {
    ordered_json o{{"name", c.Name},
                   {"username", c.Username},
                   {"password", c.Password},
                   {"database-name", c.DatabaseName},
                   {"uri", c.URI}};
    if (!c.EmbedCredential.empty()) o["embed-credential"] = c.EmbedCredential;
    return o;
}
ordered_json toJSON(const EmbedCredential& c) {
    ordered_json o{{"name", c.Name},           {"provider", c.Provider}, {"model", c.Model},
                   {"base-url", c.BaseURL},    {"dimensions", c.Dimensions}, {"api-key", c.APIKey}};
    if (!c.VertexProject.empty()) o["vertex-project"] = c.VertexProject;
    if (!c.VertexLocation.empty()) o["vertex-location"] = c.VertexLocation;
    return o;
}

// A missing or null collection leaves it empty. A wrong type throws `type_error` 302, which `load`
// turns into the corrupt-file path.
template <class C>
void decodeCollection(const nlohmann::json& root, const char* key, C& coll) {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) return;
    if (!it->is_object()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be an object", nullptr);
    // The default name is taken as written; nothing checks that a record has that name.
    coll.DefaultCredential = str(*it, "default-credential");
    auto list = it->find("credentials");
    if (list == it->end() || list->is_null()) return;
    if (!list->is_array()) throw nlohmann::json::type_error::create(302, "credentials must be an array", nullptr);
    for (const auto& rec : *list) {
        if (!rec.is_object()) throw nlohmann::json::type_error::create(302, "a credential must be an object", nullptr);
        // The record type is derived from the element type of `Credentials`. `decltype` does not
        // evaluate `front()`, so this works on an empty vector.
        auto r = std::make_shared<typename std::decay_t<decltype(*coll.Credentials.front())>>();
        fromJSON(rec, *r);
        coll.Credentials.push_back(std::move(r));
    }
}

// Always writes both keys, even for an empty collection.
template <class C>
ordered_json encodeCollection(const C& coll) {
    ordered_json list = ordered_json::array();
    for (const auto& r : coll.Credentials) list.push_back(toJSON(*r));
    return ordered_json{{"default-credential", coll.DefaultCredential}, {"credentials", std::move(list)}};
}

}  // namespace

// ---- collections

template <class T>
Result<std::shared_ptr<T>> Collection<T>::Get(const std::string& name) const {
    // Linear search returning the first record with that name; `addRecord` rejects duplicates, so
    // names are unique within a collection.
    for (const auto& r : Credentials)
        if (r->Name == name) return r;
    return Error(clierr::NewUsageError("could not find credential with name %s", name));
}

template <class T>
bool Collection<T>::credentialExists(const std::string& name) const {
    for (const auto& r : Credentials)
        if (r->Name == name) return true;
    return false;
}

template <class T>
Error Collection<T>::addRecord(std::shared_ptr<T> rec) {
    // A duplicate is rejected before anything changes, and nothing is saved.
    if (credentialExists(rec->Name))
        return clierr::NewUsageError("already have credential with name %s", rec->Name);
    Credentials.push_back(std::move(rec));
    // The first record added becomes the default; later adds leave the default alone.
    if (Credentials.size() == 1) DefaultCredential = Credentials.front()->Name;
    // If the save fails, the record still stays in memory and only the error is returned.
    return save();
}

template <class T>
Error Collection<T>::Remove(const std::string& name) {
    for (auto it = Credentials.begin(); it != Credentials.end(); ++it) {
        if ((*it)->Name != name) continue;
        // Removing the default leaves no default; no other record is promoted.
        if (DefaultCredential == name) DefaultCredential.clear();
        // Returns straight after `erase`, so the now-invalid iterator is never advanced.
        Credentials.erase(it);
        return save();
    }
    return clierr::NewUsageError("could not find credential with name %s to remove", name);
}

template <class T>
Error Collection<T>::SetDefault(const std::string& name) {
    if (!credentialExists(name)) return clierr::NewUsageError("could not find credential with name %s", name);
    DefaultCredential = name;
    return save();
}

template <class T>
PrintableCredentials<T> Collection<T>::Printable() const {
    // Copies the vector of shared pointers. Later adds and removes do not change the snapshot's
    // list, but the records themselves are shared with the collection.
    return {std::make_shared<const std::vector<std::shared_ptr<T>>>(Credentials), DefaultCredential};
}

namespace {

// Rows carry no secret fields. Nimb rows carry the fixed type "nimb-client" and show the client id
// as the identifier.
platform::json::Value row(const NimbCredential& c, bool isDefault) {
    return {{"name", c.Name}, {"type", "nimb-client"}, {"identifier", c.ClientId}, {"default", isDefault}};
}
// The URI passes through `MaskURIPassword`, so a password embedded in it is never printed.
platform::json::Value row(const DbmsCredential& c, bool isDefault) {
    return {{"name", c.Name},
            {"username", c.Username},
            {"database_name", c.DatabaseName},
            {"uri", MaskURIPassword(c.URI)},
            {"embed_credential", c.EmbedCredential},
            {"default", isDefault}};
}
// The base URL is masked the same way, and the Vertex fields appear only when set.
platform::json::Value row(const EmbedCredential& c, bool isDefault) {
    platform::json::Value r{{"name", c.Name},
                            {"provider", c.Provider},
                            {"model", c.Model},
                            {"base_url", MaskURIPassword(c.BaseURL)},
                            {"dimensions", c.Dimensions},
                            {"default", isDefault}};
    if (!c.VertexProject.empty()) r["vertex_project"] = c.VertexProject;
    if (!c.VertexLocation.empty()) r["vertex_location"] = c.VertexLocation;
    return r;
}

}  // namespace

template <class T>
platform::json::Value PrintableCredentials<T>::AsArray() const {
    platform::json::Value rows = platform::json::Value::array();
    // A null list gives an empty array.
    if (credentials)
        for (const auto& c : *credentials) rows.push_back(row(*c, c->Name == defaultCredential));
    return rows;
}

template <class T>
platform::json::Value PrintableCredentials<T>::ToJSON() const {
    return AsArray();
}

template <class T>
void PrintableCredentials<T>::WriteJSON(platform::json::Writer& w) const {
    w.Write(AsArray());
}

// The template members are defined only in this file, so these explicit instantiations are what
// other files link against.
template class Collection<NimbCredential>;
template class Collection<DbmsCredential>;
template class Collection<EmbedCredential>;
template struct PrintableCredentials<NimbCredential>;
template struct PrintableCredentials<DbmsCredential>;
template struct PrintableCredentials<EmbedCredential>;

// The duplicate check, the first-record default and the save all happen in `addRecord`.
Error NimbCredentials::Add(const std::string& name, const std::string& clientId, const std::string& clientSecret) {
    auto r = std::make_shared<NimbCredential>();
    r->Name = name;
    r->ClientId = clientId;
    r->ClientSecret = clientSecret;
    return addRecord(std::move(r));
}

// With no default this is an auth error naming the account and docs URLs; otherwise `Get` returns
// a usage error when no record has the default's name.
Result<std::shared_ptr<NimbCredential>> NimbCredentials::GetDefault() const {
    if (DefaultCredential.empty())
        return Error(clierr::NewAuthError("default credential not set, create Nimb API credentials at %s (see %s) and run "
                                          "`credential nimb-client add` to store them",
                                          buildinfo::kNimbAccountURL, buildinfo::kNimbAuthDocsURL));
    return Get(DefaultCredential);
}

// Looks up the stored record by name, so a caller holding a copy still updates the persisted one;
// an unknown name panics. Expiry example: now = 1,000,000 ms and 3600 s gives 1,000,000 +
// 3,600,000 − 60,000 = 4,540,000, so `HasValidAccessToken` turns false one minute before the given
// lifetime ends. If the save fails, the in-memory record is already updated.
Result<std::shared_ptr<NimbCredential>> NimbCredentials::UpdateAccessToken(const NimbCredential& cred,
                                                                           const std::string& accessToken,
                                                                           int64_t expiresInSeconds) {
    auto stored = Get(cred.Name);
    if (!stored.ok()) platform::Panic(platform::Sprintf("UpdateAccessToken: no stored credential named %s", cred.Name));
    (*stored)->TokenExpiry = nowUnixMilli() + expiresInSeconds * 1000 - 60000;
    (*stored)->AccessToken = accessToken;
    Error err = save();
    if (err) return err;
    return *stored;
}

// Unlike `UpdateAccessToken`, an unknown name returns `Get`'s error instead of panicking. Only the
// token is cleared; `TokenExpiry` keeps its value.
Result<std::shared_ptr<NimbCredential>> NimbCredentials::ClearAccessToken(const NimbCredential& cred) {
    auto stored = Get(cred.Name);
    if (!stored.ok()) return stored.error();
    (*stored)->AccessToken.clear();
    if (Error err = save()) return err;
    return *stored;
}

namespace {
// Reserved names are exactly "desktop" or any name starting with "desktop-connection:" (the
// `rfind` at position 0 is a prefix test).
bool reservedProfileName(const std::string& name) {
    return name == "desktop" || name.rfind("desktop-connection:", 0) == 0;
}
}  // namespace

Error DbmsCredentials::Add(const std::string& name, const std::string& username, const std::string& password,
                           const std::string& databaseName, const std::string& uri) {
    // A reserved name is refused before any record is built or saved.
    if (reservedProfileName(name))
        return clierr::NewUsageError(
            "credential name %q is reserved \xe2\x80\x94 'query --credential desktop' and 'query --credential "
            "desktop-connection:<uuid>' resolve against the running Vyrna Desktop 2 instance, not the persisted "
            "store. Pick a different name.",
            name);
    auto r = std::make_shared<DbmsCredential>();
    r->Name = name;
    r->Username = username;
    r->Password = password;
    r->DatabaseName = databaseName;
    r->URI = uri;
    return addRecord(std::move(r));
}

// With no default this succeeds with a null pointer, so callers must check the pointer as well as
// the result.
Result<std::shared_ptr<DbmsCredential>> DbmsCredentials::GetDefault() const {
    if (DefaultCredential.empty()) return std::shared_ptr<DbmsCredential>();
    return Get(DefaultCredential);
}

// Any embedding name is accepted as given; an empty name removes the link, and `toJSON` then omits
// the key.
Error DbmsCredentials::SetEmbed(const std::string& dbmsName, const std::string& embedName) {
    auto rec = Get(dbmsName);
    if (!rec.ok()) return rec.error();
    (*rec)->EmbedCredential = embedName;
    return save();
}

// Duplicate checking, setting the first-record default and saving are left to `addRecord`, as for
// the other kinds.
Error EmbedCredentials::Add(const std::string& name, const std::string& provider, const std::string& model,
                            const std::string& baseURL, const std::string& apiKey, int64_t dimensions,
                            const std::string& vertexProject, const std::string& vertexLocation) {
    auto r = std::make_shared<EmbedCredential>();
    r->Name = name;
    r->Provider = provider;
    r->Model = model;
    r->BaseURL = baseURL;
    r->APIKey = apiKey;
    r->Dimensions = dimensions;
    r->VertexProject = vertexProject;
    r->VertexLocation = vertexLocation;
    return addRecord(std::move(r));
}

// Same contract as the DBMS default: a null pointer and no error when unset.
Result<std::shared_ptr<EmbedCredential>> EmbedCredentials::GetDefault() const {
    if (DefaultCredential.empty()) return std::shared_ptr<EmbedCredential>();
    return Get(DefaultCredential);
}

// ---- the store

Credentials::Credentials(platform::fs::FsPtr fs, std::string filePath)
    : fs_(std::move(fs)), filePath_(std::move(filePath)) {
    // The collections exist and are wired before `load`, so a new store can be used at once.
    resetToEmpty();
}

// The hook captures `this`, so the store must outlive any change made through its collections. It
// must be rewired whenever the collections are replaced, which `resetToEmpty` does.
void Credentials::wire() {
    auto hook = [this] { return save(); };
    Nimb->onUpdate = hook;
    Dbms->onUpdate = hook;
    Embed->onUpdate = hook;
}

void Credentials::resetToEmpty() {
    Nimb = std::make_shared<NimbCredentials>();
    Dbms = std::make_shared<DbmsCredentials>();
    Embed = std::make_shared<EmbedCredentials>();
    wire();
}

bool Credentials::HasAnyCredentials() const {
    return !Nimb->Credentials.empty() || !Dbms->Credentials.empty() || !Embed->Credentials.empty();
}

// The raw pointers, in Nimb, DBMS, embed order, stay valid only until a record is added to or
// removed from a collection.
std::vector<keyringCredential*> Credentials::allCredentials() {
    std::vector<keyringCredential*> out;
    for (auto& c : Nimb->Credentials) out.push_back(c.get());
    for (auto& c : Dbms->Credentials) out.push_back(c.get());
    for (auto& c : Embed->Credentials) out.push_back(c.get());
    return out;
}

Error Credentials::backupCorruptFile(const std::string& data, std::string* copyPath) {
    *copyPath = platform::Sprintf("%s.corrupt-%d", filePath_, nowUnix());
    return fs_->WriteFile(*copyPath, data, 0600);
}

// Empty content writes a fresh file with three empty collections and succeeds. `load` neither sets
// the storage mode nor reads the keyring.
Error Credentials::load() {
    std::string data = fileutils::ReadFileSafe(*fs_, filePath_);
    // Resets first so that a reload replaces the records already held instead of adding to them.
    resetToEmpty();
    if (data.empty()) {
        saveToJSON();
        return {};
    }
    std::string decodeErr;
    try {
        nlohmann::json root = nlohmann::json::parse(data);
        // A non-object top level is thrown as a JSON exception, so it takes the same corrupt-file
        // path as a parse error.
        if (!root.is_object()) throw nlohmann::json::type_error::create(302, "credentials file is not an object", nullptr);
        decodeCollection(root, "nimb", *Nimb);
        decodeCollection(root, "dbms", *Dbms);
        decodeCollection(root, "embed", *Embed);
        // A successful decode leaves the file as it is.
        return {};
    } catch (const nlohmann::json::exception& e) {
        decodeErr = e.what();
    }
    // On corrupt input: the raw bytes are backed up, the store is reset and an empty file is
    // written. Either way a fatal error is returned, and `NewCredentials` panics on it.
    std::string copy;
    Error backupErr = backupCorruptFile(data, &copy);
    // Resets again because decoding may have stopped part-way; for example, Nimb records already
    // decoded before the DBMS section threw.
    resetToEmpty();
    saveToJSON();
    if (backupErr)
        return clierr::NewFatalError(
            "credentials file %s is corrupt and could not be parsed (%s); additionally failed to back it up: %v. The "
            "file has been reset to empty credentials.",
            filePath_, decodeErr, backupErr);
    return clierr::NewFatalError(
        "credentials file %s is corrupt and could not be parsed (%s); a copy has been saved to %s and the file has "
        "been reset to empty credentials.",
        filePath_, decodeErr, copy);
}

// Writes the fields as they are now; keyring-mode callers blank the secrets first. `dump` throws
// on invalid UTF-8, and that panics.
void Credentials::saveToJSON() {
    ordered_json root{{"nimb", encodeCollection(*Nimb)},
                      {"dbms", encodeCollection(*Dbms)},
                      {"embed", encodeCollection(*Embed)}};
    std::string text;
    try {
        text = root.dump();
    } catch (const nlohmann::json::exception& e) {
        platform::Panic(Errorf("encode credentials: %s", e.what()));
    }
    fileutils::WriteFile(*fs_, filePath_, text);
}

// The collections' change hook. In insecure mode it always returns no error.
Error Credentials::save() {
    if (storageMode_ == kModeKeyring) return saveWithKeyring();
    saveToJSON();
    return {};
}

// A non-empty secret is set in the keyring. Success drops its key from `unread_`, since the entry
// now holds a known value, and adds the key to `written` for rollback. The first failed `Set`
// stops the loop; entries already set in this call stay.
Error Credentials::writeCredToKeyring(keyringCredential& cred, KeyringProvider& p, std::vector<std::string>* written) {
    for (auto& f : cred.sensitiveFields()) {
        if (!f.ptr->empty()) {
            if (Error err = p.Set(kKeyringService, f.key, *f.ptr)) return Errorf("keyring set %s: %w", f.key, err);
            unread_.erase(f.key);
            if (written) written->push_back(f.key);
        } else if (!unread_.count(f.key)) {
            // An empty secret was cleared; one that could not be read at load keeps its entry.
            (void)p.Delete(kKeyringService, f.key);
        }
    }
    return {};
}

namespace {

// The secrets of every record, taken out while the file is written blank and put back afterwards.
struct BlankSecrets {
    // Pairs each field's address with the value it held.
    std::vector<std::pair<std::string*, std::string>> saved;
    // Empties every secret and restores them in the destructor, so memory gets its secrets back
    // even when the scope ends by an exception. No record may be added or removed while this is
    // alive.
    explicit BlankSecrets(const std::vector<keyringCredential*>& all) {
        for (auto* c : all)
            for (auto& f : c->sensitiveFields()) {
                saved.emplace_back(f.ptr, *f.ptr);
                f.ptr->clear();
            }
    }
    ~BlankSecrets() {
        for (auto& [ptr, v] : saved) *ptr = std::move(v);
    }
};

}  // namespace

// Every keyring write comes first, and the first failure returns before the file is touched. The
// file is then written blank, and `blank` restores the in-memory secrets on return.
Error Credentials::saveWithKeyring() {
    KeyringProvider& p = *defaultKeyring;
    for (auto* c : allCredentials())
        if (Error err = writeCredToKeyring(*c, p, nullptr)) return err;
    BlankSecrets blank(allCredentials());
    saveToJSON();
    return {};
}

// The keyring value wins over any plaintext value from the file. When there is no entry, a
// non-empty plaintext secret is copied into the keyring and counts as moved; a copy that fails
// only warns. An empty required secret only warns. The return says whether anything moved.
bool Credentials::loadCredFromKeyring(keyringCredential& cred, KeyringProvider& p, std::ostream& warnW) {
    bool moved = false;
    auto fields = cred.sensitiveFields();
    for (size_t i = 0; i < fields.size(); i++) {
        auto& f = fields[i];
        auto got = p.Get(kKeyringService, f.key);
        if (got.ok()) {
            *f.ptr = *got;
            continue;
        }
        if (!IsNotFound(got.error())) {
            warnW << platform::Sprintf("Warning: keyring read failed for %s: %v\n", f.key, got.error());
            // This secret and the ones not tried are unknown, not cleared: no save may touch their entries.
            for (size_t j = i; j < fields.size(); j++) unread_.insert(fields[j].key);
            break;
        }
        if (!f.ptr->empty()) {
            if (Error err = p.Set(kKeyringService, f.key, *f.ptr)) {
                warnW << platform::Sprintf(
                    "Warning: could not auto-migrate %s to keyring: %v; plaintext copy remains in credentials file\n",
                    f.key, err);
            } else {
                moved = true;
            }
        } else if (f.required) {
            warnW << platform::Sprintf(
                "Warning: keyring entry missing for credential (see key %s); remove and re-add the credential\n", f.key);
        }
    }
    return moved;
}

void Credentials::loadSensitiveFieldsFromKeyring(std::ostream& warnW) {
    KeyringProvider& p = *defaultKeyring;
    bool moved = false;
    // The call comes before `|| moved` so that every record is loaded even after one has moved.
    for (auto* c : allCredentials()) moved = loadCredFromKeyring(*c, p, warnW) || moved;
    // The save rewrites the file, which in keyring mode blanks the secrets just moved; its error
    // is ignored.
    if (moved) (void)save();
}

// Reads a probe key that is expected to be missing; not-found still proves the keyring answers.
Error Credentials::ProbeKeyringAvailability() {
    auto got = defaultKeyring->Get(kKeyringService, kProbeKey);
    if (got.ok() || IsNotFound(got.error())) return {};
    return got.error();
}

// Refuses keys whose keyring value is unknown (unread) and required secrets that are empty.
Error Credentials::validateCredForMigration(keyringCredential& cred) {
    for (auto& f : cred.sensitiveFields()) {
        if (unread_.count(f.key))
            return clierr::NewUsageError(
                "cannot migrate credential: %s could not be read from the keyring; unlock the keyring and try again",
                f.key);
        if (f.required && f.ptr->empty())
            return clierr::NewUsageError("cannot migrate credential: %s is empty; remove and re-add the credential",
                                         f.key);
    }
    return {};
}

// Order: probe, check every record before any write, write every secret, then `commitMode`, then
// the blank file, and last the mode. Any failure before the file is written leaves the plaintext
// file as it was.
Error Credentials::MigrateToKeyring(const std::function<Error()>& commitMode) {
    if (Error err = ProbeKeyringAvailability())
        return clierr::NewUsageError(
            "keyring is unavailable (%v)\n%s", err,
            "To set up the keyring daemon, run:\n  sudo apt-get install gnome-keyring libsecret-1-0\n  "
            "gnome-keyring-daemon --start --components=secrets");
    for (auto* c : allCredentials())
        if (Error err = validateCredForMigration(*c)) return err;

    KeyringProvider& p = *defaultKeyring;
    // Entries written by this migration are rolled back only while the file still holds the secrets;
    // in keyring mode they are the only copy.
    const bool fileHoldsSecrets = storageMode_ != kModeKeyring;
    // Keys set by this migration, used only by `rollback`.
    std::vector<std::string> written;
    auto rollback = [&] {
        if (fileHoldsSecrets)
            for (const auto& k : written) (void)p.Delete(kKeyringService, k);
    };
    for (auto* c : allCredentials()) {
        if (Error err = writeCredToKeyring(*c, p, &written)) {
            rollback();
            return err;
        }
    }
    // The setting is recorded before the file loses its secrets: a failure up to here leaves the
    // plaintext file in charge; a failure after it leaves keyring mode with every entry written.
    if (commitMode) {
        // An exception from `commitMode` also triggers rollback before it is rethrown.
        Error err;
        try {
            err = commitMode();
        } catch (...) {
            rollback();
            throw;
        }
        if (err) {
            rollback();
            return err;
        }
    }
    {
        // Scoped so that the secrets come back into memory before the mode switches; `saveToJSON`
        // is called directly because `storageMode_` still holds the old mode.
        BlankSecrets blank(allCredentials());
        saveToJSON();
    }
    storageMode_ = kModeKeyring;
    return {};
}

// Reads every secret from the keyring. A read error, or a required secret absent both there and in
// memory, undoes the fields filled so far and returns. A missing optional entry keeps the
// in-memory value.
Error Credentials::MigrateToInsecure(const std::function<Error()>& commitMode) {
    KeyringProvider& p = *defaultKeyring;
    std::vector<std::pair<std::string*, std::string>> filled;  // field, key
    auto undo = [&] {
        for (auto& [ptr, key] : filled) ptr->clear();
    };
    for (auto* c : allCredentials()) {
        for (auto& f : c->sensitiveFields()) {
            auto got = p.Get(kKeyringService, f.key);
            if (got.ok()) {
                *f.ptr = *got;
                filled.emplace_back(f.ptr, f.key);
                continue;
            }
            Error err;
            if (!IsNotFound(got.error()))
                err = Errorf("keyring get %s: %w", f.key, got.error());
            else if (f.required && f.ptr->empty())
                err = clierr::NewUsageError(
                    "cannot migrate credential: %s not found in keyring; remove and re-add the credential", f.key);
            if (err) {
                undo();
                return err;
            }
        }
    }
    // The file gets the secrets first, then the setting, and only then do the entries go.
    const std::string before = storageMode_;
    // The file is written with the secrets in it before `commitMode` runs. If `commitMode` fails,
    // only `storageMode_` reverts; the file and the keyring entries both still hold the secrets.
    storageMode_ = kModeInsecure;
    saveToJSON();
    if (commitMode) {
        Error err;
        try {
            err = commitMode();
        } catch (...) {
            storageMode_ = before;
            throw;
        }
        if (err) {
            storageMode_ = before;
            return err;
        }
    }
    // Insecure mode never consults the keyring on save, so no key needs protecting.
    unread_.clear();
    // Only the entries actually read are deleted, and delete failures are ignored.
    for (auto& [ptr, key] : filled) (void)p.Delete(kKeyringService, key);
    return {};
}

// Takes the record before `Remove` erases it, so the shared pointer keeps it alive long enough to
// compute its keys.
template <class C>
Error Credentials::removeCredential(C& collection, const std::string& name, std::ostream& warnW) {
    auto rec = collection.Get(name);
    if (!rec.ok()) return rec.error();
    if (Error err = collection.Remove(name)) return err;
    std::shared_ptr<keyringCredential> removed = *rec;
    // Drops the record's keys from `unread_`, so a later record with the same name is not held to
    // the old unread state.
    for (auto& f : removed->sensitiveFields()) unread_.erase(f.key);
    // The record is no longer in any collection, so the save in `Remove` never reaches its
    // entries; they are deleted here. A failure only warns, and the removal stands.
    if (storageMode_ == kModeKeyring)
        if (Error err = removed->deleteFromKeyring(*defaultKeyring)) warnW << platform::Sprintf("Warning: %v\n", err);
    return {};
}

Error Credentials::RemoveNimb(const std::string& name, std::ostream& w) { return removeCredential(*Nimb, name, w); }
Error Credentials::RemoveDbms(const std::string& name, std::ostream& w) { return removeCredential(*Dbms, name, w); }
Error Credentials::RemoveEmbed(const std::string& name, std::ostream& w) { return removeCredential(*Embed, name, w); }

// For example, prefix "/home/u/.config" gives "/home/u/.config/vyrna/cli/credentials.json". Any
// load error, including the corrupt-file error raised after the backup, panics. The store starts
// in insecure mode and reads nothing from the keyring.
CredentialsPtr NewCredentials(platform::fs::FsPtr fs, const std::string& configPrefix) {
    auto c = std::make_shared<Credentials>(fs, platform::fs::Join({configPrefix, "vyrna", "cli", "credentials.json"}));
    if (Error err = c->load()) platform::Panic(err);
    return c;
}

}  // namespace common::clicfg::credentials
