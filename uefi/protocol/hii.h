// The HII protocols the boot selection driver binds at start-up (UEFI 2.10 chapters 34 and 35):
// database, string, font, image and configuration routing, members in published order, with
// the package list records they exchange.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"
#include "uefi/protocol/graphics_output.h"

// Opaque key of one package list in the database. NewPackageList hands it out, and the string,
// font and image calls take it to say which list an identifier belongs to.
typedef VOID *EFI_HII_HANDLE;
typedef CHAR16 *EFI_STRING;
// Unique only within one package list, so it has to travel with its EFI_HII_HANDLE. Zero is not a
// valid string identifier.
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_IMAGE_ID;
// Serves as the search position of GetFontInfo and not as an object to be released.
typedef VOID *EFI_FONT_HANDLE;
typedef UINT32 EFI_HII_FONT_STYLE;
// Says which parts of EFI_FONT_DISPLAY_INFO are to be taken from the system default or may be
// relaxed in the font search, so colours and font fields cannot be read without it.
typedef UINT32 EFI_FONT_INFO_MASK;
typedef UINT32 EFI_HII_OUT_FLAGS;
typedef UINT32 EFI_HII_DRAW_FLAGS;
typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;

// ---- Package lists (section 33.3.1) -----------------------------------------------------------
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  // Counts the whole list in bytes, this header included: a list holding nothing but the 4-byte
  // end package has 20 + 4 = 24.
  UINT32 PackageLength;
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header");

// A package header is one little-endian UINT32: the length in bits 0-23, the type in bits 24-31.
struct EFI_HII_PACKAGE_HEADER {
  // Packed by hand instead of with bit-fields, so the layout does not depend on the compiler.
  // Example: 0x04000120 is a string package (type 0x04) of 0x120 = 288 bytes, the 4 header bytes
  // included.
  UINT32 LengthAndType;
};
// The mask drops the type byte, without which the result would be far too large. Adding this
// length to a package's address gives the next package, so a walk must reject lengths below 4, or
// it could stand still on zero.
constexpr UINT32 HiiPackageLength(const EFI_HII_PACKAGE_HEADER &h) { return h.LengthAndType & 0x00FFFFFF; }
constexpr UINT8 HiiPackageType(const EFI_HII_PACKAGE_HEADER &h) { return (UINT8)(h.LengthAndType >> 24); }

// A wildcard for searches and not the type of a stored package.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
// The one type for which the PackageGuid argument of the search and notify calls is used; for the
// other types it is passed as NULL.
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
// Closes a package list. It has a header and no body, so its header word is 0xDF000004, and a walk
// over the packages stops here.
#define EFI_HII_PACKAGE_END 0xDF

// Each notify value is a separate bit, but a registration names one event. A driver that wants
// both new and removed packages registers twice and keeps both notify handles.
#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x00000001
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x00000002
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x00000004
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x00000008

struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  // First character of a null-terminated name that runs on past the structure. Allocate and copy
  // by the real name length: the name starts at byte 6 while sizeof is 8, so a plain structure
  // copy keeps one character.
  CHAR16 FontName[1];
};

struct EFI_FONT_DISPLAY_INFO {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL ForegroundColor;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL BackgroundColor;
  EFI_FONT_INFO_MASK FontInfoMask;
  // Has to stay last, because its font name extends beyond the end of this structure too.
  EFI_FONT_INFO FontInfo;
};

struct EFI_IMAGE_OUTPUT {
  UINT16 Width;
  UINT16 Height;
  // Nothing in this structure tells which member is valid. The flags passed with the drawing call
  // decide: drawing direct to the screen uses Screen, otherwise Bitmap is used.
  union {
    // Holds Width x Height pixels, row after row.
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Screen;
  } Image;
};

struct EFI_IMAGE_INPUT {
  UINT32 Flags;
  UINT16 Width;
  UINT16 Height;
  // Width x Height pixels with no padding between rows. A 64 x 32 image has 2048 pixels, which is
  // 8192 bytes at 4 bytes per pixel.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap;
};

