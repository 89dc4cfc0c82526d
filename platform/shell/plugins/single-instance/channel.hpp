#pragma once
// One running instance per profile. The first launch takes an exclusive lock in the profile's
// data folder, listens on a Unix socket in a private per-user folder and writes the socket's
// path beside the lock; a later launch on the same data folder finds the lock taken (whatever
// its runtime folder), reads the path, sends its arguments and working folder over the socket,
// waits for the receipt and exits.
//
//   auto outcome = claim_or_forward(ORVIA_TRY(instance_places("app.orvia")), launch);
//   if (auto* claim = std::get_if<PrimaryClaim>(&*outcome))
//       Listener::start(executor, std::move(*claim), on_launch, warn);
//   else
//       _exit(0);   // handed over to the running instance

#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::shell::single_instance {

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const Launch&) const = default;
};

// A launch message above this size is refused: nothing legitimate comes near it.
inline constexpr size_t MAX_MESSAGE_BYTES = 256 * 1024;
// Second launches being read at once; beyond it the oldest is dropped.
inline constexpr size_t MAX_PENDING_LAUNCHES = 16;
inline constexpr std::string_view LOCK_FILE_NAME = "instance.lock";
// Beside the lock: the path of the primary's socket.
inline constexpr std::string_view ADDRESS_FILE_NAME = "instance.address";

std::string encode_launch(const Launch& launch);
Result<Launch> decode_launch(std::string_view bytes);

// "$XDG_RUNTIME_DIR/<app_id>" when that variable names a folder, else "<temp>/<app_id>-<uid>".
// Created 0700; refused unless it is a real folder owned by this user that nobody else can enter.
Result<std::filesystem::path> instance_folder(std::string_view app_id);

// Where the launches of one profile meet. One folder may serve as both (tests).
struct InstancePlaces {
    InstancePlaces(std::filesystem::path both) : profile(both), sockets(std::move(both)) {}
    InstancePlaces(std::filesystem::path profile_folder, std::filesystem::path socket_folder)
        : profile(std::move(profile_folder)), sockets(std::move(socket_folder)) {}
    std::filesystem::path profile;  // the lock and the published socket path
    std::filesystem::path sockets;  // a private folder (instance_folder) for the socket itself
};

// The data folder of `app_id` (created when missing) as the profile, instance_folder for the
// socket; the instance folder alone when there is no data folder.
Result<InstancePlaces> instance_places(std::string_view app_id);

// The primary's socket: named after the profile folder's identity (device and inode), so that
// two profiles sharing a runtime folder never take each other's.
Result<std::filesystem::path> socket_path(const InstancePlaces& places);

// The primary's lock and listening socket; closing them ends the claim.
class PrimaryClaim {
public:
    PrimaryClaim(int lock_fd, int listen_fd) : m_lock_fd(lock_fd), m_listen_fd(listen_fd) {}
    PrimaryClaim(PrimaryClaim&& other) noexcept;
    PrimaryClaim& operator=(PrimaryClaim&&) = delete;
    ~PrimaryClaim();
    int release_listen_fd();
    // Lets the next launch become the primary (a restart) while this process winds down.
    void release_lock();

private:
    std::atomic<int> m_lock_fd;
    int m_listen_fd;
};

struct ForwardedToPrimary {};

struct ClaimTimeouts {
    // How long a second launch waits for a primary that holds the lock but is not listening yet.
    std::chrono::milliseconds connect = std::chrono::seconds(3);
    std::chrono::milliseconds receipt = std::chrono::seconds(3);
};

using ClaimOutcome = std::variant<PrimaryClaim, ForwardedToPrimary>;
Result<ClaimOutcome> claim_or_forward(const InstancePlaces& places, const Launch& self,
                                      ClaimTimeouts timeouts = {});
// The claim alone: none when a primary holds it. Nothing is sent to the primary.
Result<std::optional<PrimaryClaim>> try_claim(const InstancePlaces& places);

// Accepts second launches on the primary's socket, on `executor`. Peers of another user,
// oversized or malformed messages and peers that stall are dropped with a warning.
class Listener {
public:
    using LaunchHandler = std::function<void(Launch)>;
    using WarningSink = std::function<void(const std::string&)>;

    static std::shared_ptr<Listener> start(boost::asio::any_io_executor executor, PrimaryClaim claim,
                                           LaunchHandler on_launch, WarningSink warn,
                                           std::chrono::milliseconds peer_timeout = std::chrono::seconds(5));
    ~Listener();
    void stop();
    // Stops answering as the primary: a launch from now on becomes the primary itself.
    void release();

    struct impl;

private:
    explicit Listener(std::shared_ptr<impl> state);
    // Shared with the pending accept and reads, which may finish after stop().
    std::shared_ptr<impl> m_impl;
};

}  // namespace orvia::shell::single_instance
