// Reads paths (one per line) from standard input and, for each, asks GIO for its content type,
// loads the theme icon of that type at SIZE pixels and encodes it as PNG, as a desktop program
// would do directly. Prints the total and per-path time in milliseconds. WARM_PATH, when given, is
// looked up once before the clock starts, so the theme's index is loaded untimed, as the daemon's
// toolkit start is kept out of the service's cold figure.
//   icons_direct SIZE [WARM_PATH] < paths.txt
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtk/gtk.h>

int main(int argc, char** argv) {
  const int size = argc > 1 ? std::atoi(argv[1]) : 32;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::vector<std::string> paths;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) paths.push_back(line);
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  // True when the path's icon was loaded and encoded.
  const auto icon_of = [&](const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                        nullptr, nullptr);
    g_object_unref(file);
    if (!info) return false;
    bool done = false;
    GIcon* icon = g_content_type_get_icon(g_file_info_get_content_type(info));
    for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name) {
      GdkPixbuf* pix =
          gtk_icon_theme_load_icon(theme, *name, size, static_cast<GtkIconLookupFlags>(0), nullptr);
      if (!pix) continue;
      gchar* png = nullptr;
      gsize length = 0;
      done = gdk_pixbuf_save_to_buffer(pix, &png, &length, "png", nullptr, nullptr);
      g_free(png);
      g_object_unref(pix);
      break;
    }
    g_object_unref(icon);
    g_object_unref(info);
    return done;
  };
  if (argc > 2) icon_of(argv[2]);
  std::size_t encoded = 0;
  const auto started = std::chrono::steady_clock::now();
  for (const std::string& path : paths) encoded += icon_of(path) ? 1 : 0;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("direct_total_ms %.2f\ndirect_per_path_ms %.4f\ndirect_encoded %zu\n", ms,
              paths.empty() ? 0.0 : ms / paths.size(), encoded);
  return 0;
}
