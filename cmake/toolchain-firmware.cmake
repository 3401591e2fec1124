# Cross toolchain for the firmware images: clang emits COFF objects for x86-64, lld-link links
# them into PE32+ EFI boot-service drivers. Nothing from the host's C or C++ library is used.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FIRMWARE_BUILD ON CACHE BOOL "Build the PE32+ firmware images" FORCE)

find_program(FIRMWARE_CLANG NAMES clang clang-14 REQUIRED)
find_program(FIRMWARE_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(FIRMWARE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(FIRMWARE_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)

set(CMAKE_C_COMPILER ${FIRMWARE_CLANG})
set(CMAKE_CXX_COMPILER ${FIRMWARE_CLANGXX})
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_AR ${FIRMWARE_LLVM_AR})
set(CMAKE_LINKER ${FIRMWARE_LLD_LINK})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(FIRMWARE_COMPILE_FLAGS
    "--target=x86_64-unknown-windows -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -mno-red-zone \
-fshort-wchar -fno-stack-protector -mno-stack-arg-probe -fno-threadsafe-statics -fno-use-cxa-atexit \
-fno-builtin-printf -Os -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${FIRMWARE_COMPILE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FIRMWARE_COMPILE_FLAGS}")

set(CMAKE_C_OUTPUT_EXTENSION .obj)
set(CMAKE_CXX_OUTPUT_EXTENSION .obj)
set(CMAKE_EXECUTABLE_SUFFIX .efi)
# The image is linked directly by lld-link: no C runtime, the module entry as entry point,
# base relocations kept so the loader can place the image anywhere. Every function and datum has
# its own section, so /opt:ref leaves out what nothing references (size optimisation).
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> /nologo /nodefaultlib /subsystem:efi_boot_service_driver /dynamicbase /opt:ref \
/debug:none /machine:x64 <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
