// encrypt/decrypt against the same work done with raw OpenSSL calls: SHA-256 of the secret, a
// random nonce, AES-256-GCM, Base64 (EVP_EncodeBlock / EVP_DecodeBlock), on the same inputs.
#include "libs/crypto/crypto.hpp"
#include "platform/base/fatal.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

namespace {

// Runs the library's encrypt and decrypt and their raw OpenSSL counterparts over four plaintext
// sizes, so that the difference shows what the library adds. Both sides use this secret and derive
// the key anew in each call. The decrypt benchmarks take their token from raw_encrypt, so the
// library and raw_decrypt must agree on its layout: nonce, ciphertext, tag, all in Base64.
const std::string SECRET = "benchmark secret";

std::string plaintext_of(std::int64_t size) {
    return std::string(static_cast<std::size_t>(size), 'p');
}

std::string raw_encrypt(const std::string& plaintext, const std::string& secret) {
    unsigned char key[32];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
    // 12 bytes of nonce, the ciphertext, 16 bytes of tag: a 16-byte plaintext gives 44 bytes.
    std::vector<unsigned char> sealed(12 + plaintext.size() + 16);
    RAND_bytes(sealed.data(), 12);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, sealed.data());
    int length = 0;
    EVP_EncryptUpdate(context, sealed.data() + 12, &length,
                      reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    int final_length = 0;
    // GCM adds no padding, so the ciphertext is as long as the plaintext and this call writes no
    // further bytes. It completes the tag, which can only be fetched afterwards.
    EVP_EncryptFinal_ex(context, sealed.data() + 12 + length, &final_length);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + plaintext.size());
    EVP_CIPHER_CTX_free(context);
    // Base64 turns each started group of 3 bytes into 4 characters: 44 bytes give 15 groups, 60
    // characters. The extra byte takes the terminating zero that EVP_EncodeBlock writes, and the
    // resize below drops it.
    std::string token((sealed.size() + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(token.data()), sealed.data(),
                                  static_cast<int>(sealed.size()));
    token.resize(static_cast<std::size_t>(written));
    return token;
}

std::string raw_decrypt(const std::string& token, const std::string& secret) {
    std::vector<unsigned char> bytes(token.size() / 4 * 3);
    int decoded =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(token.data()),
                        static_cast<int>(token.size()));
    if (decoded < 0) orvia::fatal("bad token");
    // EVP_DecodeBlock counts padding as decoded zero bytes: 60 characters ending in one "=" give
    // 45, of which 44 are real. Left in, the extra byte would shift the tag's position.
    std::size_t padding = token.ends_with("==") ? 2 : token.ends_with("=") ? 1 : 0;
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    unsigned char key[32];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
    // 28 is nonce plus tag, so 44 bytes hold 16 of ciphertext.
    std::size_t length = bytes.size() - 28;
    std::string plaintext(length, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, bytes.data());
    int written = 0;
    EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plaintext.data()), &written,
                      bytes.data() + 12, static_cast<int>(length));
    // The expected tag must be set before the final call, which compares it with the computed one.
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, bytes.data() + 12 + length);
    int final_length = 0;
    int ok = EVP_DecryptFinal_ex(
        context, reinterpret_cast<unsigned char*>(plaintext.data()) + written, &final_length);
    EVP_CIPHER_CTX_free(context);
    // DecryptUpdate has already written plaintext before the tag is checked, so nothing is
    // returned until the check has passed.
    if (ok != 1) orvia::fatal("tag mismatch");
    return plaintext;
}

void BM_Encrypt(benchmark::State& state) {
    std::string plaintext = plaintext_of(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(orvia::crypto::encrypt(plaintext, SECRET));
    // Throughput counts plaintext bytes, not the longer token, so encryption and decryption
    // figures are comparable.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawEncrypt(benchmark::State& state) {
    std::string plaintext = plaintext_of(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(raw_encrypt(plaintext, SECRET));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decrypt(benchmark::State& state) {
    // Made once outside the loop, so only decryption is timed.
    std::string token = raw_encrypt(plaintext_of(state.range(0)), SECRET);
    for (auto _ : state) benchmark::DoNotOptimize(orvia::crypto::decrypt(token, SECRET));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawDecrypt(benchmark::State& state) {
    std::string token = raw_encrypt(plaintext_of(state.range(0)), SECRET);
    for (auto _ : state) benchmark::DoNotOptimize(raw_decrypt(token, SECRET));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Plaintext sizes in bytes, read back as state.range(0); one list keeps the four benchmarks on the
// same inputs.
#define SIZES Arg(16)->Arg(256)->Arg(4096)->Arg(65536)
BENCHMARK(BM_Encrypt)->SIZES;
BENCHMARK(BM_RawEncrypt)->SIZES;
BENCHMARK(BM_Decrypt)->SIZES;
BENCHMARK(BM_RawDecrypt)->SIZES;

}  // namespace

// glibc returns freed 64 KiB-sized blocks to the system and faults them back in on the next
// iteration; on a loaded machine that swamps both sides alike. Keep the heap for the run.
int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // Free memory at the top of the heap is kept until it exceeds 256 MiB. This has to be set
    // before the benchmarks start allocating.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever remains is a mistyped option and ends
    // the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
