/*
 * Makes one process the primary for a profile folder and hands later launches to it. A file lock
 * decides who is primary; the winner binds a Unix socket and publishes its path beside the lock,
 * and a loser reads that path, connects, sends its encoded launch and waits for a one-byte
 * receipt. On the primary's side a Listener takes over the claimed socket and decodes each message
 * before calling the launch handler. Its accepts, reads and timers share one strand, so its state
 * needs no mutex.
 */
#include "platform/shell/plugins/single-instance/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/read_user_file.hpp"
#include "platform/shell/paths.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::shell::single_instance {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view MAGIC = "OSI1";
constexpr char RECEIPT = '\x01';

std::string errno_text(int error) { return text::io_error_text(error); }

// Writes the lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void put_u32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// A cursor over the unread bytes. After a failed take the position is no longer meaningful, since
// take_text may already have consumed the length, so callers stop at the first false.
struct Reader {
    std::string_view rest;
    bool take_u32(uint32_t& value) {
        if (rest.size() < 4) return false;
        value = 0;
        // The cast to unsigned char comes first, or a byte above 0x7f would be sign-extended and
        // set the higher bits too.
        for (int i = 0; i < 4; ++i) value |= uint32_t(static_cast<unsigned char>(rest[i])) << (8 * i);
        rest.remove_prefix(4);
        return true;
    }
    bool take_text(std::string& text) {
        uint32_t length = 0;
        // The length comes from the sender and is compared with what is left; remove_prefix beyond
        // the end would be undefined.
        if (!take_u32(length) || rest.size() < length) return false;
        text.assign(rest.substr(0, length));
        rest.remove_prefix(length);
        return true;
    }
};

Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused as well, because the terminating zero needs a byte: with Linux's
    // 108-byte sun_path the longest path has 107 characters.
    if (path.size() >= sizeof address.sun_path)
        return fail(fmt::format("the instance socket path is too long: {}", path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Asks the kernel, not the peer, who is at the other end. A failed query counts as a different
// user.
bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

Result<void> check_private_folder(const fs::path& folder) {
    auto own = files::ensure_private_folder(folder.native());
    if (own) return {};
    const files::PrivateFolderError& error = own.error();
    if (error.fault == files::PrivateFolderFault::Create)
        return fail(fmt::format("Failed to create {}: {}", folder.string(), errno_text(error.code)));
    if (error.fault == files::PrivateFolderFault::Read)
        return fail(fmt::format("Failed to read {}: {}", folder.string(), errno_text(error.code)));
    return fail(fmt::format("{} is not a private folder of this user", folder.string()));
}

Result<void> check_places(const InstancePlaces& places) {
    ORVIA_TRY(check_private_folder(places.sockets));
    // With a single folder for both, the check above has covered it. A separate profile folder
    // only has to exist and be a directory.
    if (places.profile == places.sockets) return {};
    struct stat info {};
    if (::stat(places.profile.c_str(), &info) != 0)
        return fail(fmt::format("Failed to read {}: {}", places.profile.string(), errno_text(errno)));
    if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a folder", places.profile.string()));
    return {};
}

// bind reports EADDRINUSE for anything that occupies the path, so the message names what is there
// if it is no socket. lstat judges a symbolic link itself, not its target.
std::string listen_failure(const char* path, int error) {
    struct stat info {};
    if (error == EADDRINUSE && ::lstat(path, &info) == 0 && !S_ISSOCK(info.st_mode))
        return fmt::format("Failed to listen on {}: {} is in the socket's place: {}", path,
                           S_ISDIR(info.st_mode) ? "a folder" : "a file that is not a socket", errno_text(error));
    return fmt::format("Failed to listen on {}: {}", path, errno_text(error));
}

// Takes ownership of lock_fd, which must already hold the lock: on success it moves into the
// claim, and on every failure it is closed, which lets another launch try.
Result<PrimaryClaim> become_primary(int lock_fd, const InstancePlaces& places) {
    const auto close_lock = [&] { ::close(lock_fd); };
    auto path = socket_path(places);
    if (!path) return close_lock(), fail(std::move(path).error());
    auto address = socket_address(path->string());
    if (!address) return close_lock(), fail(std::move(address).error());
    // Whatever socket is there belongs to an instance that no longer holds the lock.
    ::unlink(address->sun_path);
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        close_lock();
        return fail(fmt::format("Failed to create the instance socket: {}", errno_text(errno)));
    }
    // From here the claim owns both descriptors, and the early returns below close them through
    // its destructor.
    PrimaryClaim claim(lock_fd, listen_fd);
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listen_fd, 16) != 0)
        return fail(listen_failure(address->sun_path, errno));
    // Published beside the lock: a launch whose runtime folder differs finds the socket here.
    const fs::path published = places.profile / ADDRESS_FILE_NAME;
    // Written only once the socket listens, so whoever reads this path can connect at once. A
    // launch that still reads an earlier primary's address fails to connect and tries again.
    if (auto written = files::write_atomically(published.native(), path->string(), files::FileModes{0600, {}});
        !written)
        return fail(fmt::format("Failed to write {}: {}", published.string(), written.error().text));
    return claim;
}

