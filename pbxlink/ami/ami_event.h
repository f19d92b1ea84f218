#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbxlink {

// Case-insensitive equality of AMI header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

// One AMI message (event or response): header name/value pairs in the order they arrived.
// Look-ups ignore the case of the name; a missing header reads as empty. Copyable value.
class AmiEvent {
 public:
  using Header = std::pair<std::string, std::string>;

  AmiEvent() = default;
  AmiEvent(std::initializer_list<Header> headers) : headers_(headers) {}

  // Appends a header, even when one of that name exists (AMI repeats some, like "Variable").
  void Add(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces the first header of that name, or appends it.
  void Set(std::string_view name, std::string value);

  // The value of the first header of that name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  // The "Event" header: the event's name.
  std::string_view Name() const { return Get("Event"); }
  // An event has "Event"; a response to an action has "Response" and no "Event".
  bool IsEvent() const { return Has("Event"); }

  const std::vector<Header>& Headers() const { return headers_; }
  bool Empty() const { return headers_.empty(); }

 private:
  std::vector<Header> headers_;
};

// AMI action parameters and action results: header name to value.
using ActionParams = std::map<std::string, std::string>;

}  // namespace pbxlink
