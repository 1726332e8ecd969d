/*
 * Asks GIO which applications can open a file. The file's name and first bytes give a content
 * type, and that type gives the default application and the full list. Entries that pass the
 * filters are copied into plain strings, so no GIO object outlives the call. Without GIO the list
 * is empty.
 */
#include "app/desktop_apps.h"

#include <fstream>
#include <memory>

#ifdef QLM_HAVE_GIO
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#endif

namespace qlm {

#ifdef QLM_HAVE_GIO
namespace {

// The bytes GIO's content sniffing looks at.
constexpr std::streamsize SNIFF_BYTES = 4096;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// Drops the reference held on each entry along with the list nodes, as the caller owns both.
struct GListDeleter {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

std::string _text(const char* s) { return s ? s : ""; }

std::string _content_type(const std::string& path) {
  std::string head(SNIFF_BYTES, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(head.data(), SNIFF_BYTES);
  // A file that cannot be opened gives a count of 0, which leaves only the name to guess from.
  head.resize(static_cast<size_t>(in.gcount()));
  gboolean uncertain = FALSE;
  GText type(g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(head.data()),
                                  head.size(), &uncertain));
  return _text(type.get());
}

}  // namespace

std::vector<DesktopApp> desktop_apps_for(const std::string& path) {
  const std::string type = _content_type(path);
  std::vector<DesktopApp> apps;
  if (type.empty()) return apps;

  // Stays empty without a default, and then matches no entry, since entries without an id are
  // skipped below.
  std::string default_id;
  if (GAppInfo* d = g_app_info_get_default_for_type(type.c_str(), FALSE)) {
    default_id = _text(g_app_info_get_id(d));
    g_object_unref(d);
  }
  std::unique_ptr<GList, GListDeleter> all(g_app_info_get_all_for_type(type.c_str()));
  for (GList* l = all.get(); l; l = l->next) {
    GAppInfo* info = G_APP_INFO(l->data);
    if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info)) continue;
    GDesktopAppInfo* desktop = G_DESKTOP_APP_INFO(info);
    DesktopApp app;
    app.id = _text(g_app_info_get_id(info));
    if (app.id.empty()) continue;
    bool seen = false;
    for (const auto& a : apps) seen = seen || a.id == app.id;
    if (seen) continue;
    app.name = _text(g_app_info_get_name(info));
    app.exec = _text(g_app_info_get_commandline(info));
    // Unlike the getters above, this one returns a new string that must be freed.
    GText icon(g_desktop_app_info_get_string(desktop, "Icon"));
    app.icon = _text(icon.get());
    app.location = _text(g_desktop_app_info_get_filename(desktop));
    app.terminal = g_desktop_app_info_get_boolean(desktop, "Terminal");
    app.is_default = app.id == default_id;
    // With b as default, a, b, c becomes b, a, c.
    if (app.is_default)
      apps.insert(apps.begin(), std::move(app));
    else
      apps.push_back(std::move(app));
  }
  return apps;
}

#else

std::vector<DesktopApp> desktop_apps_for(const std::string&) { return {}; }

#endif

}  // namespace qlm
