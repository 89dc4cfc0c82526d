/*
 * Gives tests a private folder and small helpers to write a file, read it whole and get its mode
 * bits. TempFolder creates the folder in its constructor and deletes it in its destructor, so
 * paths taken from it are of use only while it lives.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvia::shell::stock::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvia-stock-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so `pattern` holds the real path
        // afterwards.
        if (!::mkdtemp(pattern.data())) std::abort();
        m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // Gives the owner back access that a test may have taken away, without which the removal
        // could fail. Errors go to `ignored`, as a destructor must not throw.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// A file that cannot be opened gives an empty text, not an error.
inline std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void spill(const std::filesystem::path& file, const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so the text is in the file on
    // return.
    std::ofstream(file, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& file) {
    // The mask keeps the permission, set-id and sticky bits, so the result compares directly with
    // 0600u.
    return static_cast<unsigned>(std::filesystem::status(file).permissions()) & 07777;
}

}  // namespace orvia::shell::stock::testing
