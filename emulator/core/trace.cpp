/*
 * Keeps the ordered log of service calls and renders it as text, next to the helpers that format
 * statuses, GUIDs and UTF-16 names for it. Open appends an entry and raises depth_, Close
 * completes that entry by its index and lowers depth_ again, and Add appends a finished entry at
 * the current depth. Nesting is stored as nothing but that depth number, so calls have to close in
 * the reverse order of opening. Text rebuilds the call tree from the depths and the order of the
 * entries.
 */
#include "emulator/core/trace.h"

#include <cstdio>
#include <cstring>

#include "uefi/uefi.h"

// GUID names: generated at configure time from every UEFI_GUID declaration in uefi/ and hw/.
#include "guid_names.inc"

namespace emu {

const char *TraceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::kBootService: return "bs";
    case TraceKind::kRuntimeService: return "rt";
    case TraceKind::kDxeService: return "dxe";
    case TraceKind::kProtocol: return "proto";
    case TraceKind::kVariable: return "var";
    case TraceKind::kDispatch: return "dispatch";
    case TraceKind::kDiagnostic: return "diag";
  }
  return "?";
}

// Does not look at enabled_, and neither does Add: whether a call is recorded is up to the caller.
// The returned index is the handle for Close and stays right while entries are appended.
size_t Trace::Open(TraceKind kind, std::string service, std::string args) {
  TraceEntry e;
  e.seq = entries_.size();
  e.kind = kind;
  e.service = std::move(service);
  e.args = std::move(args);
  // The entry takes the depth before the increment, so a call at depth 0 leaves depth_ at 1 for
  // the calls made inside it.
  e.depth = depth_++;
  e.startNs = e.endNs = Now();
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

// An index past the end, as when Clear() ran while the call was open, is ignored and leaves depth_
// alone.
void Trace::Close(size_t index, std::string result) {
  if (index >= entries_.size()) return;
  entries_[index].result = std::move(result);
  entries_[index].done = true;
  entries_[index].endNs = Now();
  // depth_ is unsigned; without the test a surplus Close would wrap it to a huge indentation.
  if (depth_ > 0) depth_--;
}

size_t Trace::Add(TraceKind kind, std::string service, std::string args, std::string result) {
  TraceEntry e;
  e.seq = entries_.size();
  e.kind = kind;
  e.service = std::move(service);
  e.args = std::move(args);
  e.result = std::move(result);
  // Reads depth_ without raising it: the entry is complete at once and can have no calls of its
  // own.
  e.depth = depth_;
  e.done = true;
  e.startNs = e.endNs = Now();
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

size_t Trace::Count(const std::string &service) const {
  size_t n = 0;
  for (const auto &e : entries_) n += e.service == service;
  return n;
}

// The pointers lead into entries_, so they hold only until the next Open, Add or Clear.
std::vector<const TraceEntry *> Trace::Calls(const std::string &service) const {
  std::vector<const TraceEntry *> out;
  for (const auto &e : entries_)
    if (e.service == service) out.push_back(&e);
  return out;
}

namespace {

// "<kind> <service>(<args>)", indented by depth.
void AppendCall(std::string &out, const TraceEntry &e) {
  out.append(e.depth * 2, ' ');
  out += TraceKindName(e.kind);
  out += ' ';
  out += e.service;
  out += '(';
  out += e.args;
  out += ')';
}

void AppendResult(std::string &out, const TraceEntry &e) {
  out += " = ";
  // done tells a call that is still running from one that finished with an empty result, which is
  // what a void service gives.
  out += !e.done ? std::string("<did not return>") : e.result.empty() ? std::string("returned") : e.result;
  out += '\n';
}

// A call that made no calls is one line with its result. A call that made calls opens with its
// arguments ("..."), its calls follow, indented, and it closes, with its result, where it
// returned: each line stands where that part of the call happened.
std::string TraceText(const std::vector<TraceEntry> &entries, const std::vector<TraceKind> *kinds) {
  // A null list of kinds shows everything; an empty list shows nothing.
  auto shown = [kinds](const TraceEntry &e) {
    if (kinds == nullptr) return true;
    for (TraceKind k : *kinds)
      if (k == e.kind) return true;
    return false;
  };
  std::string out;
  std::vector<const TraceEntry *> open;  // calls whose own calls are being printed
  // Closes, innermost first, the open calls that cannot contain an entry at this depth. With calls
  // open at depths 0, 1 and 2, an entry at depth 1 closes 2 and then 1, and 0 stays open.
  auto closeDownTo = [&](uint32_t depth) {
    while (!open.empty() && open.back()->depth >= depth) {
      AppendCall(out, *open.back());
      AppendResult(out, *open.back());
      open.pop_back();
    }
  };
  for (size_t i = 0; i < entries.size(); i++) {
    const TraceEntry &e = entries[i];
    // Runs before the filter, so that a hidden entry still ends the calls that returned before it.
    closeDownTo(e.depth);
    if (!shown(e)) continue;
    // The next entry is deeper only if it was made inside this one. Kinds are not considered here,
    // so a call whose inner calls are all filtered out still prints as an opening and a closing
    // line.
    const bool madeCalls = i + 1 < entries.size() && entries[i + 1].depth > e.depth;
    AppendCall(out, e);
    if (madeCalls) {
      out += " ...\n";
      open.push_back(&e);
    } else {
      AppendResult(out, e);
    }
  }
  // Depth 0 matches every open call, so those still open at the end of the log get their closing
  // line too.
  closeDownTo(0);
  return out;
}

}  // namespace

std::string Trace::Text() const { return TraceText(entries_, nullptr); }

std::string Trace::Text(const std::vector<TraceKind> &kinds) const { return TraceText(entries_, &kinds); }

std::string Hex(uint64_t v) {
  // The longest text is 0x, sixteen digits and the NUL, 19 bytes.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string StatusName(uint64_t s) {
  struct Name {
    EFI_STATUS status;
    const char *name;
  };
  static const Name kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
      {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
      {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
      {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
      {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
      {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
      {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
      {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
      {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
      {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
      {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
      {EFI_IP_ADDRESS_CONFLICT, "EFI_IP_ADDRESS_CONFLICT"},
      {EFI_HTTP_ERROR, "EFI_HTTP_ERROR"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
      {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
      {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
      {EFI_WARN_FILE_SYSTEM, "EFI_WARN_FILE_SYSTEM"},
      {EFI_WARN_RESET_REQUIRED, "EFI_WARN_RESET_REQUIRED"},
      {EFI_REQUEST_UNLOAD_IMAGE, "EFI_REQUEST_UNLOAD_IMAGE"},
      {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
  };
  for (const auto &n : kNames)
    if (n.status == s) return n.name;
  // A code missing from the table is shown as its hex value, so no status is lost from the trace.
  return Hex(s);
}

std::string GuidText(const void *guid) {
  if (guid == nullptr) return "NULL";
  EFI_GUID g;
  // Copied rather than cast, so the pointer needs no particular alignment. The text is 36
  // characters and the NUL, within the 40 bytes.
  std::memcpy(&g, guid, sizeof g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string GuidName(const void *guid) {
  if (guid == nullptr) return "NULL";
  EFI_GUID g;
  std::memcpy(&g, guid, sizeof g);
  for (const auto &n : kGuidNames)
    if (n.guid != nullptr && GuidEqual(*n.guid, g)) return n.name;
  return GuidText(guid);
}

std::string Utf16ToUtf8(const char16_t *s, size_t maxChars) {
  std::string out;
  if (s == nullptr) return out;
  for (size_t i = 0; i < maxChars && s[i] != 0; i++) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < maxChars && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half
      // without its partner, also one cut off by maxChars, skips this and is encoded alone in
      // three bytes.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Four bits, then six and six: 0x20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The length is only an upper bound; a NUL inside the string still ends the text.
std::string Utf16ToUtf8(const std::u16string &s) { return Utf16ToUtf8(s.c_str(), s.size()); }

// Malformed input gives an empty string, the same as empty input, so a caller that cares has to
// treat both alike, as ParseFileName does.
std::u16string Utf8ToUtf16(const std::string &s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, n = 4;
    } else {
      return {};
    }
    // Checked before the loop below reads the continuation bytes, so a sequence cut off at the end
    // is not read past.
    if (i + n > s.size()) return {};
    for (size_t k = 1; k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose top bits 0x3D give
      // D83D and low ten bits 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string QuoteName(const char16_t *s) {
  if (s == nullptr) return "NULL";
  return "\"" + Utf16ToUtf8(s, 512) + "\"";
}

}  // namespace emu
