/*
 * Makes a throwaway certificate authority and server certificate, starts openssl as a child
 * process serving files from the www folder, and learns its port from its log. The constructor
 * does all the start-up; answer then writes files for the child to read when a request comes in,
 * and the destructor ends the child. If an openssl step fails, m_port stays 0, so check running()
 * before using url().
 */
#include "platform/update/tests/tls_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvia::update::testing {

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void spill(const std::filesystem::path& path, std::string_view bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the caller sends a request.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TlsServer::TlsServer(std::filesystem::path folder) : m_folder(std::move(folder)) {
    const std::string f = m_folder.string();
    std::filesystem::create_directories(m_folder / "www");
    // Clients match an IP address against subjectAltName rather than the common name, hence the
    // extension file.
    const bool made =
        run("cd '" + f + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
            "-out ca.pem -days 2 -subj '/CN=Updater test authority' 2>/dev/null && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
            "-subj '/CN=127.0.0.1' 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile server.ext 2>/dev/null");
    if (!made) return;
    const std::string log = (m_folder / "server.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, (m_folder / "www").c_str());
    const std::string cert = (m_folder / "server.pem").string(), key = (m_folder / "server.key").string();
    // Port 0 lets the kernel choose a free port; the real one is read from the log.
    const char* argv[] = {"openssl", "s_server", "-HTTP", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
                          "-key", key.c_str(), nullptr};
    if (posix_spawnp(&m_pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; m_pid > 0 && i < 200 && m_port == 0; ++i) {
        const std::string text = slurp(log);
        // Without the newline check a half-written number could be taken as the port. 17 is the
        // length of the marker text.
        if (const auto at = text.find("ACCEPT 127.0.0.1:"); at != std::string::npos && text.find('\n', at) != std::string::npos)
            m_port = static_cast<unsigned>(std::stoul(text.substr(at + 17)));
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

TlsServer::~TlsServer() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void TlsServer::answer(std::string_view target, std::string_view response) const {
    // The leading slash goes because appending an absolute path would replace the folder; "/a?b=1"
    // becomes the file "a?b=1".
    const auto path = m_folder / "www" / std::string(target.substr(1));
    std::filesystem::create_directories(path.parent_path());
    spill(path, response);
}

std::string TlsServer::url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + std::string(target);
}

std::string http_response(std::string_view status, std::string_view body, std::string_view extra) {
    std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
    // Lines in extra must end in CRLF, as the next header follows them directly.
    if (extra.find("Content-Length") == std::string_view::npos)
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += std::string(extra) + "Connection: close\r\n\r\n" + std::string(body);
    return out;
}

}  // namespace orvia::update::testing
