/*
 * Turns permission manifests and capability documents into the resolved JSON that
 * CapabilitySet::from_json reads. load_manifests reads a folder and expand_manifests builds the
 * permission table from it, keyed by command-set name. resolve_capabilities then walks each
 * capability's permission references through that table and writes out grants per full command
 * name, with their scopes. load_plugin_commands holds the plugins' command lists against the same
 * table, so it too needs the expanded form. Mistakes in the input come back as failures that name
 * their source.
 */
#include "context/generator/authority.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

#include "context/glob.hpp"
#include "platform/shell/wire_names.hpp"

namespace orvia::context::gen {

using nlohmann::json;

namespace {

// "get_cpu_arch" passes; "_get", "get__arch" and "getArch" do not. Since a hyphen is refused too,
// slug cannot turn two different commands into the same identifier.
bool snake_case(const std::string& s) {
    static const std::regex re("^[a-z0-9]+(_[a-z0-9]+)*$");
    return std::regex_match(s, re);
}

bool kebab_case(const std::string& s) {
    static const std::regex re("^[a-z0-9]+(-[a-z0-9]+)*$");
    return std::regex_match(s, re);
}

// "list_dir" becomes "list-dir", the form permission identifiers use.
std::string slug(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

// A missing field gives an empty list, so callers that need at least one item must check for that
// themselves.
Result<std::vector<std::string>> string_list(const json& doc, const char* field, const std::string& where) {
    std::vector<std::string> out;
    if (!doc.contains(field)) return out;
    if (!doc[field].is_array()) return fail(where + ": \"" + field + "\" must be a list of texts");
    for (const auto& item : doc[field]) {
        if (!item.is_string()) return fail(where + ": \"" + field + "\" must be a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Also serves as the check that doc is an object at all, which the field lookups after it rely on.
// A misspelt field is refused here instead of being silently ignored.
Result<void> only_keys(const json& doc, std::initializer_list<const char*> allowed, const std::string& where) {
    if (!doc.is_object()) return fail(where + ": expected an object");
    for (const auto& [key, value] : doc.items()) {
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* k) { return key == k; }))
            return fail(where + ": unknown field \"" + key + "\"");
    }
    return {};
}

// Scope starts as an empty object; a side is added only when a manifest gives one, so readers must
// allow for its absence.
json permission(const std::string& id, std::vector<std::string> allow, std::vector<std::string> deny) {
    return {{"identifier", id}, {"commands", {{"allow", std::move(allow)}, {"deny", std::move(deny)}}}, {"scope", json::object()}};
}

// "core:window:default" -> ("core:window", "default")
std::pair<std::string, std::string> split_reference(const std::string& ref) {
    // The last colon splits, because a set name may hold one itself. Without a colon both halves
    // would be the whole text, so callers check for one first.
    const auto colon = ref.rfind(':');
    return {ref.substr(0, colon), ref.substr(colon + 1)};
}

}  // namespace

// With exceptions turned off, a syntax error gives a discarded value, which is turned into a
// failure here.
Result<json> read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return fail("cannot read " + path.string());
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded()) return fail(path.string() + ": not valid JSON");
    return doc;
}

