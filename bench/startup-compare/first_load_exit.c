// Preloaded into the program under test: ends the process at its first finished page load, so
// the real application and the bare window stop at the same point. The program's own
// "load-changed" connection is seen and a second one, ours, is added beside it.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

typedef gulong (*connect_fn)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify, GConnectFlags);

// The threads the program runs at that point, written where FIRST_LOAD_THREADS_FILE says.
static void write_thread_count(void) {
    const char* path = getenv("FIRST_LOAD_THREADS_FILE");
    if (!path) return;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    int count = 0;
    for (struct dirent* entry = readdir(tasks); entry; entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    FILE* out = fopen(path, "w");
    if (!out) return;
    fprintf(out, "%d\n", count);
    fclose(out);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
    (void)view;
    (void)unused;
    if (event == WEBKIT_LOAD_FINISHED) {
        write_thread_count();
        _exit(0);
    }
}

gulong g_signal_connect_data(gpointer instance, const gchar* signal, GCallback handler, gpointer data,
                             GClosureNotify destroy, GConnectFlags flags) {
    static connect_fn real;
    if (!real) real = (connect_fn)dlsym(RTLD_NEXT, "g_signal_connect_data");
    if (signal && strcmp(signal, "load-changed") == 0 && WEBKIT_IS_WEB_VIEW(instance))
        real(instance, "load-changed", G_CALLBACK(on_load_changed), NULL, NULL, 0);
    return real(instance, signal, handler, data, destroy, flags);
}
