// The stand-in viewer on a real X server (Xvfb): its watermark changes the
// screen, and the screen is blank again once the viewer is killed.
#include <gtest/gtest.h>
// X11 defines None and friends as macros: after the test framework's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qv/testkit/eventually.h"
#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits for an event; the limit is only a safety net.
template <class F>
bool Eventually(F ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return qv::testkit::Eventually(ok, limit);
}

// Returns the root window's pixels as raw bytes, so two captures can be compared with ==; an empty
// string means XGetImage failed.
std::string Capture(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes a;
  XGetWindowAttributes(dpy, root, &a);
  XImage* img = XGetImage(dpy, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return "";
  // bytes_per_line counts the padding at the end of each row, so the product covers the whole
  // buffer. The copy must precede XDestroyImage, which frees it.
  std::string pixels(img->data, static_cast<size_t>(img->bytes_per_line) * img->height);
  XDestroyImage(img);
  return pixels;
}

}  // namespace

TEST(LumenoScreen, WatermarkDrawnAndGoneWithTheViewer) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  std::string tmpl = qv::testkit::TempTemplate("qv-lumeno");
  fs::path dir = mkdtemp(tmpl.data());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  qv::process::Command xvfb;
  xvfb.program = "/usr/bin/Xvfb";
  xvfb.args = {"-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
  xvfb.err = qv::process::Output::kDiscard;
  // With -displayfd Xvfb picks a free display number and writes it as a line once it is ready, so
  // the read below doubles as the wait for startup.
  auto server = qv::process::Start(xvfb, {fds[1]});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  // While this copy of the write end stayed open, the read loop would see no end of file if Xvfb
  // died before writing its number.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  ASSERT_FALSE(number.empty());
  const std::string display = ":" + number;

  fs::copy_file(LUMENO_BIN, dir / "lumeno");
  std::ofstream(dir / "display") << display << "\n";
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const std::string blank = Capture(dpy);
  ASSERT_FALSE(blank.empty());

  qv::process::Command viewer;
  viewer.program = (dir / "lumeno").string();
  viewer.env = std::vector<std::string>{"WATERMARK_TEXT_VALUE=Internal alice", "WATERMARK_TEXT_ALPHA=0.60",
                                        "WATERMARK_TEXT_ROTATION=315"};
  viewer.out = qv::process::Output::kDiscard;
  auto child = qv::process::Start(viewer);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  EXPECT_TRUE(Eventually([&] { return Capture(dpy) != blank; }));
  // SIGKILL cannot be caught, so the viewer gets no chance to clean up: the screen goes blank
  // because the X server drops a lost client's windows.
  child->Stop(SIGKILL, 1s);
  EXPECT_TRUE(Eventually([&] { return Capture(dpy) == blank; }));

  // Xlib ends the whole process when its connection breaks, so the display is closed before Xvfb
  // stops.
  XCloseDisplay(dpy);
  server->Stop(SIGTERM, 2s);
  fs::remove_all(dir);
}
