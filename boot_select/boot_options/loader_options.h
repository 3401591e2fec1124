// OS loader and built-in shell boot options: the known loader files, the options made for them on
// fixed file systems, the option of the firmware's built-in shell and its removal under Secure
// Boot.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/boot_option_list.h"

// A loader file (a path in the volume's root, as a file path node holds it) and the description
// of its option.
struct OS_LOADER_ENTRY {
  const CHAR16 *FilePath;
  const CHAR16 *Description;
};

// A shim that starts the loader beside it: the shim is tried first, the loader when the shim is
// absent.
struct SHIM_LOADER_ENTRY {
  OS_LOADER_ENTRY Shim;
  OS_LOADER_ENTRY Loader;
};

// Loaders looked for on every fixed file system; every row that is present gets an option.
inline constexpr OS_LOADER_ENTRY OsLoaderTable[] = {
    {u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", u"Windows Boot Manager"},
    {u"\\EFI\\Suse\\elilo.efi", u"Suse Boot Manager"},
    {u"\\EFI\\Redhat\\elilo.efi", u"RedHat Boot Manager"},
    {u"\\EFI\\Redhat\\grub.efi", u"RedHat Boot Manager"},
};
inline constexpr UINTN OsLoaderTableCount = sizeof(OsLoaderTable) / sizeof(OsLoaderTable[0]);

inline constexpr SHIM_LOADER_ENTRY ShimLoaderTable[] = {
    {{u"\\EFI\\sles12\\shim.efi", u"sles12-secureboot"}, {u"\\EFI\\sles12\\grubx64.efi", u"sles12"}},
    {{u"\\EFI\\opensuse\\shim.efi", u"opensuse-secureboot"}, {u"\\EFI\\opensuse\\grubx64.efi", u"openSUSE"}},
    {{u"\\EFI\\ubuntu\\shimx64.efi", u"ubuntu"}, {u"\\EFI\\ubuntu\\grubx64.efi", u"ubuntu"}},
    {{u"\\EFI\\Redhat\\shimx64.efi", u"RedHat Boot Manager"}, {u"\\EFI\\Redhat\\shim.efi", u"RedHat Boot Manager"}},
    {{u"\\EFI\\Centos\\shimx64.efi", u"CentOS"}, {u"\\EFI\\Centos\\shim.efi", u"CentOS"}},
    {{u"\\EFI\\fedora\\shimx64.efi", u"Fedora"}, {u"\\EFI\\fedora\\shim.efi", u"Fedora"}},
    {{u"\\EFI\\debian\\shimx64.efi", u"debian"}, {u"\\EFI\\debian\\grubx64.efi", u"debian"}},
};
inline constexpr UINTN ShimLoaderTableCount = sizeof(ShimLoaderTable) / sizeof(ShimLoaderTable[0]);

// The removable-media default loader: its option is made only on a volume without a known loader.
inline constexpr OS_LOADER_ENTRY RemovableDefaultLoader = {u"\\EFI\\BOOT\\BOOTX64.EFI", u"UEFI OS"};

// Boot flow steps.
void OsLoaderOptionsStep(void);         // options for the loaders on fixed file systems
void BuiltinShellOptionStep(void);      // the built-in shell option
void BuiltinShellSecureBootStep(void);  // no built-in shell option under Secure Boot

// Makes sure an option for FilePath on the file system of Handle exists: builds the short form
// (the path from the partition's hard drive node on) and, unless a firmware-maintained or visible
// option already names the same partition and file, appends a firmware-maintained record with a
// copy of Description and records its path as a new option path. FALSE when the path cannot be
// built, has no hard drive node, or pool runs out.
BOOLEAN OsLoaderOptionCreate(EFI_HANDLE Handle, const CHAR16 *FilePath, const CHAR16 *Description);

// TRUE when Record carries the description of a known loader (same length, same characters) and
// its first file path element holds a hard drive node and a file path node.
BOOLEAN IsRecognisedLoaderOption(const BootOptionRecord *Record);

// TRUE when A and B, each read up to its first end node, hold a hard drive node of 42 bytes with
// the same partition number, start, size, signature, MBR type and signature type, followed by the
// same file path nodes and nodes after them; the letters a-z of the file names compare without
// case. Paths of different lengths from the file node on are unequal.
BOOLEAN ShortFormEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

// TRUE when the Size bytes at Path start with the node of the built-in image device, followed by
// an end node or the firmware file node of the built-in shell.
BOOLEAN IsBuiltinShellPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size);
// TRUE when Record is an option of the built-in shell: its file path list starts with the node of
// the built-in image device, followed by an end node or the firmware file node of the shell.
BOOLEAN IsBuiltinShellOption(const BootOptionRecord *Record);
