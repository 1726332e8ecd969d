// The applications the desktop offers for one file, as its own "Open with" menu lists them
// (Linux: GIO's view of the installed .desktop entries and the user's choices in mimeapps.list).
// The only file that includes GIO. Any thread may call it.
#pragma once
#include <string>
#include <vector>

namespace qlm {

// One application entry, as its .desktop file describes it.
struct DesktopApp {
  std::string id;         // the entry's id: its file name, such as "org.gnome.Evince.desktop"
  std::string name;       // its name in the user's language
  std::string exec;       // its Exec line, desktop-entry quoting and field codes still in it
  std::string icon;       // its Icon key; empty when it has none
  std::string location;   // the path of the .desktop file
  bool terminal = false;  // it runs in a terminal
  bool is_default = false;
};

// The entries offered for `path`'s content type (guessed from its name and first bytes), the
// default first, then in the desktop's order; only entries the desktop would show in its menus.
// Empty where GIO is not built in, or when nothing handles the type. Never throws for a file that
// cannot be read (its name alone decides then).
std::vector<DesktopApp> desktop_apps_for(const std::string& path);

}  // namespace qlm
