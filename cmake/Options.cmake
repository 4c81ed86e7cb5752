# Warning and sanitizer options as one INTERFACE target, linked PRIVATE to every target.
add_library(lumivane_options INTERFACE)
target_compile_options(lumivane_options INTERFACE -Wall -Wextra -Wpedantic)

option(LUMIVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(LUMIVANE_SANITIZE)
    set(SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_compile_options(lumivane_options INTERFACE ${SAN_FLAGS})
    target_link_options(lumivane_options INTERFACE ${SAN_FLAGS})
endif()
