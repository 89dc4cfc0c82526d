/*
 * Runs a throwaway PulseAudio server as a child process and drives it through command-line tools.
 * start() makes a temporary folder, points the process environment at it, spawns the server and
 * polls until pactl gets an answer. Modules, sinks and microphones are then set up by short pactl
 * runs through run_program(), while players and recorders are long-lived children from spawn(),
 * kept in m_children until the destructor ends them. The measuring functions at the end work on
 * plain sample vectors and need no server.
 */
#include "platform/audio/tests/pulse_server.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Both spawn calls pass this on, which is how the children see the variables start() sets.
extern char** environ;

namespace orvia::audio::testing {

namespace {

// The pointers lead into the strings of `args`, so `args` must outlive the result and stay
// unchanged; the closing null marks the end of the list.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    // timeout(1) bounds the run from outside, so no timer is needed here: SIGTERM after the given
    // seconds, SIGKILL two seconds later if that did not help. {"pactl", "info"} with 5 s becomes
    // `timeout -k 2 5 pactl info`.
    std::vector<std::string> args{"timeout", "-k", "2", std::to_string(timeout.count())};
    args.insert(args.end(), argv.begin(), argv.end());
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    pid_t pid = -1;
    auto raw = argv_of(args);
    int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go before the loop: while it is open, read() never reports
    // the end of the output.
    close(pipe_ends[1]);
    RunResult result;
    if (spawned != 0) {
        close(pipe_ends[0]);
        return result;
    }
    char buffer[4096];
    // Reads to the end before waiting for the child; the other way round, a child with more output
    // than the pipe holds would block for ever.
    for (;;) {
        ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The child is timeout itself, so this is the status it passes on: the program's own, or 124
    // when SIGTERM ended a run that took too long.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Starts a program and returns at once; whoever gets the pid has to reap it. `argv` must not be
// empty, as its first entry is the program to look up.
Result<pid_t> PulseServer::spawn(const std::vector<std::string>& argv, const std::string& output_path) {
    std::vector<std::string> args = argv;
    auto raw = argv_of(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending lets several children share one log, as the players do. The next action copies
    // descriptor 1 to 2, so it has to follow this one for errors to land in the log too.
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that a pipeline or a child of it goes with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes the group id, which the destructor's kill(-child)
    // relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number, so errno is not consulted.
    if (spawned != 0) return fail(fmt::format("cannot start {}: {}", args[0], std::strerror(spawned)));
    return pid;
}

Result<std::unique_ptr<PulseServer>> PulseServer::start() {
    std::unique_ptr<PulseServer> server(new PulseServer());
    std::string pattern = (std::filesystem::temp_directory_path() / "orvia-pulse-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    // mkdtemp has replaced the X's in place, so `pattern` is now the real path. From here on, an
    // early return destroys the object and with it the folder.
    server->m_folder = pattern;
    const std::string& folder = server->m_folder;
    std::filesystem::create_directories(folder + "/runtime");
    std::filesystem::create_directories(folder + "/state");
    const std::string socket = folder + "/native";
    // Everything the server and its clients look up lives in the private folder; root is
    // accepted with a warning as long as the server is not asked to be a system instance.
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (folder + "/runtime").c_str(), 1);
    setenv("PULSE_STATE_PATH", (folder + "/state").c_str(), 1);
    // The same path is given to the server as `socket=` below; the two have to agree.
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    const std::string log = folder + "/server.log";
    // -n skips the default start-up script, so only the socket module is loaded. --daemonize=no
    // keeps the spawned pid the server's own, as waitpid and kill need, and the negative idle time
    // keeps it up without clients.
    server->m_server = ORVIA_TRY(server->spawn(
        {"pulseaudio", "--daemonize=no", "--system=no", "-n", "--exit-idle-time=-1", "--disable-shm=yes",
         "--use-pid-file=no", "--log-target=stderr", "--realtime=no", "--high-priority=no",
         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
        log));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // This also reaps a server that has ended, hence the reset to -1: the destructor must not
        // signal a pid that may belong to another process by then.
        if (waitpid(server->m_server, &status, WNOHANG) == server->m_server) {
            server->m_server = -1;
            return fail("the PulseAudio server ended at start:\n" + read_file(log));
        }
        // The socket file alone does not prove that the server answers, so pactl has to succeed as
        // well. The cheap check goes first and saves a process on early passes.
        if (access(socket.c_str(), F_OK) == 0 && run_program({"pactl", "info"}, std::chrono::seconds(5)).status == 0) {
            return server;
        }
        // The server needs a moment to create its socket; poll it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("the PulseAudio server did not answer within 20 s:\n" + read_file(log));
}

// Clients go first and by force, then the server gets SIGTERM and time to end by itself. The
// folder goes last, since the processes keep their logs and socket in it.
PulseServer::~PulseServer() {
    // All groups are signalled before the first wait, so the children end side by side.
    for (pid_t child : m_children) kill(-child, SIGKILL);
    for (pid_t child : m_children) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // -1 means never started or already reaped; kill(-1) would signal every process we have
    // permission for.
    if (m_server > 0) {
        kill(m_server, SIGTERM);
        int status = 0;
        while (waitpid(m_server, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // With an error code, a file that cannot be removed does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

Result<std::string> PulseServer::pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result = run_program(argv);
    if (result.status != 0) return fail(fmt::format("pactl {} failed ({})", fmt::join(args, " "), result.status));
    return result.output;
}

Result<std::uint32_t> PulseServer::load_module(const std::string& name, const std::string& arguments) {
    std::vector<std::string> args{"load-module", name};
    // Splits at white space, so "rate=48000 channels=2" becomes two arguments and no value may
    // contain a blank. An empty `extra` leaves only a trailing blank, which adds nothing.
    std::istringstream words(arguments);
    for (std::string word; words >> word;) args.push_back(word);
    std::string output = ORVIA_TRY(pactl(args));
    // pactl prints the index and a newline; stoul stops at the newline, so "23\n" gives 23.
    return static_cast<std::uint32_t>(std::stoul(output));
}

Result<void> PulseServer::unload_module(std::uint32_t index) {
    ORVIA_TRY(pactl({"unload-module", std::to_string(index)}));
    return {};
}

Result<std::uint32_t> PulseServer::add_sink(const std::string& name, std::uint32_t rate, bool make_default,
                                            const std::string& extra) {
    auto index = ORVIA_TRY(load_module("module-null-sink", fmt::format("sink_name={} rate={} {}", name, rate, extra)));
    if (make_default) ORVIA_TRY(pactl({"set-default-sink", name}));
    return index;
}

Result<std::uint32_t> PulseServer::add_microphone(const std::string& name, std::uint32_t rate,
                                                  const std::string& extra) {
    // For "testmic" the sound goes from testmic-feed to testmic-feed.monitor to testmic. The sink
    // comes first because its monitor is the remap module's master; the index returned is the
    // remap module's, so unloading it leaves the sink in place.
    const std::string feed = name + "-feed";
    ORVIA_TRY(add_sink(feed, rate, false));
    auto index = ORVIA_TRY(load_module(
        "module-remap-source", fmt::format("master={}.monitor source_name={} rate={} {}", feed, name, rate, extra)));
    ORVIA_TRY(pactl({"set-default-source", name}));
    ORVIA_TRY(keep_running(feed + ".monitor"));
    return index;
}

Result<void> PulseServer::play_tone(const std::string& sink, double frequency, double amplitude,
                                    std::uint32_t rate, double seconds) {
    // The count of children tells apart two tones of the same frequency, as each started player
    // raises it.
    const std::string path = fmt::format("{}/tone-{}-{}.wav", m_folder, frequency, m_children.size());
    RunResult made = run_program({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", path, "synth",
                                  fmt::format("{}", seconds), "sine", fmt::format("{}", frequency), "vol",
                                  fmt::format("{}", amplitude)});
    if (made.status != 0) return fail("sox could not make the tone");
    pid_t pid = ORVIA_TRY(spawn({"paplay", "-d", sink, path}, m_folder + "/players.log"));
    // Stored before the wait, so the destructor ends the player even if the wait gives up. The
    // quotes around the pid keep 12 from matching 123.
    m_children.push_back(pid);
    // Playing once the server lists the player's stream.
    if (!wait_for_list("sink-inputs", &contains, "application.process.id = \"" + std::to_string(pid) + "\"")) {
        return fail("the tone player did not start");
    }
    return {};
}

Result<void> PulseServer::keep_running(const std::string& monitor) {
    // The samples are thrown away; what matters is that a recording stream stays open until the
    // destructor kills the recorder.
    pid_t pid = ORVIA_TRY(spawn({"parec", "--latency-msec=5", "-d", monitor, "--file-format=raw", "/dev/null"},
                                m_folder + "/keepers.log"));
    m_children.push_back(pid);
    if (!wait_for_list("source-outputs", &contains, "application.process.id = \"" + std::to_string(pid) + "\"")) {
        return fail("the keeper recorder did not start");
    }
    return {};
}

bool PulseServer::contains(const std::string& list, const std::string& needle) {
    return list.find(needle) != std::string::npos;
}
bool PulseServer::lacks(const std::string& list, const std::string& needle) { return !contains(list, needle); }

bool PulseServer::wait_for_list(const std::string& kind,
                                bool (*done)(const std::string& list, const std::string& needle),
                                const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks at least once, even with a zero timeout. A failed pactl counts as "not yet", so
    // `lacks` is not satisfied by a server that gives no answer.
    do {
        auto list = pactl({"list", kind});
        if (list && done(*list, needle)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

double tone_frequency(const std::vector<float>& samples, double sample_rate) {
    // Crossings upwards through zero, counted only after the signal went below -threshold.
    const float threshold = 0.05f * static_cast<float>(root_mean_square(samples));
    std::size_t first = 0, last = 0, count = 0;
    bool armed = false;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Noise around zero can cross it several times per period; asking for a real dip first
        // counts one crossing each. For a root mean square of 0.35 the dip is about 0.018. Pure
        // silence never arms and ends as 0.
        if (samples[i] < -threshold) armed = true;
        if (armed && samples[i - 1] < 0 && samples[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
            armed = false;
        }
    }
    if (count < 2) return 0;
    // Whole periods between the first and last crossing, so cut-off periods at the ends do not
    // matter. Crossings at 100, 200 and 300 in 44100 Hz samples give 2 * 44100 / 200 = 441 Hz.
    return static_cast<double>(count - 1) * sample_rate / static_cast<double>(last - first);
}

// Sums in double, so small squares are not lost in a long capture. {0.5, -0.5} gives 0.5, and an
// empty vector gives 0 instead of a division by zero.
double root_mean_square(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace orvia::audio::testing

// libpulse is not built for ThreadSanitizer: its own threads' system calls into its private
// buffers look like races to it. Our code's accesses are still checked.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_iochannel_read_with_ancil_data\n"; }
