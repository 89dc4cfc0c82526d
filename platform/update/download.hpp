#pragma once
// The download of an update package into a folder of ours (the cache's "updates" folder): over
// https alone, bounded in size, reported as it goes, and kept under its name only once its
// minisign signature verified; a package that does not verify is removed and refused.
//
//   auto package = ORVIA_TRY(update::download_package({offer.url, folder, "orvia-1.2.0.tar.gz"},
//                                                     key, signature, report));

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/update/check.hpp"
#include "platform/update/minisign.hpp"

namespace orvia::update {

inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 512ull << 20;

struct DownloadRequest {
    std::string url;
    std::filesystem::path folder;  // must exist
    std::string file_name;         // of the verified package in `folder`
    std::uint64_t max_bytes = MAX_PACKAGE_BYTES;
};

// As the transfer goes: once when the body starts (its length when the server gave one), for
// each piece received, and once when the whole body is in.
struct DownloadReport {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

// The verified package's path. Nothing is left under `file_name` unless it verified.
[[nodiscard]] Result<std::filesystem::path> download_package(const DownloadRequest& request,
                                                             const MinisignPublicKey& key,
                                                             const MinisignSignature& signature,
                                                             const DownloadReport& report = {},
                                                             const Transport& transport = {});

// Checks the package at `path` again (before it is installed).
[[nodiscard]] Result<void> verify_package(const std::filesystem::path& path, const MinisignPublicKey& key,
                                          const MinisignSignature& signature);

}  // namespace orvia::update
