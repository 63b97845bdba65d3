# Shared build helpers. Every target sees the repository root as its include root,
# so includes read "core/memory.h", "platform/kova/valloc.h".

# Sources of one folder, split into library sources and test sources (the *_test.cpp files and
# the folder's testing/ helpers). Not recursive: a subfolder is a library of its own, with its
# own CMakeLists.txt and dependencies, never folded silently into its parent.
function(kova_glob_sources dir out_sources out_tests)
    file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/testing/*.cpp")
    set(sources "")
    set(tests "")
    foreach(f IN LISTS all)
        if(f MATCHES "_test\\.cpp$" OR f MATCHES "/testing/")
            list(APPEND tests ${f})
        else()
            list(APPEND sources ${f})
        endif()
    endforeach()
    set(${out_sources} ${sources} PARENT_SCOPE)
    set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()

# The test programs share one precompiled header of GoogleTest and GoogleMock. Optimised builds
# go without it: there GCC 12's string bounds checks report false positives in a few tests only
# when the header comes first.
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|)$")
    set(KOVA_TEST_PCH_DEFAULT ON)
else()
    set(KOVA_TEST_PCH_DEFAULT OFF)
endif()
option(KOVA_TEST_PCH "Precompile the GoogleTest headers of the test programs"
       ${KOVA_TEST_PCH_DEFAULT})

# The main of every test program (test_main.cpp), also the carrier of the precompiled header that
# every test program reuses: all are built with the same flags, so it is compiled once.
function(kova_add_test_support)
    # The tests' path to their fixtures, in a header of its own rather than on every test's
    # command line: a define there would give each checkout's test objects another cache key.
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/kova_source_dir.h
         CONTENT "#pragma once\n#define KOVA_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\"\n")
    add_library(kova_test_main OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_main.cpp)
    target_link_libraries(kova_test_main PUBLIC GTest::gtest GTest::gmock)
    if(NOT KOVA_TEST_PCH)
        return()
    endif()
    target_precompile_headers(kova_test_main PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    # Compiled as the test executables are (-fPIE, not a library's -fPIC): a precompiled header
    # made with other code-generation flags is refused.
    set_target_properties(kova_test_main PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(kova_test_main PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
endfunction()

# How one CTest entry of a GoogleTest program ends: the test main exits with 77 when every case
# it ran skipped.
function(_kova_gtest_entry_properties entry labels)
    set_tests_properties(${entry} PROPERTIES LABELS "${labels}" SKIP_RETURN_CODE 77)
endfunction()

# The arguments every entry passes: failures only on the console (ctest --output-on-failure
# then shows the failing case's name and message, not a line per passing case), and a result
# file per entry for the case totals that make test prints.
function(_kova_gtest_arguments entry out)
    set(${out} --gtest_brief=1 --gtest_color=no
        --gtest_output=xml:${PROJECT_BINARY_DIR}/test-results/${entry}.xml PARENT_SCOPE)
endfunction()

# One GoogleTest program, registered with CTest as one entry, or as SHARDS entries that split
# its cases through GoogleTest's own sharding: starting a process per case costs more than
# most cases. Cases that need a process of their own are registered with kova_add_test_run,
# and the program's own entries leave them out.
function(kova_add_test_program name)
    cmake_parse_arguments(T "" "SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_SOURCES)
        return()
    endif()
    if(NOT T_SHARDS)
        set(T_SHARDS 1)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}
                               ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PRIVATE ${T_LIBS} kova_test_main Threads::Threads)
    # GCC 12 at -O2 and above reports "literal" + std::string, once inlined, as an overlapping
    # copy, a known false positive of that release; the tests build their names and paths that
    # way throughout. The libraries and the tool keep the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
    endif()
    if(KOVA_TEST_PCH)
        target_precompile_headers(${name} REUSE_FROM kova_test_main)
    endif()
    set_property(TARGET ${name} PROPERTY KOVA_TEST_LABELS "${T_LABELS}")

    # The filters of the program's own runs, known once every CMakeLists.txt has been read.
    set(own_runs "$<TARGET_PROPERTY:${name},KOVA_TEST_OWN_RUNS>")
    set(exclude "$<$<BOOL:${own_runs}>:--gtest_filter=-$<JOIN:${own_runs},:>>")
    foreach(index RANGE 1 ${T_SHARDS})
        if(T_SHARDS EQUAL 1)
            set(entry ${name})
        else()
            set(entry ${name}_${index}of${T_SHARDS})
        endif()
        _kova_gtest_arguments(${entry} args)
        add_test(NAME ${entry} COMMAND ${name} ${args} ${exclude}
                 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        _kova_gtest_entry_properties(${entry} "${T_LABELS}")
        if(T_SHARDS GREATER 1)
            math(EXPR shard "${index} - 1")
            set_tests_properties(${entry} PROPERTIES ENVIRONMENT
                                 "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
        endif()
    endforeach()
endfunction()

# Some cases of a test program, run in a process of their own: cases that need an environment
# variable read once per process (set it with set_tests_properties(NAME PROPERTIES ENVIRONMENT
# ...)) or a one-time initialisation nothing before them has done. The program's own entries
# leave out the cases of FILTER, or those of EXCLUDE when only some of them need the run, or
# none with ALSO_IN_PROGRAM (cases meant to run both ways).
function(kova_add_test_run name)
    cmake_parse_arguments(R "ALSO_IN_PROGRAM" "PROGRAM;FILTER;EXCLUDE" "" ${ARGN})
    if(NOT TARGET ${R_PROGRAM})
        return()
    endif()
    if(NOT R_EXCLUDE)
        set(R_EXCLUDE ${R_FILTER})
    endif()
    if(NOT R_ALSO_IN_PROGRAM)
        set_property(TARGET ${R_PROGRAM} APPEND PROPERTY KOVA_TEST_OWN_RUNS "${R_EXCLUDE}")
    endif()
    get_target_property(labels ${R_PROGRAM} KOVA_TEST_LABELS)
    if(NOT labels)
        set(labels "")
    endif()
    _kova_gtest_arguments(${name} args)
    get_target_property(dir ${R_PROGRAM} BINARY_DIR)
    add_test(NAME ${name} COMMAND ${R_PROGRAM} ${args} --gtest_filter=${R_FILTER}
             WORKING_DIRECTORY ${dir})
    _kova_gtest_entry_properties(${name} "${labels}")
endfunction()

# A plug-in module: a shared library that links the static core library and exports only its
# host entry points (mark them KOVA_MODULE_EXPORT; EXPORTS lists the exported C names or
# patterns, by default the host's Lib* entry points). Everything else, the core library's
# allocation operators included, stays local to the module, so each module binds its own.
# Modules are placed in <build>/modules, where the kova tool finds them by stem. NO_CORE: a
# module of the platform stand-ins, which links no library of the system.
function(kova_add_plugin_module name)
    cmake_parse_arguments(M "NO_CORE" "" "SOURCES;LIBS;EXPORTS" ${ARGN})
    if(NOT M_EXPORTS)
        set(M_EXPORTS "Lib*" "CanAutoDefer")
    endif()
    list(JOIN M_EXPORTS "; " exported)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
    file(WRITE ${script} "{\n  global: ${exported};\n  local: *;\n};\n")
    add_library(${name} SHARED ${M_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON
                                             LINK_DEPENDS ${script}
                                             LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${name} PRIVATE KOVA_BUILDING_MODULE=1)
    if(M_NO_CORE)
        target_link_libraries(${name} PRIVATE ${M_LIBS})
    else()
        target_link_libraries(${name} PRIVATE ${M_LIBS} kovacore)
    endif()
    target_link_options(${name} PRIVATE "LINKER:--version-script=${script}"
                        "LINKER:--exclude-libs,ALL" "LINKER:-Bsymbolic")
    # clang's sanitizer and coverage runtimes live in the program, not in shared objects.
    if(NOT KOVA_FUZZ)
        target_link_options(${name} PRIVATE "LINKER:--no-undefined")
    endif()
    kova_runtime_target(${name})
endfunction()

# A target that the demonstration needs at run time without linking it: a module, a library
# loaded with dlopen, a helper program a step runs. make run builds exactly these with the tool.
# BESIDE_TOOL: the library's loader looks next to the kova tool, so it is also copied there.
function(kova_runtime_target target)
    cmake_parse_arguments(R "BESIDE_TOOL" "" "" ${ARGN})
    set_property(GLOBAL APPEND PROPERTY KOVA_RUNTIME_TARGETS ${target})
    if(R_BESIDE_TOOL)
        add_custom_target(${target}_beside_tool ALL
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools/kova
            COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}>
                    ${CMAKE_BINARY_DIR}/tools/kova/
            DEPENDS ${target})
        set_property(GLOBAL APPEND PROPERTY KOVA_RUNTIME_TARGETS ${target}_beside_tool)
    endif()
endfunction()

# kova_demo: what make run's demonstration runs, the kova tool and every target registered with
# kova_runtime_target, and none of the test programs. Called once every CMakeLists.txt has been
# read.
function(kova_add_demo_target)
    get_property(targets GLOBAL PROPERTY KOVA_RUNTIME_TARGETS)
    add_custom_target(kova_demo)
    add_dependencies(kova_demo kova ${targets})
endfunction()
