// Writes the interface's TypeScript bindings (a build step): orvia_bindings <output.d.ts>
#include "src/bindings.hpp"

#include "platform/fs/atomic_write.hpp"
#include "platform/shell/bindings.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    // Exactly one argument is accepted. Misuse ends with status 2 and a failed write with 1, so a
    // build can tell them apart.
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvia_bindings <output.d.ts>\n");
        return 2;
    }
    // The whole text is ready before the output path is touched.
    const auto text = orvia::shell::typescript_bindings(orvia_lib::interface_catalogues(),
                                                        orvia_lib::untyped_plugin_names());
    auto written = orvia::files::write_atomically(argv[1], text, orvia::files::UMASKED_FILE);
    if (!written) {
        std::fprintf(stderr, "orvia_bindings: %s\n", written.error().text.c_str());
        return 1;
    }
    return 0;
}
