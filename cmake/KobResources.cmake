# The program's resources, built from their sources in resources/ by the
# tool kob-make-strings (bootstrapper/tools/MakeStrings.cpp):
#   - Strings.bin, the string tables of every locale, into KOB_RESOURCES_BUILD_DIR;
#   - the "BTS" and "AGT" error-message tables, compiled into the
#     bootstrapper library as generated/bootstrapper/ErrorTables.cpp.
# For the bundle assembly:
#   KOB_STRINGS_BIN            the built Strings.bin
#   KOB_SETTINGS_JSON          resources/Settings.json (the setup program)
#   KOB_SETTINGS_JSON_LAUNCHER resources/Settings.Launcher.json (IsLauncher true)
#   KOB_SETTINGS_JSON_GAMES    resources/Settings.Games.json (a game map)
#   KOB_APP_RESOURCE_FILES     both of them (copy into Contents/Resources)
#   KOB_INFO_PLIST_SETUP / KOB_INFO_PLIST_LAUNCHER
#                              Info.plist templates (configure_file with
#                              KOB_BUNDLE_EXECUTABLE, KOB_BUNDLE_VERSION)
#   target kob_resources       builds Strings.bin (add_dependencies on it)
# Included from bootstrapper/CMakeLists.txt after the library is defined.

set(KOB_RESOURCES_SOURCE_DIR ${PROJECT_SOURCE_DIR}/resources CACHE INTERNAL "")
set(KOB_RESOURCES_BUILD_DIR ${PROJECT_BINARY_DIR}/resources CACHE INTERNAL "")
set(KOB_STRINGS_BIN ${KOB_RESOURCES_BUILD_DIR}/Strings.bin CACHE INTERNAL "")
set(KOB_SETTINGS_JSON ${KOB_RESOURCES_SOURCE_DIR}/Settings.json CACHE INTERNAL "")
set(KOB_SETTINGS_JSON_LAUNCHER ${KOB_RESOURCES_SOURCE_DIR}/Settings.Launcher.json CACHE INTERNAL "")
set(KOB_SETTINGS_JSON_GAMES ${KOB_RESOURCES_SOURCE_DIR}/Settings.Games.json CACHE INTERNAL "")
set(KOB_APP_RESOURCE_FILES ${KOB_SETTINGS_JSON} ${KOB_STRINGS_BIN} CACHE INTERNAL "")
set(KOB_INFO_PLIST_SETUP ${KOB_RESOURCES_SOURCE_DIR}/Info-Setup.plist.in CACHE INTERNAL "")
set(KOB_INFO_PLIST_LAUNCHER ${KOB_RESOURCES_SOURCE_DIR}/Info-Launcher.plist.in CACHE INTERNAL "")

if(NOT TARGET kob-make-strings)
  add_executable(kob-make-strings ${PROJECT_SOURCE_DIR}/bootstrapper/tools/MakeStrings.cpp)
  target_compile_options(kob-make-strings PRIVATE ${KOB_WARNINGS})
  target_link_libraries(kob-make-strings PRIVATE json)
endif()

file(GLOB _kob_string_sources CONFIGURE_DEPENDS ${KOB_RESOURCES_SOURCE_DIR}/strings/*.json)
add_custom_command(
  OUTPUT ${KOB_STRINGS_BIN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KOB_RESOURCES_BUILD_DIR}
  COMMAND kob-make-strings strings ${KOB_RESOURCES_SOURCE_DIR}/strings/locales.json
          ${KOB_RESOURCES_SOURCE_DIR}/strings ${KOB_STRINGS_BIN}
  DEPENDS kob-make-strings ${_kob_string_sources}
  COMMENT "Compiling the string tables into Strings.bin"
  VERBATIM)
add_custom_target(kob_resources ALL DEPENDS ${KOB_STRINGS_BIN})

set(_kob_error_tables ${PROJECT_BINARY_DIR}/generated/bootstrapper/ErrorTables.cpp)
file(GLOB_RECURSE _kob_error_sources CONFIGURE_DEPENDS ${KOB_RESOURCES_SOURCE_DIR}/errors/*.json)
add_custom_command(
  OUTPUT ${_kob_error_tables}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/bootstrapper
  COMMAND kob-make-strings errors ${KOB_RESOURCES_SOURCE_DIR}/errors ${_kob_error_tables}
  DEPENDS kob-make-strings ${_kob_error_sources}
  COMMENT "Compiling the error-message tables"
  VERBATIM)
if(TARGET bootstrapper)
  target_sources(bootstrapper PRIVATE ${_kob_error_tables})
  # The suites of the resources read the built Strings.bin and the sources.
  foreach(_suite LocalizationTest SettingsTest ErrorMessagesTest BundleResourcesTest StringsCompilerTest)
    if(TARGET bootstrapper_${_suite})
      add_dependencies(bootstrapper_${_suite} kob_resources kob-make-strings)
      target_compile_definitions(bootstrapper_${_suite} PRIVATE
        KOB_STRINGS_BIN="${KOB_STRINGS_BIN}"
        KOB_RESOURCES_SOURCE_DIR="${KOB_RESOURCES_SOURCE_DIR}"
        KOB_MAKE_STRINGS="$<TARGET_FILE:kob-make-strings>")
    endif()
  endforeach()
endif()
