#include "platform/shell/gtk/tray_icons.hpp"

#include <glib.h>
#include <png.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/fs/folders.hpp"

namespace orvia::shell::tray_icons {

namespace {

// The file is read once by the tray host from a folder in memory: no row filters and the fastest
// deflate level keep the encoding cheap on the start's main thread (adaptive filters at the
// default level cost tens of millions of instructions for a 256x256 icon).
Result<void> write_png(const std::string& path, const Image& image) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wbe"), std::fclose);
    if (!file) return fail(std::strerror(errno));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail("no memory for the PNG encoder");
    }
    // libpng reports a failure by a long jump back here; nothing below owns a C++ object.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("the PNG encoder failed");
    }
    png_init_io(png, file.get());
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t row = 0; row < image.height; ++row)
        png_write_row(png, image.rgba.data() + static_cast<std::size_t>(row) * image.width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) return fail(std::strerror(errno));
    return {};
}

// The process id in "tray-<id>-<pid>-<serial>.png" (or its ".partial"), 0 for other names.
pid_t writer_of(std::string_view name) {
    for (std::string_view suffix : {std::string_view(".png.partial"), std::string_view(".png")}) {
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
            name.remove_suffix(suffix.size());
            break;
        }
    }
    if (name.substr(0, 5) != "tray-") return 0;
    const auto serial = name.rfind('-');
    if (serial == std::string_view::npos || serial < 5) return 0;
    const auto pid = name.rfind('-', serial - 1);
    if (pid == std::string_view::npos || pid < 4) return 0;
    const std::string digits(name.substr(pid + 1, serial - pid - 1));
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(digits));
}

// A program that ended never removes its icons (the process ends with _exit): the next one to
// write sweeps the files of writers that are gone, so the folder does not grow with every start.
void remove_icons_of_ended_writers(const std::string& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    const int at = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t writer = writer_of(entry->d_name);
        if (writer <= 0 || writer == ::getpid()) continue;
        if (::kill(writer, 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(at, entry->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace

Result<std::string> runtime_folder() {
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        folder = std::string(runtime) + "/app.orvia";
    else
        folder = std::string(g_get_tmp_dir()) + "/app.orvia-" + std::to_string(::getuid());
    // In a shared temporary folder someone else may have made it first.
    if (auto own = files::ensure_private_folder(folder); !own) {
        const files::PrivateFolderError& error = own.error();
        if (error.fault == files::PrivateFolderFault::Create)
            return fail("cannot create the tray icon folder " + folder + ": " + std::strerror(error.code));
        if (error.fault == files::PrivateFolderFault::Read)
            return fail("cannot read the tray icon folder " + folder + ": " + std::strerror(error.code));
        return fail("the tray icon folder " + folder + " is not a private folder of this user");
    }
    return folder;
}

Result<std::string> write_icon(const std::string& tray_id, const Image& image) {
    if (!image.usable()) return fail("the tray icon image is not usable");
    auto folder = runtime_folder();
    if (!folder) return fail(std::move(folder).error());
    remove_icons_of_ended_writers(folder.value());
    static std::atomic<unsigned> serial{0};
    std::string name;
    for (char c : tray_id) name += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
    std::string path = folder.value() + "/tray-" + name + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(serial++) + ".png";
    std::string partial = path + ".partial";
    if (auto written = write_png(partial, image); !written) {
        ::unlink(partial.c_str());
        return fail("cannot write the tray icon " + path + ": " + written.error().message);
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        ::unlink(partial.c_str());
        return fail("cannot write the tray icon " + path + ": " + std::strerror(errno));
    }
    return path;
}

void remove_icon(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace orvia::shell::tray_icons
