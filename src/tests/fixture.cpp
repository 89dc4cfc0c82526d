#include "src/tests/fixture.hpp"

#include "context/shell_context.hpp"
#include "libs/log-setup/log_setup.hpp"
#include "platform/shell/tests/runtime_owner.hpp"
#include "plugins/gateway/lib.hpp"
#include "src/run_events.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace orvia_lib::testing {

void ensure_runtime() {
    if (!shell::testing::own_async_runtime()) std::abort();
}

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

void AppFixture::SetUp() {
    ensure_runtime();
    char pattern[] = "/tmp/orvia-app-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_home = pattern;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(name);
    setenv("HOME", m_home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (m_home / "run").c_str(), 1);
    std::filesystem::create_directories(m_home / "run");
    std::filesystem::permissions(m_home / "run", std::filesystem::perms::owner_all);
    options.single_instance.folder = m_home / "instance";
    options.single_instance.self = shell::single_instance::Launch{{"orvia"}, m_home.string()};
    options.deep_link.register_with_desktop = false;
    options.deep_link.first_launch_args = std::vector<std::string>{};
    // A resource folder of its own: never the build's, where scripts/run puts its stand-in agent.
    std::filesystem::create_directories(m_home / "app-resources");
    setenv("ORVIA_RESOURCE_DIR", (m_home / "app-resources").c_str(), 1);
    gateway::EXIT_IN_PROGRESS.store(false);
    // The agent port of this test: never the product's 51834, where another run's agent may be.
    setenv(gateway::AGENT_PORT_ENV, std::to_string(free_loopback_port()).c_str(), 1);
}

void AppFixture::TearDown() {
    m_driver.reset();
    m_app.reset();
    // After the app: its tasks read the environment until it is gone.
    unsetenv("ORVIA_RESOURCE_DIR");
    log::testing::reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_home, ignored);
}

void AppFixture::build(shell::Builder builder) {
    auto holder = std::make_shared<ContextHolder>();
    install_hooks(builder, holder);
    holder->context = build_context_on_own_thread();
    auto shell_context = shell_context_for(
        holder->context, shell::PathResolver(holder->context->configuration.identity.identifier, m_home));
    ASSERT_TRUE(shell_context) << shell_context.error().message;
    auto built = builder.build(std::move(*shell_context), std::make_unique<shell::HeadlessBackend>());
    ASSERT_TRUE(built) << built.error().message;
    m_app = std::make_unique<shell::App>(std::move(*built));
    m_driver = std::make_unique<shell::TestDriver>(*m_app);
}

void AppFixture::build() {
    shell::Builder builder;
    register_plugins(builder, options);
    build(std::move(builder));
}

void AppFixture::start() {
    static_cast<void>(reveal_main_window(handle(), "startup"));
    m_driver->start(handle_run_event);
}

std::filesystem::path AppFixture::log_dir() const { return m_home / ".local/share/app.orvia/logs"; }

std::string AppFixture::log_text() const {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char name[64];
    std::strftime(name, sizeof name, "orvia.%Y-%m-%d.log", &utc);
    std::ifstream file(log_dir() / name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> AppFixture::log_lines_with(std::string_view text) const {
    std::vector<std::string> lines;
    std::istringstream all(log_text());
    for (std::string line; std::getline(all, line);)
        if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
}

}  // namespace orvia_lib::testing
