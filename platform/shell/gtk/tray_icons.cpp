#include "platform/shell/gtk/tray_icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvia::shell::tray_icons {

Result<std::string> runtime_folder() {
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        folder = std::string(runtime) + "/app.orvia";
    else
        folder = std::string(g_get_tmp_dir()) + "/app.orvia-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create the tray icon folder " + folder + ": " + std::strerror(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return fail("cannot read the tray icon folder " + folder + ": " + std::strerror(errno));
    // In a shared temporary folder someone else may have made it first.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return fail("the tray icon folder " + folder + " is not a private folder of this user");
    return folder;
}

Result<std::string> write_icon(const std::string& tray_id, const Image& image) {
    if (!image.usable()) return fail("the tray icon image is not usable");
    auto folder = runtime_folder();
    if (!folder) return fail(std::move(folder).error());
    static std::atomic<unsigned> serial{0};
    std::string name;
    for (char c : tray_id) name += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
    std::string path = folder.value() + "/tray-" + name + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(serial++) + ".png";
    std::string partial = path + ".partial";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        ::unlink(partial.c_str());
        return fail("cannot write the tray icon " + path + ": " + message);
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        ::unlink(partial.c_str());
        return fail("cannot write the tray icon " + path + ": " + std::strerror(errno));
    }
    return path;
}

void remove_icon(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace orvia::shell::tray_icons
