#pragma once
// GLib's log records (GLib itself, GTK, WebKit, libsoup) written by our logging pipeline: the
// target is "glib::<log domain>" ("glib" without one), the level follows GLib's.

#include "libs/log-setup/log.hpp"

namespace orvia_lib {

// Installs the writer once per process; later calls change nothing. Call it before the toolkit
// starts, so that no record of it goes elsewhere.
void install_glib_log_writer();

// The level a GLib record is written at.
orvia::log::Level glib_record_level(int glib_log_level_flags);

}  // namespace orvia_lib
