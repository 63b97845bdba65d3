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

# One GoogleTest program registered with CTest; ENVIRONMENT holds VAR=VALUE entries set for
# every test of the program.
function(kova_add_test_program name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    if(NOT T_SOURCES)
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                          Threads::Threads)
    target_compile_definitions(${name} PRIVATE KOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${T_ENVIRONMENT}"
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# A plug-in module: a shared library that links the static core library and exports only its
# host entry points (mark them KOVA_MODULE_EXPORT; EXPORTS lists the exported C names or
# patterns, by default the host's Lib* entry points). Everything else, the core library's
# allocation operators included, stays local to the module, so each module binds its own.
function(kova_add_plugin_module name)
    cmake_parse_arguments(M "" "" "SOURCES;LIBS;EXPORTS" ${ARGN})
    if(NOT M_EXPORTS)
        set(M_EXPORTS "Lib*" "CanAutoDefer")
    endif()
    list(JOIN M_EXPORTS "; " exported)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
    file(WRITE ${script} "{\n  global: ${exported};\n  local: *;\n};\n")
    add_library(${name} SHARED ${M_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON
                                             LINK_DEPENDS ${script})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${name} PRIVATE KOVA_BUILDING_MODULE=1)
    target_link_libraries(${name} PRIVATE ${M_LIBS} kovacore)
    target_link_options(${name} PRIVATE "LINKER:--version-script=${script}"
                        "LINKER:--exclude-libs,ALL" "LINKER:-Bsymbolic" "LINKER:--no-undefined")
endfunction()
