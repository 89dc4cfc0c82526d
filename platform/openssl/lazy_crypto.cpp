// The libcrypto functions the program calls. Without the library each fails as OpenSSL itself
// reports a failure (0 or a null object, -1 for a decoding); a comparison of secrets never
// reports "equal".
#include "platform/openssl/lazy_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace orvia::openssl {

// Hands every forwarder below the same LazyLibrary, so they share one libcrypto and one loaded
// state. Calling this does not open the library by itself: the tests call it and still expect
// loaded() to be false.
LazyLibrary& crypto_library() {
    // A local static is built on the first call, and the language makes that safe when several
    // threads arrive together. It also means that a forwarder called while another source file's
    // globals are being initialised finds a constructed object, which a namespace-level variable
    // would not guarantee.
    static LazyLibrary crypto(ORVIA_LIBCRYPTO_SONAME);
    return crypto;
}

}  // namespace orvia::openssl

// Takes the return type, OpenSSL's function name, the parameter list, the same names as call
// arguments, and the result to give when the library is not there. Both lists are wrapped in
// parentheses so that their commas do not split the macro's arguments. The uses stand outside the
// namespace because the names must be OpenSSL's global ones, which is why crypto_library is
// written fully qualified.
#define CRYPTO_FUNCTION(type, name, params, args, failed) \
    ORVIA_LAZY_FUNCTION(orvia::openssl::crypto_library(), type, name, params, args, failed)
// Has no failure value, as nothing is returned. The functions declared with it free objects, and
// the calls that create those objects yield null without the library, so there is then nothing to
// release.
#define CRYPTO_VOID_FUNCTION(name, params, args) \
    ORVIA_LAZY_VOID_FUNCTION(orvia::openssl::crypto_library(), name, params, args)

// Success is 1 here, so a caller must check for it before using the buffer. CRYPTO_memcmp below is
// the exception among the int functions: its 0 means "equal", so the usual failure value would
// make any two secrets match, and 1 is given instead. For EVP_DigestVerify and EVP_DecryptFinal_ex
// a 0 means that the signature or tag was not accepted. EVP_DecodeBlock returns a byte count, so
// its failure has to be negative.
CRYPTO_FUNCTION(int, RAND_bytes, (unsigned char* buffer, int count), (buffer, count), 0)
CRYPTO_FUNCTION(int, CRYPTO_memcmp, (const void* a, const void* b, size_t size), (a, b, size), 1)

// Digests.
CRYPTO_FUNCTION(const EVP_MD*, EVP_md5, (), (), nullptr)
CRYPTO_FUNCTION(const EVP_MD*, EVP_sha256, (), (), nullptr)
CRYPTO_FUNCTION(EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * context, const char* algorithm, const char* properties),
                (context, algorithm, properties), nullptr)
CRYPTO_FUNCTION(int, EVP_Digest,
                (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                 ENGINE* engine),
                (data, count, md, size, type, engine), 0)
CRYPTO_FUNCTION(const EVP_MD*, EVP_blake2b512, (), (), nullptr)
CRYPTO_FUNCTION(EVP_MD_CTX*, EVP_MD_CTX_new, (), (), nullptr)
CRYPTO_VOID_FUNCTION(EVP_MD_CTX_free, (EVP_MD_CTX * context), (context))
CRYPTO_FUNCTION(int, EVP_DigestInit_ex, (EVP_MD_CTX * context, const EVP_MD* type, ENGINE* engine),
                (context, type, engine), 0)
CRYPTO_FUNCTION(int, EVP_DigestUpdate, (EVP_MD_CTX * context, const void* data, size_t count), (context, data, count), 0)
CRYPTO_FUNCTION(int, EVP_DigestFinal_ex, (EVP_MD_CTX * context, unsigned char* md, unsigned int* size),
                (context, md, size), 0)

// Signatures (Ed25519 verification).
CRYPTO_FUNCTION(EVP_PKEY*, EVP_PKEY_new_raw_public_key,
                (int type, ENGINE* engine, const unsigned char* key, size_t size), (type, engine, key, size), nullptr)
CRYPTO_VOID_FUNCTION(EVP_PKEY_free, (EVP_PKEY * key), (key))
CRYPTO_FUNCTION(int, EVP_DigestVerifyInit,
                (EVP_MD_CTX * context, EVP_PKEY_CTX** key_context, const EVP_MD* type, ENGINE* engine, EVP_PKEY* key),
                (context, key_context, type, engine, key), 0)
CRYPTO_FUNCTION(int, EVP_DigestVerify,
                (EVP_MD_CTX * context, const unsigned char* signature, size_t signature_size, const unsigned char* data,
                 size_t size),
                (context, signature, signature_size, data, size), 0)

// Ciphers.
CRYPTO_FUNCTION(const EVP_CIPHER*, EVP_aes_256_gcm, (), (), nullptr)
CRYPTO_FUNCTION(EVP_CIPHER*, EVP_CIPHER_fetch, (OSSL_LIB_CTX * context, const char* algorithm, const char* properties),
                (context, algorithm, properties), nullptr)
CRYPTO_FUNCTION(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (), (), nullptr)
CRYPTO_VOID_FUNCTION(EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * context), (context))
CRYPTO_FUNCTION(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * context, int type, int arg, void* pointer),
                (context, type, arg, pointer), 0)
CRYPTO_FUNCTION(int, EVP_EncryptInit_ex2,
                (EVP_CIPHER_CTX * context, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                 const OSSL_PARAM params[]),
                (context, cipher, key, iv, params), 0)
CRYPTO_FUNCTION(int, EVP_EncryptUpdate,
                (EVP_CIPHER_CTX * context, unsigned char* out, int* out_size, const unsigned char* in, int in_size),
                (context, out, out_size, in, in_size), 0)
CRYPTO_FUNCTION(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * context, unsigned char* out, int* out_size),
                (context, out, out_size), 0)
CRYPTO_FUNCTION(int, EVP_DecryptInit_ex2,
                (EVP_CIPHER_CTX * context, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                 const OSSL_PARAM params[]),
                (context, cipher, key, iv, params), 0)
CRYPTO_FUNCTION(int, EVP_DecryptUpdate,
                (EVP_CIPHER_CTX * context, unsigned char* out, int* out_size, const unsigned char* in, int in_size),
                (context, out, out_size, in, in_size), 0)
CRYPTO_FUNCTION(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * context, unsigned char* out, int* out_size),
                (context, out, out_size), 0)

// Base64 blocks.
CRYPTO_FUNCTION(int, EVP_EncodeBlock, (unsigned char* to, const unsigned char* from, int size), (to, from, size), 0)
CRYPTO_FUNCTION(int, EVP_DecodeBlock, (unsigned char* to, const unsigned char* from, int size), (to, from, size), -1)
