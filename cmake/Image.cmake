# The protected-mode part's link and the default boot image.
#
# Rooms say what goes into the part where they define it: a component with
# boot_component(... IMAGE <link order>), any other object library with
# boot_image_part(<target> <link order>) (both in Freestanding.cmake), and the
# head room names the part's linker script with boot_image_link_script.  Once
# every room has been read, this module
#   - writes the link list, image/pm-link.txt: the objects in link order, then
#     the script; the image builder and the link check read it;
#   - registers the link check, which links the part at two bases and
#     compares the bytes (ImageLinkCheck.cmake);
#   - makes the default image, build/bootimage, from the test kernel, and
#     image_pack_inputs, everything scripts/make-image needs before it packs.

set(BOOT_PM_LINK_LIST ${CMAKE_BINARY_DIR}/image/pm-link.txt CACHE INTERNAL "")

function(boot_image_link_script script)
  set_property(GLOBAL PROPERTY BOOT_IMAGE_LINK_SCRIPT ${script})
endfunction()

# Objects rather than archives, so that the builder's plain ld command pulls
# in everything whatever the order of the references between components.
function(boot_write_pm_link_list)
  get_property(parts GLOBAL PROPERTY BOOT_IMAGE_PARTS)
  get_property(script GLOBAL PROPERTY BOOT_IMAGE_LINK_SCRIPT)
  list(SORT parts)
  set(pm_objects)
  set(pm_targets)
  foreach(part ${parts})
    string(REGEX REPLACE "^[0-9]+\\.[0-9]+\\." "" target "${part}")
    list(APPEND pm_objects "$<TARGET_OBJECTS:${target}>")
    list(APPEND pm_targets ${target})
  endforeach()
  file(GENERATE OUTPUT ${BOOT_PM_LINK_LIST}
    CONTENT "# Inputs of the protected-mode link, in order; the last line is the linker script.\n$<JOIN:${pm_objects},\n>\n${script}\n")
  set_property(GLOBAL PROPERTY BOOT_PM_LINK_TARGETS ${pm_targets})
  set_property(GLOBAL PROPERTY BOOT_PM_LINK_DEPENDS ${script})
  add_custom_target(boot_pm_objects ALL DEPENDS ${pm_targets})
endfunction()

# Link check: a dummy payload, the part linked at two bases, and the two
# flat binaries compared.  The script's ASSERTs fail the link on GOT
# entries, dynamic relocations and constructors.
function(boot_add_pm_link_check)
  find_program(BOOT_AS NAMES as REQUIRED)
  add_test(NAME pm_link_position_independent
    COMMAND ${CMAKE_COMMAND}
      -DLINK_LIST=${BOOT_PM_LINK_LIST} -DWORK_DIR=${CMAKE_BINARY_DIR}/image/head/link-check
      -DAS=${BOOT_AS} -DLD=${CMAKE_LINKER} -DOBJCOPY=${CMAKE_OBJCOPY} -DNM=${CMAKE_NM}
      -DREADELF=${CMAKE_READELF}
      -P ${PROJECT_SOURCE_DIR}/cmake/ImageLinkCheck.cmake)
  set_tests_properties(pm_link_position_independent PROPERTIES LABELS "unit;link")
endfunction()

# The default image is packed from the test kernel.
function(boot_add_default_image)
  get_property(pm_targets GLOBAL PROPERTY BOOT_PM_LINK_TARGETS)
  get_property(pm_files GLOBAL PROPERTY BOOT_PM_LINK_DEPENDS)
  # The 16-bit setup program, linked by image/setup; make-image finds it
  # beside pm-link.txt, the default image names it.
  get_property(setup_target GLOBAL PROPERTY BOOT_SETUP_TARGET)
  # Everything scripts/make-image needs before it can pack a kernel.
  add_custom_target(image_pack_inputs DEPENDS make-image ${pm_targets} ${pm_files} ${setup_target})
  # The link reads the objects themselves, so the image depends on each
  # object file, not only on the targets that build them.
  set(pm_object_files)
  foreach(t ${pm_targets})
    get_target_property(kind ${t} TYPE)
    if(kind STREQUAL "OBJECT_LIBRARY" OR kind STREQUAL "STATIC_LIBRARY")
      list(APPEND pm_object_files $<TARGET_OBJECTS:${t}>)
    endif()
  endforeach()
  set(kernel ${CMAKE_BINARY_DIR}/tests/boot/kernel/test_kernel.elf)
  set(image ${CMAKE_BINARY_DIR}/bootimage)
  add_custom_command(OUTPUT ${image}
    COMMAND make-image --kernel ${kernel} --out ${image} --pm-link ${BOOT_PM_LINK_LIST} --setup ${BOOT_SETUP_BIN}
            --work-dir ${CMAKE_BINARY_DIR}/image/build/default-image
    DEPENDS make-image test_kernel ${kernel} ${pm_targets} ${pm_object_files} ${pm_files} ${BOOT_PM_LINK_LIST}
            ${setup_target} ${BOOT_SETUP_BIN}
    COMMENT "Packing the test kernel into ${image}"
    VERBATIM)
  add_custom_target(default_bootimage ALL DEPENDS ${image})
endfunction()

function(boot_finish_image)
  boot_write_pm_link_list()
  boot_add_pm_link_check()
  boot_add_default_image()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL boot_finish_image)
