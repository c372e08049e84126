// What a job costs the rest of the program while it waits, on Qt's offscreen platform:
//   - "retry wait": the CPU time the process takes during a wait between tries that a server's
//     "Retry-After: 60" asked for (the whole wait, or as many seconds as given);
//   - "posted event": how long an event posted to the window waits before it is handled, with
//     no job, during a transfer at 16 KB every 300 ms, and during one at full speed; the median
//     and the 95th percentile of one event every 20 ms for five seconds each.
//
//   bench_waits [seconds of the retry wait]     (default 60)

#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/main_unit.h"
#include "download/file_stream.h"
#include "job/job.h"
#include "script_server.h"
#include "temp_folder.h"

namespace {

using namespace clipwell;
using TClock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Handles the events posted to it and notes how long each one waited.
class TProbe : public QObject {
 public:
  static inline const QEvent::Type kind = static_cast<QEvent::Type>(QEvent::registerEventType());
  struct TPosted : QEvent {
    TClock::time_point at = TClock::now();
    TPosted() : QEvent(kind) {}
  };
  std::vector<double> waited_ms;
  bool event(QEvent* event) override {
    if (event->type() != kind) return QObject::event(event);
    waited_ms.push_back(
        std::chrono::duration<double, std::milli>(TClock::now() - static_cast<TPosted*>(event)->at)
            .count());
    return true;
  }
};

void report_latency(const char* when, std::vector<double> waited) {
  if (waited.empty()) return;
  std::sort(waited.begin(), waited.end());
  std::printf("posted event  %-28s median %7.3f ms  p95 %7.3f ms  (%zu events)\n", when,
              waited[waited.size() / 2], waited[waited.size() * 95 / 100], waited.size());
}

// Posts an event to the probe every 20 ms for five seconds while the job runs, then stops it.
std::vector<double> latency_during(TJobControl* control, const std::function<void()>& job) {
  TProbe probe;
  QTimer poster;
  QObject::connect(&poster, &QTimer::timeout,
                   [&probe] { QCoreApplication::postEvent(&probe, new TProbe::TPosted); });
  poster.start(20);
  QTimer::singleShot(5000, [&] {
    poster.stop();
    if (control) control->stop();
  });
  if (job) {
    job();
  } else {
    QEventLoop idle;
    QTimer::singleShot(5100, &idle, &QEventLoop::quit);
    idle.exec();
  }
  QCoreApplication::processEvents();
  return probe.waited_ms;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const int wait_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  T_mainForm form;
  form.show();
  QApplication::processEvents();
  test::TTempFolder folder;

  // The retry wait: 100 KB, a cut, then a 503 asking for a minute.
  {
    const std::string body(200000, 'v');
    test::TScriptServer server([&](const test::TRequest& r, test::TConnection& c) {
      if (!r.has_header("Range")) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nETag: \"e\"\r\n\r\n" +
               body.substr(0, 100000));
        return c.close();
      }
      c.reply("503 Service Unavailable", "busy", {"Retry-After: 60"});
    });
    TJobControl control;
    TTransferProgress progress(form);
    auto client = make_session({}, &control.ending_signal());
    TFileStream file((folder / "wait.flv_").string());
    double cpu_at = 0;
    TClock::time_point wall_at;
    // The measure begins once the size panel says that the wait of a minute has begun.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!form.MainStatusBar->size_panel()->text().startsWith("Retry in 60 s")) return;
      watch.stop();
      cpu_at = cpu_seconds();
      wall_at = TClock::now();
      QTimer::singleShot(std::chrono::seconds(wait_seconds) - std::chrono::milliseconds(500),
                         [&] { control.stop(); });
    });
    watch.start(10);
    transfer_stream(*client, control, progress, server.url("/v"), "link", file);
    const double cpu = cpu_seconds() - cpu_at;
    const double wall = std::chrono::duration<double>(TClock::now() - wall_at).count();
    std::printf("retry wait    %6.1f s of wall time, %7.3f s of CPU: %.3f %% of a core\n", wall,
                cpu, 100 * cpu / wall);
  }

  report_latency("with no job", latency_during(nullptr, nullptr));
  for (const bool slow : {true, false}) {
    const std::string block(slow ? 16384 : 1 << 20, 'v');
    test::TScriptServer server([&](const test::TRequest&, test::TConnection& c) {
      if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n")) return;
      while (c.send(block))
        if (slow) c.pause(std::chrono::milliseconds(300));
    });
    TJobControl control;
    TTransferProgress progress(form);
    auto client = make_session({}, &control.ending_signal());
    TFileStream file((folder / "latency.flv_").string());
    const auto job = [&] {
      try {
        transfer_stream(*client, control, progress, server.url("/v"), "link", file);
        std::printf("(%lld bytes)\n", static_cast<long long>(file.written()));
      } catch (const std::exception& failure) {
        std::printf("(the transfer ended: %s)\n", failure.what());
      }
    };
    report_latency(slow ? "16 KB every 300 ms" : "full speed", latency_during(&control, job));
    file.remove();
  }
  return 0;
}
