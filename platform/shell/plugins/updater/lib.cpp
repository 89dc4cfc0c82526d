/*
 * Offers the interface commands to find, download and install a signed update. A check stores the
 * offer it found in UpdaterState under a new resource id; download looks the offer up by that id,
 * fetches the package and records where it lies; install verifies that file once more and hands it
 * to the install hook. The plugin's setup reads the settings and creates the state the commands
 * share. The commands run as blocking tasks, so the table of offers is reached under a mutex,
 * which is not held during network or file work.
 */
#include "platform/shell/plugins/updater/lib.hpp"

#include "platform/fs/folders.hpp"
#include "platform/update/download.hpp"
#include "platform/update/install.hpp"
#include "platform/update/minisign.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace orvia::shell::updater {

// A configuration without an updater section, or with a null one, gives default settings and no
// error, so an application that does not use updates still starts. A section of the wrong shape is
// an error, and one bad endpoint refuses the whole list.
Result<UpdaterSettings> read_settings(const JsonValue& config) {
    UpdaterSettings settings;
    auto plugins = config.find("plugins");
    if (plugins == config.end() || !plugins->is_object()) return settings;
    auto section = plugins->find("updater");
    if (section == plugins->end() || section->is_null()) return settings;
    if (!section->is_object()) return fail("updater: the configuration must be an object");
    if (auto endpoints = section->find("endpoints"); endpoints != section->end()) {
        if (!endpoints->is_array()) return fail("updater: endpoints must be a list of addresses");
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.is_string() || endpoint.get<std::string>().rfind("https://", 0) != 0)
                return fail(fmt::format("updater: endpoint {} is not an https address", endpoint.dump()));
            settings.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    // Only the type is checked here. The key itself is parsed by verification_of, so a malformed
    // one shows up at the first download and not at startup.
    if (auto pubkey = section->find("pubkey"); pubkey != section->end()) {
        if (!pubkey->is_string()) return fail("updater: pubkey must be a text");
        settings.pubkey = pubkey->get<std::string>();
    }
    return settings;
}

namespace {

// An offer found by check. package stays empty until download() has succeeded, which lets install
// tell an update that is known from one that is ready.
struct Pending {
    update::UpdateOffer offer;
    std::optional<std::filesystem::path> package;  // downloaded and verified
};

// settings and options are filled in during setup, before the state is handed to the application,
// and only read afterwards. mutex guards next_rid and updates.
struct UpdaterState {
    UpdaterSettings settings;
    UpdaterOptions options;
    std::mutex mutex;
    // Ids start at 1 and are not reused. Entries are never removed, so an id stays valid for the
    // whole run, and a second check that finds the same version adds a second entry.
    std::uint64_t next_rid = 1;
    std::map<std::uint64_t, Pending> updates;
};

// Returns a copy made under the lock, so the caller can go on to slow work without holding the
// mutex or pointing into the map.
Result<update::UpdateOffer> offer_of(UpdaterState& state, std::uint64_t rid) {
    std::lock_guard lock(state.mutex);
    auto found = state.updates.find(rid);
    if (found == state.updates.end()) return fail(fmt::format("no update is known with resource id {}", rid));
    return found->second.offer;
}

// Depends on the version alone: 0.2.0 gives update-0.2.0.tar.gz, so two ids for the same version
// share one file in the cache.
std::string package_name(const update::UpdateOffer& offer) { return "update-" + offer.version + ".tar.gz"; }

// Makes the cache folder first, then the private updates folder inside it. A failure of either
// stops the download with the cause in its message.
Result<std::filesystem::path> updates_folder(const AppHandle& app) {
    const auto cache = ORVIA_TRY(app.path().app_cache_dir());
    if (auto made = files::create_folders(cache.string()); !made)
        return fail("Update download failed: the cache folder could not be created: " + made.error().text);
    const auto folder = cache / "updates";
    if (auto made = files::ensure_private_folder(folder.string(), files::OthersAccess::Narrow); !made)
        return fail("Update download failed: " + files::private_folder_text(folder.string(), made.error()));
    return folder;
}

struct Verification {
    update::MinisignPublicKey key;
    update::MinisignSignature signature;
};

// Parses both texts without touching the package. The configured key comes first, so when both are
// bad the message is about the key.
Result<Verification> verification_of(const UpdaterState& state, const update::UpdateOffer& offer) {
    auto key = update::parse_minisign_public_key(state.settings.pubkey);
    if (!key) return fail("Update refused: " + key.error().message);
    auto signature = update::parse_minisign_signature(offer.signature);
    if (!signature) return fail("Update refused: " + signature.error().message);
    return Verification{*key, *signature};
}

// The cheap checks come first: a known id, a readable key and signature, then the folder. The
// package path is recorded only after download_package succeeds, so a failed download leaves the
// entry as it was.
Result<void> download(AppHandle& app, std::uint64_t rid, const IpcChannel& channel) {
    UpdaterState& state = app.state<UpdaterState>();
    const update::UpdateOffer offer = ORVIA_TRY(offer_of(state, rid));
    // Refused before a byte is fetched when the signature cannot be read.
    const Verification verification = ORVIA_TRY(verification_of(state, offer));
    const auto folder = ORVIA_TRY(updates_folder(app));
    update::DownloadReport report;
    // The callbacks hold channel by reference, which works because they are used while this
    // function is still running. A length the server did not give is sent as null.
    report.started = [&channel](std::optional<std::uint64_t> length) {
        channel.send({{"event", "Started"}, {"data", {{"contentLength", length ? JsonValue(*length) : JsonValue(nullptr)}}}});
    };
    report.progress = [&channel](std::uint64_t chunk) {
        channel.send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
    };
    report.finished = [&channel] { channel.send({{"event", "Finished"}}); };
    const auto package = ORVIA_TRY(update::download_package({offer.url, folder, package_name(offer)}, verification.key,
                                                            verification.signature, report, state.options.transport));
    // Locked only now, so other commands can use the table during the download. The index finds
    // the entry offer_of saw, since entries are not erased; if they were, this would create one
    // with an empty offer.
    std::lock_guard lock(state.mutex);
    state.updates[rid].package = package;
    return {};
}

Result<void> install(AppHandle& app, std::uint64_t rid) {
    UpdaterState& state = app.state<UpdaterState>();
    std::optional<std::filesystem::path> package;
    {
        // Kept to its own block because offer_of below locks the same mutex, and a std::mutex must
        // not be locked twice by one thread.
        std::lock_guard lock(state.mutex);
        auto found = state.updates.find(rid);
        if (found == state.updates.end()) return fail(fmt::format("no update is known with resource id {}", rid));
        package = found->second.package;
    }
    // Checked apart from the lookup, so the user learns that the id is right and only the download
    // is lacking.
    if (!package) return fail(fmt::format("the update with resource id {} has not been downloaded", rid));
    const update::UpdateOffer offer = ORVIA_TRY(offer_of(state, rid));
    const Verification verification = ORVIA_TRY(verification_of(state, offer));
    // The cached file is checked again: nothing but the verified bytes is unpacked.
    ORVIA_TRY(update::verify_package(*package, verification.key, verification.signature));
    return state.options.install(*package);
}

// Three outcomes are kept apart: an error when the check failed, an empty optional when nothing
// newer exists, and an update with its new id.
Result<std::optional<AvailableUpdate>> check(AppHandle& app) {
    UpdaterState& state = app.state<UpdaterState>();
    const std::string current = app.package_info().version;
    auto offer = update::check_for_update({state.settings.endpoints, current}, state.options.transport);
    // The page words it ("Update check failed: ..."); the cause is the whole answer.
    if (!offer) return fail(std::move(offer).error());
    // A success that holds no update, which the interface receives as null.
    if (!*offer) return std::optional<AvailableUpdate>();
    std::lock_guard lock(state.mutex);
    const std::uint64_t rid = state.next_rid++;
    // Copies what the page needs out of the offer. This has to come before the next line, which
    // moves the offer into the table.
    AvailableUpdate update{rid, current, (*offer)->version, (*offer)->date, (*offer)->notes, JsonValue((*offer)->raw_json)};
    state.updates[rid] = Pending{std::move(**offer), std::nullopt};
    return std::optional<AvailableUpdate>(std::move(update));
}

std::string job_failed(const std::string& what) { return "the updater failed: " + what; }

}  // namespace

