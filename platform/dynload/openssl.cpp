// OpenSSL's functions as the program uses them, forwarding to libcrypto and libssl loaded on first
// use. Linked at start-up, libcrypto alone costs more relocation work than a short command does.
// The declarations come from OpenSSL's own headers, so a forwarder whose parameters differ from the
// library's does not compile.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/dynload/dynload.h"

namespace {

// The handle is a function-local static, so dlopen runs once, on the first call to any libcrypto
// forwarder, and concurrent first calls are serialized by static initialization. A library that
// cannot be loaded panics inside Library at that point.
void* cryptoLib() {
    static void* lib = platform::dynload::Library("libcrypto.so.3");
    return lib;
}

// This handle is opened apart from libcrypto's, and only the libssl forwarders call sslLib, so a
// run that uses only libcrypto functions never opens libssl.so.3 by name.
void* sslLib() {
    static void* lib = platform::dynload::Library("libssl.so.3");
    return lib;
}

// The handle is passed in, so each forwarder chooses which library's table dlsym searches.
// Converting the void* from dlsym to a function pointer is a conversion POSIX allows for dlsym
// results.
template <class F>
F* fn(void* lib, const char* name) {
    // Symbol panics instead of returning null, so the result is never a null function pointer.
    return reinterpret_cast<F*>(platform::dynload::Symbol(lib, name));
}

}  // namespace

// Each forwarder is an extern "C" definition under OpenSSL's exact name, so the program's calls
// bind here instead of to the library, and so do OpenSSL header macros that expand to these
// functions. The static real is set on the first call: lib() opens the library if needed, then
// Symbol looks up the name. A missing symbol therefore panics on first use rather than at
// start-up, and later calls go straight through the cached pointer.
#define VYRNA_OPENSSL_FORWARD(lib, ret, name, params, args) \
    extern "C" ret name params {                            \
        static auto* real = fn<ret params>(lib(), #name);   \
        return real args;                                   \
    }
// The macro a function is listed under decides which handle its symbol is looked up in. All the
// libcrypto groups below go through this one.
#define VYRNA_CRYPTO(ret, name, params, args) VYRNA_OPENSSL_FORWARD(cryptoLib, ret, name, params, args)
// SSL_CTX_ctrl and SSL_ctrl are forwarded because many of OpenSSL's SSL_CTX_set_* and SSL_set_*
// helpers are header macros that expand to these two calls. Those helpers have no symbols of their
// own to forward.
#define VYRNA_SSL(ret, name, params, args) VYRNA_OPENSSL_FORWARD(sslLib, ret, name, params, args)

// libcrypto: memory BIOs and custom BIO methods.
VYRNA_CRYPTO(BIO*, BIO_new, (const BIO_METHOD* type), (type))
VYRNA_CRYPTO(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
VYRNA_CRYPTO(int, BIO_free, (BIO * a), (a))
VYRNA_CRYPTO(void, BIO_set_flags, (BIO * b, int flags), (b, flags))
VYRNA_CRYPTO(void, BIO_clear_flags, (BIO * b, int flags), (b, flags))
VYRNA_CRYPTO(void*, BIO_get_data, (BIO * a), (a))
VYRNA_CRYPTO(void, BIO_set_data, (BIO * a, void* ptr), (a, ptr))
VYRNA_CRYPTO(void, BIO_set_init, (BIO * a, int init), (a, init))
VYRNA_CRYPTO(int, BIO_get_new_index, (void), ())
VYRNA_CRYPTO(BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name))
VYRNA_CRYPTO(int, BIO_meth_set_create, (BIO_METHOD * m, int (*create)(BIO*)), (m, create))
VYRNA_CRYPTO(int, BIO_meth_set_ctrl, (BIO_METHOD * m, long (*ctrl)(BIO*, int, long, void*)), (m, ctrl))
VYRNA_CRYPTO(int, BIO_meth_set_read, (BIO_METHOD * m, int (*read)(BIO*, char*, int)), (m, read))
VYRNA_CRYPTO(int, BIO_meth_set_write, (BIO_METHOD * m, int (*write)(BIO*, const char*, int)), (m, write))

// libcrypto: the error queue.
VYRNA_CRYPTO(void, ERR_clear_error, (void), ())
VYRNA_CRYPTO(unsigned long, ERR_get_error, (void), ())
VYRNA_CRYPTO(unsigned long, ERR_peek_error, (void), ())
VYRNA_CRYPTO(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
VYRNA_CRYPTO(const char*, ERR_reason_error_string, (unsigned long e), (e))

// libcrypto: digests, signatures, keys, randomness.
VYRNA_CRYPTO(const EVP_MD*, EVP_sha256, (void), ())
VYRNA_CRYPTO(int, EVP_Digest,
             (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),
             (data, count, md, size, type, impl))
VYRNA_CRYPTO(int, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
VYRNA_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
VYRNA_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
VYRNA_CRYPTO(int, EVP_DigestSignInit,
             (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
             (ctx, pctx, type, e, pkey))
VYRNA_CRYPTO(int, EVP_DigestSignUpdate, (EVP_MD_CTX * ctx, const void* data, size_t dsize), (ctx, data, dsize))
VYRNA_CRYPTO(int, EVP_DigestSignFinal, (EVP_MD_CTX * ctx, unsigned char* sigret, size_t* siglen),
             (ctx, sigret, siglen))
VYRNA_CRYPTO(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
VYRNA_CRYPTO(int, EVP_PKEY_get_base_id, (const EVP_PKEY* pkey), (pkey))
VYRNA_CRYPTO(unsigned char*, HMAC,
             (const EVP_MD* md, const void* key, int keyLen, const unsigned char* data, size_t dataLen,
              unsigned char* out, unsigned int* outLen),
             (md, key, keyLen, data, dataLen, out, outLen))
VYRNA_CRYPTO(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))

// libcrypto: PEM input and certificates.
VYRNA_CRYPTO(EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO * bp, EVP_PKEY** x, pem_password_cb* cb, void* u),
             (bp, x, cb, u))
VYRNA_CRYPTO(X509*, PEM_read_bio_X509, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))
VYRNA_CRYPTO(void, X509_free, (X509 * a), (a))
VYRNA_CRYPTO(int, X509_STORE_add_cert, (X509_STORE * store, X509* x), (store, x))
VYRNA_CRYPTO(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM * param, const char* name, size_t namelen),
             (param, name, namelen))
VYRNA_CRYPTO(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ipasc), (param, ipasc))
VYRNA_CRYPTO(const char*, X509_verify_cert_error_string, (long n), (n))

