#pragma once
// File reads and queries: read_text_file, batch_read_text_files, get_file_size, path_exists,
// get_path_kind, list_dir, get_home_dir, ensure_dir. Paths are used exactly as sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/command_set.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc {

struct PathsArgs {
    std::vector<std::string> paths;
};
ORVIA_JSON_RECORD(PathsArgs, paths)

// What batch_read_text_files answers: an object from path to text in the order the paths were
// asked for, a path asked twice keeping its first place (a std::map would sort them).
class PathTexts {
public:
    void set(const std::string& path, std::string text) { m_object[path] = std::move(text); }
    const json::Written& object() const { return m_object; }

private:
    json::Written m_object = json::Written::object();
};

// The blocking steps, for the commands and their tests.
IoResult<std::string> read_text(std::string_view path);
IoResult<std::uint64_t> file_size(std::string_view path);
IoResult<std::string> path_kind(std::string_view path);
IoResult<std::vector<std::string>> list_names(std::string_view path);
Result<std::string> home_folder();

// The command bodies (commands.cpp declares them); the blocking ones run on the blocking pool.
namespace commands {
Result<std::string> read_text_file(shell::AppHandle&, const PathArgs& args);
shell::asio::awaitable<Result<PathTexts>> batch_read_text_files(shell::AppHandle app, PathsArgs args);
Result<std::uint64_t> get_file_size(shell::AppHandle&, const PathArgs& args);
shell::asio::awaitable<Result<bool>> path_exists(shell::AppHandle, PathArgs args);
Result<std::string> get_path_kind(shell::AppHandle&, const PathArgs& args);
Result<std::vector<std::string>> list_dir(shell::AppHandle&, const PathArgs& args);
shell::asio::awaitable<Result<std::string>> get_home_dir(shell::AppHandle, shell::NoArgs);
Result<void> ensure_dir(shell::AppHandle&, const PathArgs& args);
}  // namespace commands

}  // namespace orvia::misc

namespace orvia::json {
template <>
struct ValueWriter<misc::PathTexts> {
    static Written write(const misc::PathTexts& texts) { return texts.object(); }
};
}  // namespace orvia::json

namespace orvia::shell {
template <>
struct TypeOf<misc::PathTexts> {
    static TypeRef describe(TypeCollector& types) { return {TypeRef::Kind::Map, "", {describe_type<std::string>(types)}}; }
};
}  // namespace orvia::shell
