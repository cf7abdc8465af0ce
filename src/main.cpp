// EkkE service entry point: no arguments, no environment; the working directory is
// the data root and the service listens on port 47821.
#include <iostream>

#include "app/startup.hpp"

int main() {
    try {
        return ekke::app::run_service(ekke::app::ServiceConfig{}, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}
