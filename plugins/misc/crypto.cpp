#include "plugins/misc/crypto.hpp"

#include "libs/crypto/crypto.hpp"
#include "libs/utils/fingerprint.hpp"
#include "platform/json/args.hpp"
#include "platform/shell/app.hpp"

#include <optional>
#include <string>

namespace orvia::misc {

struct EncryptArgs {
    std::string plaintext;
    std::optional<std::string> secret;
};
ORVIA_JSON_RECORD(EncryptArgs, plaintext, secret)

struct DecryptArgs {
    std::string encrypted;
    std::optional<std::string> secret;
};
ORVIA_JSON_RECORD(DecryptArgs, encrypted, secret)

struct Md5Args {
    std::string input;
};
ORVIA_JSON_RECORD(Md5Args, input)

namespace {

using shell::AppHandle;
using shell::CommandCall;
using shell::JsonValue;
namespace asio = shell::asio;

std::optional<std::string_view> view(const std::optional<std::string>& secret) {
    if (!secret) return std::nullopt;
    return std::string_view(*secret);
}

Result<JsonValue> as_reply(Result<std::string, crypto::CryptoError> text) {
    if (!text) return fail(text.error().display());
    return JsonValue(std::move(text).value());
}

}  // namespace

shell::CommandTable crypto_commands() {
    return {
        shell::async_command("encrypt_string", [](AppHandle, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
            auto args = json::read_args<EncryptArgs>(call.args, call.name);
            if (!args) co_return fail(args.error());
            co_return as_reply(crypto::encrypt(args->plaintext, view(args->secret)));
        }),
        shell::async_command("decrypt_string", [](AppHandle, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
            auto args = json::read_args<DecryptArgs>(call.args, call.name);
            if (!args) co_return fail(args.error());
            co_return as_reply(crypto::decrypt(args->encrypted, view(args->secret)));
        }),
        shell::async_command("md5_hash", [](AppHandle, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
            auto args = json::read_args<Md5Args>(call.args, call.name);
            if (!args) co_return fail(args.error());
            co_return JsonValue(utils::md5_hex(args->input));
        }),
    };
}

}  // namespace orvia::misc
