#pragma once
// The device fingerprint: 32 lower-case hex digits, the MD5 of /etc/machine-id (trimmed), or,
// when that file cannot be read or holds no identifier (empty, blank, "uninitialized"), of the
// DeviceInfo fields "cpu_arch-os_type-host_name-mac".
// Computed once per process; callers that arrive during the first computation wait for it.

#include "libs/utils/system_info.hpp"

#include <mutex>
#include <string>
#include <string_view>

namespace orvia::utils {

const std::string& device_fingerprint();

// The text the fingerprint digests.
std::string fingerprint_identity(const SystemSources& sources);

std::string md5_hex(std::string_view bytes);

// A once-set cell: what device_fingerprint keeps, and what tests make with their own sources.
class FingerprintCell {
public:
    const std::string& get(const SystemSources& sources);

private:
    std::once_flag m_once;
    std::string m_value;
};

}  // namespace orvia::utils