// Works in two passes. The first checks each document alone and fills the table; the second checks
// the members of the default sets, which may point to a manifest that comes later in the list and
// so need the finished table.
Result<json> expand_manifests(const std::vector<std::pair<std::string, json>>& documents) {
    json table = json::object();
    for (const auto& [source, doc] : documents) {
        ORVIA_TRY(only_keys(doc, {"name", "commands", "default", "permissions"}, source));
        if (!doc.contains("name") || !doc["name"].is_string()) return fail(source + ": missing \"name\"");
        const std::string name = doc["name"];
        // One colon at most is allowed, so "core:window" is a name but "a:b:c" is not.
        static const std::regex set_name("^[a-z0-9-]+(:[a-z0-9-]+)?$");
        if (!std::regex_match(name, set_name)) return fail(source + ": bad command-set name \"" + name + "\"");
        if (table.contains(name)) return fail(source + ": command set \"" + name + "\" given twice");
        const std::string where = source + " (" + name + ")";

        json manifest = {{"permissions", json::object()}, {"commands", json::array()}};
        const auto commands = ORVIA_TRY(string_list(doc, "commands", where));
        std::set<std::string> command_set;
        for (const auto& command : commands) {
            if (!snake_case(command)) return fail(where + ": command \"" + command + "\" is not snake_case");
            if (!command_set.insert(command).second) return fail(where + ": command \"" + command + "\" given twice");
            manifest["commands"].push_back(command);
            // Each command gets a pair of permissions of its own: "list_dir" gives
            // "allow-list-dir" and "deny-list-dir". They are stored before the manifest's own
            // permissions are read, which lets the clash check below see them.
            manifest["permissions"]["allow-" + slug(command)] = permission("allow-" + slug(command), {command}, {});
            manifest["permissions"]["deny-" + slug(command)] = permission("deny-" + slug(command), {}, {command});
        }
        if (doc.contains("permissions")) {
            if (!doc["permissions"].is_object()) return fail(where + ": \"permissions\" must be an object");
            for (const auto& [id, extra] : doc["permissions"].items()) {
                const std::string pwhere = where + " permission \"" + id + "\"";
                ORVIA_TRY(only_keys(extra, {"allow", "deny", "allow_scope", "deny_scope"}, pwhere));
                if (!kebab_case(id)) return fail(pwhere + ": identifier is not kebab-case");
                // Without this check an entry named "allow-list-dir" would replace the generated
                // permission, and existing references would quietly mean something else.
                if (manifest["permissions"].contains(id)) return fail(pwhere + ": clashes with a command's permission");
                const auto allow = ORVIA_TRY(string_list(extra, "allow", pwhere));
                const auto deny = ORVIA_TRY(string_list(extra, "deny", pwhere));
                for (const auto& c : allow)
                    if (!command_set.count(c)) return fail(pwhere + ": allows unknown command \"" + c + "\"");
                for (const auto& c : deny)
                    if (!command_set.count(c)) return fail(pwhere + ": denies unknown command \"" + c + "\"");
                json p = permission(id, allow, deny);
                for (const char* field : {"allow_scope", "deny_scope"}) {
                    if (!extra.contains(field)) continue;
                    if (!extra[field].is_array() || extra[field].empty())
                        return fail(pwhere + ": \"" + field + "\" must be a non-empty list");
                    // The manifest's flat fields become the two sides of the scope: "allow_scope"
                    // is stored as "allow" and "deny_scope" as "deny".
                    p["scope"][std::string(field) == "allow_scope" ? "allow" : "deny"] = extra[field];
                }
                // A permission with a scope but no commands is valid: Resolver::apply turns it
                // into a global scope of the set.
                if (allow.empty() && deny.empty() && p["scope"].empty())
                    return fail(pwhere + ": allows, denies and scopes nothing");
                manifest["permissions"][id] = std::move(p);
            }
        }
        const auto members = ORVIA_TRY(string_list(doc, "default", where));
        // Members are stored as written; whether they exist is checked in the second pass.
        manifest["default"] = {{"identifier", "default"}, {"description", ""}, {"permissions", members}};
        table[name] = std::move(manifest);
    }

    // Default-set members: an allow permission of the same manifest, or a set or permission of another.
    for (const auto& [name, manifest] : table.items()) {
        std::set<std::string> seen;
        for (const auto& member_json : manifest["default"]["permissions"]) {
            const std::string member = member_json;
            const std::string where = "manifest \"" + name + "\" default set member \"" + member + "\"";
            if (!seen.insert(member).second) return fail(where + ": given twice");
            // A member without a colon belongs to this same manifest; with one it must name
            // another.
            if (member.find(':') == std::string::npos) {
                if (!manifest["permissions"].contains(member)) return fail(where + ": no such permission");
                // Both forms of denial are looked at, since a permission can deny commands, scope
                // entries or both.
                if (!manifest["permissions"][member]["commands"]["deny"].empty() ||
                    !manifest["permissions"][member].value("scope", json::object()).value("deny", json::array()).empty())
                    return fail(where + ": a default set holds no deny permission");
                continue;
            }
            const auto [set, id] = split_reference(member);
            if (set == name) return fail(where + ": refers to its own manifest");
            if (!table.contains(set)) return fail(where + ": no manifest \"" + set + "\"");
            if (id != "default" && !table[set]["permissions"].contains(id))
                return fail(where + ": \"" + set + "\" has no \"" + id + "\"");
            if (id.rfind("deny-", 0) == 0) return fail(where + ": a default set holds no deny permission");
        }
    }
    return table;
}

// Files are taken in name order, so the outcome does not hang on the order in which the directory
// is listed. The file name alone is kept as the source in messages.
Result<json> load_manifests(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    // A folder that cannot be opened gives an empty loop and sets ec, so it has to be told apart
    // from a folder without manifests.
    if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, json>> docs;
    for (const auto& file : files) docs.emplace_back(file.filename().string(), ORVIA_TRY(read_json(file)));
    return expand_manifests(docs);
}

