/*
 * Draws boots as SVG groups stacked from top to bottom. Boot writes one group from a given
 * vertical position and returns the height it took, which TimelineSvg adds up to place the next
 * one. The groups go to a stream of their own because the svg element, written first, needs the
 * total height. Text taken from the reports passes through Escaped before it enters the markup.
 */
#include "tools/bootsim/timeline_svg.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/bootsim/status_code_names.h"

namespace bootsim {

namespace {

constexpr int kLeft = 330;   // room for the step names
constexpr int kWidth = 900;  // of the time axis
constexpr int kRow = 18;
constexpr int kHeader = 40;

std::string Escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The cast keeps the bytes of UTF-8 sequences: where char is signed they are negative and
      // would fail the comparison.
      default:
        // Control characters have no place in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
    }
  }
  return out;
}

std::string Ms(uint64_t ns) {
  char buf[32];
  // Integer division cuts to whole microseconds: 1234567890 ns gives "1234.567 ms", and 999 ns
  // gives "0.000 ms".
  std::snprintf(buf, sizeof buf, "%llu.%03llu ms", static_cast<unsigned long long>(ns / 1000000),
                static_cast<unsigned long long>(ns / 1000 % 1000));
  return buf;
}

// One boot's rows from vertical position `top`; returns the height used.
int Boot(std::ostringstream &o, const BootReport &r, int top) {
  // At least 1, since x divides by it.
  const uint64_t end = std::max<uint64_t>(r.endNs, 1);
  // Times past the end are drawn at the end. With end 2000000, 500000 ns lands at 330 + 225 = 555.
  auto x = [&](uint64_t ns) { return kLeft + static_cast<int>(static_cast<double>(std::min(ns, end)) * kWidth / end); };
  o << "<g class=\"boot\">\n";
  o << "<text x=\"4\" y=\"" << top + 14 << "\" class=\"title\">boot " << r.boot << " of "
    << Escaped(r.machineName) << ": " << Escaped(r.reason) << "</text>\n";
  // The time axis, in tenths.
  const int axis = top + 24;
  o << "<line x1=\"" << kLeft << "\" y1=\"" << axis << "\" x2=\"" << kLeft + kWidth << "\" y2=\"" << axis
    << "\" class=\"axis\"/>\n";
  for (int i = 0; i <= 10; i++) {
    const int tx = kLeft + kWidth * i / 10;
    o << "<text x=\"" << tx << "\" y=\"" << axis - 2 << "\" class=\"tick\">" << Ms(end * i / 10) << "</text>\n";
  }
  int y = top + kHeader;
  for (const StepRecord &s : r.steps) {
    o << "<g class=\"row\"><text x=\"4\" y=\"" << y + 13 << "\">" << s.number << " " << Escaped(s.name) << "</text>\n";
    if (s.durationNs > 0) {
      // The width is the difference of two mapped positions, so a bar ends where a step starting
      // at that time begins. The minimum of 1 keeps very short steps visible.
      const int x0 = x(s.virtualNs), w = std::max(1, x(s.virtualNs + s.durationNs) - x0);
      o << "<rect class=\"step\" x=\"" << x0 << "\" y=\"" << y + 3 << "\" width=\"" << w << "\" height=\"" << kRow - 6
        << "\"><title>step " << s.number << " " << Escaped(s.name) << ": " << Ms(s.virtualNs) << ", took "
        << Ms(s.durationNs) << "</title></rect>\n";
    }
    if (!s.did.empty())
      o << "<circle class=\"did\" cx=\"" << x(s.virtualNs) << "\" cy=\"" << y + kRow / 2 << "\" r=\"4\"><title>"
        << Escaped(s.did) << "</title></circle>\n";
    o << "</g>\n";
    y += kRow;
  }
  // The note takes a row of its own, which also gives the vertical lines below some height.
  if (r.steps.empty()) {
    o << "<text x=\"4\" y=\"" << y + 13 << "\">steps not recorded (the machine has no platform.step_hook)</text>\n";
    y += kRow;
  }
  // Status codes at their time, across the rows; the outcome at the end.
  for (const emu::StatusCodeRecord &c : r.statusCodes)
    o << "<line class=\"status\" x1=\"" << x(c.timeNs) << "\" y1=\"" << top + kHeader << "\" x2=\"" << x(c.timeNs)
      << "\" y2=\"" << y << "\"><title>" << Ms(c.timeNs) << " " << Escaped(StatusCodeTypeName(c.type)) << ": "
      << Escaped(StatusCodeValueName(c.type, c.value)) << "</title></line>\n";
  // Comes after the rows because y is their lower edge only now, and later SVG elements paint over
  // earlier ones.
  o << "<line class=\"outcome\" x1=\"" << x(end) << "\" y1=\"" << top + kHeader << "\" x2=\"" << x(end) << "\" y2=\""
    << y << "\"><title>" << Escaped(r.reason) << "</title></line>\n";
  o << "</g>\n";
  // One spare row separates this boot from the next: three steps give 40 + 54 + 18 = 112.
  return y - top + kRow;
}

}  // namespace

std::string TimelineSvg(const std::vector<BootReport> &boots) {
  std::ostringstream body;
  int height = 0;
  for (const BootReport &r : boots) height += Boot(body, r, height);
  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << kLeft + kWidth + 20 << "\" height=\""
    << height << "\" font-family=\"monospace\" font-size=\"11\">\n"
    << "<style>.step{fill:#4a7fb5}.did{fill:#e0a030}.status{stroke:#2a9d4a;stroke-width:1}"
       ".outcome{stroke:#c03030;stroke-width:2}.axis{stroke:#888}.tick{fill:#555;font-size:9px}"
       ".title{font-weight:bold}</style>\n"
    << body.str() << "</svg>\n";
  return o.str();
}

}  // namespace bootsim
