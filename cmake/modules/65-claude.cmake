# Claude Code client: the test that drives a fake `claude` which starts the real engine as
# its MCP server.

if(BUILD_TESTING AND TARGET claude_cli_test)
    add_dependencies(claude_cli_test lumivane-engine)
    target_compile_definitions(claude_cli_test PRIVATE
        LUMIVANE_MCP_BRIDGE_FIXTURE="${CMAKE_SOURCE_DIR}/tests/fixtures/mcp/Lumivane_DeepSeek.py")
    # The engine started as MCP server embeds Python, whose allocations live until exit.
    set(claude_env_file "${CMAKE_CURRENT_BINARY_DIR}/claude_tests_env.cmake")
    file(WRITE "${claude_env_file}"
        "if(DEFINED claude_cli_test_TESTS)\n"
        "  set_tests_properties(\${claude_cli_test_TESTS} PROPERTIES ENVIRONMENT "
        "\"LUMIVANE_TEST=1;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/fixtures/mcp/lsan.supp:print_suppressions=0\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${claude_env_file}")
endif()
