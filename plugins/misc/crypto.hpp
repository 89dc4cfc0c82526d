#pragma once
// encrypt_string, decrypt_string and md5_hash: the core's string encryption (libs/crypto) and
// the MD5 of libs/utils, as commands. Errors are CryptoError's display texts, unchanged.

#include "platform/shell/command_set.hpp"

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

// The command bodies (commands.cpp declares them).
namespace commands {
shell::asio::awaitable<Result<std::string>> encrypt_string(shell::AppHandle, EncryptArgs args);
shell::asio::awaitable<Result<std::string>> decrypt_string(shell::AppHandle, DecryptArgs args);
shell::asio::awaitable<Result<std::string>> md5_hash(shell::AppHandle, Md5Args args);
}  // namespace commands

}  // namespace orvia::misc