// The set is built on the first call and lives until the program ends, so the returned reference
// stays valid. A static local is initialised once even when threads race for it.
const CommandSet& command_set() {
    static const CommandSet commands = [] {
        CommandSet set("updater");
        set.add(blocking_task<NoArgs>(
            "check", "The available update, kept under its `rid`; null: none newer than the running version.",
            [](AppHandle& app, const NoArgs&) { return check(app); },
            [](const NoArgs&, const std::string& what) { return job_failed(what); }));
        set.add(blocking_task<DownloadArgs>(
            "download", "Downloads the update's package and verifies its signature, reporting on `on_event`.",
            [](AppHandle& app, const DownloadArgs& args, const CommandCall& call) {
                return download(app, args.rid, call.channel(args.on_event.ref));
            },
            [](const DownloadArgs&, const std::string& what) { return job_failed(what); }));
        set.add(blocking_task<DownloadArgs>(
            "download_and_install", "download, then install.",
            [](AppHandle& app, const DownloadArgs& args, const CommandCall& call) -> Result<void> {
                // A failed download returns here, so install is not reached, even if an earlier
                // download left a package under the same id.
                ORVIA_TRY(download(app, args.rid, call.channel(args.on_event.ref)));
                return install(app, args.rid);
            },
            [](const DownloadArgs&, const std::string& what) { return job_failed(what); }));
        set.add(blocking_task<InstallArgs>(
            "install", "Installs the downloaded package over the running program's prefix.",
            [](AppHandle& app, const InstallArgs& args) { return install(app, args.rid); },
            [](const InstallArgs&, const std::string& what) { return job_failed(what); }));
        return set;
    }();
    return commands;
}

// A caller may supply its own install hook, as the tests do. Without one the default unpacks over
// the running program's prefix, which is looked up at install time, so a failure there becomes
// that command's error and does not stop the start.
std::unique_ptr<Plugin> init(UpdaterOptions options) {
    if (!options.install)
        options.install = [](const std::filesystem::path& package) -> Result<void> {
            return update::install_package(package, ORVIA_TRY(update::running_prefix()));
        };
    return PluginBuilder("updater")
        .setup([options = std::move(options)](AppHandle& app) -> Result<void> {
            auto state = std::make_shared<UpdaterState>();
            // An error in the configuration ends setup here, before the state is handed over, so
            // no command can run on half-read settings.
            state->settings = ORVIA_TRY(read_settings(app.config()));
            // Copied, not moved: the lambda is not mutable, so its captured options are const.
            state->options = options;
            app.manage(std::move(state));
            return {};
        })
        .commands(command_set().table())
        .build();
}

}  // namespace orvia::shell::updater
