#include "pbxlink/commands/requests.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace pbxlink {

namespace {

using json = nlohmann::json;

// Reads fields out of one JSON object: a key is matched exactly first, then without regard
// to case; null counts as missing. The first type error is kept.
class Fields {
 public:
  explicit Fields(const json* obj, std::string where = "") : obj_(obj), where_(std::move(where)) {}

  void Text(const char* key, std::string* out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(key, "text", *v);
    *out = v->get<std::string>();
  }
  void Bool(const char* key, bool* out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(key, "true or false", *v);
    *out = v->get<bool>();
  }
  void Int(const char* key, long long* out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return fail(key, "an integer", *v);
    *out = v->get<long long>();
  }
  void TextMap(const char* key, std::map<std::string, std::string>* out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(key, "an object of texts", *v);
    for (const auto& [k, item] : v->items()) {
      if (!item.is_string()) return fail(key, "an object of texts", *v);
      (*out)[k] = item.get<std::string>();
    }
  }
  void Caller(const char* key, uni::UniversalCaller* out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(key, "an object", *v);
    readCaller(*v, key, out);
  }
  void Callers(const char* key, std::vector<uni::UniversalCaller>* out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key, "a list", *v);
    for (const json& item : *v) {
      uni::UniversalCaller c;
      if (!item.is_null()) {
        if (!item.is_object()) return fail(key, "a list of objects", *v);
        readCaller(item, key, &c);
      }
      out->push_back(std::move(c));
    }
  }

  const std::string& error() const { return error_; }

 private:
  const json* find(const char* key) const {
    auto it = obj_->find(key);
    if (it != obj_->end()) return it->is_null() ? nullptr : &*it;
    std::string_view k(key);
    for (auto i = obj_->begin(); i != obj_->end(); ++i) {
      const std::string& name = i.key();
      if (name.size() != k.size()) continue;
      bool same = true;
      for (std::size_t n = 0; n < k.size() && same; ++n) {
        same = std::tolower(static_cast<unsigned char>(name[n])) ==
               std::tolower(static_cast<unsigned char>(k[n]));
      }
      if (same) return i->is_null() ? nullptr : &*i;
    }
    return nullptr;
  }

  void readCaller(const json& v, const char* key, uni::UniversalCaller* out) {
    Fields f(&v, where_ + key + ".");
    f.Text("extension", &out->Extension);
    f.Text("number", &out->Number);
    f.Text("caller_id", &out->CallerID);
    if (error_.empty()) error_ = f.error();
  }

  void fail(const char* key, const char* want, const json& got) {
    if (!error_.empty()) return;
    error_ = "cannot decode \"" + where_ + key + "\": want " + want + ", got " + got.type_name();
  }

  const json* obj_;
  std::string where_;
  std::string error_;
};

// Parses the payload as one JSON object and fills a record from it.
template <class T, class Fill>
base::Result<T> decode(std::string_view payload, Fill fill) {
  json j;
  try {
    j = json::parse(payload);
  } catch (const json::parse_error& e) {
    // The parser's own message names the place of the fault; its tag is dropped.
    std::string what = e.what();
    auto close = what.find("] ");
    if (what.starts_with("[json.exception") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return base::Fail(what);
  }
  if (!j.is_object()) {
    return base::Fail(std::string("cannot decode request: want an object, got ") + j.type_name());
  }
  T out;
  Fields f(&j);
  fill(f, out);
  if (!f.error().empty()) return base::Fail(f.error());
  return out;
}

}  // namespace

base::Result<RequestDial> decodeDial(std::string_view p) {
  return decode<RequestDial>(p, [](Fields& f, RequestDial& r) {
    f.Caller("from", &r.Caller);
    f.Text("to_number", &r.ToNumber);
    f.Bool("auto_answer", &r.AutoAnswer);
    f.Text("caller_id", &r.CallerID);
    f.TextMap("user_data", &r.UserData);
  });
}

base::Result<RequestCall> decodeCall(std::string_view p) {
  return decode<RequestCall>(p, [](Fields& f, RequestCall& r) { f.Text("call_id", &r.CallID); });
}

