// Another client of the test's X server for the clipboard tests.
//   clipboard_owner <offer>       holds the CLIPBOARD selection with the targets the offer names,
//                                 prints "ready" and serves until it is killed
//   clipboard_owner stream <t> [<text>]
//                                 holds it with the one target <t>, whose transfer never ends:
//                                 an incremental transfer of one chunk after another; with
//                                 <text>, offers UTF8_STRING beside it, which gives that text
//   clipboard_owner targets <n>   holds it offering <n> targets besides UTF8_STRING, whose text
//                                 is "many targets"
//   clipboard_owner dump <t>...   prints "<target>\t<hex of its data>" (or "-" for none) per
//                                 target, then "targets\t<the offered targets, space-separated>"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "png_fixture.h"

namespace {

using Offer = std::vector<std::pair<std::string, std::string>>;

// 3 x 2 pixels, RGBA, each a different colour.
GdkPixbuf* test_image() {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  guchar* pixels = gdk_pixbuf_get_pixels(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      p[0] = static_cast<guchar>(40 * x + 1);
      p[1] = static_cast<guchar>(100 * y + 2);
      p[2] = static_cast<guchar>(7 * (x + y) + 3);
      p[3] = 255;
    }
  }
  return image;
}

std::string encoded(const char* type, const char* key = nullptr, const char* value = nullptr) {
  GdkPixbuf* image = test_image();
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(image, &buffer, &size, type, nullptr, key, value, nullptr);
  std::string out(buffer, size);
  g_free(buffer);
  g_object_unref(image);
  return out;
}

Offer offer_of(const std::string& name) {
  if (name == "cut") return {{"x-special/gnome-copied-files", "cut\nfile:///tmp/a"}};
  if (name == "uris") {
    return {{"text/uri-list",
             "file:///tmp/b\r\n# a comment\r\nfile://otherhost/etc/passwd\r\nfile://LOCALHOST/tmp/c\r\n"
             "file:///tmp/%00x\r\n/tmp/plain\r\n"}};
  }
  if (name == "COPY") {
    return {{"x-special/gnome-copied-files", "COPY\nfile:///tmp/x"}, {"text/uri-list", "file:///tmp/y\n"}};
  }
  // The owner's own PNG carries a text chunk that a new encoding does not.
  if (name == "png") return {{"image/png", encoded("png", "tEXt::Comment", "from-the-owner")}};
  if (name == "bmp") return {{"image/bmp", encoded("bmp")}};
  if (name == "text") return {{"UTF8_STRING", "pasted text"}};
  // What a browser offers for a copied piece of a page.
  if (name == "html") {
    return {{"text/html", "<meta charset=\"utf-8\"><b>bold</b> words"}, {"UTF8_STRING", "bold words"},
            {"text/plain", "bold words"}};
  }
  // A 12-megapixel photo, as a camera or a browser puts it there.
  if (name == "photo-png") return {{"image/png", lunso::testing::photo_png()}};
  if (name == "photo-jpeg") {
    const std::string rgb = lunso::testing::photo_pixels(lunso::testing::kPhotoWidth, lunso::testing::kPhotoHeight);
    GdkPixbuf* image = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(rgb.data()), GDK_COLORSPACE_RGB, FALSE, 8,
                                                lunso::testing::kPhotoWidth, lunso::testing::kPhotoHeight,
                                                lunso::testing::kPhotoWidth * 3, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(image, &buffer, &size, "jpeg", nullptr, "quality", "90", nullptr);
    std::string jpeg(buffer, size);
    g_free(buffer);
    g_object_unref(image);
    return {{"image/jpeg", std::move(jpeg)}};
  }
  if (name == "bad-image") return {{"image/png", "not an image"}};
  // What GTK's own image request does: the next image target when one does not decode.
  if (name == "bad-png-good-bmp") return {{"image/png", "not an image"}, {"image/bmp", encoded("bmp")}};
  // Its pixels alone would pass 2^31 bytes.
  if (name == "giant-png") return {{"image/png", lunso::testing::giant_png(23200, 23200)}};
  // A few dozen bytes each that claim 16384 x 16384 pixels, a gigabyte to decode.
  if (name == "png-16384") return {{"image/png", lunso::testing::giant_png(16384, 16384)}};
  if (name == "gif-16384") return {{"image/gif", lunso::testing::giant_gif(16384, 16384)}};
  // Two million file URIs, about 140 MB.
  if (name == "two-million-files") {
    std::string list = "copy";
    char line[96];
    for (int i = 0; i < 2'000'000; ++i) {
      std::snprintf(line, sizeof line, "\nfile:///home/someone/Pictures/holidays/2024/summer/IMG_%07d.jpeg", i);
      list += line;
    }
    return {{"x-special/gnome-copied-files", std::move(list)}};
  }
  return {};
}

