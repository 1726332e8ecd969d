/*
 * Keeps views in a list, oldest first, under one mutex; add draws an id and leaves the locking to
 * put.
 */
#include "server/views.h"

#include "server/token.h"

namespace qlm {

std::string Views::add(View view) {
  std::string id = random_token(8);
  put(id, std::move(view));
  return id;
}

void Views::put(const std::string& id, View view) {
  std::lock_guard<std::mutex> g(m_);
  for (auto& item : items_) {
    if (item.first == id) {
      item.second = std::move(view);
      return;
    }
  }
  // New ids join at the back, so pop_front drops the oldest; with a capacity of 0 that is the new
  // view itself.
  items_.emplace_back(id, std::move(view));
  while (items_.size() > capacity_) items_.pop_front();
}

std::optional<View> Views::get(const std::string& id) const {
  std::lock_guard<std::mutex> g(m_);
  for (const auto& item : items_)
    if (item.first == id) return item.second;
  return std::nullopt;
}

std::size_t Views::size() const {
  std::lock_guard<std::mutex> g(m_);
  return items_.size();
}

Views& VIEWS() {
  static Views views;
  return views;
}

}  // namespace qlm
