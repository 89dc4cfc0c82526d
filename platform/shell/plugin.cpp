/*
 * Gathers a plugin's optional callbacks in a builder and turns them into a Plugin that forwards
 * each hook to its callback. A hook left unset does nothing, an unset setup succeeds, and an unset
 * invoke handler answers that the command is unknown. Setters replace the earlier value, so the
 * last call wins.
 */
#include "platform/shell/plugin.hpp"

namespace orvia::shell {

struct PluginBuilder::Parts {
    std::string name;
    std::function<Result<void>(AppHandle&)> setup;
    InvokeHandler invoke;
    // Describes `invoke` only when that came from a command table; the two must change together.
    std::vector<std::string> command_names;
    std::function<void(AppHandle&, const RunEvent&)> run_event;
    std::function<void(AppHandle&, const Window&, const WindowEvent&)> window_event;
    std::function<void(AppHandle&, const Webview&, const PageLoad&)> page_load;
    std::function<void(AppHandle&)> drop;
};

namespace {

class BuiltPlugin final : public Plugin {
public:
    explicit BuiltPlugin(PluginBuilder::Parts parts) : m_parts(std::move(parts)) {}

    const std::string& name() const override { return m_parts.name; }
    Result<void> setup(AppHandle& app) override {
        return m_parts.setup ? m_parts.setup(app) : Result<void>{};
    }
    bool invoke(AppHandle& app, CommandCall& call, Responder& responder) override {
        // The emptiness test comes first because calling an empty std::function throws.
        return m_parts.invoke && m_parts.invoke(app, call, responder);
    }
    void on_run_event(AppHandle& app, const RunEvent& event) override {
        if (m_parts.run_event) m_parts.run_event(app, event);
    }
    void on_window_event(AppHandle& app, const Window& window, const WindowEvent& event) override {
        if (m_parts.window_event) m_parts.window_event(app, window, event);
    }
    void on_page_load(AppHandle& app, const Webview& webview, const PageLoad& load) override {
        if (m_parts.page_load) m_parts.page_load(app, webview, load);
    }
    void on_drop(AppHandle& app) override {
        if (m_parts.drop) m_parts.drop(app);
    }
    std::vector<std::string> command_names() const override { return m_parts.command_names; }

private:
    PluginBuilder::Parts m_parts;
};

}  // namespace

// Copies of a builder share this one Parts object, so a setter called on one copy shows in the
// others.
PluginBuilder::PluginBuilder(std::string name) : m_parts(std::make_shared<Parts>()) {
    m_parts->name = std::move(name);
}
PluginBuilder& PluginBuilder::setup(std::function<Result<void>(AppHandle&)> step) {
    m_parts->setup = std::move(step);
    return *this;
}
PluginBuilder& PluginBuilder::invoke_handler(InvokeHandler handler) {
    m_parts->invoke = std::move(handler);
    // Names from an earlier commands() call would describe a handler that has just been replaced.
    m_parts->command_names.clear();
    return *this;
}
PluginBuilder& PluginBuilder::commands(CommandTable table) {
    std::vector<std::string> names;
    // Names are taken before the table is moved away, and stored only after invoke_handler(),
    // which clears them. A second commands() call replaces the first table; nothing is merged.
    for (const auto& entry : table) names.push_back(entry.name);
    invoke_handler(make_invoke_handler(std::move(table)));
    m_parts->command_names = std::move(names);
    return *this;
}
PluginBuilder& PluginBuilder::on_run_event(std::function<void(AppHandle&, const RunEvent&)> hook) {
    m_parts->run_event = std::move(hook);
    return *this;
}
PluginBuilder& PluginBuilder::on_window_event(
    std::function<void(AppHandle&, const Window&, const WindowEvent&)> hook) {
    m_parts->window_event = std::move(hook);
    return *this;
}
PluginBuilder& PluginBuilder::on_page_load(
    std::function<void(AppHandle&, const Webview&, const PageLoad&)> hook) {
    m_parts->page_load = std::move(hook);
    return *this;
}
PluginBuilder& PluginBuilder::on_drop(std::function<void(AppHandle&)> step) {
    m_parts->drop = std::move(step);
    return *this;
}

std::unique_ptr<Plugin> PluginBuilder::build() {
    // Parts is copied, not moved, so the builder stays usable and later setter calls do not reach
    // a plugin already built.
    return std::make_unique<BuiltPlugin>(*m_parts);
}

}  // namespace orvia::shell
