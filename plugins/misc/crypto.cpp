/*
 * Exposes string encryption, decryption and MD5 as coroutine commands; none of the bodies
 * suspends, so the whole computation runs on the calling executor, and as_reply turns a crypto
 * error into its display text.
 */
#include "plugins/misc/crypto.hpp"

#include "libs/crypto/crypto.hpp"
#include "libs/utils/fingerprint.hpp"

namespace orvia::misc {

namespace {

// An absent secret stays nullopt; a present one is borrowed, not copied, so the string must
// outlive the call, as args does in the coroutine frame.
std::optional<std::string_view> view(const std::optional<std::string>& secret) {
    if (!secret) return std::nullopt;
    return std::string_view(*secret);
}

Result<std::string> as_reply(Result<std::string, crypto::CryptoError> text) {
    if (!text) return fail(text.error().display());
    return std::move(text).value();
}

}  // namespace

namespace commands {

shell::asio::awaitable<Result<std::string>> encrypt_string(shell::AppHandle, EncryptArgs args) {
    co_return as_reply(crypto::encrypt(args.plaintext, view(args.secret)));
}

shell::asio::awaitable<Result<std::string>> decrypt_string(shell::AppHandle, DecryptArgs args) {
    co_return as_reply(crypto::decrypt(args.encrypted, view(args.secret)));
}

shell::asio::awaitable<Result<std::string>> md5_hash(shell::AppHandle, Md5Args args) {
    co_return utils::md5_hex(args.input);
}

}  // namespace commands

}  // namespace orvia::misc