// Describes one line of laid-out text. StartIndex and EndIndex count characters of the string,
// while the other members are in pixels.
struct EFI_HII_ROW_INFO {
  UINTN StartIndex;
  UINTN EndIndex;
  UINTN LineHeight;
  UINTN LineWidth;
  UINTN BaselineOffset;
};

// The keyboard layout record is variable length; only its header is declared here.
struct EFI_HII_KEYBOARD_LAYOUT {
  UINT16 LayoutLength;
  EFI_GUID Guid;
  UINT32 LayoutDescriptorStringOffset;
  UINT8 DescriptorCount;
};

// ---- EFI_HII_DATABASE_PROTOCOL (section 34.8) --------------------------------------------------
struct EFI_HII_DATABASE_PROTOCOL;
// Runs from inside the database call that caused the event, so Package should be used during the
// callback and not kept for later.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);
// The returned Handle is needed for every later update, export or removal of this list, so the
// driver must keep it until RemovePackageList.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                      const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
// Works by package type: packages of a type found in the new list replace the old ones of that
// type, and types absent from it stay as they are. The handle remains valid.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                         const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// HandleBufferLength is in bytes, not handles: three handles need 24 with 8-byte pointers. A short
// buffer gives EFI_BUFFER_TOO_SMALL and the needed size, so callers usually ask once, allocate and
// ask again.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                        const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                        EFI_HII_HANDLE *Handle);
// A NULL Handle exports every package list, one after another. BufferSize follows the same ask,
// allocate and repeat pattern as ListPackageLists.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                          UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
// NotifyHandle is the only key for UnregisterPackageNotify. A driver that unloads without using it
// leaves the database calling code that is gone.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                             UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                             EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             EFI_HANDLE *NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                               EFI_HANDLE NotificationHandle);
// The length is a byte count in 16 bits, so at 16 bytes per GUID one call can return at most 4095
// layouts.
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer);
// A NULL KeyGuid asks for the current layout, the one chosen by SetKeyboardLayout.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                                        UINT16 *KeyboardLayoutLength,
                                                        EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE *DriverHandle);

// Callers reach these members by their position in the table, so they must not be reordered,
// removed or have others put between them.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};

// ---- EFI_HII_STRING_PROTOCOL (section 34.3) ----------------------------------------------------
struct EFI_HII_STRING_PROTOCOL;
// StringId is an output: the new identifier, to be used afterwards with GetString and SetString on
// the same PackageList.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                                               const CHAR16 *LanguageName, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// Language comes before PackageList here, unlike in the other string calls. StringSize is in bytes
// with the terminator, so "Boot" needs 10. If StringFontInfo is not NULL, the font record it
// returns is allocated for the caller to free.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                               UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
// Changes the text of an existing identifier and does not create one; that is the task of
// NewString.
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, const CHAR8 *Language, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// Returns one ASCII string with the codes separated by semicolons. "en-US;fr-FR" needs 12 bytes
// including the terminator.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                  CHAR8 *Languages, UINTN *LanguagesSize);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                      const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                                      UINTN *SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};

// ---- EFI_HII_FONT_PROTOCOL (section 34.2) ------------------------------------------------------
struct EFI_HII_FONT_PROTOCOL;
// If *Blt is NULL on entry, an output image is allocated and the caller frees both it and its
// bitmap; otherwise the text is drawn into the given image at BltX, BltY. RowInfoArray is
// allocated for the caller as well, but ColumnInfoArray is supplied by the caller with one entry
// per character.
typedef EFI_STATUS(EFIAPI *EFI_HII_STRING_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags,
                                                    const CHAR16 *String, const EFI_FONT_DISPLAY_INFO *StringInfo,
                                                    EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                                    EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize,
                                                    UINTN *ColumnInfoArray);
// Finds the text by PackageList, StringId and Language first; from StringInfo on, the arguments
// and ownership rules are those of StringToImage.
typedef EFI_STATUS(EFIAPI *EFI_HII_STRING_ID_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags,
                                                       EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                                       const CHAR8 *Language, const EFI_FONT_DISPLAY_INFO *StringInfo,
                                                       EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                                       EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize,
                                                       UINTN *ColumnInfoArray);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_GLYPH)(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                              const EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt,
                                              UINTN *Baseline);
