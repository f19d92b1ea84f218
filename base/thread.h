#pragma once

#include <functional>
#include <string>
#include <thread>

// The daemons' threads: each has a name (shown by top -H, gdb and in crash reports) and a
// catch-all. An exception that escapes a thread's body is logged with the thread's name and
// then handed to the thread's failure handler; by default that asks the process to stop in
// order (SIGTERM to itself), as an operator would, instead of aborting it.
namespace base {

using ThreadFailure = std::function<void(const std::string& thread, const std::string& error)>;

// The default failure handler: sends SIGTERM to the process.
void StopProcessOnThreadFailure(const std::string& thread, const std::string& error);

class Thread {
 public:
  Thread() = default;
  // Starts `body` at once on a new thread called `name` (the kernel keeps 15 characters).
  // Throws std::system_error when the system refuses a thread, as std::thread does.
  Thread(std::string name, std::function<void()> body,
         ThreadFailure on_failure = StopProcessOnThreadFailure);
  // Joins a running thread first.
  ~Thread();
  Thread(Thread&& other) noexcept = default;
  // Joins this thread first when it runs.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits for the body to return; nothing when no thread runs or it was joined.
  void Join();
  bool Joinable() const { return thread_.joinable(); }
  // Whether the caller is this thread.
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }
  const std::string& Name() const { return name_; }
  std::thread::native_handle_type NativeHandle() { return thread_.native_handle(); }

 private:
  std::string name_;
  std::thread thread_;
};

}  // namespace base
