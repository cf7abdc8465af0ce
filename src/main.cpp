// EkkE service entry point: no arguments, no environment; the working directory is
// the data root and the service listens on port 47821.
#include <iostream>

#include "startup.hpp"

int main() {
    try {
        return ekke::run_service(ekke::ServiceConfig{}, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}
