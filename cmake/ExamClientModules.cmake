# ec_add_module(<name> [DEPS <targets...>])
# One static library per subsystem folder, built from every .cpp in it.
# Targets are named ec_<name>; includes are relative to the repository root
# ("foundation/uLogger.h").
function(ec_add_module name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    # A folder without sources yet is a header-only interface library.
    set(scope PUBLIC)
    if(srcs)
        add_library(ec_${name} STATIC ${srcs})
    else()
        add_library(ec_${name} INTERFACE)
        set(scope INTERFACE)
    endif()
    target_include_directories(ec_${name} ${scope} ${CMAKE_SOURCE_DIR})
    target_compile_definitions(ec_${name} ${scope}
        EC_VERSION_TEXT="${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${PROJECT_VERSION_TWEAK}")
    if(ARG_DEPS)
        target_link_libraries(ec_${name} ${scope} ${ARG_DEPS})
    endif()
endfunction()

# ec_browser_test_env(<out-var>)
# Sanitizer settings for a test process that hosts the browser engine (in
# itself or in a client it starts). libQt6WebEngineCore is not built by us and
# not instrumented: its own allocator frees some objects through a base of a
# different size (an ASan new-delete-type-mismatch wholly inside the library)
# and it keeps objects (its own, libudev's and libfontconfig's) until exit.
# Only those two findings are silenced, and only in these processes; every
# other ASan check and every leak in our code still fails the test. Libraries
# stay mapped until exit there (tests/support/KeepLibraries.c), so a leak in
# one the engine loads and unloads (Mesa's GL driver) is still named.
function(ec_browser_test_env out)
    set(env)
    if(EXAMCLIENT_SANITIZE STREQUAL "asan")
        # The preloaded library comes before ASan's runtime, which ASan checks.
        list(APPEND env "ASAN_OPTIONS=new_delete_type_mismatch=0:verify_asan_link_order=0"
            "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan-browser.supp:print_suppressions=0"
            "LD_PRELOAD=${CMAKE_BINARY_DIR}/tests/libec_keeplibs.so")
    endif()
    set(${out} ${env} PARENT_SCOPE)
endfunction()

# ec_browser_tests_skipped(<out-var>)
# True in the ThreadSanitizer build: the uninstrumented browser engine's
# threads hand our objects over through locks TSan cannot see, so every test
# that hosts it reports races that are not there. Those tests are left out of
# that build (they run in the default and ASan builds).
function(ec_browser_tests_skipped out)
    if(EXAMCLIENT_SANITIZE STREQUAL "tsan")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# ec_add_test(<module> [BROWSER] [LIBS <targets...>] [DEPENDS <targets...>] [ENV <k=v...>]
#             [LABELS <l...>] [TIMEOUT <seconds>])
# One GoogleTest executable per folder of tests/, built from every .cpp in it;
# each test may run TIMEOUT seconds (300 unless given). BROWSER marks tests
# that host the browser engine (see ec_browser_test_env).
# Tests get EC_SOURCE_DIR, EC_BUILD_DIR and EC_SEAT_DIR as compile definitions.
function(ec_add_test module)
    cmake_parse_arguments(ARG "BROWSER" "TIMEOUT" "LIBS;DEPENDS;ENV;LABELS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(ARG_BROWSER)
        ec_browser_tests_skipped(skip)
        if(skip)
            message(STATUS "test_${module}: hosts the browser engine, left out of the ThreadSanitizer build")
            return()
        endif()
        ec_browser_test_env(browser_env)
        list(APPEND ARG_ENV ${browser_env})
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    set(exe test_${module})
    add_executable(${exe} ${srcs})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${exe} PRIVATE
        EC_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        EC_BUILD_DIR="${CMAKE_BINARY_DIR}"
        EC_SEAT_DIR="${EC_SEAT_DIR}")
    if(ARG_DEPENDS)
        add_dependencies(${exe} ${ARG_DEPENDS})
    endif()
    if(ARG_BROWSER AND EXAMCLIENT_SANITIZE STREQUAL "asan")
        add_dependencies(${exe} ec_keeplibs)
    endif()
    # Environment goes through `cmake -E env` as the test launcher: list-valued
    # test properties lose their separators in test discovery.
    if(ARG_ENV)
        set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${ARG_ENV}")
    endif()
    set(labels ${module} ${ARG_LABELS})
    list(GET labels 0 label)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${label}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
