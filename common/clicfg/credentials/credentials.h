// The credential store: cloud API clients, database connection profiles and embedding-provider
// credentials in credentials.json, with their secrets in the file or in the OS keyring.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/output/output.h"
#include "platform/base/error.h"
#include "platform/fs/fs.h"
#include "platform/json/fwd.h"

namespace common::clicfg::credentials {

using platform::Error;

inline constexpr const char* kKeyringService = "vyrna-cli";
inline constexpr const char* kProbeKey = "__vyrna-cli-probe__";
inline constexpr const char* kModeKeyring = "keyring";
inline constexpr const char* kModeInsecure = "insecure";

// The OS keyring as the store uses it.
class KeyringProvider {
public:
    virtual ~KeyringProvider() = default;
    virtual Error Delete(const std::string& service, const std::string& key) = 0;
    virtual platform::Result<std::string> Get(const std::string& service, const std::string& key) = 0;
    virtual Error Set(const std::string& service, const std::string& key, const std::string& value) = 0;
};
using KeyringProviderPtr = std::shared_ptr<KeyringProvider>;

// The provider over the OS keyring client.
KeyringProviderPtr goKeyringProvider();
// The provider every keyring operation of the store uses (replaceable in tests).
inline KeyringProviderPtr defaultKeyring = goKeyringProvider();
// The keyring client's "not found", matched anywhere in the chain.
const Error& ErrNotFound();
bool IsNotFound(const Error& e);

// The clocks of the store: Unix seconds (name of a corrupt file's copy) and milliseconds (token expiry).
inline std::function<int64_t()> nowUnix = [] { return static_cast<int64_t>(std::time(nullptr)); };
int64_t systemNowUnixMilli();
inline std::function<int64_t()> nowUnixMilli = systemNowUnixMilli;

// "kind/name/field", the keyring key of one secret.
std::string KeyringKey(const std::string& credType, const std::string& name, const std::string& field);

// The URI with the password of its user information replaced by "***".
std::string MaskURIPassword(const std::string& uri);

struct sensitiveField {
    std::string* ptr;
    std::string key;
    bool required;
};

class keyringCredential {
public:
    virtual ~keyringCredential() = default;
    virtual Error deleteFromKeyring(KeyringProvider& provider) = 0;
    virtual std::vector<sensitiveField> sensitiveFields() = 0;
};

struct NimbCredential : keyringCredential {
    std::string Name;
    std::string ClientId;
    std::string ClientSecret;  // secret
    std::string AccessToken;   // secret
    int64_t TokenExpiry = 0;   // Unix milliseconds
    bool Ephemeral = false;    // built from the environment, never stored

    bool HasValidAccessToken() const;
    Error deleteFromKeyring(KeyringProvider& provider) override;
    std::vector<sensitiveField> sensitiveFields() override;
};

struct DbmsCredential : keyringCredential {
    std::string Name;
    std::string Username;
    std::string Password;  // secret
    std::string DatabaseName;
    std::string URI;
    std::string EmbedCredential;  // linked embedding credential, empty for none

    Error deleteFromKeyring(KeyringProvider& provider) override;
    std::vector<sensitiveField> sensitiveFields() override;
};

struct EmbedCredential : keyringCredential {
    std::string Name;
    std::string Provider;
    std::string Model;
    std::string BaseURL;
    int64_t Dimensions = 0;
    std::string APIKey;  // secret
    std::string VertexProject;
    std::string VertexLocation;

    Error deleteFromKeyring(KeyringProvider& provider) override;
    std::vector<sensitiveField> sensitiveFields() override;
};

// A printable snapshot of one collection: rows without any secret.
template <class T>
struct PrintableCredentials : output::ResponseData {
    PrintableCredentials(std::shared_ptr<const std::vector<std::shared_ptr<T>>> c, std::string d)
        : credentials(std::move(c)), defaultCredential(std::move(d)) {}
    std::shared_ptr<const std::vector<std::shared_ptr<T>>> credentials;
    std::string defaultCredential;
    // One row per record, in stored order, as a JSON array.
    platform::json::Value AsArray() const override;
    // The same rows.
    platform::json::Value ToJSON() const;
    void WriteJSON(platform::json::Writer& w) const override;
};
using PrintableNimbCredentials = PrintableCredentials<NimbCredential>;
using PrintableDbmsCredentials = PrintableCredentials<DbmsCredential>;
using PrintableEmbedCredentials = PrintableCredentials<EmbedCredential>;

// What the three collections share; each change ends with the store's save.
template <class T>
class Collection {
public:
    std::string DefaultCredential;
    std::vector<std::shared_ptr<T>> Credentials;

