// Platform configuration database protocols.
//
// PCD_PROTOCOL (gPcdProtocolGuid) is the platform's token-number interface: accessors by token
// number in the default token space, their Ex forms with a token space GUID, setters in the same
// two forms, callbacks and enumeration. GetBool is its seventh member and SetBool its
// twenty-first.
//
// EFI_PCD_PROTOCOL (gPiPcdProtocolGuid) is the PI 1.8 volume 3 interface, where every access
// names its token space.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

// ---- PCD_PROTOCOL ------------------------------------------------------------------------------
typedef VOID(EFIAPI *PCD_PROTOCOL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                            UINTN TokenDataSize);

typedef VOID(EFIAPI *PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// The getters return the value itself and no status, so a caller can't tell a failed lookup from a
// stored value; the token must be known to exist with this width.
typedef UINT8(EFIAPI *PCD_PROTOCOL_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET64)(UINTN TokenNumber);
// The address comes back without a length; GetSize with the same token gives the number of bytes
// behind it.
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PROTOCOL_GET_SIZE)(UINTN TokenNumber);
// The Ex forms put the token space GUID first, which moves TokenNumber to the second argument. The
// same number can name different tokens in different spaces, so the GUID and the number must be
// kept together.
typedef UINT8(EFIAPI *PCD_PROTOCOL_GET_EX8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_GET_EX16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET_EX32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET_EX64)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_GET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PROTOCOL_GET_EX_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);
// Unlike the getters, the setters return a status, which is the only sign a caller gets that the
// value was not stored.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET64)(UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is passed by address because it works both ways: it gives the size of Buffer in
// bytes and, when that is too large for the token, receives the largest size allowed. It therefore
// needs a writable variable, to be set again before each call.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer,
                                                        VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
// Registration is tied to the token space, the token and the function pointer together, so
// CancelCallback needs the same three values to remove it.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_CALLBACK_ONSET)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                        PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                         PCD_PROTOCOL_CALLBACK CallBackFunction);
// TokenNumber is input and output: a walk starts at 0, which is not a valid token number, and
// feeds each result back in until no token is left.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
// The extra level of indirection lets the call replace the caller's GUID pointer with the next
// space's; the GUID it then points to is const and is not the caller's to change.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_GET_NEXT_TOKENSPACE)(const EFI_GUID **Guid);

// Callers reach each function by its position, so the member order is a binary contract: one
// SetSku, seven getters, seven Ex getters, six setters, six Ex setters, then the two callback and
// two enumeration calls. Adding, removing or moving a member shifts everything after it and makes
// callers jump to the wrong function.
struct PCD_PROTOCOL {
  PCD_PROTOCOL_SET_SKU SetSku;
  PCD_PROTOCOL_GET8 Get8;
  PCD_PROTOCOL_GET16 Get16;
  PCD_PROTOCOL_GET32 Get32;
  PCD_PROTOCOL_GET64 Get64;
  PCD_PROTOCOL_GET_POINTER GetPtr;
  PCD_PROTOCOL_GET_BOOLEAN GetBool;
  PCD_PROTOCOL_GET_SIZE GetSize;
  PCD_PROTOCOL_GET_EX8 Get8Ex;
  PCD_PROTOCOL_GET_EX16 Get16Ex;
  PCD_PROTOCOL_GET_EX32 Get32Ex;
  PCD_PROTOCOL_GET_EX64 Get64Ex;
  PCD_PROTOCOL_GET_EX_POINTER GetPtrEx;
  PCD_PROTOCOL_GET_EX_BOOLEAN GetBoolEx;
  PCD_PROTOCOL_GET_EX_SIZE GetSizeEx;
  PCD_PROTOCOL_SET8 Set8;
  PCD_PROTOCOL_SET16 Set16;
  PCD_PROTOCOL_SET32 Set32;
  PCD_PROTOCOL_SET64 Set64;
  PCD_PROTOCOL_SET_POINTER SetPtr;
  PCD_PROTOCOL_SET_BOOLEAN SetBool;
  PCD_PROTOCOL_SET_EX8 Set8Ex;
  PCD_PROTOCOL_SET_EX16 Set16Ex;
  PCD_PROTOCOL_SET_EX32 Set32Ex;
  PCD_PROTOCOL_SET_EX64 Set64Ex;
  PCD_PROTOCOL_SET_EX_POINTER SetPtrEx;
  PCD_PROTOCOL_SET_EX_BOOLEAN SetBoolEx;
  PCD_PROTOCOL_CALLBACK_ONSET CallbackOnSet;
  PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  PCD_PROTOCOL_GET_NEXT_TOKENSPACE GetNextTokenSpace;
};
// The factor 8 is the size of a function pointer on a 64-bit target, so GetBool must lie at byte
// 48 and SetBool at byte 160; a build with 4-byte pointers stops here.
static_assert(offsetof(PCD_PROTOCOL, GetBool) == 6 * 8, "GetBool is the seventh member");
static_assert(offsetof(PCD_PROTOCOL, SetBool) == 20 * 8, "SetBool is the twenty-first member");

// ---- EFI_PCD_PROTOCOL (PI) ---------------------------------------------------------------------
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                                UINTN TokenDataSize);

typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// The PI getters have the same shape as the Ex getters above, with no short form that leaves out
// the GUID.
typedef UINT8(EFIAPI *EFI_PCD_PROTOCOL_GET_8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *EFI_PCD_PROTOCOL_GET_16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *EFI_PCD_PROTOCOL_GET_32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *EFI_PCD_PROTOCOL_GET_64)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *EFI_PCD_PROTOCOL_GET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *EFI_PCD_PROTOCOL_GET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *EFI_PCD_PROTOCOL_GET_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
// SizeOfValue is input and output, as in the other protocol's pointer setter.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue,
                                                         VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK_ON_SET)(const EFI_GUID *Guid, UINTN CallBackToken,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE)(const EFI_GUID **Guid);

// This table is not interchangeable with PCD_PROTOCOL, although both begin alike. GetBool is at
// byte 48 in both, but here it takes a GUID first; Set8 is at byte 64, where PCD_PROTOCOL has
// Get8Ex, and SetBool is at byte 104 instead of 160. An interface pointer must therefore be used
// with the type that belongs to the GUID it was located by.
struct EFI_PCD_PROTOCOL {
  EFI_PCD_PROTOCOL_SET_SKU SetSku;
  EFI_PCD_PROTOCOL_GET_8 Get8;
  EFI_PCD_PROTOCOL_GET_16 Get16;
  EFI_PCD_PROTOCOL_GET_32 Get32;
  EFI_PCD_PROTOCOL_GET_64 Get64;
  EFI_PCD_PROTOCOL_GET_POINTER GetPtr;
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetBool;
  EFI_PCD_PROTOCOL_GET_SIZE GetSize;
  EFI_PCD_PROTOCOL_SET_8 Set8;
  EFI_PCD_PROTOCOL_SET_16 Set16;
  EFI_PCD_PROTOCOL_SET_32 Set32;
  EFI_PCD_PROTOCOL_SET_64 Set64;
  EFI_PCD_PROTOCOL_SET_POINTER SetPtr;
  EFI_PCD_PROTOCOL_SET_BOOLEAN SetBool;
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET CallbackOnSet;
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
};
