/*
 * Starts a program on a path or URL, or asks the file manager over D-Bus to show items. open()
 * screens its text first; it and launch() both end in start(), which spawns the program and leaves
 * the reaping to the executor given to the constructor. reveal() goes through reveal_items(),
 * which resolves the paths, tries show_items() and falls back to open() on the containing folders.
 * The methods are const and keep nothing between calls; each bus request opens its own connection.
 */
#include "platform/shell/plugins/opener/opener.hpp"

#include "platform/text/percent.hpp"
#include "platform/url/url.hpp"


#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <thread>

#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/process/wait.hpp"
#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::shell::opener {
namespace asio = boost::asio;

namespace {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

}  // namespace

Opener::Opener(asio::any_io_executor reaper, OpenerSettings settings)
    : m_reaper(std::move(reaper)), m_settings(std::move(settings)) {}

namespace {

// The URL parser's refusal of a domain that is not ASCII once percent-decoded.
constexpr std::string_view NON_ASCII_DOMAIN = "non-ASCII domain names are not supported";

// The cast matters where char is signed: the byte 0xC3 would be negative there and never reach
// 0x80.
bool has_non_ascii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The authority of a special URL the parser refused, as the user wrote it (for the message):
// read as the parser reads it, without the user information, percent-decoded.
std::string written_host(std::string_view input) {
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string text;
    for (char c : input.substr(begin, end - begin))
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    std::string_view rest(text);
    // Drops the scheme and its colon. Without a colon find() gives npos, and npos + 1 wraps to 0,
    // so nothing is removed.
    rest.remove_prefix(std::min(rest.size(), rest.find(':') + 1));
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find_first_of("/\\?#"));
    // The last '@' ends the user information, so a password may contain one. The port stays in the
    // result: "u:p@b%C3%BCcher.invalid:81" becomes "bücher.invalid:81".
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return text::percent_decode(rest);
}

}  // namespace

std::optional<std::string> international_host(std::string_view target) {
    auto parsed = url::parse(target);
    if (!parsed) {
        // Anything else the parser refuses is no URL of a host: a path.
        if (parsed.error().message != NON_ASCII_DOMAIN) return std::nullopt;
        return written_host(target);
    }
    // A non-special URL keeps its host percent-encoded; the handler decodes it to the look-alike name.
    if (parsed->host_type() != url::HostType::opaque) return std::nullopt;
    // The check needs the decoded form: "b%C3%BCcher" is all ASCII until it is decoded to
    // "bücher".
    std::string host = text::percent_decode(parsed->host());
    if (!has_non_ascii(host)) return std::nullopt;
    return host;
}

Result<void> Opener::open(std::string_view path_or_url) const {
    ORVIA_TRY(stock::check_path_text(path_or_url));
    // The rest of the program refuses such names (no mapping to Punycode): so does the opener,
    // rather than letting the desktop's handler resolve a look-alike name.
    if (auto host = international_host(path_or_url))
        return fail("international (non-ASCII) domain names are not supported: " + *host);
    // A relative path such as "-h" would be read as an option: hand it over as "./-h".
    std::string target(path_or_url);
    if (!target.empty() && target.front() == '-') target.insert(0, "./");
    return start({m_settings.program, std::move(target)});
}

