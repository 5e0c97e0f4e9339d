// Sources of a TLS client certificate.
#pragma once

#include <memory>
#include <string>

namespace vyrna::auth {

// A client certificate chain and its private key, both PEM texts as OpenSSL reads them.
struct ClientCertificate {
    std::string CertificatePem;
    std::string PrivateKeyPem;
};

// Gives the certificate to present when a TLS connection is opened; none means present nothing.
class ClientCertificateProvider {
public:
    virtual ~ClientCertificateProvider() = default;
    virtual std::shared_ptr<const ClientCertificate> GetCertificate() = 0;
};

}  // namespace vyrna::auth
