# The registry's tests also run the `connections` command through the built engine.
if(BUILD_TESTING AND TARGET cli_registry_test)
    add_dependencies(cli_registry_test lumivane-engine)
endif()
