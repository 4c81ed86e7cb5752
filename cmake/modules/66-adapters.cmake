# Tests of the AI command-line adapters. The snapshot tests start the embedded Python of the
# MCP service (through the fake bridge script), whose never-freed allocations LeakSanitizer
# is told to ignore.
if(BUILD_TESTING AND TARGET cli_adapters_test)
    target_compile_definitions(cli_adapters_test PRIVATE
        LUMIVANE_MCP_BRIDGE_FIXTURE="${CMAKE_SOURCE_DIR}/tests/fixtures/mcp/Lumivane_DeepSeek.py")
    set(adapters_env_file "${CMAKE_CURRENT_BINARY_DIR}/adapters_tests_env.cmake")
    file(WRITE "${adapters_env_file}"
        "if(DEFINED cli_adapters_test_TESTS)\n"
        "  set_tests_properties(\${cli_adapters_test_TESTS} PROPERTIES ENVIRONMENT \"LUMIVANE_TEST=1;"
        "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/fixtures/mcp/lsan.supp:print_suppressions=0\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${adapters_env_file}")
endif()
