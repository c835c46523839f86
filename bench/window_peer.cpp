// The peer of the launcher's window for bench/run page: a bare GTK 3 window of the launcher's size with
// one WebKitGTK view showing a static copy of the main screen, no application behind it. Prints
// "loaded" on standard output when the copy has loaded, then stays up until killed.
//
//   window_peer FILE.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void onLoad(WebKitWebView*, WebKitLoadEvent e, gpointer) {
  if (e != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_peer FILE.html\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "window_peer: no display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 780);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  const GdkRGBA bg{7 / 255.0, 6 / 255.0, 11 / 255.0, 1};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (!uri) {
    std::fprintf(stderr, "window_peer: %s is not an absolute path\n", argv[1]);
    return 2;
  }
  webkit_web_view_load_uri(view, uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
