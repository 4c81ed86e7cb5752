# MCP stdio service.
lumivane_module(mcp_server DEPS lv_config)
target_link_libraries(lumivane-engine PRIVATE lv_mcp_server)
