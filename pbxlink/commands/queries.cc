// Queries of the live model and of the call history, answered in pieces.
#include <algorithm>
#include <vector>

#include "base/log.h"
#include "pbxlink/commands/api.h"
#include "pbxlink/commands/requests.h"
#include "pbxlink/commands/response.h"
#include "pbxlink/history/db_wrapper.h"
#include "pbxlink/model/group.h"
#include "pbxlink/model/hint.h"
#include "pbxlink/model/model.h"
#include "pbxlink/uni/payloads.h"

namespace pbxlink {

namespace {

constexpr int kHistoryLimit = 50;

// Pieces go to the request's reply subject; a request that did not come over the bus (an
// HTTP invocation) gets none.
bool sendsPieces(const bus::Request& req) { return req.queue != nullptr && !req.Id.empty(); }

nlohmann::ordered_json presenceOf(const Hint& h) {
  return {{"name", ""}, {"extension", h.name}, {"number", h.number}, {"online", h.Online()}};
}

uni::UniversalCaller partyOf(const std::shared_ptr<Channel>& ch) {
  uni::UniversalCaller c;
  if (ch) {
    c.Number = ch->number;
    c.Extension = ch->extension;
  }
  return c;
}

}  // namespace

std::string ApplicationInterface::activeCalls(const bus::Request& req) {
  if (!sendsPieces(req)) return success();
  // The calls are copied under the model's shared lock and sent after it is released: a
  // thousand bus writes would otherwise hold off the processor's next event for as long.
  int total = 0;
  std::vector<uni::UniversalCallEvent> calls;
  {
    base::ReaderMutexLock lock(&m_->mu);
    for (const auto& [id, group] : m_->groups) {
      base::ReaderMutexLock group_lock(&group->mu);
      total += static_cast<int>(group->calls.size());
    }
    calls.reserve(static_cast<std::size_t>(total));
    for (const auto& [id, group] : m_->groups) {
      base::ReaderMutexLock group_lock(&group->mu);
      for (const auto& call : group->calls) {
        if (static_cast<int>(calls.size()) == total) break;  // never more pieces than announced
        uni::UniversalCallEvent& ev = calls.emplace_back();
        ev.EntireID = group->id;
        ev.CallID = call->id;
        ev.State = std::string(call->StringState());
        ev.From = partyOf(call->caller);
        ev.To = partyOf(call->callee);
        ev.LineNumber = call->did;
      }
    }
  }
  int no = 0;
  for (const uni::UniversalCallEvent& ev : calls) {
    (void)req.Reply(wrapPiece(++no, total, ev.ToJson()));
  }
  return success();
}

std::string ApplicationInterface::presence(const bus::Request& req) {
  if (!sendsPieces(req)) return success();
  // Copied under the shared lock and sent after it is released, as activeCalls does.
  std::vector<nlohmann::ordered_json> hints;
  {
    base::ReaderMutexLock lock(&m_->mu);
    hints.reserve(m_->hints.size());
    for (const auto& [name, hint] : m_->hints) hints.push_back(presenceOf(*hint));
  }
  const int total = static_cast<int>(hints.size());
  int no = 0;
  for (nlohmann::ordered_json& hint : hints) {
    (void)req.Reply(wrapPiece(++no, total, std::move(hint)));
  }
  return success();
}

std::string ApplicationInterface::detail(const bus::Request& req) {
  auto r = decodeDetail(req.Data);
  if (!r) return wrapError(r.error().message);
  base::ReaderMutexLock lock(&m_->mu);
  for (const auto& [name, hint] : m_->hints) {
    if (hint->number == r->Number) return successWith(presenceOf(*hint));
  }
  return wrapError(errHintNotFound);
}

std::string ApplicationInterface::callsHistory(const bus::Request& req) {
  auto r = decodeHistory(req.Data);
  if (!r) return wrapError(r.error().message);
  const int limit = static_cast<int>(std::min<long long>(r->Limit, kHistoryLimit));
  if (limit < 1 || h_ == nullptr || !sendsPieces(req)) return success();
  std::vector<history::Detail> details = h_->GetReverse("users/user_" + r->Number, limit);
  const int total = static_cast<int>(details.size());
  int no = 0;
  for (const auto& d : details) (void)req.Reply(wrapPiece(++no, total, d.ToJson()));
  return success();
}

}  // namespace pbxlink