// Enumerates fonts: start with a handle set to NULL and pass back the updated value until
// EFI_NOT_FOUND. Each StringInfoOut record is a new allocation that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_FONT_INFO)(const EFI_HII_FONT_PROTOCOL *This, EFI_FONT_HANDLE *FontHandle,
                                                  const EFI_FONT_DISPLAY_INFO *StringInfoIn,
                                                  EFI_FONT_DISPLAY_INFO **StringInfoOut, const CHAR16 *String);

struct EFI_HII_FONT_PROTOCOL {
  EFI_HII_STRING_TO_IMAGE StringToImage;
  EFI_HII_STRING_ID_TO_IMAGE StringIdToImage;
  EFI_HII_GET_GLYPH GetGlyph;
  EFI_HII_GET_FONT_INFO GetFontInfo;
};

// ---- EFI_HII_IMAGE_PROTOCOL (section 34.4) -----------------------------------------------------
struct EFI_HII_IMAGE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID *ImageId, const EFI_IMAGE_INPUT *Image);
// Fills the caller's Image record but allocates the pixels behind Image->Bitmap, so the caller
// frees the bitmap and not the record.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID ImageId, EFI_IMAGE_INPUT *Image);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID ImageId, const EFI_IMAGE_INPUT *Image);
// Takes pixels the caller already has and treats *Blt as StringToImage does: NULL asks for a new
// output image, otherwise it draws into the given one.
typedef EFI_STATUS(EFIAPI *EFI_HII_DRAW_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_DRAW_FLAGS Flags,
                                               const EFI_IMAGE_INPUT *Image, EFI_IMAGE_OUTPUT **Blt, UINTN BltX,
                                               UINTN BltY);
// Saves the caller the GetImage step and the freeing of its bitmap by looking the image up by
// identifier.
typedef EFI_STATUS(EFIAPI *EFI_HII_DRAW_IMAGE_ID)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_DRAW_FLAGS Flags,
                                                  EFI_HII_HANDLE PackageList, EFI_IMAGE_ID ImageId,
                                                  EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY);

struct EFI_HII_IMAGE_PROTOCOL {
  EFI_HII_NEW_IMAGE NewImage;
  EFI_HII_GET_IMAGE GetImage;
  EFI_HII_SET_IMAGE SetImage;
  EFI_HII_DRAW_IMAGE DrawImage;
  EFI_HII_DRAW_IMAGE_ID DrawImageId;
};

// ---- EFI_HII_CONFIG_ROUTING_PROTOCOL (section 35.4) --------------------------------------------
struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
// Progress points into the caller's Request string, at the place where parsing stopped, and must
// not be freed. Results is a separate allocation that the caller does free.
typedef EFI_STATUS(EFIAPI *EFI_HII_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                   const CHAR16 *Request, EFI_STRING *Progress, EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results);
// On failure Progress shows how far into Configuration the routing got; settings before that point
// may already have been applied.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                 const CHAR16 *Configuration, EFI_STRING *Progress);
// Turns bytes of Block into text for the offset and width pairs in ConfigRequest. With bytes 34 12
// at offset 2, a request for OFFSET=0002&WIDTH=0002 gains VALUE=1234, as the block is
// little-endian.
typedef EFI_STATUS(EFIAPI *EFI_HII_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const CHAR16 *ConfigRequest, const UINT8 *Block, UINTN BlockSize,
                                                    EFI_STRING *Config, EFI_STRING *Progress);
// The reverse of BlockToConfig. BlockSize enters as the size of Block but on success returns the
// index of the last byte written, not a length: a 2-byte value at offset 2 gives 3.
typedef EFI_STATUS(EFIAPI *EFI_HII_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                                    EFI_STRING *Progress);
// Guid, Name and DevicePath narrow the search, and each one passed as NULL matches anything.
// AltCfgResp is allocated for the caller to free.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp,
                                                const EFI_GUID *Guid, const CHAR16 *Name,
                                                const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId,
                                                EFI_STRING *AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
