# Model connections: the look contract, the HTTPS transport and the HTTP clients, the AI
# command-line programs, and the result review.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

target_sources(lv_support PRIVATE src/support/base64.cpp)
lumivane_module(ai_schema)
lumivane_module(deepseek DEPS lv_ai_schema lv_imageio
    LIBS Threads::Threads ${CMAKE_DL_LIBS}
    SOURCES src/lumivane/deepseek_transport.cpp src/lumivane/deepseek_json.cpp src/lumivane/deepseek_curl.cpp)
# libcurl is opened at the first request (deepseek_curl.cpp), so only its headers are used here;
# commands that never reach a model start without the HTTP and TLS libraries.
target_include_directories(lv_deepseek PRIVATE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
if(BUILD_TESTING)
    # The test decodes the Base64 images of requests with OpenSSL as an independent decoder.
    target_link_libraries(deepseek_test PRIVATE OpenSSL::Crypto)
endif()
lumivane_module(cli_registry DEPS lv_config)
lumivane_module(claude_cli DEPS lv_deepseek lv_config)
lumivane_module(cli_adapters DEPS lv_deepseek lv_cli_registry lv_claude_cli lv_mcp_server lv_config)
lumivane_module(ai_clients DEPS lv_deepseek lv_config lv_cli_adapters)
lumivane_module(review DEPS lv_deepseek lv_ai_clients lv_config)

# Further test programs of these modules, each declared by its own fragment
# cmake/modules/61-*.cmake … 69-*.cmake.
