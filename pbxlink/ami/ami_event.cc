#include "pbxlink/ami/ami_event.h"

#include <algorithm>

namespace pbxlink {

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (FoldHeaderCase(a[i]) != FoldHeaderCase(b[i])) return false;
  }
  return true;
}

std::ptrdiff_t AmiEvent::find(std::string_view name) const {
  const std::uint32_t key = KeyOf(name);
  const Slot* slots = slots_.data();
  const std::size_t n = slots_.size();
  for (std::size_t i = 0; i < n; i++) {
    // The key holds the name's length (below 64 KiB): most headers are passed over on it alone.
    if (slots[i].key == key && named(slots[i], name)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool AmiEvent::named(const Slot& s, std::string_view name) const {
  if (s.name_size != name.size()) return false;
  // Names usually come as the handlers spell them: the plain compare settles most.
  const char* at = text_.data() + s.name_at;
  return SameBytes(at, name.data(), name.size()) ||
         HeaderNameEquals(std::string_view(at, s.name_size), name);
}

void AmiEvent::Set(std::string_view name, std::string_view value) {
  const std::ptrdiff_t i = find(name);
  if (i < 0) return Add(name, value);
  // A view into the text would not survive the text growing.
  if (inText(value)) return Set(name, std::string(value));
  // The old value stays in the text, unused; the header now points at the new one.
  Slot& s = slots_[static_cast<std::size_t>(i)];
  s.value_at = static_cast<std::uint32_t>(text_.size());
  s.value_size = static_cast<std::uint32_t>(value.size());
  text_.append(value);
}

std::string_view AmiEvent::Get(std::string_view name) const {
  const std::ptrdiff_t i = find(name);
  return i < 0 ? std::string_view() : header(static_cast<std::size_t>(i)).second;
}

std::string_view AmiEvent::GetLast(std::string_view name) const {
  const std::uint32_t key = KeyOf(name);
  for (std::size_t i = slots_.size(); i-- > 0;) {
    if (slots_[i].key == key && named(slots_[i], name)) return header(i).second;
  }
  return {};
}

bool AmiEvent::Has(std::string_view name) const { return find(name) >= 0; }

EventBin& EventBin::Shared() {
  static EventBin* bin = new EventBin;  // never destroyed: used until the last thread ends
  return *bin;
}

void EventBin::Take(std::vector<AmiEvent>* out, std::size_t n) {
  base::MutexLock lock(&mu_);
  const std::size_t k = std::min(n, kept_.size());
  for (std::size_t i = 0; i < k; i++) {
    out->push_back(std::move(kept_.back()));
    kept_.pop_back();
  }
}

void EventBin::Give(std::vector<AmiEvent>* batch) {
  // Emptied outside the lock; the ones that are not kept are freed outside it too.
  for (AmiEvent& ev : *batch) ev.Clear();
  {
    base::MutexLock lock(&mu_);
    if (kept_.capacity() < kKeep) kept_.reserve(kKeep);
    for (AmiEvent& ev : *batch) {
      if (kept_.size() >= kKeep) break;
      if (ev.HeapBytes() > kLargest) continue;
      kept_.push_back(std::move(ev));
    }
  }
  batch->clear();
}

std::size_t EventBin::Size() const {
  base::MutexLock lock(&mu_);
  return kept_.size();
}

}  // namespace pbxlink
