// bus-tail: prints every message published on the given subjects of a NATS bus, one line each:
// the subject, a blank and the payload. Used by the demo to show what pbxlink publishes.
//
//   bus-tail --url nats://127.0.0.1:4222 'provider.v1.>' 'crm.v1.>'
//
// With --whois it also answers "crm.v1.cmd.whois" requests as a tiny CRM that knows no
// client, so that call detail records complete without a real CRM.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nats/nats.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  // The whois answerer prints nothing itself: a subject list that covers the request prints it.
  const bool whois = closure != nullptr;
  if (!whois) {
    std::printf("%s %.*s\n", natsMsg_GetSubject(msg), natsMsg_GetDataLength(msg),
                natsMsg_GetData(msg));
    std::fflush(stdout);
  }
  if (whois && natsMsg_GetReply(msg) != nullptr) {
    const char* answer =
        R"({"Data":{"Client":"","Responsible":[],"is_employee":false,"Extension":""}})";
    natsConnection_PublishString(nc, natsMsg_GetReply(msg), answer);
  }
  natsMsg_Destroy(msg);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "nats://127.0.0.1:4222";
  std::vector<std::string> subjects;
  bool whois = false;
  CLI::App app{"Prints the messages of NATS subjects"};
  app.add_option("--url", url, "NATS server URL");
  app.add_flag("--whois", whois, "answer crm.v1.cmd.whois requests with an unknown client");
  app.add_option("subjects", subjects, "subjects to print (wildcards allowed)")->required();
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });

  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetMaxReconnect(opts, -1);
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    std::fprintf(stderr, "bus-tail: cannot connect to %s: %s\n", url.c_str(), natsStatus_GetText(s));
    return 1;
  }
  std::vector<natsSubscription*> subs;
  for (const auto& subject : subjects) {
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, nc, subject.c_str(), onMessage, nullptr) == NATS_OK) {
      subs.push_back(sub);
    }
  }
  if (whois) {
    natsSubscription* sub = nullptr;
    static int tag = 1;
    if (natsConnection_Subscribe(&sub, nc, "crm.v1.cmd.whois", onMessage, &tag) == NATS_OK) {
      subs.push_back(sub);
    }
  }
  natsConnection_Flush(nc);
  std::fprintf(stderr, "bus-tail: listening on %s\n", url.c_str());
  while (!g_stop) nats_Sleep(100);
  for (auto* sub : subs) natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  nats_Close();
  return 0;
}
