#include "base/thread.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>

#include "base/log.h"

namespace base {

// To the process, not to this thread: the daemons block SIGTERM in every thread but the one
// that waits for it.
void StopProcessOnThreadFailure(const std::string&, const std::string&) {
  ::kill(::getpid(), SIGTERM);
}

Thread::Thread(std::string name, std::function<void()> body, ThreadFailure on_failure)
    : name_(std::move(name)) {
  thread_ = std::thread([name = name_, body = std::move(body),
                         on_failure = std::move(on_failure)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::string error;
    try {
      body();
      return;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    log::Error("thread failed", {{"thread", name}, {"error", error}});
    if (on_failure) on_failure(name, error);
  });
}

Thread::~Thread() { Join(); }

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::Join() {
  if (!thread_.joinable()) return;
  // A thread cannot wait for itself: ended from its own body, it runs out on its own.
  if (thread_.get_id() == std::this_thread::get_id()) return thread_.detach();
  thread_.join();
}

}  // namespace base