namespace {

// Gathers the output for all capability documents of one run. grant_base holds the windows and
// webviews of the document in hand and must be set before expand is called. The table is held by
// reference and must outlive the resolver.
struct Resolver {
    const json& table;
    json allowed = json::object();
    json denied = json::object();
    json command_scopes = json::array();
    json global_scopes = json::object();
    json grant_base;
    // The default sets now being expanded, outermost first; it serves to find cycles.
    std::vector<std::string> stack;

    // "core:window" is keyed as "window", giving full names such as "plugin:window|..."; other set
    // names stay as they are. Command keys and global scopes must use the same form, because
    // authorize cuts the set name out of the command name to find the global scope.
    static std::string key_set(const std::string& set) { return set.rfind("core:", 0) == 0 ? set.substr(5) : set; }

    // Follows a reference down to single permissions and applies each of them. A default set is
    // expanded member by member, and the inline scope is passed down unchanged, so it reaches each
    // permission in the set.
    Result<void> expand(const std::string& ref, const json& inline_scope) {
        if (ref.find(':') == std::string::npos) return fail("permission \"" + ref + "\" names no command set");
        const auto [set, id] = split_reference(ref);
        if (!table.contains(set)) return fail("permission \"" + ref + "\": no manifest \"" + set + "\"");
        // If a:default holds b:default and that holds a:default again, the second a:default is
        // still on the stack and is refused; otherwise the recursion would not end. The same set
        // may still be reached twice side by side, because it is popped when done.
        if (std::find(stack.begin(), stack.end(), ref) != stack.end())
            return fail("permission set \"" + ref + "\" contains itself");
        const json& manifest = table[set];
        if (id == "default") {
            stack.push_back(ref);
            for (const auto& member_json : manifest["default"]["permissions"]) {
                const std::string member = member_json;
                // A bare member gets the name of its own set: "allow-list-dir" in "misc" becomes
                // "misc:allow-list-dir".
                ORVIA_TRY(expand(member.find(':') == std::string::npos ? set + ":" + member : member, inline_scope));
            }
            stack.pop_back();
            return {};
        }
        if (!manifest["permissions"].contains(id)) return fail("permission \"" + ref + "\" does not exist");
        apply(set, manifest["permissions"][id], inline_scope);
        return {};
    }

    // Writes one permission into the output. Its own scope entries come first, then the inline
    // ones from the capability, and the two are joined, not replaced. Where the entries end up
    // depends on whether the permission allows commands.
    void apply(const std::string& set, const json& perm, const json& inline_scope) {
        json scope = {{"allow", json::array()}, {"deny", json::array()}};
        for (const char* side : {"allow", "deny"}) {
            for (const auto& e : perm["scope"].value(side, json::array())) scope[side].push_back(e);
            for (const auto& e : inline_scope.value(side, json::array())) scope[side].push_back(e);
        }
        const bool scoped = !scope["allow"].empty() || !scope["deny"].empty();
        const std::string name_in_key = key_set(set);
        const std::string key_prefix = std::string(shell::PLUGIN_PREFIX) + name_in_key + "|";
        const auto& allow = perm["commands"]["allow"];
        for (const auto& command : allow) {
            json grant = grant_base;
            if (scoped) {
                // Numbers start at 1 and follow the list, so the first scoped grant finds size 0
                // and takes 1. Each allowed command gets an entry of its own: a scoped permission
                // with two commands uses two numbers with equal lists.
                const auto number = command_scopes.size() + 1;
                command_scopes.push_back({{"number", number}, {"allow", scope["allow"]}, {"deny", scope["deny"]}});
                grant["scope"] = number;
            }
            // A key seen for the first time starts as null, which push_back turns into a list;
            // later grants for the same command are added behind it.
            allowed[key_prefix + command.get<std::string>()].push_back(std::move(grant));
        }
        // With no allowed command to carry it, the scope applies to the whole set. Entries from
        // several permissions pile up under one key, so both sides are created just once and then
        // extended.
        if (allow.empty() && scoped) {
            json& global = global_scopes[name_in_key];
            for (const char* side : {"allow", "deny"}) {
                if (!global.contains(side)) global[side] = json::array();
                for (const auto& e : scope[side]) global[side].push_back(e);
            }
        }
        // A denial keeps the windows and webviews of its capability, so it refuses the command
        // only there. Its scope stays null, since a denied call never gets as far as a scope.
        for (const auto& command : perm["commands"]["deny"])
            denied[key_prefix + command.get<std::string>()].push_back(grant_base);
    }
};

// Compiles each pattern only to find errors at build time, with the same option the program uses
// on loading; the text itself is what goes into the output.
Result<std::vector<std::string>> label_patterns(const json& doc, const char* field, const std::string& where) {
    auto patterns = ORVIA_TRY(string_list(doc, field, where));
    for (const auto& p : patterns) {
        auto compiled = GlobPattern::compile(p, {.literal_separator = false});
        if (!compiled) return fail(where + ": " + compiled.error().message);
    }
    return patterns;
}

}  // namespace

