// Service lookups against the emulated platform: PCDs, status codes, DXE services, notify events.
#include <vector>

#include "emu_fixture.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"

namespace {
constexpr EFI_GUID kDefaultSpace = {};
constexpr EFI_GUID kTestProtocol = {0x7a4e0c51, 0x3b1d, 0x4f0e, {0x8e, 0x27, 0x61, 0x9c, 0x0d, 0x52, 0xa4, 0x33}};

// Removes every installation of a protocol, as a platform without that driver would have it.
void UninstallAll(const EFI_GUID &guid) {
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // An absent protocol makes this lookup fail, so calling the helper then does nothing.
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles))) return;
  for (UINTN i = 0; i < count; i++) {
    VOID *iface = nullptr;
    // Uninstalling needs the exact interface pointer, so it is fetched per handle. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(bs->HandleProtocol(handles[i], &guid, &iface), EFI_SUCCESS);
    ASSERT_EQ(bs->UninstallProtocolInterface(handles[i], &guid, iface), EFI_SUCCESS);
  }
  // LocateHandleBuffer allocates the array from pool and leaves it to the caller to free.
  bs->FreePool(handles);
}

struct NotifyLog {
  int calls = 0;
  EFI_TPL tpl = 0;
};
VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) {
  auto *log = static_cast<NotifyLog *>(Context);
  log->calls++;
  // There is no boot service that just reads the TPL, but RaiseTPL returns the previous one.
  // Raising to the highest level is legal from wherever the callback runs, and the restore puts it
  // back.
  log->tpl = BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices()->RestoreTPL(log->tpl);
}
}  // namespace

using Services = FoundationMachine;

// The lookups take a token number alone, so the emulator side pairs the same numbers with
// kDefaultSpace.
TEST_F(Services, PcdBooleansThroughTheTokenNumberProtocol) {
  m.Pcds().SetBool(kDefaultSpace, 400, true);
  m.Pcds().SetBool(kDefaultSpace, 401, false);
  PCD_PROTOCOL *pcd = PcdProtocolGet();
  ASSERT_NE(pcd, nullptr);
  EXPECT_EQ(PcdBoolGet(400), TRUE);
  EXPECT_EQ(PcdBoolGet(401), FALSE);
  ASSERT_EQ(PcdBoolSet(401, TRUE), EFI_SUCCESS);
  EXPECT_EQ(PcdBoolGet(401), TRUE);
  emu::PcdToken *token = m.Pcds().Find(kDefaultSpace, 401);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->value, std::vector<uint8_t>{1});

  // Cached: the lookup is not repeated once found.
  UninstallAll(gPcdProtocolGuid);
  EXPECT_EQ(PcdProtocolGet(), pcd);
}

TEST_F(Services, PcdProtocolAbsentIsRetriedUntilFound) {
  VOID *pcd = nullptr;
  // Fetched before the uninstall so the same interface can be put back later on a new handle.
  ASSERT_EQ(BootServices()->LocateProtocol(&gPcdProtocolGuid, nullptr, &pcd), EFI_SUCCESS);
  UninstallAll(gPcdProtocolGuid);
  m.Pcds().SetBool(kDefaultSpace, 400, true);
  EXPECT_EQ(PcdProtocolGet(), nullptr);
  // Reads as FALSE although the token holds true: without the protocol PcdBoolGet cannot report
  // the failure, while PcdBoolSet returns a status.
  EXPECT_EQ(PcdBoolGet(400), FALSE);
  EXPECT_EQ(PcdBoolSet(400, FALSE), EFI_NOT_FOUND);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(m.Install(&handle, gPcdProtocolGuid, pcd), EFI_SUCCESS);
  // Finds it now because the earlier miss was not cached.
  EXPECT_EQ(PcdProtocolGet(), pcd);
  EXPECT_EQ(PcdBoolGet(400), TRUE);
}

TEST_F(Services, PiPcdProtocol) {
  VOID *installed = nullptr;
  ASSERT_EQ(BootServices()->LocateProtocol(&gPiPcdProtocolGuid, nullptr, &installed), EFI_SUCCESS);
  EFI_PCD_PROTOCOL *pi = PiPcdProtocolGet();
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi, installed);
  UninstallAll(gPiPcdProtocolGuid);
  EXPECT_EQ(PiPcdProtocolGet(), pi);
}

TEST_F(Services, ReportProgressCode) {
  ASSERT_EQ(ReportProgressCode(0x03051001), EFI_SUCCESS);
  ASSERT_FALSE(m.StatusCodes().empty());
  const emu::StatusCodeRecord &r = m.StatusCodes().back();
  EXPECT_EQ(r.type, (EFI_STATUS_CODE_TYPE)EFI_PROGRESS_CODE);
  EXPECT_EQ(r.value, 0x03051001u);
  EXPECT_EQ(r.instance, 0u);
  EXPECT_FALSE(r.hasCallerId);
  EXPECT_TRUE(r.data.empty());
}

TEST_F(Services, ReportProgressCodeWithoutTheProtocolReportsNothing) {
  UninstallAll(gEfiStatusCodeRuntimeProtocolGuid);
  size_t before = m.StatusCodes().size();
  EXPECT_EQ(ReportProgressCode(0x03051001), EFI_NOT_FOUND);
  // Compared with the count before, since earlier reports may already be in the log.
  EXPECT_EQ(m.StatusCodes().size(), before);
}

TEST_F(Services, DxeServicesTableOfThePlatform) {
  EFI_DXE_SERVICES *dxe = nullptr;
  ASSERT_EQ(DxeServicesTableGet(&dxe), EFI_SUCCESS);
  ASSERT_NE(dxe, nullptr);
  EXPECT_EQ(dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(dxe, ConfigTableLookup(&gEfiDxeServicesTableGuid));
}

TEST_F(Services, ProtocolNotifyEventFiresOnInstallAtCallbackLevel) {
  NotifyLog log;
  EFI_EVENT event = nullptr;
  VOID *registration = nullptr;
  ASSERT_EQ(CreateProtocolNotifyEvent(&kTestProtocol, CountNotify, &event, &registration, &log), EFI_SUCCESS);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(log.calls, 0);  // not signalled at creation

  // Static, because the interface stays installed after the test body ends.
  static int iface;
  EFI_HANDLE handle = nullptr;
  // The install itself signals the event, so the callback has already run when it returns: calls
  // goes from 0 to 1.
  ASSERT_EQ(m.Install(&handle, kTestProtocol, &iface), EFI_SUCCESS);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.tpl, TPL_CALLBACK);

  // The registration finds the new handle.
  EFI_HANDLE found = nullptr;
  UINTN size = sizeof(found);
  ASSERT_EQ(BootServices()->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, handle);
  // The event carries a pointer to the local log, so it is closed before log goes out of scope.
  EXPECT_EQ(BootServices()->CloseEvent(event), EFI_SUCCESS);

  EXPECT_EQ(CreateProtocolNotifyEvent(nullptr, CountNotify, &event, &registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CreateProtocolNotifyEvent(&kTestProtocol, nullptr, &event, &registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CreateProtocolNotifyEvent(&kTestProtocol, CountNotify, nullptr, &registration), EFI_INVALID_PARAMETER);
}