// libssl: TLS client connections.
VYRNA_SSL(const SSL_METHOD*, TLS_client_method, (void), ())
VYRNA_SSL(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
VYRNA_SSL(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
VYRNA_SSL(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
VYRNA_SSL(int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx))
VYRNA_SSL(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))
VYRNA_SSL(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
VYRNA_SSL(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb))
VYRNA_SSL(int, SSL_CTX_use_PrivateKey, (SSL_CTX * ctx, EVP_PKEY* pkey), (ctx, pkey))
VYRNA_SSL(int, SSL_CTX_use_certificate, (SSL_CTX * ctx, X509* x), (ctx, x))
VYRNA_SSL(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
VYRNA_SSL(void, SSL_free, (SSL * ssl), (ssl))
VYRNA_SSL(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
VYRNA_SSL(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
VYRNA_SSL(int, SSL_connect, (SSL * ssl), (ssl))
VYRNA_SSL(int, SSL_is_init_finished, (const SSL* s), (s))
VYRNA_SSL(int, SSL_read_ex, (SSL * ssl, void* buf, size_t num, size_t* readbytes), (ssl, buf, num, readbytes))
VYRNA_SSL(int, SSL_write_ex, (SSL * s, const void* buf, size_t num, size_t* written), (s, buf, num, written))
VYRNA_SSL(int, SSL_shutdown, (SSL * s), (s))
VYRNA_SSL(int, SSL_get_error, (const SSL* s, int ret), (s, ret))
VYRNA_SSL(long, SSL_get_verify_result, (const SSL* ssl), (ssl))
VYRNA_SSL(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl))
