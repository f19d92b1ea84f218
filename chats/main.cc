#include <string>

#include <CLI/CLI.hpp>

#include "base/log.h"
#include "chats/service.h"

int main(int argc, char** argv) {
  bool verbose = false;
  bool qrcode = false;
  std::string config, area, port;
  CLI::App app{"chats: links a WhatsApp account to the message bus"};
  app.add_flag("-v,--verbose", verbose, "Verbose mode.");
  app.add_option("-c,--config", config, "Path to config file.");
  app.add_flag("--qrcode", qrcode, "Print QR code to console.");
  app.add_option("-a,--area", area, "Data separation area.");
  app.add_option("-p,--port", port, "Http server port for API requests.");
  CLI11_PARSE(app, argc, argv);

  chats::prepareLogger(verbose);
  base::log::Info(std::string("starting ") + chats::kServiceName + " service...",
                  {{"version", chats::kFullVersion}});
  chats::Service service(config, qrcode, area, port);
  service.Run();
  return 0;
}
