# The HII package list of a driver, built from its JSON string package source by
# cmake/hii_package_list.py. The firmware image carries it in its resource section (resource type
# "HII"), where the DXE core finds it and installs EFI_HII_PACKAGE_LIST_PROTOCOL on the image
# handle; a host build writes it beside the driver's shared object as <name>.hpk, for the emulator
# to install on the shared object's image handle in the same way.
find_program(HII_PYTHON3 NAMES python3 REQUIRED)
set(HII_PACKAGE_LIST_TOOL ${CMAKE_SOURCE_DIR}/cmake/hii_package_list.py)

# Rule producing `output` (and, with RC, a resource script naming it) from `source`.
function(hii_package_list_rule output source)
  cmake_parse_arguments(ARG "" "RC" "" ${ARGN})
  set(extra_outputs "")
  set(extra_args "")
  if(ARG_RC)
    set(extra_outputs ${ARG_RC})
    set(extra_args --rc ${ARG_RC})
  endif()
  add_custom_command(OUTPUT ${output} ${extra_outputs}
                     COMMAND ${HII_PYTHON3} ${HII_PACKAGE_LIST_TOOL} ${source} ${output} ${extra_args}
                     DEPENDS ${HII_PACKAGE_LIST_TOOL} ${source}
                     COMMENT "HII package list ${output}" VERBATIM)
endfunction()

# Firmware image: compiles the package list into a resource object and links it into `target`.
function(add_hii_resource target source)
  find_program(FIRMWARE_LLVM_RC NAMES llvm-rc llvm-rc-14 REQUIRED)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_hii)
  hii_package_list_rule(${base}.hpk ${source} RC ${base}.rc)
  # llvm-rc reads any argument starting with "/" as an option ("/check/..." would be /C), so it
  # runs in the binary directory and gets bare file names.
  add_custom_command(OUTPUT ${base}.res
                     COMMAND ${FIRMWARE_LLVM_RC} /FO ${target}_hii.res ${target}_hii.rc
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                     DEPENDS ${base}.rc ${base}.hpk
                     COMMENT "HII resource of ${target}" VERBATIM)
  add_custom_target(${target}_hii DEPENDS ${base}.res)
  add_dependencies(${target} ${target}_hii)
  target_link_options(${target} PRIVATE ${base}.res)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${base}.res)
endfunction()

# Host build: writes <dir>/<target>.hpk and makes it part of building `target`.
function(add_hii_package_file target source dir)
  set(output ${dir}/${target}.hpk)
  hii_package_list_rule(${output} ${source})
  add_custom_target(${target}_hii DEPENDS ${output})
  add_dependencies(${target} ${target}_hii)
endfunction()
