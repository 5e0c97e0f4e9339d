// Test certificates made at run time with OpenSSL: a CA, a server certificate it issued, a
// self-signed server certificate and a client certificate, as PEM texts and files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vyrna::internal::testutil {

// The PEM texts kept in memory, and the paths under TestCerts::dir where save wrote those same
// texts.
struct KeyAndCert {
    std::string certPem, keyPem;
    std::string certFile, keyFile;
};

// The constructor makes every key and certificate at once and writes them to a fresh temporary
// directory; the destructor deletes that directory.
class TestCerts {
public:
    // The server certificates name `serverName` (a DNS name) only, so a dial by IP address is a
    // wrong host name.
    explicit TestCerts(const std::string& serverName = "localhost") {
        // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the name of the
        // directory it created; a failure throws before any key is made.
        char tmpl[] = "/tmp/vyrna-certs-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        EVP_PKEY* caKey = newKey();
        // The CA passes no issuer and no issuer key, so newCert uses its own subject as the issuer
        // and signs with caKey itself; it gets no subject alternative name.
        X509* caCert = newCert(caKey, "Vyrna Test CA", nullptr, nullptr, "", true);
        ca = save("ca", caCert, caKey);

        EVP_PKEY* k = newKey();
        // Signed with caKey, so a peer that trusts ca.certFile accepts it for serverName,
        // "DNS:localhost" by default.
        X509* c = newCert(k, serverName, caCert, caKey, "DNS:" + serverName, false);
        server = save("server", c, k);
        free(c, k);

        k = newKey();
        // Same name and SAN as the server certificate, but no issuer, so it signs itself and does
        // not chain to the CA.
        c = newCert(k, serverName, nullptr, nullptr, "DNS:" + serverName, false);
        selfSigned = save("self", c, k);
        free(c, k);

        k = newKey();
        // The client certificate is CA-issued and carries only the CN, with no SAN.
        c = newCert(k, "vyrna-client", caCert, caKey, "", false);
        client = save("client", c, k);
        free(c, k);
        // caCert and caKey are freed last because every issued certificate reads the CA subject
        // and is signed with caKey.
        free(caCert, caKey);
    }
    // The error_code overload of remove_all does not throw, so a failed removal is ignored during
    // destruction.
    ~TestCerts() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Copying is deleted because two copies would both remove the same directory.
    TestCerts(const TestCerts&) = delete;
    TestCerts& operator=(const TestCerts&) = delete;

    std::string dir;
    KeyAndCert ca, server, selfSigned, client;

private:
    // Each call makes a fresh P-256 EC key owned by the caller, who releases it through free.
    static EVP_PKEY* newKey() {
        EVP_PKEY* k = EVP_EC_gen("P-256");
        if (!k) throw std::runtime_error("EVP_EC_gen");
        return k;
    }

    static X509* newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                         const std::string& san, bool isCa) {
        // The serial counter is shared by all TestCerts objects in the process, so every
        // certificate gets a distinct serial: the first object uses 1 to 4, the next 5 to 8.
        static long serial = 1;
        X509* c = X509_new();
        // Version value 2 means X.509 v3, which the extensions added below require.
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
        // Valid from one hour before now to one day after, which tolerates small clock
        // differences.
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 86400);
        X509_set_pubkey(c, key);
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        // The extension context names the issuer certificate, or the certificate itself when
        // self-signed.
        X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
        addExt(c, &v3, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
        if (isCa) addExt(c, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!san.empty()) addExt(c, &v3, NID_subject_alt_name, san);
        // Signed with SHA-256 using the issuer key when there is one, otherwise the certificate's
        // own key.
        if (!X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256())) throw std::runtime_error("X509_sign");
        return c;
    }

    static void addExt(X509* c, X509V3_CTX* v3, int nid, const std::string& value) {
        // Builds the extension from OpenSSL config text such as "DNS:localhost"; X509_add_ext
        // stores its own copy, so the local one is freed afterwards.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value.c_str());
        if (!ext) throw std::runtime_error("X509V3_EXT_conf_nid");
        X509_add_ext(c, ext, -1);
        X509_EXTENSION_free(ext);
    }

    static std::string pem(X509* c) {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, c);
        return drain(b);
    }
    static std::string pem(EVP_PKEY* k) {
        BIO* b = BIO_new(BIO_s_mem());
        // The key is written unencrypted: no cipher and no passphrase.
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
        return drain(b);
    }
    static std::string drain(BIO* b) {
        char* data = nullptr;
        // BIO_get_mem_data only points into the BIO's buffer, so the string copies the bytes
        // before BIO_free releases them.
        long n = BIO_get_mem_data(b, &data);
        std::string s(data, static_cast<size_t>(n));
        BIO_free(b);
        return s;
    }

    KeyAndCert save(const std::string& stem, X509* c, EVP_PKEY* k) {
        // For stem "server" the paths are dir + "/server.crt" and dir + "/server.key".
        KeyAndCert kc{pem(c), pem(k), dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
        // Each temporary ofstream is closed at the end of its statement; write errors are not
        // checked.
        std::ofstream(kc.certFile) << kc.certPem;
        std::ofstream(kc.keyFile) << kc.keyPem;
        return kc;
    }

    // Inside the class, free(c, k) resolves to this member, not to the C library free.
    static void free(X509* c, EVP_PKEY* k) {
        X509_free(c);
        EVP_PKEY_free(k);
    }
};

}  // namespace vyrna::internal::testutil
