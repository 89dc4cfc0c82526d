/*
 * Keeps window records in a map behind one mutex and makes the random identifiers they carry. A
 * record comes into being through make_default on the first visibility report or floating flag for
 * its window; the read methods only look it up. Identifiers are drawn while the lock is held, and
 * a failing random source leaves the previous or nil identifier in place, so the update itself
 * still goes through.
 */
#include "plugins/windows/state.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/base/random.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace orvia::windows {

namespace {

constexpr const char* LOG_TARGET = "windows::ext";
constexpr const char* NIL_UUID = "00000000-0000-0000-0000-000000000000";

std::optional<std::string> uuid_from_random() {
    // The kernel's generator: the first identifier is made before the first page is shown, and
    // a cryptographic library would load its configuration and providers for it.
    std::array<std::uint8_t, 16> bytes{};
    if (!random_bytes(bytes)) return std::nullopt;
    // Version nibble: the low four bits stay and the high four become 4, so 0xab turns into 0x4b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    // Variant bits: the top two become binary 10, so 0xff turns into 0xbf.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // dashes fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

// A new identifier, or `fallback` with an error line when the random source fails twice.
std::string fresh_session_id(const std::string& fallback) {
    if (auto id = new_uuid_v4()) return *id;
    ORVIA_ERROR(LOG_TARGET, "Failed to generate a new window session identifier; keeping {}", fallback);
    return fallback;
}

}  // namespace

std::optional<std::string> new_uuid_v4() {
    // One retry: the source may be reseeding.
    if (auto id = uuid_from_random()) return id;
    return uuid_from_random();
}

WindowState WindowState::make_default() {
    WindowState state;
    state.session_id = fresh_session_id(NIL_UUID);
    return state;
}

void State::handle_main_window_visibility(bool visible) {
    std::lock_guard lock(m_mutex);
    auto [it, inserted] = m_records.try_emplace(OrviaWindow::Main);
    // try_emplace leaves a new record with an empty session_id, so it is filled here.
    if (inserted) it->second = WindowState::make_default();
    WindowState& record = it->second;
    // A first report of "hidden" stops here without a log line, since a new record is already not
    // visible.
    if (record.visible == visible) return;
    record.visible = visible;
    // Hiding keeps the identifier, so the log line for hiding names the showing that just ended.
    if (visible) record.session_id = fresh_session_id(record.session_id);
    ORVIA_INFO(LOG_TARGET, "Updated the main window visibility state: event={}, session_id={}",
               visible ? "show_main_window" : "hide_main_window", record.session_id);
}

bool State::floating(OrviaWindow window) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_records.find(window);
    return it != m_records.end() && it->second.floating;
}

void State::set_floating(OrviaWindow window, bool floating) {
    std::lock_guard lock(m_mutex);
    auto [it, inserted] = m_records.try_emplace(window);
    if (inserted) it->second = WindowState::make_default();
    it->second.floating = floating;
}

void State::remove(OrviaWindow window) {
    std::lock_guard lock(m_mutex);
    m_records.erase(window);
}

std::optional<WindowState> State::record(OrviaWindow window) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_records.find(window);
    if (it == m_records.end()) return std::nullopt;
    return it->second;
}

}  // namespace orvia::windows
