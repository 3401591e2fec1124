# The drivers in the host builds: each as a static library (unit tests link it) and as a shared
# object (scenario tests and bootsim load it with dlopen and local symbols). A driver carries its
# own copy of the foundation and of the hardware layer, as a separate firmware image would.
add_library(firmware_code_options INTERFACE)
target_include_directories(firmware_code_options INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_options(firmware_code_options INTERFACE ${FIRMWARE_CODE_OPTIONS} -fvisibility=hidden
                       -fvisibility-inlines-hidden)

function(add_host_driver name entry)
  set(sources ${ARGN} ${FOUNDATION_SOURCES} ${CMAKE_SOURCE_DIR}/hw/hw_host.cpp)
  add_library(${name}_objects OBJECT ${sources})
  target_link_libraries(${name}_objects PUBLIC firmware_code_options)
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)

  # Tests link the static library: they get the include path, not the freestanding options.
  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name}_static PUBLIC ${CMAKE_SOURCE_DIR})

  if(NOT FUZZ_BUILD)
    add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects> ${CMAKE_SOURCE_DIR}/hw/host_module_export.cpp)
    target_link_libraries(${name} PRIVATE firmware_code_options)
    target_compile_definitions(${name} PRIVATE MODULE_ENTRY=${entry})
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/drivers)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

add_host_driver(BootSelectDriver BootSelectDriverEntry ${BOOT_SELECT_SOURCES})
add_host_driver(ImageVerifyDriver ImageVerifyDriverEntry ${IMAGE_VERIFY_SOURCES})
# BootSelectDriver's string package beside its shared object (drivers/BootSelectDriver.hpk).
if(NOT FUZZ_BUILD)
  include(${CMAKE_SOURCE_DIR}/cmake/hii_package.cmake)
  add_hii_package_file(BootSelectDriver ${CMAKE_SOURCE_DIR}/boot_select/boot_options_strings.json
                       ${CMAKE_BINARY_DIR}/drivers)
endif()

# The foundation alone, with the host hardware layer, for the foundation's own unit tests.
add_library(foundation_static STATIC ${FOUNDATION_SOURCES} ${CMAKE_SOURCE_DIR}/hw/hw_host.cpp)
target_link_libraries(foundation_static PRIVATE firmware_code_options)
target_include_directories(foundation_static PUBLIC ${CMAKE_SOURCE_DIR})
set_target_properties(foundation_static PROPERTIES POSITION_INDEPENDENT_CODE ON)

set(HOST_DRIVER_DIR ${CMAKE_BINARY_DIR}/drivers)
