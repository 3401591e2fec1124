// The SMI ports, handler dispatch by command value, SMM control and its description section.
#include <gtest/gtest.h>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/platform/smm.h"

namespace {

using emu::desc::ApplyMachineDescription;
using emu::desc::DescriptionError;
using emu::desc::ParseMachineDescription;

// Returns null when no SMM control protocol is installed, which the description test uses as its
// sign that the section was switched off. The cast is there because LocateProtocol takes a
// non-const GUID pointer.
EFI_SMM_CONTROL2_PROTOCOL *LocateControl(emu::Machine &m) {
  void *p = nullptr;
  if (m.BootServices()->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmControl2ProtocolGuid), nullptr, &p) !=
      EFI_SUCCESS)
    return nullptr;
  return static_cast<EFI_SMM_CONTROL2_PROTOCOL *>(p);
}

TEST(Smm, PortsDispatchByCommandAndRecordEverySmi) {
  emu::Machine m;
  int usbCalls = 0;
  // The JSON the handler returns is kept in the SMI record as took, where the test reads it back
  // at the end.
  emu::RegisterSmiHandler(m, 0x41, "usb", [&](emu::Machine &, uint8_t command, uint8_t data) {
    usbCalls++;
    return nlohmann::ordered_json{{"command", command}, {"data", data}};
  });
  // A command value has one handler. The refused registration leaves the first in place, as the
  // later records still name usb.
  EXPECT_THROW(emu::RegisterSmiHandler(m, 0x41, "other", {}), std::logic_error);
  EXPECT_TRUE(emu::HasSmiHandler(m, 0x41));
  EXPECT_FALSE(emu::HasSmiHandler(m, 0x42));

  m.Hw().IoWrite(emu::kSmiDataPort, 1, 7);
  EXPECT_EQ(usbCalls, 0);  // the data port alone raises nothing
  m.Hw().IoWrite(emu::kSmiCommandPort, 1, 0x41);
  m.Hw().IoWrite(emu::kSmiCommandPort, 2, 0x0942);  // command 0x42, data 9: no handler
  // A two-byte write covers both ports: the low byte 0x41 is the command and the high byte 3 is
  // the data. The data is in place before the handler runs, so it sees 3 and not the 9 of the
  // write before.
  m.Hw().IoWrite(emu::kSmiCommandPort, 2, 0x0341);
  EXPECT_EQ(m.Hw().IoRead(emu::kSmiCommandPort, 1), 0x41u);
  EXPECT_EQ(m.Hw().IoRead(emu::kSmiDataPort, 1), 3u);

  const auto &smis = emu::Smis(m);
  ASSERT_EQ(smis.size(), 3u);
  EXPECT_EQ(usbCalls, 2);
  struct Want {
    uint8_t command, data;
    const char *handler;
  };
  // A command without a handler is still recorded, with an empty handler name and a null took.
  const Want want[] = {{0x41, 7, "usb"}, {0x42, 9, ""}, {0x41, 3, "usb"}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(smis[i].command, want[i].command) << i;
    EXPECT_EQ(smis[i].data, want[i].data) << i;
    EXPECT_EQ(smis[i].handler, want[i].handler) << i;
  }
  EXPECT_EQ(smis[0].took["data"], 7);
  EXPECT_TRUE(smis[1].took.is_null());
}

TEST(Smm, ControlTriggerWritesDataThenCommand) {
  emu::Machine m;
  emu::AddSmmControl(m);
  std::vector<uint8_t> seen;
  // The handler notes the data it was passed and then what the data port holds at that moment.
  // Both being 1 shows that the port was written before the command raised the SMI.
  emu::RegisterSmiHandler(m, 0x61, "probe", [&](emu::Machine &mm, uint8_t, uint8_t data) {
    seen.push_back(data);
    seen.push_back(static_cast<uint8_t>(mm.Hw().IoRead(emu::kSmiDataPort, 1)));
    return nlohmann::ordered_json();
  });
  EFI_SMM_CONTROL2_PROTOCOL *c = LocateControl(m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->MinimumTriggerPeriod, 0u);
  UINT8 command = 0x61, data = 1;
  EXPECT_EQ(c->Trigger(c, &command, &data, FALSE, 0), EFI_SUCCESS);
  // Compared right after the first trigger, because the next one reaches the same handler and
  // appends to seen.
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 1}));
  // No data given: 0; no command: 0xFF, which has no handler here.
  EXPECT_EQ(c->Trigger(c, &command, nullptr, FALSE, 0), EFI_SUCCESS);
  EXPECT_EQ(c->Trigger(c, nullptr, &data, FALSE, 0), EFI_SUCCESS);
  // Periodic triggering and a null protocol pointer are refused before the ports are touched, so
  // neither the SMI list nor the trigger count grows. Three of the five calls count.
  EXPECT_EQ(c->Trigger(c, &command, &data, TRUE, 100), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->Trigger(nullptr, &command, &data, FALSE, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->Clear(c, FALSE), EFI_SUCCESS);
  EXPECT_EQ(c->Clear(c, TRUE), EFI_INVALID_PARAMETER);
  const auto &smis = emu::Smis(m);
  ASSERT_EQ(smis.size(), 3u);  // refused triggers raise nothing
  EXPECT_EQ(smis[1].data, 0);
  EXPECT_EQ(smis[2].command, 0xFF);
  EXPECT_EQ(emu::FindSmmControl(m)->triggers, 3u);
  EXPECT_THROW(emu::AddSmmControl(m), std::logic_error);
}

TEST(Smm, DescriptionSectionIsOnByDefault) {
  {
    emu::Machine m;
    // An empty description still installs the control protocol; turning it off takes an explicit
    // false, as in the next block.
    ApplyMachineDescription(ParseMachineDescription(R"J({})J", "t.json", "."), m);
    EXPECT_NE(LocateControl(m), nullptr);
  }
  {
    emu::Machine m;
    ApplyMachineDescription(ParseMachineDescription(R"J({"platform": {"smm": {"control": false}}})J", "t.json", "."),
                            m);
    EXPECT_EQ(LocateControl(m), nullptr);
    m.Hw().IoWrite(emu::kSmiCommandPort, 1, 5);  // the ports are chipset hardware: always there
    EXPECT_EQ(emu::Smis(m).size(), 1u);
  }
  struct Bad {
    const char *json, *path;
  };
  // A value of the wrong type, an unknown key and a section that is not an object. Parsing alone
  // rejects them, before a machine is involved, and the message carries the JSON path of the
  // offending element.
  const Bad bad[] = {{R"J({"platform": {"smm": {"control": 1}}})J", "$.platform.smm.control"},
                     {R"J({"platform": {"smm": {"periodic": true}}})J", "$.platform.smm.periodic"},
                     {R"J({"platform": {"smm": true}})J", "$.platform.smm"}};
  for (const Bad &b : bad) {
    try {
      ParseMachineDescription(b.json, "t.json", ".");
      ADD_FAILURE() << b.json;
    } catch (const DescriptionError &e) {
      EXPECT_NE(std::string(e.what()).find(b.path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
