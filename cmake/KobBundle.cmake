# Application bundles in the build tree.
#
# kob_bundle(<target>
#            NAME <bundle name without .app>
#            EXECUTABLE <executable target>
#            [EXECUTABLE_NAME <file name in Contents/MacOS>]   default: NAME
#            [VERSION <a.b.c.d>]                               default: 1.12.2.2598
#            [IDENTIFIER <bundle identifier>]                  default: net.corvane.<name>
#            [INFO_PLIST <template>]  configured with @ONLY: @KOB_BUNDLE_NAME@,
#                                     @KOB_BUNDLE_EXECUTABLE@, @KOB_BUNDLE_VERSION@,
#                                     @KOB_BUNDLE_IDENTIFIER@
#            [RESOURCES <files>...]   copied into Contents/Resources
#            [RESOURCE_DIRS <dirs>...] copied whole into Contents/Resources
#            [RESOURCE_TARGETS <targets>...] built before the resources are copied
#            [OUTPUT_DIR <dir>])      default: ${PROJECT_BINARY_DIR}/bundles
#
# Assembles <OUTPUT_DIR>/<NAME>.app/Contents/{Info.plist,MacOS/<exe>,Resources/}
# each time the executable or a resource changes; a stale bundle is removed
# first, so the bundle holds exactly what is listed.  The custom target
# <target> is part of ALL; its property KOB_BUNDLE_PATH holds the bundle's path.
# Bundle files are written owner-writable only (no group or other write).

# Where the bundles' debug information is kept (by build id).
set(KOB_DEBUG_INFO_DIR "${PROJECT_BINARY_DIR}/debug" CACHE INTERNAL "")
set(KOB_DEBUG_INFO_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/KobDebugInfo.cmake" CACHE INTERNAL "")

function(kob_bundle target)
  cmake_parse_arguments(ARG "" "NAME;EXECUTABLE;EXECUTABLE_NAME;VERSION;IDENTIFIER;INFO_PLIST;OUTPUT_DIR"
                        "RESOURCES;RESOURCE_DIRS;RESOURCE_TARGETS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_EXECUTABLE)
    message(FATAL_ERROR "kob_bundle(${target}): NAME and EXECUTABLE are required")
  endif()
  if(NOT ARG_EXECUTABLE_NAME)
    set(ARG_EXECUTABLE_NAME "${ARG_NAME}")
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION "1.12.2.2598")
  endif()
  if(NOT ARG_IDENTIFIER)
    string(TOLOWER "${ARG_NAME}" _lower)
    string(REGEX REPLACE "[^a-z0-9]+" "-" _lower "${_lower}")
    set(ARG_IDENTIFIER "net.corvane.${_lower}")
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${PROJECT_BINARY_DIR}/bundles")
  endif()

  set(bundle "${ARG_OUTPUT_DIR}/${ARG_NAME}.app")
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${target}.bundle")
  set(plist "${work}/Info.plist")

  set(KOB_BUNDLE_NAME "${ARG_NAME}")
  set(KOB_BUNDLE_EXECUTABLE "${ARG_EXECUTABLE_NAME}")
  set(KOB_BUNDLE_VERSION "${ARG_VERSION}")
  set(KOB_BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}")
  if(ARG_INFO_PLIST)
    configure_file("${ARG_INFO_PLIST}" "${plist}" @ONLY)
  else()
    file(WRITE "${plist}.in"
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>@KOB_BUNDLE_EXECUTABLE@</string>
\t<key>CFBundleIdentifier</key>
\t<string>@KOB_BUNDLE_IDENTIFIER@</string>
\t<key>CFBundleName</key>
\t<string>@KOB_BUNDLE_NAME@</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>@KOB_BUNDLE_VERSION@</string>
\t<key>CFBundleVersion</key>
\t<string>@KOB_BUNDLE_VERSION@</string>
</dict>
</plist>
")
    configure_file("${plist}.in" "${plist}" @ONLY)
  endif()

  # The assembling script: one copy step per item, so that a list of any
  # length (and names with blanks) passes through unchanged.
  set(script "${work}/assemble.cmake")
  set(lines "")
  string(APPEND lines "file(REMOVE_RECURSE [==[${bundle}]==])\n")
  string(APPEND lines "file(MAKE_DIRECTORY [==[${bundle}/Contents/MacOS]==] [==[${bundle}/Contents/Resources]==])\n")
  set(perms FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(exec_perms FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(dir_perms DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  string(APPEND lines "file(COPY [==[${plist}]==] DESTINATION [==[${bundle}/Contents]==] ${perms})\n")
  string(APPEND lines "file(COPY_FILE \"\${KOB_EXECUTABLE}\" [==[${bundle}/Contents/MacOS/${ARG_EXECUTABLE_NAME}]==])\n")
  string(APPEND lines "file(CHMOD [==[${bundle}/Contents/MacOS/${ARG_EXECUTABLE_NAME}]==] PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)\n")
  # The bundle ships the program stripped; its debug information stays
  # beside the build, by build id, where crash/'s symbolizer finds it.
  string(APPEND lines "set(KOB_IMAGE [==[${bundle}/Contents/MacOS/${ARG_EXECUTABLE_NAME}]==])\n")
  string(APPEND lines "set(KOB_DEBUG_ROOT [==[${KOB_DEBUG_INFO_DIR}]==])\n")
  string(APPEND lines "include([==[${KOB_DEBUG_INFO_SCRIPT}]==])\n")
  set(depends "${plist}" "${KOB_DEBUG_INFO_SCRIPT}")
  foreach(item IN LISTS ARG_RESOURCES)
    string(APPEND lines "file(COPY [==[${item}]==] DESTINATION [==[${bundle}/Contents/Resources]==] ${perms})\n")
    list(APPEND depends "${item}")
  endforeach()
  foreach(dir IN LISTS ARG_RESOURCE_DIRS)
    string(APPEND lines "file(COPY [==[${dir}/]==] DESTINATION [==[${bundle}/Contents/Resources]==] ${perms} ${dir_perms})\n")
    file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS "${dir}/*")
    list(APPEND depends ${dir_files})
  endforeach()
  # Written only when its text changes, so that configuring again (as each
  # scripts/demo does) does not assemble the bundle again under a running test.
  file(WRITE "${script}.new" "${lines}")
  configure_file("${script}.new" "${script}" COPYONLY)

  set(stamp "${work}/assembled.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DKOB_EXECUTABLE=$<TARGET_FILE:${ARG_EXECUTABLE}>" -P "${script}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${ARG_EXECUTABLE} ${depends} "${script}" ${ARG_RESOURCE_TARGETS}
    COMMENT "Assembling ${ARG_NAME}.app"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${stamp}")
  set_target_properties(${target} PROPERTIES KOB_BUNDLE_PATH "${bundle}")
endfunction()
