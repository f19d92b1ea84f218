#include <string>

#include <CLI/CLI.hpp>

#include "base/log.h"
#include "pbxlink/service.h"
#include "pbxlink/version.h"

int main(int argc, char** argv) {
  pbxlink::Options opts;
  CLI::App app{"pbxlink: links an Asterisk PBX to the message bus"};
  app.add_flag("-v,--verbose", opts.verbose, "Verbose mode.");
  app.add_option("-c,--config", opts.config, "Path to config file.");
  app.add_flag("--create-default-config", opts.create_default_config,
               "Create config file with default settings");
  app.add_flag("--record", opts.record, "Logging all AMI messages to 'record.log' file.");
  app.add_option("--test", opts.test, "Test service with a record file.");
  app.add_option("--filter", opts.filter, "Filter AMI events by linked id");
  CLI11_PARSE(app, argc, argv);

  pbxlink::prepareLogger(opts.verbose);
  base::log::Info(std::string("starting ") + pbxlink::kServiceName + " service...",
                  {{"version", pbxlink::kFullVersion}});
  // A production run stops in order on SIGTERM: the signals are taken by the service's watcher
  // alone, so they are blocked before any thread (the service's own members start some) exists.
  if (opts.test.empty() && !opts.record) pbxlink::BlockStopSignals();
  pbxlink::Service service(std::move(opts));
  return service.Run();
}
