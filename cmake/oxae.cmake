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
  foreach(entry nlohmann turbojpeg.h)
    if(EXISTS /usr/include/${entry} AND NOT EXISTS ${staging}/${entry})
      file(COPY /usr/include/${entry} DESTINATION ${staging})
    endif()
  endforeach()
  if(EXISTS /usr/include/boost AND NOT EXISTS ${staging}/boost)
    file(CREATE_LINK /usr/include/boost ${staging}/boost SYMBOLIC)
  endif()
  include_directories(SYSTEM ${staging})
endfunction()

# oxae_test(name SOURCES ... LINK ... [LABELS ...] [PROPERTIES ...])
function(oxae_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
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