base::Result<RequestHangup> decodeHangup(std::string_view p) {
  return decode<RequestHangup>(p, [](Fields& f, RequestHangup& r) {
    f.Text("call_id", &r.CallID);
    f.Caller("whom", &r.Whom);
  });
}

base::Result<RequestRedirect> decodeRedirect(std::string_view p) {
  return decode<RequestRedirect>(p, [](Fields& f, RequestRedirect& r) {
    f.Text("call_id", &r.CallID);
    f.Text("method", &r.Method);
    f.Text("to_number", &r.ToNumber);
    f.Caller("whom", &r.Whom);
  });
}

base::Result<RequestDtmf> decodeDtmf(std::string_view p) {
  return decode<RequestDtmf>(p, [](Fields& f, RequestDtmf& r) {
    f.Text("call_id", &r.CallID);
    f.Text("digit", &r.Digit);
  });
}

base::Result<RequestSpy> decodeSpy(std::string_view p) {
  return decode<RequestSpy>(p, [](Fields& f, RequestSpy& r) {
    f.Text("call_id", &r.CallID);
    f.Text("method", &r.Method);
    f.Caller("spy", &r.Spy);
    f.Bool("auto_answer", &r.AutoAnswer);
  });
}

base::Result<RequestRecord> decodeRecord(std::string_view p) {
  return decode<RequestRecord>(p, [](Fields& f, RequestRecord& r) { f.Text("record", &r.Record); });
}

base::Result<RequestListenRecord> decodeListenRecord(std::string_view p) {
  return decode<RequestListenRecord>(p, [](Fields& f, RequestListenRecord& r) {
    f.Text("record", &r.Record);
    f.Caller("listener", &r.Listener);
    f.Bool("auto_answer", &r.AutoAnswer);
  });
}

base::Result<RequestMeetingCreate> decodeMeetingCreate(std::string_view p) {
  return decode<RequestMeetingCreate>(p, [](Fields& f, RequestMeetingCreate& r) {
    f.Caller("organizer", &r.Organizer);
    f.Bool("auto_answer", &r.AutoAnswer);
    f.Callers("members", &r.Members);
  });
}

base::Result<RequestMeetingTransform> decodeMeetingTransform(std::string_view p) {
  return decode<RequestMeetingTransform>(p, [](Fields& f, RequestMeetingTransform& r) {
    f.Text("call_id", &r.CallID);
    f.Caller("organizer", &r.Organizer);
  });
}

base::Result<RequestMeetingInvite> decodeMeetingInvite(std::string_view p) {
  return decode<RequestMeetingInvite>(p, [](Fields& f, RequestMeetingInvite& r) {
    f.Text("room", &r.Room);
    f.Callers("members", &r.Members);
    f.Bool("auto_answer", &r.AutoAnswer);
  });
}

base::Result<RequestMeetingMember> decodeMeetingMember(std::string_view p) {
  return decode<RequestMeetingMember>(p, [](Fields& f, RequestMeetingMember& r) {
    f.Text("room", &r.Room);
    f.Caller("member", &r.Member);
    f.Bool("status", &r.Status);
  });
}

base::Result<RequestMeetingDetials> decodeMeetingDetails(std::string_view p) {
  return decode<RequestMeetingDetials>(
      p, [](Fields& f, RequestMeetingDetials& r) { f.Text("room", &r.Room); });
}

base::Result<RequestDetail> decodeDetail(std::string_view p) {
  return decode<RequestDetail>(p, [](Fields& f, RequestDetail& r) { f.Text("number", &r.Number); });
}

base::Result<RequestHistory> decodeHistory(std::string_view p) {
  return decode<RequestHistory>(p, [](Fields& f, RequestHistory& r) {
    f.Text("number", &r.Number);
    f.Int("limit", &r.Limit);
  });
}

std::vector<std::pair<std::string, std::string>> requestFields(std::string_view payload) {
  std::vector<std::pair<std::string, std::string>> out;
  json j = json::parse(payload, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    out.emplace_back(k, v.is_string() ? v.get<std::string>()
                                      : v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return out;
}

}  // namespace pbxlink