// Reaped on the given executor once it ends.
Result<void> Opener::start(const std::vector<std::string>& argv) const {
    // The coroutine shares ownership of the child, which therefore outlives this call. Spawn
    // errors are returned to the caller at once; the wait for the exit makes progress only while
    // the executor's context is being run.
    auto child = std::make_shared<process::Child>(ORVIA_TRY(stock::spawn_detached(argv)));
    asio::co_spawn(
        m_reaper, [executor = m_reaper, child]() -> asio::awaitable<void> {
            static_cast<void>(co_await process::wait_exit(executor, *child));
        },
        [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
    return {};
}

Result<void> Opener::launch(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{m_settings.program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return start(argv);
}

Result<void> Opener::reveal(std::string_view item) const { return reveal_items({std::string(item)}); }

Result<void> Opener::reveal_items(const std::vector<std::string>& items) const {
    if (items.empty()) return fail("no item to reveal");
    std::vector<std::string> urls;
    std::vector<std::string> folders;
    // Every item is resolved before the bus is contacted, so one missing item fails the whole call
    // with nothing shown or opened.
    for (const std::string& item : items) {
        ORVIA_TRY(stock::check_path_text(item));
        char resolved[PATH_MAX];
        if (!::realpath(item.c_str(), resolved)) return fail(text::io_error_text(errno));
        urls.push_back(file_url(resolved));
        // An item that is itself a folder yields its parent: "/t/docs/sub" gives "/t/docs". The
        // search keeps the folders distinct and in first-seen order, so two files in "/t/docs"
        // open it once.
        std::string folder = std::filesystem::path(resolved).parent_path().string();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    }
    auto shown = show_items(urls);
    if (shown) return {};
    // Reached on any show_items() failure, an unreachable bus included. The loop ends at the first
    // folder that cannot be opened; those before it have been opened by then, each with its own
    // warning.
    for (const std::string& folder : folders) {
        if (auto opened = open(folder); !opened)
            return fail(fmt::format("{}; opening {} failed too: {}", shown.error().message, folder,
                                    opened.error().message));
        if (m_settings.warn)
            m_settings.warn(fmt::format("{}; opened the containing folder {} instead", shown.error().message, folder));
    }
    return {};
}

Result<void> Opener::show_items(const std::vector<std::string>& urls) const {
    sd_bus* raw_bus = nullptr;
    int status = sd_bus_open_user(&raw_bus);
    if (status < 0) return fail(fmt::format("cannot reach the session bus: {}", text::io_error_text(-status)));
    std::unique_ptr<sd_bus, BusDeleter> bus(raw_bus);

    sd_bus_message* raw_call = nullptr;
    // ShowItems takes an array of strings and then a string, so the array has to be closed before
    // the last append. Each step runs only while status is not negative, which keeps the first
    // failure for the report; sd-bus returns negated errno values, hence -status.
    status = sd_bus_message_new_method_call(bus.get(), &raw_call, "org.freedesktop.FileManager1",
                                            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                            "ShowItems");
    std::unique_ptr<sd_bus_message, MessageDeleter> call(raw_call);
    if (status >= 0) status = sd_bus_message_open_container(call.get(), 'a', "s");
    for (const std::string& url : urls)
        if (status >= 0) status = sd_bus_message_append(call.get(), "s", url.c_str());
    if (status >= 0) status = sd_bus_message_close_container(call.get());
    if (status >= 0) status = sd_bus_message_append(call.get(), "s", "");
    if (status < 0) return fail(fmt::format("cannot build the file-manager request: {}", text::io_error_text(-status)));

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus counts in microseconds: the default of 5 s is 5000 ms and becomes 5000000.
    const auto timeout_usec = static_cast<uint64_t>(m_settings.reveal_timeout.count()) * 1000;
    status = sd_bus_call(bus.get(), call.get(), timeout_usec, &error, &reply);
    sd_bus_message_unref(reply);
    if (status < 0) {
        // The bus error's own message is preferred; a failure that carries none falls back to the
        // errno text. The message is copied into a string before sd_bus_error_free() releases it.
        std::string text = error.message ? error.message : text::io_error_text(-status);
        sd_bus_error_free(&error);
        return fail(fmt::format("no file manager answered: {}", text));
    }
    return {};
}

std::string file_url(const std::filesystem::path& absolute) {
    std::string url = "file://";
    // Works byte by byte, so a UTF-8 character gives one escape for each of its bytes. The bytes
    // are unsigned because std::isalnum is undefined for negative values.
    for (unsigned char c : absolute.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            url += static_cast<char>(c);
        else
            url += fmt::format("%{:02X}", c);
    }
    return url;
}

}  // namespace orvia::shell::opener
