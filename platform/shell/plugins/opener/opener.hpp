#pragma once
// Hands paths and URLs to the desktop: open with the default application (xdg-open, started
// in a session of its own and reaped when it ends, so no zombie is left), and show an item
// selected in the file manager (org.freedesktop.FileManager1.ShowItems on the session bus; when
// no file manager answers, the containing folder is opened instead and the warning sink says so).
// Error texts are the plain system error texts, for callers to put into their own messages.

#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::shell::opener {

struct OpenerSettings {
    std::string program = "xdg-open";
    std::chrono::milliseconds reveal_timeout = std::chrono::seconds(5);
    // Told when a reveal fell back to opening the containing folder.
    std::function<void(const std::string&)> warn;
};

class Opener {
public:
    // Started programs are reaped on `reaper`.
    explicit Opener(boost::asio::any_io_executor reaper, OpenerSettings settings = {});

    // Returns once the program has been started; what it then does is not observed.
    [[nodiscard]] Result<void> open(std::string_view path_or_url) const;
    // Starts the program with these arguments as they stand (options included), detached and
    // reaped like open(); for native callers that choose the arguments themselves.
    [[nodiscard]] Result<void> launch(const std::vector<std::string>& arguments) const;
    // Resolves `item` to its canonical form (it must exist) and asks the file manager to show it.
    [[nodiscard]] Result<void> reveal(std::string_view item) const;
    // Several items in one request; each must exist. Without a file manager on the bus, each
    // distinct containing folder is opened with the program instead.
    [[nodiscard]] Result<void> reveal_items(const std::vector<std::string>& items) const;

private:
    [[nodiscard]] Result<void> show_items(const std::vector<std::string>& urls) const;
    [[nodiscard]] Result<void> start(const std::vector<std::string>& argv) const;
    boost::asio::any_io_executor m_reaper;
    OpenerSettings m_settings;
};

// The host, as written, of a URL whose host the URL parser reads as non-ASCII (an international
// domain name, which open() refuses), in whatever spelling the parser accepts ("https:host",
// "https:\\host", a leading space, a tab in the scheme); none for a path or an ASCII host.
std::optional<std::string> international_host(std::string_view url);

// "file://" and the absolute path, percent-encoded outside the unreserved characters and "/".
std::string file_url(const std::filesystem::path& absolute);

}  // namespace orvia::shell::opener
