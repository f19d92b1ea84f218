// Spying on calls and playing recordings.
#include <sys/stat.h>

#include <cerrno>

#include "base/log.h"
#include "pbxlink/commands/api.h"
#include "pbxlink/commands/model_views.h"
#include "pbxlink/commands/requests.h"
#include "pbxlink/commands/response.h"
#include "pbxlink/history/records_getter.h"
#include "pbxlink/model/hint.h"
#include "pbxlink/model/model.h"

namespace pbxlink {

namespace log = base::log;

namespace {

constexpr const char* kPbxOriginateContext = "zelt-cti2-originate";
constexpr const char* kGotoContext = "zelt-cti2-goto";

// ChanSpy options of each spy method.
const char* spyOptions(const std::string& method) {
  if (method == "listen") return "q";
  if (method == "whisper") return "wvq";
  if (method == "interfere") return "qB";
  return nullptr;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Drops a file name's extension when its last "." is among the last 5 characters.
std::string dropExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot > 5) return name;
  return name.substr(0, dot);
}

// Anything but a missing file counts as found.
bool fileFound(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

// Escapes a text for use as one URL path segment ("/" becomes %2F).
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string ApplicationInterface::spy(const bus::Request& req) {
  auto r = decodeSpy(req.Data);
  if (!r) return wrapError(r.error().message);
  auto call = viewCall(*m_, r->CallID);
  if (!call) {
    log::Error(errCannotSpy, {{"id", r->CallID}, {"error", errCallNotFound}});
    return wrapError(errCallNotFound);
  }
  const char* options = spyOptions(lower(r->Method));
  if (options == nullptr) {
    log::Error(errUnknownSpyMethod, {{"id", r->CallID}, {"method", r->Method}});
    return wrapError(errUnknownSpyMethod);
  }
  const ChannelView& spied = call->caller.provider ? call->callee : call->caller;
  const std::string& s = r->Spy.Extension;
  const std::string caller_id = "spy-" + spied.number + " <" + spied.number + ">";

  ActionParams p;
  if (s.size() > 4 && s.starts_with("PJSIP")) {
    // The supervisor's phone is reached through the dialplan, which starts the spying.
    p = {{"Channel", localChannel(s, kPbxOriginateContext)},
         {"Context", kGotoContext},
         {"Exten", spied.number},
         {"Priority", "1"},
         {"Async", "1"},
         {"CallerID", caller_id}};
    appendVariable(&p, "origCid=" + spied.number + ",origCidName=spy-" + spied.number +
                           ",zeltContext=zelt-cti2-spy,ALLOW_MULTY_ANSWER=1,spyee=" +
                           call->group_id + ",__DST_CHANNEL=" + spied.extension +
                           ",__SPY_ARGS=" + options);
  } else {
    p = {{"Application", "ChanSpy"},
         {"Data", spied.extension + "," + options},
         {"Async", "1"},
         {"Channel", s},
         {"CallerID", caller_id}};
    appendVariable(&p, "spyee=" + call->group_id);
  }
  if (r->AutoAnswer) addAutoAnswerHeader2(&p, "");
  if (auto err = act("Originate", p, errCannotSpy)) {
    log::Error(errCannotSpy, {{"id", r->CallID}, {"error", *err}});
    return wrapError(*err);
  }
  return success();
}

std::string ApplicationInterface::spyStop(const bus::Request& req) {
  auto r = decodeSpy(req.Data);
  if (!r) return wrapError(r.error().message);
  auto call = viewCall(*m_, r->CallID);
  std::optional<std::string> err;
  if (!call) {
    err = errCallNotFound;
  } else {
    err = act("Hangup", {{"Channel", call->callee.name}}, errCannotSpyStop);
  }
  if (err) {
    log::Error(errCannotSpyStop, {{"id", r->CallID}, {"error", *err}});
    return wrapError(*err);
  }
  return success();
}

std::string ApplicationInterface::recordGet(const bus::Request& req) {
  auto r = decodeRecord(req.Data);
  if (!r) return wrapError(r.error().message);
  base::Result<std::string> path = base::Fail(errRecordNotFound);
  if (r_ != nullptr) path = r_->GetPath(r->Record, 0);
  if (!path) {
    log::Error(errCannotGetRecord, {{"record", r->Record}, {"error", path.error()}});
    return wrapError(errRecordNotFound);
  }
  nlohmann::ordered_json data{{"path", "http://" + local_address_ + r_->LinkPath(*path)}};
  return successWith(std::move(data));
}

std::string ApplicationInterface::recordListen(const bus::Request& req) {
  auto r = decodeListenRecord(req.Data);
  if (!r) return wrapError(r.error().message);
  const std::string& file = r->Record;
  // The name is put into a list of channel variables and into application arguments, which
  // a "," would split.
  if (file.find(',') != std::string::npos) {
    log::Error(errCannotListenRecord, {{"record", file}, {"error", "record name with a comma"}});
    return wrapError(errCannotListenRecord);
  }

  // Only the listener's number is read under the lock: the file probe and the PBX's answer
  // are waited for without it.
  std::string number;
  {
    base::ReaderMutexLock lock(&m_->mu);
    auto hint = m_->hints.find(r->Listener.Extension);
    if (hint == m_->hints.end()) return wrapError(errHintNotFound);
    number = hint->second->number;
  }

  std::string channel = r->Listener.Extension;
  const bool pjsip = channel.starts_with("PJSIP");
  if (pjsip) channel = localChannel(channel, kPbxOriginateContext);

  std::string name = file, app = "MP3Player", context = "zelt-cti2-playback-mp3";
  if (!mp3playback_) {
    name = dropExtension(file);
    if (fileFound(name + ".mp3")) {
      name += ".mp3";
    } else {
      app = "Playback";
      context = "zelt-cti2-playback";
    }
  }
  const std::string caller_id = "CDR_RECORDS <" + number + ">";
  ActionParams p;
  if (pjsip) {
    p = {{"Context", kGotoContext},
         {"Priority", "1"},
         {"Async", "1"},
         {"Channel", channel},
         {"Exten", app}};
    appendVariable(&p, "origCid=" + app + ",origCidName=" + caller_id + ",zeltContext=" + context +
                           ",ALLOW_MULTY_ANSWER=1,__FILENAME=" + name);
  } else {
    p = {{"Async", "1"},
         {"Channel", channel},
         {"CallerID", caller_id},
         {"Application", app},
         {"Data", name}};
    appendVariable(&p, "from_1C=true,__NOCDR=1,recfile=" + pathEscape(name));
  }
  if (r->AutoAnswer) addAutoAnswerHeader2(&p, "");
  if (auto err = act("Originate", p, errCannotListenRecord)) {
    log::Error(errCannotListenRecord, {{"record", file}, {"error", *err}});
    return wrapError(*err);
  }
  return success();
}

}  // namespace pbxlink