    platform::Result<std::shared_ptr<T>> Get(const std::string& name) const;
    Error Remove(const std::string& name);
    Error SetDefault(const std::string& name);
    PrintableCredentials<T> Printable() const;
    bool credentialExists(const std::string& name) const;

    std::function<Error()> onUpdate;

protected:
    Error addRecord(std::shared_ptr<T> rec);
    Error save() const { return onUpdate ? onUpdate() : Error(); }
};

class NimbCredentials : public Collection<NimbCredential> {
public:
    Error Add(const std::string& name, const std::string& clientId, const std::string& clientSecret);
    // No default is an auth error naming where to create API credentials.
    platform::Result<std::shared_ptr<NimbCredential>> GetDefault() const;
    platform::Result<std::shared_ptr<NimbCredential>> UpdateAccessToken(const NimbCredential& cred,
                                                                       const std::string& accessToken,
                                                                       int64_t expiresInSeconds);
    // The stored record, or none when the save failed.
    platform::Result<std::shared_ptr<NimbCredential>> ClearAccessToken(const NimbCredential& cred);
};

class DbmsCredentials : public Collection<DbmsCredential> {
public:
    Error Add(const std::string& name, const std::string& username, const std::string& password,
              const std::string& databaseName, const std::string& uri);
    // None (a null pointer) and no error when there is no default.
    platform::Result<std::shared_ptr<DbmsCredential>> GetDefault() const;
    Error SetEmbed(const std::string& dbmsName, const std::string& embedName);
    const std::vector<std::shared_ptr<DbmsCredential>>& List() const { return Credentials; }
};

class EmbedCredentials : public Collection<EmbedCredential> {
public:
    Error Add(const std::string& name, const std::string& provider, const std::string& model,
              const std::string& baseURL, const std::string& apiKey, int64_t dimensions,
              const std::string& vertexProject, const std::string& vertexLocation);
    platform::Result<std::shared_ptr<EmbedCredential>> GetDefault() const;
};

class Credentials {
public:
    Credentials(platform::fs::FsPtr fs, std::string filePath);

    std::shared_ptr<NimbCredentials> Nimb;
    std::shared_ptr<DbmsCredentials> Dbms;
    std::shared_ptr<EmbedCredentials> Embed;

    const std::string& StorageMode() const { return storageMode_; }
    void SetStorageMode(const std::string& mode) { storageMode_ = mode; }
    const std::string& FilePath() const { return filePath_; }
    bool HasAnyCredentials() const;

    // Fills every secret from the keyring, moving plaintext leftovers into it; warnings go to warnW.
    void loadSensitiveFieldsFromKeyring(std::ostream& warnW);
    // Move every secret into the keyring (or back into the file) and switch the mode. commitMode,
    // when given, records the new mode in the settings; it runs at the point where a failure of it
    // (or of anything after it) still leaves every secret readable under either mode.
    Error MigrateToKeyring(const std::function<Error()>& commitMode = {});
    Error MigrateToInsecure(const std::function<Error()>& commitMode = {});

    Error RemoveNimb(const std::string& name, std::ostream& warnW);
    Error RemoveDbms(const std::string& name, std::ostream& warnW);
    Error RemoveEmbed(const std::string& name, std::ostream& warnW);

    // None when the keyring answers (a value or not-found).
    Error ProbeKeyringAvailability();
    // The change hook of the collections.
    Error save();

    // Decodes the file (internal; public for the loader).
    Error load();

private:
    Error backupCorruptFile(const std::string& data, std::string* copyPath);
    void resetToEmpty();
    void saveToJSON();
    Error saveWithKeyring();
    Error writeCredToKeyring(keyringCredential& cred, KeyringProvider& provider, std::vector<std::string>* written);
    std::vector<keyringCredential*> allCredentials();
    bool loadCredFromKeyring(keyringCredential& cred, KeyringProvider& provider, std::ostream& warnW);
    Error validateCredForMigration(keyringCredential& cred);
    template <class C>
    Error removeCredential(C& collection, const std::string& name, std::ostream& warnW);
    void wire();

    platform::fs::FsPtr fs_;
    std::string filePath_;
    std::string storageMode_ = kModeInsecure;
    // Keyring keys whose read failed at load: their entries are never deleted by a save.
    std::set<std::string> unread_;
};

using CredentialsPtr = std::shared_ptr<Credentials>;

// Builds the store for <configPrefix>/vyrna/cli/credentials.json; a load failure is a fault.
CredentialsPtr NewCredentials(platform::fs::FsPtr fs, const std::string& configPrefix);

}  // namespace common::clicfg::credentials
