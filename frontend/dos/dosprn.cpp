// DOS printer devices of the stand-in layer.
#include "frontend/dos/dosprn.h"
#include "frontend/dos/dosprn_internal.h"

#include <strings.h>

#include <string>

namespace {

// Opens streams by name, sending the printer device names to a replaceable path for each port and
// passing other names to fopen unchanged.
const char *const factory_paths[2] = {"/dev/lp0", "/dev/lp1"};
std::string port_paths[2] = {factory_paths[0], factory_paths[1]};

bool is_device(const char *name, const char *device)
{
    const std::string n(name);
    // The whole name must match, so "lpt1:" is the device while "PRN.TXT" is an ordinary file.
    return strcasecmp(n.c_str(), device) == 0 || strcasecmp(n.c_str(), (std::string(device) + ":").c_str()) == 0;
}

}  // namespace

FILE *dosprn_fopen(const char *name, const char *mode)
{
    if (name == nullptr) {
        return nullptr;
    }
    if (is_device(name, "PRN") || is_device(name, "LPT1")) {
        return std::fopen(port_paths[0].c_str(), mode);
    }
    if (is_device(name, "LPT2")) {
        return std::fopen(port_paths[1].c_str(), mode);
    }
    return std::fopen(name, mode);
}

void dosprn_set_port_path_for_tests(int port, const char *path)
{
    if (port < 1 || port > 2) {
        return;
    }
    // Ports count from 1, the array from 0.
    port_paths[port - 1] = path != nullptr ? path : factory_paths[port - 1];
}