// The socket path the primary published; an error while there is none (yet).
Result<sockaddr_un> published_address(const InstancePlaces& places) {
    const fs::path published = places.profile / ADDRESS_FILE_NAME;
    auto text = files::read_user_file(published, sizeof(sockaddr_un::sun_path));
    if (!text) return fail(fmt::format("Failed to read {}: {}", published.string(), text.error().message));
    // A relative path would be resolved against the reader's own working folder, and a zero byte
    // would cut the path short inside the socket address.
    if (text->empty() || text->front() != '/' || text->find('\0') != std::string::npos)
        return fail(fmt::format("{} does not name a socket", published.string()));
    return socket_address(*text);
}

// The remaining time is computed anew each round, so interrupting signals cannot stretch the wait.
// Less than a millisecond left rounds to zero and counts as expired. A hang-up also wakes poll;
// the following recv then tells it from data.
bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Sends the whole message, then shuts down only the writing side: the primary takes that end of
// file as the end of the message, while the receipt can still come back on the same socket.
Result<void> forward(int fd, const Launch& self, ClaimTimeouts timeouts) {
    if (!peer_is_this_user(fd)) return fail("the instance socket belongs to another user");
    const std::string message = encode_launch(self);
    if (message.size() > MAX_MESSAGE_BYTES)
        return fail("the launch arguments are too large to hand to the running instance");
    std::string_view rest = message;
    while (!rest.empty()) {
        // Without MSG_NOSIGNAL a primary that closes early would end this process through SIGPIPE
        // instead of an error. send may take only part of the data, hence the loop.
        ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("Failed to reach the running instance: {}", errno_text(errno)));
        }
        rest.remove_prefix(static_cast<size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    char reply = 0;
    if (!wait_readable(fd, Clock::now() + timeouts.receipt))
        return fail("the running instance did not confirm the launch in time");
    // A primary that drops the message closes without a receipt; recv then returns 0 or an error,
    // and both count as a refusal.
    if (::recv(fd, &reply, 1, 0) != 1 || reply != RECEIPT)
        return fail("the running instance refused the launch");
    return {};
}

}  // namespace

// Layout: the magic, the argument count, each argument with its length in front, then the working
// folder likewise. The arguments "a" and "bc" with the folder "/" take 4 + 4 + 5 + 6 + 5 = 24
// bytes. decode_launch must change together with this.
std::string encode_launch(const Launch& launch) {
    std::string out(MAGIC);
    put_u32(out, static_cast<uint32_t>(launch.args.size()));
    for (const std::string& arg : launch.args) {
        put_u32(out, static_cast<uint32_t>(arg.size()));
        out += arg;
    }
    put_u32(out, static_cast<uint32_t>(launch.cwd.size()));
    out += launch.cwd;
    return out;
}

Result<Launch> decode_launch(std::string_view bytes) {
    if (bytes.substr(0, MAGIC.size()) != MAGIC) return fail("not a launch message");
    Reader reader{bytes.substr(MAGIC.size())};
    uint32_t count = 0;
    // Each text needs at least its four length bytes, so 12 remaining bytes allow a count of 3 at
    // most. Testing this before the resize keeps a huge claimed count from allocating memory.
    if (!reader.take_u32(count) || count > reader.rest.size() / 4) return fail("truncated launch message");
    Launch launch;
    launch.args.resize(count);
    for (std::string& arg : launch.args)
        if (!reader.take_text(arg)) return fail("truncated launch message");
    if (!reader.take_text(launch.cwd)) return fail("truncated launch message");
    // Leftover bytes mean that the two sides disagree about the layout, so the message is refused
    // as a whole.
    if (!reader.rest.empty()) return fail("trailing bytes after the launch message");
    return launch;
}

