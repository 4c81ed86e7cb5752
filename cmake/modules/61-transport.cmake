# Test programs of the HTTPS transport and the answer parser (the look contract's test is
# picked up by its module).
if(BUILD_TESTING)
    lumivane_test(deepseek_transport_test tests/deepseek_transport_test.cpp LIBS lv_deepseek)
endif()
