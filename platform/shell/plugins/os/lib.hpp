#pragma once
// The "os" plugin: arch, exe_extension, family, hostname, locale, os_type, platform, version,
// each without arguments, answering a text (locale and hostname: text or null).

#include <memory>

#include "platform/shell/plugin.hpp"

namespace orvia::shell::os {

std::unique_ptr<Plugin> init();

}  // namespace orvia::shell::os