// One resolver serves all documents, so grants from several capabilities for the same command add
// up, and scope numbers stay unique across them.
Result<json> resolve_capabilities(const json& table, const std::vector<std::pair<std::string, json>>& capabilities) {
    Resolver resolver{table};
    for (const auto& [source, doc] : capabilities) {
        ORVIA_TRY(only_keys(doc, {"identifier", "local", "windows", "webviews", "permissions"}, source));
        // A capability that leaves "local" out is refused too: the default is false.
        if (!doc.value("local", false))
            return fail(source + ": only local capabilities are supported: remote pages get no command bridge");
        const auto windows = ORVIA_TRY(label_patterns(doc, "windows", source));
        const auto webviews = ORVIA_TRY(label_patterns(doc, "webviews", source));
        // Such a grant could never match, because grant_matches needs a label that fits one of the
        // two lists.
        if (windows.empty() && webviews.empty()) return fail(source + ": grants no window and no webview");
        resolver.grant_base = {{"local", true}, {"windows", windows}, {"webviews", webviews}, {"scope", nullptr}};
        if (!doc.contains("permissions") || !doc["permissions"].is_array())
            return fail(source + ": \"permissions\" must be a list");
        for (const auto& entry : doc["permissions"]) {
            if (entry.is_string()) {
                // A plain text entry brings no scope of its own, so just the scopes from the
                // manifests apply.
                if (auto r = resolver.expand(entry, json::object()); !r) return fail(source + ": " + r.error().message);
                continue;
            }
            ORVIA_TRY(only_keys(entry, {"identifier", "allow", "deny"}, source + " permission entry"));
            if (!entry.contains("identifier") || !entry["identifier"].is_string())
                return fail(source + ": a permission entry needs an \"identifier\"");
            // Sides that are not given stay absent; apply reads them as empty lists.
            json scope = json::object();
            for (const char* side : {"allow", "deny"}) {
                if (!entry.contains(side)) continue;
                if (!entry[side].is_array()) return fail(source + ": \"" + side + "\" must be a list");
                scope[side] = entry[side];
            }
            if (auto r = resolver.expand(entry["identifier"], scope); !r) return fail(source + ": " + r.error().message);
        }
    }
    // The field names must stay in step with from_json, which throws on a missing one. With
    // app_manifest false, the application's own commands are not looked up and are answered for
    // local pages only.
    return json{{"app_manifest", false},
                {"allowed", std::move(resolver.allowed)},
                {"denied", std::move(resolver.denied)},
                {"command_scopes", std::move(resolver.command_scopes)},
                {"global_scopes", std::move(resolver.global_scopes)}};
}

// The file name without ".txt" is the plugin's name and must be a set in the table. Each line is
// one command, matched exactly, and the order of the lines is kept in the result.
Result<std::map<std::string, std::vector<std::string>>> load_plugin_commands(const std::filesystem::path& folder,
                                                                             const json& table) {
    std::map<std::string, std::vector<std::string>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".txt") continue;
        const std::string plugin = entry.path().stem().string();
        if (!table.contains(plugin)) return fail(entry.path().string() + ": no permission manifest \"" + plugin + "\"");
        std::set<std::string> manifest_commands;
        for (const auto& c : table[plugin]["commands"]) manifest_commands.insert(c.get<std::string>());
        std::ifstream in(entry.path());
        std::string line;
        // Created before the first line is read, so a plugin with an empty file still appears,
        // with no commands.
        auto& list = out[plugin];
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            // A command missing from the manifest would have no permission that could grant it, so
            // the build stops here.
            if (!manifest_commands.count(line))
                return fail(entry.path().string() + ": command \"" + line + "\" has no permission in manifest \"" +
                            plugin + "\"");
            if (std::find(list.begin(), list.end(), line) != list.end())
                return fail(entry.path().string() + ": command \"" + line + "\" given twice");
            list.push_back(line);
        }
    }
    if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
    return out;
}

}  // namespace orvia::context::gen
