#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace pbxlink {

// A letter of a header name in lower case; other characters as they are.
inline char FoldHeaderCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive equality of AMI header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

// Whether the `n` bytes at `a` and at `b` are the same. For the few bytes of a header name:
// eight (or four) bytes at a time and no call, where memcmp costs more in its call than in
// its compare.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto half = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return word(a + n - 8) == word(b + n - 8);  // the last eight, over what was compared
  }
  if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  for (std::size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// One AMI message (event or response): header name/value pairs in the order they arrived.
// Look-ups ignore the case of the name; a missing header reads as empty. Copyable value.
// Every name and value lives in one text of the event's own, so a message costs two
// allocations (the text and the list of headers), however many headers it has.
class AmiEvent {
 public:
  // A header as the event shows it: views valid while the event lives and is not changed.
  using Header = std::pair<std::string_view, std::string_view>;

  // The headers in order, as a range of Header values.
  class HeaderList {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Header;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Header;
      iterator(const AmiEvent* ev, std::size_t i) : ev_(ev), i_(i) {}
      Header operator*() const { return ev_->header(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++i_;
        return old;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }
      bool operator!=(const iterator& o) const { return i_ != o.i_; }

     private:
      const AmiEvent* ev_;
      std::size_t i_;
    };
    using const_iterator = iterator;
    using value_type = Header;
    explicit HeaderList(const AmiEvent* ev) : ev_(ev) {}
    iterator begin() const { return {ev_, 0}; }
    iterator end() const { return {ev_, ev_->slots_.size()}; }
    std::size_t size() const { return ev_->slots_.size(); }
    bool empty() const { return ev_->slots_.empty(); }
    Header operator[](std::size_t i) const { return ev_->header(i); }
    Header front() const { return ev_->header(0); }
    Header back() const { return ev_->header(ev_->slots_.size() - 1); }
    bool operator==(const HeaderList& o) const {
      if (size() != o.size()) return false;
      for (std::size_t i = 0; i < size(); i++) {
        if ((*this)[i] != o[i]) return false;
      }
      return true;
    }

   private:
    const AmiEvent* ev_;
  };

  AmiEvent() = default;
  AmiEvent(std::initializer_list<Header> headers) {
    std::size_t bytes = 0;
    for (const auto& [name, value] : headers) bytes += name.size() + value.size();
    Reserve(bytes, headers.size());
    for (const auto& [name, value] : headers) Add(name, value);
  }

  // Room for `bytes` of names and values and `headers` headers, allocated once.
  void Reserve(std::size_t bytes, std::size_t headers) {
    text_.reserve(bytes);
    slots_.reserve(headers);
  }
  // Appends a header, even when one of that name exists (AMI repeats some, like "Variable").
  void Add(std::string_view name, std::string_view value) {
    if (inText(name) || inText(value)) {
      // A view into this event's own text would not survive the text growing.
      return addCopy(std::string(name), std::string(value));
    }
    Slot s;
    s.name_at = static_cast<std::uint32_t>(text_.size());
    s.name_size = static_cast<std::uint32_t>(name.size());
    s.key = KeyOf(name);
    text_.append(name);
    s.value_at = static_cast<std::uint32_t>(text_.size());
    s.value_size = static_cast<std::uint32_t>(value.size());
    text_.append(value);
    slots_.push_back(s);
  }
  // Replaces the first header of that name, or appends it.
  void Set(std::string_view name, std::string_view value);

  // The value of the first header of that name, or empty.
  std::string_view Get(std::string_view name) const;
  // The value of the last header of that name, or empty: for a header added after the
  // message's own (the reading time), found at once.
  std::string_view GetLast(std::string_view name) const;
  bool Has(std::string_view name) const;

  // A summary of a name that differs for most pairs of different names and is the same in any
  // case: its length with its first and last characters, bit 5 set. That bit is a letter's
  // case, so the key ignores it; two other characters that differ only in it (like "@" and
  // "`") give the same key, which costs a compare of the names and nothing else. A look-up
  // compares names only where the keys agree, without reading the text.
  static std::uint32_t KeyOf(std::string_view name) {
    if (name.empty()) return 0;
    const std::uint32_t first = static_cast<unsigned char>(name.front()) | 0x20u;
    const std::uint32_t last = static_cast<unsigned char>(name.back()) | 0x20u;
    return static_cast<std::uint32_t>(name.size() & 0xffff) | (first << 16) | (last << 24);
  }
  // The "Event" header: the event's name.
  std::string_view Name() const { return Get("Event"); }
  // An event has "Event"; a response to an action has "Response" and no "Event".
  bool IsEvent() const { return Has("Event"); }

  HeaderList Headers() const { return HeaderList(this); }
  // KeyOf the name of header `i` (i < Headers().size()), kept from when it was added.
  std::uint32_t HeaderKey(std::size_t i) const { return slots_[i].key; }
  bool Empty() const { return slots_.empty(); }
  // Forgets every header and keeps the memory, for the event to be filled again.
  void Clear() {
    text_.clear();
    slots_.clear();
  }
  // What the event holds in memory beyond its own size.
  std::size_t HeapBytes() const { return text_.capacity() + slots_.capacity() * sizeof(Slot); }

 private:
  friend class AmiParser;  // fills an event from a whole message in one copy

  struct Slot {
    std::uint32_t name_at = 0;
    std::uint32_t name_size = 0;
    std::uint32_t value_at = 0;
    std::uint32_t value_size = 0;
    std::uint32_t key = 0;  // KeyOf(name)
  };
  Header header(std::size_t i) const {
    const Slot& s = slots_[i];
    std::string_view t(text_);
    return {t.substr(s.name_at, s.name_size), t.substr(s.value_at, s.value_size)};
  }
  bool inText(std::string_view v) const {
    return !v.empty() && !text_.empty() && v.data() >= text_.data() &&
           v.data() < text_.data() + text_.size();
  }
  void addCopy(const std::string& name, const std::string& value) {
    Add(std::string_view(name), std::string_view(value));
  }
  // The index of the first header of that name, or -1.
  std::ptrdiff_t find(std::string_view name) const;
  // Whether the header in `s` has that name, in any case (its key already agrees).
  bool named(const Slot& s, std::string_view name) const;

  std::string text_;
  std::vector<Slot> slots_;
};

// Spent events kept for reuse, so that a steady stream allocates nothing per event: the AMI
// reader takes the events it fills from here, and the event pump gives back the ones it has
// handled. Without the bin each event is allocated on the reader's thread and freed on the
// pump's, which makes the two threads contend for the allocator. Bounded: past kKeep events,
// and for an event grown past kLargest bytes, the memory is freed instead.
// Thread-safe.
class EventBin {
 public:
  static constexpr std::size_t kKeep = 4096;
  static constexpr std::size_t kLargest = 8192;

  // The process's bin.
  static EventBin& Shared();

  // Appends up to `n` emptied events to `out`; fewer (none) when the bin holds fewer.
  void Take(std::vector<AmiEvent>* out, std::size_t n);
  // Keeps the events of `batch`, emptied, as far as there is room; `batch` is left empty.
  void Give(std::vector<AmiEvent>* batch);
  // Events kept now.
  std::size_t Size() const;

 private:
  mutable base::Mutex mu_;
  std::vector<AmiEvent> kept_ GUARDED_BY(mu_);
};

// AMI action parameters and action results: header name to value.
using ActionParams = std::map<std::string, std::string>;

}  // namespace pbxlink
