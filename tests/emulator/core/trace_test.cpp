// The trace text: every call with its result, each line where that part of the call happened.
#include <gtest/gtest.h>

#include "emulator/core/trace.h"

namespace {

using emu::Trace;
using emu::TraceKind;

TEST(TraceText, CallsThatMadeCallsOpenBeforeThemAndCloseWithTheirResultAfter) {
  Trace t;
  // Open returns the index that Close needs later. Whatever is recorded before that Close belongs
  // to this call and is indented one step deeper.
  const size_t load = t.Open(TraceKind::kBootService, "LoadImage", "FALSE");
  t.Add(TraceKind::kBootService, "AllocatePool", "EfiBootServicesData, 16", "EFI_SUCCESS pool#1");
  const size_t auth = t.Open(TraceKind::kDispatch, "FileAuthentication", "path");
  t.Add(TraceKind::kProtocol, "PostCode", "0x10, 1", "written");
  t.Close(auth, "EFI_SUCCESS");
  t.Close(load, "EFI_SUCCESS H3");
  // Nothing is recorded between Open and Close, so the call takes a single line; the empty result
  // is shown as "returned".
  const size_t notify = t.Open(TraceKind::kDispatch, "Notify", "E1");
  t.Close(notify, "");  // a call without a status
  // Left open on purpose: the text must end such a call with a line saying that it did not return.
  const size_t entry = t.Open(TraceKind::kDispatch, "BdsEntry", "");
  t.Add(TraceKind::kRuntimeService, "ResetSystem", "EfiResetCold", "does not return");
  EXPECT_EQ(t.Text(),
            "bs LoadImage(FALSE) ...\n"
            "  bs AllocatePool(EfiBootServicesData, 16) = EFI_SUCCESS pool#1\n"
            "  dispatch FileAuthentication(path) ...\n"
            "    proto PostCode(0x10, 1) = written\n"
            "  dispatch FileAuthentication(path) = EFI_SUCCESS\n"
            "bs LoadImage(FALSE) = EFI_SUCCESS H3\n"
            "dispatch Notify(E1) = returned\n"
            "dispatch BdsEntry() ...\n"
            "  rt ResetSystem(EfiResetCold) = does not return\n"
            "dispatch BdsEntry() = <did not return>\n");
  (void)entry;
  // Restricted to some kinds, a shown call still closes after the hidden calls it made.
  EXPECT_EQ(t.Text({TraceKind::kBootService}),
            "bs LoadImage(FALSE) ...\n"
            "  bs AllocatePool(EfiBootServicesData, 16) = EFI_SUCCESS pool#1\n"
            "bs LoadImage(FALSE) = EFI_SUCCESS H3\n");
}

TEST(TraceText, EntriesCarryTheVirtualTimeOfCallAndReturn) {
  Trace t;
  uint64_t now = 1000;
  // The trace keeps the pointer, not the value, so `now` must outlive its use and later changes to
  // it are seen.
  t.SetClock(&now);
  const size_t stall = t.Open(TraceKind::kBootService, "Stall", "50");
  // Moves the clock by 50 microseconds, from 1000 to 51000 ns, so the return is stamped later than
  // the call.
  now += 50000;
  t.Close(stall, "EFI_SUCCESS");
  // An entry made by Add has no duration: start and end are the same moment.
  const size_t mark = t.Add(TraceKind::kVariable, "set", "\"Boot0001\"");
  EXPECT_EQ(t.Entries()[stall].startNs, 1000u);
  EXPECT_EQ(t.Entries()[stall].endNs, 51000u);
  EXPECT_EQ(t.Entries()[mark].startNs, 51000u);
  EXPECT_EQ(t.Entries()[mark].endNs, 51000u);
}

}  // namespace
