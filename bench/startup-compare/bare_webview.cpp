// The yardstick: a GTK window holding one WebKit view that loads a small page, ended at its first
// finished load. It has the main window's default size (1200x800), so that both draw as many
// pixels.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace {
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) _exit(0);
}
}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><head><title>Bare</title><style>body{font:16px sans-serif}</style>"
                              "</head><body><h1>Bare window</h1><p>A small page.</p><script>document.title='x'</script>"
                              "</body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}
