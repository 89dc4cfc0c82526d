// Preloaded into the program under test: ends the process at its first finished page load, so
// the real application and the bare window stop at the same point. The program's own
// "load-changed" connection is seen and a second one, ours, is added beside it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

typedef gulong (*connect_fn)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify, GConnectFlags);

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
    (void)view;
    (void)unused;
    if (event == WEBKIT_LOAD_FINISHED) _exit(0);
}

gulong g_signal_connect_data(gpointer instance, const gchar* signal, GCallback handler, gpointer data,
                             GClosureNotify destroy, GConnectFlags flags) {
    static connect_fn real;
    if (!real) real = (connect_fn)dlsym(RTLD_NEXT, "g_signal_connect_data");
    if (signal && strcmp(signal, "load-changed") == 0 && WEBKIT_IS_WEB_VIEW(instance))
        real(instance, "load-changed", G_CALLBACK(on_load_changed), NULL, NULL, 0);
    return real(instance, signal, handler, data, destroy, flags);
}
