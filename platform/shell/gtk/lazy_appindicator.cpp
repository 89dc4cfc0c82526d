// AppIndicator, opened when the first tray icon is made (icons wait for the first page) instead
// of at start: with its dbusmenu and indicator libraries it is five libraries the start need not
// map. Without it no indicator is made and the tray says so once.
#include "platform/base/lazy_library.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace orvia::shell::gtk {

LazyLibrary& appindicator_library() {
    static LazyLibrary appindicator(ORVIA_APPINDICATOR_SONAME);
    return appindicator;
}

}  // namespace orvia::shell::gtk

#define INDICATOR_VOID_FUNCTION(name, params, args) \
    ORVIA_LAZY_VOID_FUNCTION(orvia::shell::gtk::appindicator_library(), name, params, args)

ORVIA_LAZY_FUNCTION(orvia::shell::gtk::appindicator_library(), AppIndicator*, app_indicator_new,
                    (const gchar* id, const gchar* icon_name, AppIndicatorCategory category), (id, icon_name, category),
                    nullptr)
INDICATOR_VOID_FUNCTION(app_indicator_set_status, (AppIndicator * self, AppIndicatorStatus status), (self, status))
INDICATOR_VOID_FUNCTION(app_indicator_set_menu, (AppIndicator * self, GtkMenu* menu), (self, menu))
INDICATOR_VOID_FUNCTION(app_indicator_set_icon_full, (AppIndicator * self, const gchar* icon_name, const gchar* icon_desc),
                        (self, icon_name, icon_desc))
INDICATOR_VOID_FUNCTION(app_indicator_set_label, (AppIndicator * self, const gchar* label, const gchar* guide),
                        (self, label, guide))
INDICATOR_VOID_FUNCTION(app_indicator_set_icon_theme_path, (AppIndicator * self, const gchar* icon_theme_path),
                        (self, icon_theme_path))
INDICATOR_VOID_FUNCTION(app_indicator_set_title, (AppIndicator * self, const gchar* title), (self, title))
