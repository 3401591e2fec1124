// The security handler list of the image verification driver and the image origin classes.
//
// Every image the DXE core authenticates runs through one ordered list of handlers. A handler is
// registered with the operations it serves; the frame (module_entry.cpp, security_frame.cpp)
// dispatches them, the origin classification (image_origin.cpp) tells firmware images from others.
#pragma once
#include "uefi/uefi.h"

// Operation bits of a handler's mask and of a dispatch.
#define AUTH_OP_VERIFY_IMAGE 0x01u
#define AUTH_OP_DEFER_IMAGE_LOAD 0x02u
#define AUTH_OP_MEASURE_IMAGE 0x04u
#define AUTH_OP_CONNECT_POLICY 0x08u
#define AUTH_OP_AUTHENTICATION_STATE 0x10u
#define AUTH_OP_IMAGE_REQUIRED 0x80000000u

// Operations that need a file buffer, and those that run without one.
#define AUTH_OP_WITH_BUFFER_MASK (AUTH_OP_VERIFY_IMAGE | AUTH_OP_DEFER_IMAGE_LOAD | AUTH_OP_MEASURE_IMAGE)
#define AUTH_OP_WITHOUT_BUFFER_MASK (AUTH_OP_CONNECT_POLICY | AUTH_OP_AUTHENTICATION_STATE)

// A security handler: (AuthenticationStatus, DevicePath, FileBuffer, FileSize, BootPolicy).
// DevicePath or FileBuffer may be NULL (a connect-policy query has no buffer). A result with the
// top bit set refuses the image and stops the dispatch.
typedef EFI_STATUS(EFIAPI *SECURITY_HANDLER)(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                             VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Adds a handler to the list. Measure handlers (mask with AUTH_OP_MEASURE_IMAGE) go to the end;
// every other handler goes in front of the block of measure handlers. EFI_OUT_OF_RESOURCES when
// the list cannot grow (the list is then unchanged).
EFI_STATUS RegisterSecurityHandler(SECURITY_HANDLER Handler, UINT32 OperationMask);

// Runs the eligible handlers in list order; the first error is returned and ends the run.
EFI_STATUS RunSecurityHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                               VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Image origin classes.
#define IMAGE_ORIGIN_UNKNOWN 0u
#define IMAGE_ORIGIN_FIRMWARE 1u
#define IMAGE_ORIGIN_OPTION_ROM 2u
#define IMAGE_ORIGIN_REMOVABLE 3u  // removable media and network
#define IMAGE_ORIGIN_FIXED 4u

// Maps an image's device path to its origin class (IMAGE_ORIGIN_*). NULL gives IMAGE_ORIGIN_UNKNOWN.
UINT32 ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// True when the firmware volume on Handle belongs to the trusted platform firmware.
BOOLEAN IsTrustedFv(EFI_HANDLE Handle);

// Start-up of the origin classification: the firmware area layout, the trusted firmware volume
// tracking (firmware volume notification until Ready To Boot). Called once by the module entry
// before any handler is registered.
EFI_STATUS ImageOriginStartup(void);
// Undoes the start-up when the driver cannot start: closes its events and frees what it holds.
void ImageOriginStop(void);

// The Secure Boot verification handler, registered with
// AUTH_OP_IMAGE_REQUIRED | AUTH_OP_VERIFY_IMAGE once boot device selection has started.
EFI_STATUS EFIAPI VerifyImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                     VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Notification of the boot device selection start signal: reads the Secure Boot state and
// registers VerifyImageHandler. Its event is created by the module entry.
VOID EFIAPI BdsStartedNotify(EFI_EVENT Event, VOID *Context);

// The measurement handler, registered at start-up with AUTH_OP_IMAGE_REQUIRED | AUTH_OP_MEASURE_IMAGE.
EFI_STATUS EFIAPI MeasureImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
