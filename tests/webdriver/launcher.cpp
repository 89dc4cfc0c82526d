// Started by WebKitWebDriver in place of the application, so that a test learns the
// application's exit status (the driver keeps it to itself):
//   orvia-webdriver-launcher --status-file <file> -- <program> [args...]
// Writes "pid <n>" when the program has started and "exit <code>" or "signal <n>" when it has
// ended, passes SIGTERM, SIGINT and SIGHUP on to it, and ends with the program's status.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

volatile sig_atomic_t g_child = 0;

void forward(int signal) {
    if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal);
}

void append(const char* file, const std::string& line) {
    if (FILE* out = std::fopen(file, "a")) {
        std::fputs(line.c_str(), out);
        std::fclose(out);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[1], "--status-file") != 0 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: %s --status-file <file> -- <program> [args...]\n", argv[0]);
        return 2;
    }
    const char* status_file = argv[2];
    struct sigaction action {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);

    pid_t child = -1;
    if (int error = posix_spawn(&child, argv[4], nullptr, nullptr, argv + 4, environ); error != 0) {
        std::fprintf(stderr, "orvia-webdriver-launcher: cannot start %s: %s\n", argv[4], std::strerror(error));
        return 127;
    }
    g_child = child;
    append(status_file, "pid " + std::to_string(child) + "\n");
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        append(status_file, "signal " + std::to_string(WTERMSIG(status)) + "\n");
        return 128 + WTERMSIG(status);
    }
    append(status_file, "exit " + std::to_string(WEXITSTATUS(status)) + "\n");
    return WEXITSTATUS(status);
}
