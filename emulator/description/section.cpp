/*
 * Keeps the process-wide list of description sections that RegisterSection fills and Sections
 * hands out sorted. Each section sits behind its own unique_ptr, so pointers from Sections stay
 * valid when later registrations grow the list. Sections sorts a fresh list of pointers on each
 * call.
 */
#include "emulator/description/section.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace emu::desc {

namespace {

// Built on first use: sections register from other files' static initializers.
std::vector<std::unique_ptr<Section>> &Registry() {
  // Allocated with new and not deleted, so it outlives static destructors.
  static auto *sections = new std::vector<std::unique_ptr<Section>>;
  return *sections;
}

}  // namespace

bool RegisterSection(Section s) {
  for (const auto &e : Registry()) {
    if (e->path == s.path) {
      std::fprintf(stderr, "machine description: two sections claim \"%s\"\n", s.path.c_str());
      std::abort();
    }
  }
  Registry().push_back(std::make_unique<Section>(std::move(s)));
  return true;
}

std::vector<const Section *> Sections() {
  std::vector<const Section *> out;
  for (const auto &e : Registry()) out.push_back(e.get());
  // Paths are unique, so the result does not depend on registration order.
  std::stable_sort(out.begin(), out.end(), [](const Section *a, const Section *b) {
    if (a->order != b->order) return a->order < b->order;
    return a->path < b->path;
  });
  return out;
}

}  // namespace emu::desc
