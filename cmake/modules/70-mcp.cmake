# MCP stdio service, hosting the Resolve bridge script in Debian's embedded Python 3.
# Pinned: the PATH of development machines may put another Python (pyenv) first.
set(PYTHON_EXECUTABLE /usr/bin/python3)
set(Python3_EXECUTABLE /usr/bin/python3)
find_package(pybind11 REQUIRED)

# The bridge host: the one part of the engine that links Python, a module of its own that the
# service opens beside the running program (runtime_module.hpp), so that no other command
# loads the Python runtime at start-up. The installer payload carries it beside the engine.
add_library(lumivane_bridge_host MODULE src/lumivane/mcp_bridge_host.cpp)
set_target_properties(lumivane_bridge_host PROPERTIES
    PREFIX "" OUTPUT_NAME lumivane-bridge-host SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
    # pybind11's types are hidden; only the entry point is exported.
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(lumivane_bridge_host PRIVATE lv_support pybind11::embed lumivane_options)
# Static code linked into a module must be position-independent.
set_target_properties(lv_support PROPERTIES POSITION_INDEPENDENT_CODE ON)

target_sources(lv_support PRIVATE src/support/runtime_module.cpp)
lumivane_module(mcp_server
    DEPS lv_config lv_imageio
    LIBS ${CMAKE_DL_LIBS}
    SOURCES src/lumivane/mcp_transport.cpp)
# Whatever links the service needs the module built beside it.
add_dependencies(lv_mcp_server lumivane_bridge_host)
target_link_libraries(lumivane-engine PRIVATE lv_mcp_server)

if(BUILD_TESTING)
    # The embedded interpreter keeps its allocations until the process ends; LeakSanitizer
    # is told to ignore those (and only those) in every test that starts it.
    set(LUMIVANE_MCP_LSAN "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/fixtures/mcp/lsan.supp:print_suppressions=0")

    # The unit test looks into the interpreter that the module starts (the same libpython).
    target_link_libraries(mcp_server_test PRIVATE pybind11::embed)
    lumivane_test(mcp_engine_test tests/mcp_engine_test.cpp LIBS lv_support)
    add_dependencies(mcp_engine_test lumivane-engine)

    # gtest_discover_tests lists the test names only when ctest runs; this include file
    # runs after its own and sets the environment of each of them.
    set(mcp_env_file "${CMAKE_CURRENT_BINARY_DIR}/mcp_tests_env.cmake")
    file(WRITE "${mcp_env_file}" "")
    foreach(mcp_test mcp_server_test mcp_engine_test)
        if(TARGET ${mcp_test})
            target_compile_definitions(${mcp_test} PRIVATE
                LUMIVANE_MCP_BRIDGE_FIXTURE="${CMAKE_SOURCE_DIR}/tests/fixtures/mcp/Lumivane_DeepSeek.py")
            file(APPEND "${mcp_env_file}"
                "if(DEFINED ${mcp_test}_TESTS)\n"
                "  set_tests_properties(\${${mcp_test}_TESTS} PROPERTIES ENVIRONMENT \"LUMIVANE_TEST=1;${LUMIVANE_MCP_LSAN}\")\n"
                "endif()\n")
        endif()
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${mcp_env_file}")

    # Bridge host modules as another build could leave them beside a running engine.
    foreach(variant other_build unmarked null_entry)
        add_library(standin_bridge_host_${variant} MODULE tests/fixtures/mcp/standin_bridge_host.cpp)
        string(TOUPPER "STANDIN_${variant}" variant_definition)
        set_target_properties(standin_bridge_host_${variant} PROPERTIES
            PREFIX "" OUTPUT_NAME "standin-${variant}" SUFFIX ".so"
            LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/standin-bridge-hosts")
        target_compile_definitions(standin_bridge_host_${variant} PRIVATE ${variant_definition})
        target_include_directories(standin_bridge_host_${variant} PRIVATE src)
        target_link_libraries(standin_bridge_host_${variant} PRIVATE nlohmann_json::nlohmann_json)
        add_dependencies(mcp_engine_test standin_bridge_host_${variant})
    endforeach()
    target_compile_definitions(mcp_engine_test PRIVATE
        LUMIVANE_STANDIN_HOSTS="${CMAKE_BINARY_DIR}/standin-bridge-hosts")

    # The official MCP TypeScript SDK clients (tests/mcp_clients, installed by scripts/setup)
    # drive the real engine over stdio against the fake bridge script.
    find_program(LUMIVANE_NODE node)
    if(LUMIVANE_NODE)
        foreach(client sdk v2)
            add_test(NAME mcp_clients_${client}
                COMMAND ${LUMIVANE_NODE} ${CMAKE_SOURCE_DIR}/tests/mcp_clients/run_client.mjs
                        ${client} $<TARGET_FILE:lumivane-engine>
                        ${CMAKE_SOURCE_DIR}/tests/fixtures/mcp/Lumivane_DeepSeek.py)
            set_tests_properties(mcp_clients_${client} PROPERTIES
                SKIP_RETURN_CODE 77
                ENVIRONMENT "LUMIVANE_TEST=1;${LUMIVANE_MCP_LSAN}")
        endforeach()
    endif()
endif()
