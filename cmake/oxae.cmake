# Helpers shared by every folder's CMakeLists.txt.

# oxae_library(name
#   PORTABLE  sources that need no third-party library (also compiled by mingw-check)
#   HOST      portable sources that need a third-party library (OpenSSL, Boost, ...)
#   LINUX     the Linux backend
#   WINDOWS   the Windows backend (compiled by mingw-check only)
#   LINK      what the library may use (targets or libraries; ignored by mingw-check)
#   MINGW_LINK our own libraries whose include folders mingw-check needs)
function(oxae_library name)
  cmake_parse_arguments(ARG "" "" "PORTABLE;HOST;LINUX;WINDOWS;LINK;MINGW_LINK" ${ARGN})
  if(OXAE_MINGW_CHECK)
    add_library(${name} OBJECT ${ARG_PORTABLE} ${ARG_WINDOWS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_definitions(${name} PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
    foreach(dep ${ARG_MINGW_LINK})
      target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
    return()
  endif()
  add_library(${name} STATIC ${ARG_PORTABLE} ${ARG_HOST} ${ARG_LINUX})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# mingw-check sees header-only dependencies through a staging folder, never the
# Linux system include path.
function(oxae_stage_headers)
  set(staging ${CMAKE_BINARY_DIR}/staging/include)
  file(MAKE_DIRECTORY ${staging})
  foreach(entry nlohmann turbojpeg.h zip.h zipconf.h)
    if(EXISTS /usr/include/${entry} AND NOT EXISTS ${staging}/${entry})
      file(COPY /usr/include/${entry} DESTINATION ${staging})
    endif()
  endforeach()
  if(EXISTS /usr/include/boost AND NOT EXISTS ${staging}/boost)
    file(CREATE_LINK /usr/include/boost ${staging}/boost SYMBOLIC)
  endif()
  oxae_stage_openssl(${staging})
  include_directories(SYSTEM ${staging})
endfunction()

# OpenSSL's headers are the same for every target except the two its build generates.
# Debian's opensslconf.h only pulls in configuration.h, and that one describes LP64
# Linux: BN_ULONG is unsigned long, which is 32 bits wide on 64-bit Windows (LLP64).
# The staged copy declares SIXTY_FOUR_BIT instead, as OpenSSL's own mingw64 and
# VC-WIN64A builds do. Its other differences (which engines and platform features were
# built) touch no API we use.
function(oxae_stage_openssl staging)
  set(generated /usr/include/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/openssl)
  set(configuration ${generated}/configuration.h)
  if(NOT EXISTS /usr/include/openssl/ssl.h OR NOT EXISTS ${configuration})
    message(FATAL_ERROR "OpenSSL headers not found: install libssl-dev (scripts/deps)")
  endif()
  if(NOT EXISTS ${staging}/openssl/ssl.h)
    file(COPY /usr/include/openssl DESTINATION ${staging})
  endif()
  file(COPY ${generated}/opensslconf.h DESTINATION ${staging}/openssl)

  file(READ ${configuration} text)
  set(lp64 "#  define SIXTY_FOUR_BIT_LONG\n")
  set(llp64 "#  undef SIXTY_FOUR_BIT\n")
  string(FIND "${text}" "${lp64}" lp64At)
  string(FIND "${text}" "${llp64}" llp64At)
  if(lp64At EQUAL -1 OR llp64At EQUAL -1)
    message(FATAL_ERROR "${configuration} does not have the expected LP64 settings; "
                        "the Windows copy in ${staging}/openssl cannot be made")
  endif()
  string(REPLACE "${llp64}" "#  define SIXTY_FOUR_BIT\n" text "${text}")
  string(REPLACE "${lp64}" "#  undef SIXTY_FOUR_BIT_LONG\n" text "${text}")
  # Written only when it changes, so a reconfigure does not rebuild every OpenSSL user.
  file(WRITE ${CMAKE_BINARY_DIR}/staging/configuration.h.new "${text}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/staging/configuration.h.new ${staging}/openssl/configuration.h
       ONLY_IF_DIFFERENT)
endfunction()

# oxae_test(name SOURCES ... LINK ... [LABELS ...] [DEFINITIONS ...] [PROPERTIES ...])
# A test left out by OXAE_TEST_LABELS is not a target at all.
function(oxae_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;LABELS;DEFINITIONS;PROPERTIES" ${ARGN})
  if(OXAE_TEST_LABELS)
    set(wanted FALSE)
    foreach(label ${ARG_LABELS})
      if(label IN_LIST OXAE_TEST_LABELS)
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      return()
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  # One label per test: gtest_discover_tests would split a list.
  set(label unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label} ${ARG_PROPERTIES})
endfunction()

# oxae_embed(target FUNCTION name FILES name=path...): compiles the files into target,
# reachable through  std::optional<std::string_view> name(std::string_view).
function(oxae_embed target)
  cmake_parse_arguments(ARG "" "FUNCTION" "FILES" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}.cpp)
  set(depends)
  foreach(spec ${ARG_FILES})
    string(REGEX REPLACE "^[^=]*=" "" path ${spec})
    list(APPEND depends ${path})
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND oxae-embed ${output} ${ARG_FUNCTION} ${ARG_FILES}
    DEPENDS oxae-embed ${depends}
    COMMENT "Embedding ${ARG_FUNCTION}")
  target_sources(${target} PRIVATE ${output})
endfunction()
