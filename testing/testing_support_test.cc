#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/nats_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace testing_support {
namespace {

// Reads the INFO line a NATS server greets every client with.
std::string Greeting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    char buf[5] = {};
    if (read(fd, buf, 4) == 4) out = buf;
  }
  close(fd);
  return out;
}

TEST(NatsServerTest, ServesAndRestartsOnTheSamePort) {
  NatsServer nats;
  base::Status st = nats.Start();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ASSERT_GT(nats.Port(), 0);
  EXPECT_EQ(nats.Url(), "nats://127.0.0.1:" + std::to_string(nats.Port()));
  EXPECT_EQ(Greeting(nats.Port()), "INFO");
  EXPECT_FALSE(nats.Start().has_value()) << "second start of a running server";

  const int port = nats.Port();
  st = nats.Restart();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(nats.Port(), port);
  EXPECT_EQ(Greeting(nats.Port()), "INFO");

  ASSERT_TRUE(nats.Stop().has_value());
  EXPECT_FALSE(nats.Running());
  EXPECT_EQ(Greeting(port), "") << "nothing listens after Stop";
  EXPECT_TRUE(nats.Stop().has_value()) << "Stop twice is harmless";
}

TEST(NatsServerTest, TwoServersGetDifferentPorts) {
  NatsServer a, b;
  ASSERT_TRUE(a.Start().has_value());
  ASSERT_TRUE(b.Start().has_value());
  EXPECT_NE(a.Port(), b.Port());
}

TEST(TempDirTest, RemovedWithItsContents) {
  std::filesystem::path path;
  {
    TempDir dir;
    path = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    std::ofstream(dir.File("a.txt")) << "x";
    std::filesystem::create_directory(path / "sub");
    std::ofstream(dir.File("sub/b.txt")) << "y";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WaitForTest, ReportsWhetherTheConditionHeld) {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(WaitFor([&] { return flag.load(); }));
  setter.join();
  EXPECT_FALSE(WaitFor([] { return false; }, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace testing_support
