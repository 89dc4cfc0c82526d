/*
 * Turns a machine's identity into a hex digest. The machine id file is tried first, and the joined
 * DeviceInfo fields serve when it gives no usable id. The process-wide function and the cell share
 * one path, so a cell with other sources behaves the same way. Changing the identity text in any
 * way changes the fingerprint.
 */
#include "libs/utils/fingerprint.hpp"

#include "platform/base/fatal.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/utf8.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace orvia::utils {
namespace {

std::optional<std::string> read_machine_id(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    // Invalid bytes are replaced rather than refused, so a damaged id still gives a repeatable
    // text.
    const std::string whole = text::to_utf8_lossy(text.str());
    const std::string id(text::trim_ascii(whole));
    // Empty on an image not yet booted, "uninitialized" during the first boot (machine-id(5)):
    // a text that every such machine shares is no identifier.
    if (id.empty() || id == "uninitialized") return std::nullopt;
    return id;
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        fatal("MD5 is not available from OpenSSL");
    std::string hex;
    // Two digits per byte keep leading zeros: 0x0a gives "0a", and 16 bytes give 32 digits.
    for (unsigned int i = 0; i < length; ++i)
        fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    return hex;
}

std::string fingerprint_identity(const SystemSources& sources) {
    if (auto id = read_machine_id(sources.machine_id_file)) return *id;
    DeviceInfo device = DeviceInfo::current(sources);
    return fmt::format("{}-{}-{}-{}", device.cpu_arch, device.os_type, device.host_name,
                       device.mac_address);
}

const std::string& FingerprintCell::get(const SystemSources& sources) {
    // Later calls return the stored value and ignore their sources argument.
    std::call_once(m_once, [&] { m_value = md5_hex(fingerprint_identity(sources)); });
    return m_value;
}

const std::string& device_fingerprint() {
    static FingerprintCell cell;
    static const SystemSources sources = SystemSources::system();
    return cell.get(sources);
}

}  // namespace orvia::utils
