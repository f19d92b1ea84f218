#include "testing/jetstream_reader.h"

#include <nats/nats.h>

namespace testing_support {
namespace {

constexpr std::int64_t kApiWaitMs = 20000;

std::string Text(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  return std::string(natsStatus_GetText(s)) + (detail != nullptr ? std::string(": ") + detail : "");
}

base::Status Connect(const std::string& url, natsConnection** nc, jsCtx** js) {
  natsStatus s = natsConnection_ConnectTo(nc, url.c_str());
  // A cluster that just lost a member answers the creation of a consumer only once the new
  // consumer's replicas chose a leader, which takes seconds: more than the library's default.
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kApiWaitMs;
  if (s == NATS_OK) s = natsConnection_JetStream(js, *nc, &jo);
  if (s != NATS_OK) return base::Fail(Text(s));
  return base::Ok();
}

}  // namespace

struct DurableConsumer::Impl {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  ~Impl() {
    if (sub != nullptr) natsSubscription_Destroy(sub);
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
  }
};

DurableConsumer::~DurableConsumer() = default;

base::Result<std::unique_ptr<DurableConsumer>> DurableConsumer::Open(const std::string& url,
                                                                     const std::string& stream,
                                                                     const std::string& filter,
                                                                     const std::string& durable) {
  auto c = std::unique_ptr<DurableConsumer>(new DurableConsumer());
  c->impl_ = std::make_unique<Impl>();
  if (base::Status st = Connect(url, &c->impl_->nc, &c->impl_->js); !st) {
    return tl::unexpected(st.error());
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Config.AckPolicy = js_AckExplicit;
  so.Config.DeliverPolicy = js_DeliverAll;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_PullSubscribe(&c->impl_->sub, c->impl_->js, filter.c_str(), durable.c_str(),
                                  nullptr, &so, &jerr);
  if (s != NATS_OK) return base::Fail("pull subscribe: " + Text(s));
  return c;
}

base::Result<std::vector<StreamMessage>> DurableConsumer::Fetch(std::chrono::milliseconds quiet) {
  std::vector<StreamMessage> out;
  while (true) {
    natsMsgList list{};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = natsSubscription_Fetch(&list, impl_->sub, 256, quiet.count(), &jerr);
    if (s == NATS_TIMEOUT) return out;
    if (s != NATS_OK) return base::Fail("fetch: " + Text(s));
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      StreamMessage sm;
      sm.subject = natsMsg_GetSubject(m);
      sm.data.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      const char* id = nullptr;
      if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) sm.msg_id = id;
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
        sm.seq = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
      }
      if (natsStatus as = natsMsg_Ack(m, nullptr); as != NATS_OK) {
        natsMsgList_Destroy(&list);
        return base::Fail("ack: " + Text(as));
      }
      out.push_back(std::move(sm));
    }
    natsMsgList_Destroy(&list);
  }
}

base::Result<std::vector<StreamMessage>> DurableConsumer::FetchAtLeast(
    std::size_t count, std::chrono::milliseconds deadline) {
  std::vector<StreamMessage> out;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    auto got = Fetch(std::chrono::milliseconds(300));
    if (!got) return got;
    for (auto& m : *got) out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Looks `stream` up on a connection of its own and hands its information to `read`.
template <class T, class Read>
base::Result<T> ReadStreamInfo(const std::string& url, const std::string& stream, Read read) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  base::Status st = Connect(url, &nc, &js);
  T value{};
  if (st) {
    jsStreamInfo* si = nullptr;
    natsStatus s = js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr);
    if (s == NATS_OK) {
      value = read(*si);
      jsStreamInfo_Destroy(si);
    } else {
      st = base::Fail(Text(s));
    }
  }
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
  if (!st) return tl::unexpected(st.error());
  return value;
}

}  // namespace

base::Result<std::uint64_t> StreamMessageCount(const std::string& url, const std::string& stream) {
  return ReadStreamInfo<std::uint64_t>(url, stream,
                                       [](const jsStreamInfo& si) { return si.State.Msgs; });
}

base::Result<std::string> StreamLeader(const std::string& url, const std::string& stream) {
  return ReadStreamInfo<std::string>(url, stream, [](const jsStreamInfo& si) {
    return si.Cluster != nullptr && si.Cluster->Leader != nullptr ? std::string(si.Cluster->Leader)
                                                                  : std::string();
  });
}

}  // namespace testing_support
