// Stand-in for the outside watermark viewer: draws WATERMARK_TEXT_VALUE tiled,
// rotated and translucent over the whole screen of an X server (Xvfb here),
// styled by the other WATERMARK_TEXT_* variables, until it is killed.
//
// Its environment holds no DISPLAY (the agent hands it only the five
// variables): the display name is read from the file "display" beside its
// executable. A file "mode" there may say "record" (write "record.<pid>":
// arguments, environment, standard streams, user id; then wait for a signal,
// drawing nothing) or "exit" (the same record, then end at once with status 3).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

namespace {

std::string Beside(const std::string& name) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return name;
  std::string dir(self);
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

std::string FirstWord(const std::string& path) {
  std::ifstream in(path);
  std::string w;
  in >> w;
  return w;
}

void Record(int argc) {
  std::ofstream rec(Beside("record." + std::to_string(getpid())));
  rec << "args " << argc - 1 << "\n";
  for (char** e = environ; *e; ++e) rec << "env " << *e << "\n";
  for (int fd = 0; fd < 3; ++fd) {
    char target[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    rec << "fd" << fd << " " << (n > 0 ? target : "?") << "\n";
  }
  rec << "uid " << getuid() << "\n";
}

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  return end && *end == '\0' && std::isfinite(d) ? d : fallback;
}

void Draw(cairo_surface_t* surface, int w, int h, const std::string& text) {
  const double size = EnvNumber("WATERMARK_TEXT_SIZE", 24);
  const double alpha = EnvNumber("WATERMARK_TEXT_ALPHA", 0.3);
  const double angle = std::fmod(EnvNumber("WATERMARK_TEXT_ROTATION", 0), 360.0) * M_PI / 180.0;
  const char* density = std::getenv("WATERMARK_TEXT_DENSITY");
  const double gap = density && std::string(density) == "HIGH" ? 1.5 : 3.0;
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  const double step_x = std::max(ext.x_advance, size) * gap / 2 + size, step_y = size * gap;
  cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, alpha);
  const double reach = std::hypot(w, h);
  cairo_translate(cr, w / 2.0, h / 2.0);
  cairo_rotate(cr, angle);
  for (double y = -reach; y < reach; y += step_y) {
    for (double x = -reach; x < reach; x += step_x) {
      cairo_move_to(cr, x, y);
      cairo_show_text(cr, text.c_str());
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
}

}  // namespace

int main(int argc, char**) {
  const std::string mode = FirstWord(Beside("mode"));
  if (mode == "record" || mode == "exit") {
    Record(argc);
    if (mode == "exit") return 3;
    for (;;) pause();
  }
  const char* text = std::getenv("WATERMARK_TEXT_VALUE");
  if (!text || !*text) return 2;
  const std::string display = FirstWord(Beside("display"));
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) {
    std::fprintf(stderr, "lumeno: cannot open display %s\n", display.c_str());
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixmap = ParentRelative;  // the screen shows through between the letters
  attrs.event_mask = ExposureMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  cairo_surface_t* surface = cairo_xlib_surface_create(dpy, win, DefaultVisual(dpy, screen), w, h);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == Expose && ev.xexpose.count == 0) {
      Draw(surface, w, h, text);
      XFlush(dpy);
    }
  }
}
