#pragma once

namespace reder::compat {

// Polymorphic root of the module's long-lived objects.
class control_base {
public:
    virtual ~control_base() = default;
};

}  // namespace reder::compat