// The answer to a selection request that gives nothing; an answer that gives sets its property.
XSelectionEvent refusal_of(Display* display, const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  return reply;
}

// Owns the selection with `target` and answers every request for it with an incremental
// transfer that never ends: the requestor deletes the property, the next chunk is there.
int stream(const char* target_name, const char* text) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 3;
  // Requestors that went away mid-transfer leave errors for their windows behind.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom incr = XInternAtom(display, "INCR", False);
  const Atom target = XInternAtom(display, target_name, False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string chunk(1 << 20, 'x');
  std::set<std::pair<Window, Atom>> transfers;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XSelectionEvent reply = refusal_of(display, request);
      if (request.target == targets) {
        const Atom offered[] = {targets, target, utf8};
        XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), text ? 3 : 2);
        reply.property = request.property;
      } else if (text && request.target == utf8 && target != utf8) {
        XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
        reply.property = request.property;
      } else if (request.target == target) {
        XSelectInput(display, request.requestor, PropertyChangeMask);
        const long size_hint = 1 << 20;
        XChangeProperty(display, request.requestor, request.property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size_hint), 1);
        transfers.insert({request.requestor, request.property});
        reply.property = request.property;
      }
      XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(display);
    } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete &&
               transfers.count({event.xproperty.window, event.xproperty.atom})) {
      XChangeProperty(display, event.xproperty.window, event.xproperty.atom, target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
      XFlush(display);
    }
  }
}

// Owns the selection offering `count` targets of its own besides UTF8_STRING: a requestor that
// asks for the list gets them all.
int many_targets(int count) {
  Display* display = XOpenDisplay(nullptr);
  if (!display || count < 1) return 3;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("x-lunso-target-" + std::to_string(i));
  std::vector<char*> pointers;
  for (auto& name : names) pointers.push_back(name.data());
  std::vector<Atom> offered(static_cast<std::size_t>(count) + 2);
  if (!XInternAtoms(display, pointers.data(), count, False, offered.data() + 2)) return 3;
  offered[0] = targets;
  offered[1] = utf8;
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string text = "many targets";
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply = refusal_of(display, request);
    if (request.target == targets) {
      XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      reply.property = request.property;
    } else if (request.target == utf8) {
      XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      reply.property = request.property;
    }
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }
}

Offer g_offer;

void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer) {
  const std::string& data = g_offer[info].second;
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(data.data()), static_cast<gint>(data.size()));
}

int dump(int argc, char** argv) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  for (int i = 2; i < argc; ++i) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(argv[i], FALSE));
    std::printf("%s\t", argv[i]);
    gint length = -1;
    const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
    if (!bytes || length < 0) {
      std::printf("-");
    } else {
      for (gint k = 0; k < length; ++k) std::printf("%02x", bytes[k]);
    }
    std::printf("\n");
    if (data) gtk_selection_data_free(data);
  }
  GdkAtom* targets = nullptr;
  gint n = 0;
  std::printf("targets\t");
  if (gtk_clipboard_wait_for_targets(clipboard, &targets, &n)) {
    for (gint k = 0; k < n; ++k) {
      gchar* name = gdk_atom_name(targets[k]);
      std::printf("%s%s", k ? " " : "", name);
      g_free(name);
    }
    g_free(targets);
  }
  std::printf("\n");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "dump") return dump(argc, argv);
  if (mode == "stream") return argc == 3 || argc == 4 ? stream(argv[2], argc == 4 ? argv[3] : nullptr) : 2;
  if (mode == "targets") return argc == 3 ? many_targets(std::atoi(argv[2])) : 2;
  if (mode == "set-text-empty") {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "", 0);
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
  }
  g_offer = offer_of(mode);
  if (g_offer.empty()) return 2;
  std::vector<GtkTargetEntry> targets;
  for (guint i = 0; i < g_offer.size(); ++i) {
    targets.push_back({const_cast<gchar*>(g_offer[i].first.c_str()), 0, i});
  }
  if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets.data(),
                                   static_cast<guint>(targets.size()), serve, nullptr, nullptr)) {
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
