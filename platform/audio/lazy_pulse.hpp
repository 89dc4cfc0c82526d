#pragma once
// The PulseAudio client library, opened by the first audio call instead of at start
// (platform/base/lazy_library.hpp says why); pulse.cpp calls it through these forwarders.

#include "platform/base/lazy_library.hpp"

namespace orvia::audio {

LazyLibrary& pulse_library();

}  // namespace orvia::audio
