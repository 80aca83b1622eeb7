// Time from a watermark viewer's death to its replacement's first frame on
// Xvfb: the viewer job at the default watchdog tick and a shortened one,
// beside a bash respawn loop on the same viewer (the floor), in one run; and
// the job's CPU time per idle hour beside the loop's.
//
//   watermark_bench [rounds]   (default 5)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv/agent/watermark/viewer_job.h"
#include "qv/process/process.h"
// X11 defines Status and None as macros: after everything else.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
namespace w = qv::agent::watermark;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Starts a private Xvfb, kills the watermark viewer again and again, and times how long the screen
// takes to show a frame once more. Frames are detected by comparing the root window's raw pixels
// with a capture taken before any viewer ran. The viewer job and the bash loop go through the same
// cycle of kill, wait for blank and wait for drawn. They never run together, because one's viewer
// would hide the other's gap. At the end both sit idle for 30 s to compare their CPU time.
std::string Capture(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes a;
  XGetWindowAttributes(dpy, root, &a);
  XImage* img = XGetImage(dpy, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return "";
  // bytes_per_line includes row padding, so this covers the whole buffer. The copy has to come
  // before XDestroyImage, which frees the data.
  std::string px(img->data, static_cast<size_t>(img->bytes_per_line) * img->height);
  XDestroyImage(img);
  return px;
}

// Waits until the screen shows a frame (differs from blank); seconds taken.
double UntilDrawn(Display* dpy, const std::string& blank, Clock::time_point from) {
  while (Capture(dpy) == blank) {
    // A viewer that never appears yields -1 after a minute instead of hanging the run.
    if (Clock::now() - from > 60s) return -1;
    std::this_thread::sleep_for(2ms);
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// After a kill the old frame can still be on screen, and UntilDrawn would take it for the new one.
// Gives up after 10 s.
void UntilBlank(Display* dpy, const std::string& blank) {
  for (auto end = Clock::now() + 10s; Clock::now() < end && Capture(dpy) != blank;) std::this_thread::sleep_for(2ms);
}

// Sorts its own copy. With an even count it takes the upper middle value: {1, 2, 3, 4} gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The process name sits in parentheses and may itself contain spaces or ')', so parsing starts
  // after the last ')'. The first word read there is field 3, which is why the loop counts from 3
  // to reach user time at 14 and system time at 15.
  auto rp = s.rfind(')');
  std::istringstream fields(s.substr(rp + 2));
  std::string f;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) ut = std::stol(f);
    if (i == 15) st = std::stol(f);
  }
  // Both fields are in clock ticks: at 100 ticks per second, 150 ticks are 1.5 s.
  return double(ut + st) / sysconf(_SC_CLK_TCK);
}

