# The sources of the two drivers and their shared foundation, shared by all builds. New files are
# picked up at the next configure (CONFIGURE_DEPENDS).
file(GLOB FOUNDATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/foundation/*.cpp)
list(REMOVE_ITEM FOUNDATION_SOURCES ${CMAKE_SOURCE_DIR}/foundation/freestanding_runtime.cpp)
file(GLOB_RECURSE BOOT_SELECT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/boot_select/*.cpp)
file(GLOB_RECURSE IMAGE_VERIFY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/image_verify/*.cpp)

# Compile options of all firmware code, in every build: freestanding C++ without exceptions,
# RTTI, static constructors or the C++ library.
set(FIRMWARE_CODE_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++)
