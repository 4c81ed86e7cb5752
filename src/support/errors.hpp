// Error kinds of the engine. Each carries the one German message the system shows;
// kind() is the identifier the command boundary prints in front of it.
#pragma once

#include <stdexcept>
#include <string>

namespace lumivane {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept = 0;
};

#define LUMIVANE_ERROR_KIND(Name, Base)                                   \
    class Name : public Base {                                            \
    public:                                                               \
        using Base::Base;                                                 \
        const char* kind() const noexcept override { return #Name; }      \
    };

LUMIVANE_ERROR_KIND(ValueError, Error)
LUMIVANE_ERROR_KIND(RuntimeError, Error)
LUMIVANE_ERROR_KIND(OSError, Error)
LUMIVANE_ERROR_KIND(FileNotFoundError, OSError)
LUMIVANE_ERROR_KIND(PermissionError, OSError)
LUMIVANE_ERROR_KIND(TimeoutError, OSError)
LUMIVANE_ERROR_KIND(DeepSeekError, RuntimeError)

#undef LUMIVANE_ERROR_KIND

}  // namespace lumivane
