// The view registry: HTML pages registered by the front-end and served under "/view/{id}".
#pragma once
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qlm {

struct View {
  std::string title, html;
};

// An insertion-ordered map from view id to view, holding at most `capacity` views: each insertion
// is followed by evicting the earliest entries while more remain. Every operation takes the
// registry's lock, so an insertion with its evictions is seen whole. Any thread.
class Views {
 public:
  static constexpr std::size_t CAPACITY = 30;
  explicit Views(std::size_t capacity = CAPACITY) : capacity_(capacity) {}

  // Stores the view under a new id (8 secure random bytes, URL-safe, 11 characters); gives the id.
  std::string add(View view);
  // Stores the view under a given id (replacing an existing one in place).
  void put(const std::string& id, View view);
  std::optional<View> get(const std::string& id) const;
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex m_;
  std::list<std::pair<std::string, View>> items_;  // oldest first; small, so linear look-ups
};

// The registry of this process.
Views& VIEWS();

}  // namespace qlm
