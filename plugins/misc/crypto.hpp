#pragma once
// encrypt_string, decrypt_string and md5_hash: the core's string encryption (libs/crypto) and
// the MD5 of libs/utils, as commands. Errors are CryptoError's display texts, unchanged.

#include "platform/shell/commands.hpp"

namespace orvia::misc {

shell::CommandTable crypto_commands();

}  // namespace orvia::misc
