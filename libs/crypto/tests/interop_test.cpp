// Tokens exchanged with an independent implementation: Node's crypto module, run as a child.
#include "libs/crypto/crypto.hpp"

#include "libs/crypto/passphrase.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program. Handing it to the child gives node
// the same environment as the test.
extern char** environ;

namespace orvia::crypto {
namespace {

// seal <secret hex> <plaintext hex>  -> token;   open <secret hex> <token> -> plaintext hex
constexpr const char* NODE_SCRIPT = R"js(
const crypto = require('crypto');
const [mode, secretHex, data] = process.argv.slice(1);
const key = crypto.createHash('sha256').update(Buffer.from(secretHex, 'hex')).digest();
if (mode === 'seal') {
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(Buffer.from(data, 'hex')), cipher.final()]);
  process.stdout.write(Buffer.concat([nonce, body, cipher.getAuthTag()]).toString('base64'));
} else {
  const bytes = Buffer.from(data, 'base64');
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, bytes.subarray(0, 12));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  const plain = Buffer.concat([decipher.update(bytes.subarray(12, bytes.length - 16)), decipher.final()]);
  process.stdout.write(plain.toString('hex'));
}
)js";

// Writes two lower-case digits per byte, the form Node's own hex output has, so results can be
// compared as strings. Going through unsigned char keeps bytes from 0x80 up from becoming negative
// indexes. Hex also lets secrets and plaintexts of any bytes pass as command-line arguments.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The status stays -1 when node could not be started or was ended by a signal.
struct NodeRun {
    int status = -1;
    std::string output;
};

// Runs node with the script and arguments, capturing standard output. Fails when node is missing.
NodeRun run_node(const std::vector<std::string>& arguments) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These run in the child in the order they are added: the write end becomes standard output
    // first, then both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);

    // With -e, Node leaves the script out of process.argv, so slice(1) in the script starts at the
    // mode.
    std::vector<std::string> argv_text{"node", "-e", NODE_SCRIPT};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argv_text, which must not change or go away before the
    // spawn.
    for (auto& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value and not through errno, which is why strerror gets
    // it directly.
    int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    NodeRun run;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        ADD_FAILURE() << "cannot start node (package nodejs): " << std::strerror(spawned);
        return run;
    }
    char buffer[4096];
    // Reading ends when the last write end is closed, so the parent had to close its own copy
    // first; otherwise this loop would wait forever. An interrupted read is tried again.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // Waiting comes after reading, because a child with more output than the pipe holds could not
    // exit before someone reads it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct Exchange {
    const char* what;
    std::string plaintext;
    std::optional<std::string> secret;  // absent: the default passphrase
};

// Covers multi-byte characters and quotes, an empty secret next to an absent one, and a plaintext
// longer than one read buffer once Node returns it in hex.
std::vector<Exchange> exchanges() {
    return {
        {"text with a secret", "héllo wörld ✓ \"quoted\"\n", "s3cret"},
        {"empty text, empty secret", "", ""},
        {"default passphrase", "for the agent", std::nullopt},
        {"longer text", std::string(5000, 'q'), "k"},
    };
}

// Node knows nothing of the default passphrase, so it is passed explicitly where our side is given
// no secret.
std::string secret_hex(const Exchange& e) {
    return hex(e.secret ? std::string_view(*e.secret) : detail::default_passphrase());
}

std::optional<std::string_view> secret_of(const Exchange& e) {
    if (!e.secret) return std::nullopt;
    return std::string_view(*e.secret);
}

TEST(CryptoInterop, NodeTokensDecryptWithUs) {
    for (const Exchange& e : exchanges()) {
        // Node draws its own nonce and lays out the token by itself, so a success shows that both
        // sides agree on key derivation, layout and encoding.
        NodeRun node = run_node({"seal", secret_hex(e), hex(e.plaintext)});
        ASSERT_EQ(node.status, 0) << e.what;
        auto plain = decrypt(node.output, secret_of(e));
        ASSERT_TRUE(plain.ok()) << e.what << ": " << plain.error().display();
        EXPECT_EQ(*plain, e.plaintext) << e.what;
    }
}

TEST(CryptoInterop, OurTokensDecryptWithNode) {
    for (const Exchange& e : exchanges()) {
        auto token = encrypt(e.plaintext, secret_of(e));
        ASSERT_TRUE(token.ok()) << e.what;
        NodeRun node = run_node({"open", secret_hex(e), *token});
        // Node's final() throws when the tag does not match, which ends the script with a non-zero
        // status.
        ASSERT_EQ(node.status, 0) << e.what;
        EXPECT_EQ(node.output, hex(e.plaintext)) << e.what;
    }
}

TEST(CryptoInterop, ForeignTokenOverBytesThatAreNotUtf8IsInvalidFormat) {
    // The plaintext is the two bytes ff 41, and the first is not valid UTF-8.
    NodeRun node = run_node({"seal", hex("k"), "ff41"});
    ASSERT_EQ(node.status, 0);
    auto plain = decrypt(node.output, "k");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().display(),
              "invalid format: invalid utf-8 sequence of 1 bytes from index 0");
    // With the wrong key the tag check fails first, so nothing is said about the encoding of the
    // contents.
    auto wrong = decrypt(node.output, "not k");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().display(), "decryption failed: invalid key or corrupted data");
}

}  // namespace
}  // namespace orvia::crypto
