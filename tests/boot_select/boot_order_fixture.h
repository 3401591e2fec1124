// Boot option records made directly in the option list, and an independent builder of the
// stored form of an option with firmware tags and nested members, for the order tests.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "boot_select/context/boot_option_list.h"
#include "emulator/core/device_path.h"
#include "foundation/pool.h"
#include "option_fixture.h"

namespace ordertest {

struct RecordSpec {
  uint16_t number = kOptionNumberNone;
  uint32_t priority = kPriorityNone;
  uint32_t groupKey = kGroupKeyNone;
  bool header = false;
  bool tagged = false;
  std::u16string description;
  std::vector<emu::DevicePath> paths;
  std::vector<uint8_t> optional;
  uint32_t attributes = LOAD_OPTION_ACTIVE;
  uint16_t bbsIndex = kBbsIndexNone;
};

// A record appended to the option list with pool copies of the case's buffers.
inline BootOptionRecord *AddRecord(const RecordSpec &s) {
  BootOptionRecord *r = BootOptionCreate();
  if (r == nullptr) return nullptr;
  r->OptionNumber = s.number;
  r->Priority = s.priority;
  r->GroupKey = s.groupKey;
  r->GroupHeader = s.header;
  r->FwTagged = s.tagged || s.header;
  r->Attributes = s.attributes;
  r->BbsIndex = s.bbsIndex;
  if (!s.description.empty() || !s.paths.empty()) {
    std::u16string d = s.description;
    r->Description = static_cast<CHAR16 *>(PoolAllocCopy((d.size() + 1) * 2, d.c_str()));
  }
  std::vector<uint8_t> list;
  for (const emu::DevicePath &p : s.paths) list.insert(list.end(), p.begin(), p.end());
  if (!list.empty()) {
    r->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(list.size(), list.data()));
    r->FilePathListLength = list.size();
  }
  if (!s.optional.empty()) {
    r->OptionalData = static_cast<UINT8 *>(PoolAllocCopy(s.optional.size(), s.optional.data()));
    r->OptionalDataSize = s.optional.size();
  }
  return r;
}

inline std::vector<BootOptionRecord *> ListRecords() {
  std::vector<BootOptionRecord *> v;
  for (BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next) v.push_back(r);
  return v;
}

// One nested member for StoredOption.
struct Member {
  uint32_t attributes;
  std::u16string description;
  std::vector<emu::DevicePath> paths;
  std::vector<uint8_t> optional;
};

// The stored form of a firmware-kept option: EFI_LOAD_OPTION, the tag (FwGroupTag when it has
// members or heads a group), a nested block per member, its own optional data.
inline std::vector<uint8_t> StoredOption(uint32_t attributes, const std::u16string &description,
                                         const std::vector<emu::DevicePath> &paths, bool group,
                                         const std::vector<Member> &members, const std::vector<uint8_t> &own = {}) {
  if (!group && members.empty()) return optiontest::Record(attributes, description, paths, optiontest::OptionTag(own));
  std::vector<std::vector<uint8_t>> nested;
  for (const Member &m : members)
    nested.push_back(optiontest::Record(m.attributes, m.description, m.paths, optiontest::OptionTag(m.optional)));
  return optiontest::Record(attributes, description, paths, optiontest::GroupTag(nested, own));
}

// A BBS node of DeviceType (status 0, empty description) with End Entire.
inline emu::DevicePath BbsPath(uint16_t deviceType) {
  uint8_t payload[5] = {static_cast<uint8_t>(deviceType), static_cast<uint8_t>(deviceType >> 8), 0, 0, 0};
  return emu::Dp({emu::DpNode(BBS_DEVICE_PATH, BBS_BBS_DP, payload, sizeof payload)});
}

inline std::u16string BootName(uint16_t n) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string s = u"Boot";
  for (int shift = 12; shift >= 0; shift -= 4) s += digits[(n >> shift) & 0xF];
  return s;
}

}  // namespace ordertest