// Prefers the user's runtime folder if it exists. The temporary folder can be shared between
// users, so there the name also carries the user id. Either way the result must pass the
// private-folder check.
Result<fs::path> instance_folder(std::string_view app_id) {
    fs::path folder;
    const PathResolver paths{std::string(app_id)};
    auto runtime = paths.runtime_dir();
    struct stat info {};
    if (runtime && ::stat(runtime->c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        folder = *runtime / app_id;
    else
        folder = paths.temp_dir() / fmt::format("{}-{}", app_id, ::geteuid());
    ORVIA_TRY(check_private_folder(folder));
    return folder;
}

// The source is left with -1 in both places, so its destructor closes nothing that now belongs
// here.
PrimaryClaim::PrimaryClaim(PrimaryClaim&& other) noexcept
    : m_lock_fd(other.m_lock_fd.exchange(-1)), m_listen_fd(std::exchange(other.m_listen_fd, -1)) {}

PrimaryClaim::~PrimaryClaim() {
    if (m_listen_fd >= 0) ::close(m_listen_fd);
    release_lock();
}

void PrimaryClaim::release_lock() {
    // The atomic exchange lets just one caller see the descriptor, so it is closed once even if a
    // release and the destructor meet. Closing it is what drops the lock.
    if (int fd = m_lock_fd.exchange(-1); fd >= 0) ::close(fd);
}

// The caller must close the returned descriptor; the destructor no longer does.
int PrimaryClaim::release_listen_fd() { return std::exchange(m_listen_fd, -1); }

// The name comes from the folder's device and inode, not its path: device 2049 and inode 42 give
// instance-801-2a.sock. Different paths to the same folder thus lead to one name, and a long
// profile path does not lengthen the socket's.
Result<fs::path> socket_path(const InstancePlaces& places) {
    struct stat info {};
    if (::stat(places.profile.c_str(), &info) != 0)
        return fail(fmt::format("Failed to read {}: {}", places.profile.string(), errno_text(errno)));
    return places.sockets / fmt::format("instance-{:x}-{:x}.sock", static_cast<std::uint64_t>(info.st_dev),
                                        static_cast<std::uint64_t>(info.st_ino));
}

Result<InstancePlaces> instance_places(std::string_view app_id) {
    fs::path sockets = ORVIA_TRY(instance_folder(app_id));
    auto data = PathResolver{std::string(app_id)}.app_data_dir();
    if (!data) return InstancePlaces(std::move(sockets));
    // Created now because check_places and socket_path call stat on this folder and fail if it is
    // missing.
    if (auto made = files::create_folders(data->native()); !made)
        return fail(fmt::format("the data folder {} cannot be used: {}", data->string(), made.error().text));
    return InstancePlaces(std::move(*data), std::move(sockets));
}

// Each round tries the lock first, so if the primary exits while this launch waits, this launch
// becomes the primary itself.
Result<ClaimOutcome> claim_or_forward(const InstancePlaces& places, const Launch& self, ClaimTimeouts timeouts) {
    ORVIA_TRY(check_places(places));
    const fs::path lock_path = places.profile / LOCK_FILE_NAME;
    // Limits only the search for a primary that answers; the wait for the receipt has its own
    // limit.
    const auto deadline = Clock::now() + timeouts.connect;
    for (;;) {
        // O_CLOEXEC keeps programs started later from inheriting the descriptor and with it the
        // lock. O_NOFOLLOW makes the open fail if the lock file is a symbolic link.
        int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd < 0)
            return fail(fmt::format("Failed to open {}: {}", lock_path.string(), errno_text(errno)));
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return ClaimOutcome{ORVIA_TRY(become_primary(lock_fd, places))};
        // Saved before close, which may overwrite errno.
        int lock_error = errno;
        ::close(lock_fd);
        // Only EWOULDBLOCK means that someone else holds the lock; any other error would not go
        // away by waiting.
        if (lock_error != EWOULDBLOCK)
            return fail(fmt::format("Failed to lock {}: {}", lock_path.string(), errno_text(lock_error)));

        // The primary holds the lock but may not have published or be listening yet; give it a moment.
        std::string failure;
        if (auto address = published_address(places); !address) {
            failure = "the running instance has not published its socket: " + address.error().message;
        } else {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail(fmt::format("Failed to create a socket: {}", errno_text(errno)));
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
                auto sent = forward(fd, self, timeouts);
                ::close(fd);
                // No retry once connected: the primary calls its handler before it sends the
                // receipt, so a second attempt could deliver the same launch twice.
                if (!sent) return fail(std::move(sent).error());
                return ClaimOutcome{ForwardedToPrimary{}};
            }
            failure = fmt::format("the running instance does not answer on {}: {}", address->sun_path,
                                  errno_text(errno));
            ::close(fd);
        }
        // Tested after the attempt, so even a zero timeout gets one full try, and the error tells
        // why the last one failed.
        if (Clock::now() >= deadline) return fail(std::move(failure));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Makes a single attempt and sends nothing. An empty optional means that another process holds the
// lock, which is no error.
Result<std::optional<PrimaryClaim>> try_claim(const InstancePlaces& places) {
    ORVIA_TRY(check_places(places));
    const fs::path lock_path = places.profile / LOCK_FILE_NAME;
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail(fmt::format("Failed to open {}: {}", lock_path.string(), errno_text(errno)));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0)
        return std::optional<PrimaryClaim>(ORVIA_TRY(become_primary(lock_fd, places)));
    int lock_error = errno;
    ::close(lock_fd);
    if (lock_error != EWOULDBLOCK)
        return fail(fmt::format("Failed to lock {}: {}", lock_path.string(), errno_text(lock_error)));
    return std::optional<PrimaryClaim>();
}

// Pending handlers hold a shared pointer to this state, so it outlives the Listener until the
// posted stop has run and the last handler has returned.
struct Listener::impl : std::enable_shared_from_this<Listener::impl> {
    using Protocol = asio::local::stream_protocol;

    impl(asio::any_io_executor executor, PrimaryClaim claim_in, LaunchHandler handler, WarningSink sink,
         std::chrono::milliseconds timeout)
        // One strand for the acceptor, its retry timer and every peer (accepted sockets take
        // the acceptor's executor): a stop, a time-out and a read never run at the same time.
        : claim(std::move(claim_in)), acceptor(asio::make_strand(executor)), retry(acceptor.get_executor()),
          on_launch(std::move(handler)),
          warn(std::move(sink)), peer_timeout(timeout) {
        // The acceptor now owns the socket, and the claim keeps only the lock.
        acceptor.assign(Protocol(), claim.release_listen_fd());
    }

    // One connection from a second launch. Its pending operations keep it alive, while the owner
    // holds just a weak pointer; a peer therefore disappears by itself once finish() has ended its
    // read and its timer.
    struct Peer : std::enable_shared_from_this<Peer> {
        Peer(std::shared_ptr<impl> owner_in, Protocol::socket socket_in)
            : owner(std::move(owner_in)), socket(std::move(socket_in)), timer(socket.get_executor()) {}
        std::shared_ptr<impl> owner;
        Protocol::socket socket;
        asio::steady_timer timer;
        std::string message;
        char chunk[4096];

        void start() {
            // Set once for the whole exchange and not renewed by reads, so sending a byte now and
            // then does not gain time.
            timer.expires_after(owner->peer_timeout);
            timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
                // A cancelled timer arrives here with an error, which is the normal end after
                // finish().
                if (error) return;
                self->owner->warn("a second launch did not finish its message in time; dropped");
                self->socket.close();
            });
            read();
        }
        void read() {
            socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](
                                                            boost::system::error_code error, size_t got) {
                self->on_read(error, got);
            });
        }
        void on_read(boost::system::error_code error, size_t got) {
            message.append(chunk, got);
            // Tested after every chunk, not at the end, so the buffer exceeds the limit by at most
            // one chunk.
            if (message.size() > MAX_MESSAGE_BYTES) {
                owner->warn("a second launch sent an oversized message; dropped");
                return finish();
            }
            if (!error) return read();
            // End of file is the sole sign of a complete message. Other errors, such as the abort
            // after a time-out, end the peer without another warning.
            if (error != asio::error::eof) return finish();
            auto launch = decode_launch(message);
            if (!launch) {
                owner->warn(fmt::format("a second launch sent a malformed message ({}); dropped",
                                        launch.error().message));
                return finish();
            }
            // Called before the receipt is written, so a sender that gets the byte knows the
            // launch was handed over. The handler runs on the strand: while it blocks, no other
            // peer is served and the sender's receipt time runs on.
            owner->on_launch(std::move(launch).value());
            // The buffer refers to RECEIPT itself, whose static storage outlasts the write.
            asio::async_write(socket, asio::buffer(&RECEIPT, 1),
                              [self = shared_from_this()](boost::system::error_code, size_t) { self->finish(); });
        }
        // May run twice for one peer, as when make_room() drops it and its aborted read then ends;
        // the second call finds nothing left to close.
        void finish() {
            timer.cancel();
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    };

    void accept() {
        // One accept is pending at a time, and the handler starts the next.
        acceptor.async_accept([self = shared_from_this()](boost::system::error_code error,
                                                          Protocol::socket socket) {
            // The second test catches an accept that completed just before the acceptor was closed
            // and so carries no abort error.
            if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            if (error) {
                // Out of descriptors and the like: try again shortly instead of spinning, and
                // say so once until an accept succeeds again.
                if (!self->accept_failing)
                    self->warn(fmt::format("accepting a second launch failed: {}", error.message()));
                self->accept_failing = true;
                self->retry.expires_after(std::chrono::milliseconds(200));
                self->retry.async_wait([self](boost::system::error_code waited) {
                    // A stop cancels the timer, which arrives as an error and ends the cycle.
                    if (!waited) self->accept();
                });
                return;
            }
            self->accept_failing = false;
            // Checked before a peer is made, so other users' connections take none of the limited
            // places. A refused socket closes when this handler returns.
            if (peer_is_this_user(socket.native_handle())) {
                self->make_room();
                auto peer = std::make_shared<Peer>(self, std::move(socket));
                self->peers.push_back(peer);
                peer->start();
            } else {
                self->warn("refused a second launch from another user");
            }
            self->accept();
        });
    }

    // At the limit the oldest waiting peer is dropped for the new one: a real launch sends its
    // message at once, so whoever holds connections open cannot keep it out.
    void make_room() {
        // Finished peers leave expired pointers behind; they are removed first so that only live
        // ones count towards the limit.
        std::erase_if(peers, [](const auto& weak) { return weak.expired(); });
        if (peers.size() < MAX_PENDING_LAUNCHES) {
            // With room again, the next overflow is worth a new warning.
            limit_warned = false;
            return;
        }
        if (!limit_warned)
            warn(fmt::format("more than {} second launches at once; the oldest waiting ones are dropped",
                             MAX_PENDING_LAUNCHES));
        limit_warned = true;
        if (auto oldest = peers.front().lock()) oldest->finish();
        peers.erase(peers.begin());
    }

    PrimaryClaim claim;
    std::vector<std::weak_ptr<Peer>> peers;  // in accept order
    bool limit_warned = false;
    bool accept_failing = false;
    Protocol::acceptor acceptor;
    // Must stay declared after acceptor, whose executor it is built with.
    asio::steady_timer retry;
    LaunchHandler on_launch;
    WarningSink warn;
    std::chrono::milliseconds peer_timeout;
};

Listener::Listener(std::shared_ptr<impl> state) : m_impl(std::move(state)) {}

Listener::~Listener() { stop(); }

std::shared_ptr<Listener> Listener::start(asio::any_io_executor executor, PrimaryClaim claim,
                                          LaunchHandler on_launch, WarningSink warn,
                                          std::chrono::milliseconds peer_timeout) {
    auto state = std::make_shared<impl>(std::move(executor), std::move(claim), std::move(on_launch),
                                        std::move(warn), peer_timeout);
    // Not done in the constructor, because shared_from_this() needs a shared pointer that already
    // owns the object.
    state->accept();
    return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

// The lock is dropped at once on the caller's thread, while the socket closes later on the strand.
// A successor can therefore claim the profile as soon as this returns.
void Listener::release() {
    m_impl->claim.release_lock();
    stop();
}

void Listener::stop() {
    // Closing must happen on the executor's thread: the acceptor is not thread-safe.
    asio::post(m_impl->acceptor.get_executor(), [state = m_impl] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        // Without this a retry still waiting would call accept() on the closed acceptor.
        state->retry.cancel();
    });
}

}  // namespace orvia::shell::single_instance