// The job runs on a thread of this process, so its cost is included here. The viewer is a child
// and is not, just as CpuSeconds on the shell leaves out the shell's running viewer.
double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  char tmpl[] = "/tmp/qv-wmbench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  int fds[2];
  if (pipe(fds) != 0) return 1;
  qv::process::Command xvfb;
  xvfb.program = "/usr/bin/Xvfb";
  // With -displayfd Xvfb picks a free display itself and writes its number to that descriptor.
  xvfb.args = {"-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
  xvfb.err = qv::process::Output::kDiscard;
  auto server = qv::process::Start(xvfb, {fds[1]});
  if (!server.ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", server.error().Text().c_str());
    return 1;
  }
  // With our write end closed, the read loop below sees end of file if Xvfb dies, instead of
  // blocking.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  const std::string display = ":" + number;
  fs::copy_file(LUMENO_BIN, dir / "lumeno");
  std::ofstream(dir / "display") << display << "\n";
  Display* dpy = XOpenDisplay(display.c_str());
  // Must be captured before the first viewer starts, as every later wait compares with it.
  const std::string blank = Capture(dpy);

  w::LUMENOOpts opts;
  opts.WatermarkTextValue = "Internal alice 10.1.2.3";
  opts.WatermarkTextAlpha = "0.30";
  std::printf("%-28s %14s %14s\n", "respawner", "median s", "max s");
  for (auto tick : {5000ms, 500ms}) {
    w::ViewerJobOptions vo;
    vo.viewer_path = (dir / "lumeno").string();
    vo.pid_file = (dir / "lumeno.pid").string();
    vo.watchdog_tick = tick;
    auto job = *w::NewLUMENODaemonJob(opts, vo);
    std::thread runner([&] { job->Start(qv::Context::Background()); });
    // The first start is not a respawn, so its time is dropped.
    UntilDrawn(dpy, blank, Clock::now());
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
      while (job->Pid() == 0) std::this_thread::sleep_for(1ms);
      pid_t pid = job->Pid();
      // Taken before the signal, so the measured gap includes the viewer's death and the wait for
      // a blank screen.
      auto killed = Clock::now();
      kill(pid, SIGKILL);
      UntilBlank(dpy, blank);
      t.push_back(UntilDrawn(dpy, blank, killed));
    }
    // Stop comes before join, because the runner thread ends only when Start returns.
    job->Stop();
    runner.join();
    UntilBlank(dpy, blank);
    std::printf("viewer job, tick %-10s %14.3f %14.3f\n", (std::to_string(tick.count()) + " ms").c_str(), Median(t),
                *std::max_element(t.begin(), t.end()));
  }

  // The floor: a shell that starts the viewer again as soon as it ends.
  qv::process::Command loop;
  loop.program = "/bin/bash";
  loop.args = {"-c", "until false; do '" + (dir / "lumeno").string() + "'; done"};
  loop.env = opts.Envs();  // the viewer's own variables, as the job gives them
  loop.ownGroup = true;
  auto sh = qv::process::Start(loop);
  std::vector<double> t;
  UntilDrawn(dpy, blank, Clock::now());
  for (int i = 0; i < rounds; ++i) {
    qv::process::Command pg;
    pg.program = "/usr/bin/pgrep";
    pg.args = {"-P", std::to_string(sh->Pid()), "lumeno"};
    auto out = qv::process::Run(pg);
    pid_t pid = out.ok() && !out->out.empty() ? std::stoi(out->out) : 0;
    // kill with pid 0 would signal this benchmark's own process group.
    if (pid <= 0) break;
    auto killed = Clock::now();
    kill(pid, SIGKILL);
    UntilBlank(dpy, blank);
    t.push_back(UntilDrawn(dpy, blank, killed));
  }
  std::printf("%-28s %14.3f %14.3f\n", "bash respawn loop", Median(t), t.empty() ? -1 : *std::max_element(t.begin(), t.end()));

  // Idle cost: 30 s with a viewer running and nothing dying, per hour.
  const double idle = 30;
  double sh_before = CpuSeconds(sh->Pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(idle));
  double sh_cpu = CpuSeconds(sh->Pid()) - sh_before;
  // The shell has to be gone before the job's idle run, or its viewer would keep the screen from
  // going blank.
  sh->Stop(SIGKILL, 1s);
  UntilBlank(dpy, blank);
  // watchdog_tick is left unset, so this run uses the default.
  w::ViewerJobOptions vo;
  vo.viewer_path = (dir / "lumeno").string();
  vo.pid_file = (dir / "lumeno.pid").string();
  auto job = *w::NewLUMENODaemonJob(opts, vo);
  std::thread runner([&] { job->Start(qv::Context::Background()); });
  UntilDrawn(dpy, blank, Clock::now());
  // Read after the first frame, which keeps start-up work out of the idle figure.
  double before = SelfCpu();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle));
  double job_cpu = SelfCpu() - before;
  job->Stop();
  runner.join();
  // Scales 30 s to an hour, a factor of 120: 0.01 s measured becomes 1.2 s.
  std::printf("idle CPU per hour: viewer job (default tick) %.3f s, bash loop %.3f s\n", job_cpu * 3600 / idle,
              sh_cpu * 3600 / idle);
  // Closed while the server still runs, since Xlib by default exits the process on a broken
  // connection.
  XCloseDisplay(dpy);
  server->Stop(SIGTERM, 2s);
  fs::remove_all(dir);
  return 0;
}
