#include "sim/standalone.h"

#include <pthread.h>
#include <signal.h>

#include <memory>

namespace zsim {

Controller::Stats serve_until_stopped(const Options& options, const Listen& listen,
                                      const std::function<void(const std::string&)>& listening) {
  // A shell starts background jobs with SIGINT ignored, and whether an
  // ignored signal can still be waited for is left open by POSIX: take the
  // default back first, then block both so that only sigwait sees them.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Controller controller(options);
  std::unique_ptr<Server> server =
      !listen.serial.path.empty() ? serve_serial(controller, listen.serial)
      : listen.pty                ? serve_pty(controller)
      : listen.rtu_over_tcp       ? serve_rtu_over_tcp(controller, listen.tcp_port)
                                  : serve_tcp(controller, listen.tcp_port);
  listening(server->endpoint());
  int received = 0;
  sigwait(&stop_signals, &received);
  server->stop();
  return controller.stats();
}

}  // namespace zsim
