#pragma once
// The desktop trash (the freedesktop.org layout GIO and the file managers share), entered from
// the folder an entry lies in as opened by the caller: the entry is moved by a rename from that
// folder's descriptor, never by its path, so a folder on the way swapped for a link after the
// caller's checks cannot send another file to the trash. It needs no display, so it may run on
// any thread.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace lunso::os {

// Where the user's own trash lies: entries on the home folder's file system go to "Trash" in the
// data folder; entries elsewhere to the trash at the top of their own file system.
struct TrashHome {
  std::string home;
  std::string data_home;
};

// Called with "record made" and "record written" on the way to moving an entry (tests stop the
// process there).
using TrashStepHook = std::function<void(std::string_view step)>;

// GLib's home and data folders (HOME, XDG_DATA_HOME).
TrashHome user_trash_home();

// Moves the entry `name` of the folder open as `dir_fd` to the trash, as GIO's trash does: the
// home trash for the home folder's file system, else "$top/.Trash/$uid" (a sticky shared folder)
// or "$top/.Trash-$uid" at the top of the entry's own file system, refused on the system's
// internal mounts. An info file records where the entry was and when. The entry never replaces
// anything in the trash. Records that a killed delete left without their entry are removed from
// the trash on the way. The error is GIO's message text for the same failure, naming the entry by
// `shown` (its path as the user knows it).
std::expected<void, std::string> trash_entry(int dir_fd, const std::string& name, const std::string& shown,
                                             const TrashHome& home = user_trash_home(),
                                             const TrashStepHook& hook = {});

} // namespace lunso::os
