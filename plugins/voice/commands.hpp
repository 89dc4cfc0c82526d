#pragma once
// The voice plugin's command bodies and their table (commands.cpp; lib.hpp gives command_set()).
// Every body that waits (a worker's start-up value or reply, the sound server) does so on the
// runtime's blocking pool, never on a worker or the main thread.

#include "platform/shell/app.hpp"
#include "platform/shell/plugins/opener/opener.hpp"
#include "plugins/voice/state.hpp"
#include "plugins/voice/worker.hpp"
#include "plugins/voice/workers.hpp"

#include <memory>

namespace orvia::voice {

// The worker threads of the plugin's sessions. When the plugin's state goes (the application
// torn down without its final exit), the sessions left lose their handles, so each worker
// cancels its own session, and then every worker is joined.
struct VoiceWorkers {
    explicit VoiceWorkers(std::shared_ptr<VoiceState> sessions) : state(std::move(sessions)) {}
    VoiceWorkers(const VoiceWorkers&) = delete;
    VoiceWorkers& operator=(const VoiceWorkers&) = delete;
    ~VoiceWorkers() { state->release_sessions(); }  // before `threads` joins
    std::shared_ptr<VoiceState> state;
    WorkerThreads threads;
};

// The plugin's own managed state beside VoiceState: its settings, the opener of the sound
// settings program and the session workers.
struct VoicePlugin {
    VoiceSettings settings;
    shell::opener::Opener opener;
    std::unique_ptr<VoiceWorkers> workers;
};

}  // namespace orvia::voice
