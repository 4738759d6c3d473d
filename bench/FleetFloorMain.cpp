// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-fleet-floor: the fleet floor as a program of its own, started the way
// kelvo-upload is: KELVO_PASSWORD=... kelvo-fleet-floor [--json] --wait MS
// PACKAGE ADDRESS... It pays what any program pays that kelvo-upload pays
// too (starting, loading its libraries, running in an address space of its
// own beside the devices) and nothing else. Exit 0 when every device took
// every block, 1 otherwise, 2 on a usage error.
#include "bench/FleetFloor.h"
#include "upload/Protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace KelvoUpload;

int main(int argc, char** argv)
{
    int wait = -1;
    std::string package;
    std::vector<std::string> addresses;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json")
            continue;
        if (arg == "--settle" && i + 1 < argc) {
            ++i;  // the floor sends each block at once
            continue;
        }
        if (arg == "--wait" && i + 1 < argc)
            wait = std::atoi(argv[++i]);
        else if (package.empty())
            package = arg;
        else
            addresses.push_back(arg);
    }
    const char* password = std::getenv("KELVO_PASSWORD");
    if (wait < 0 || package.empty() || addresses.empty() || password == nullptr) {
        std::fputs("Usage: KELVO_PASSWORD=TEXT kelvo-fleet-floor [--json] --wait MS PACKAGE ADDRESS...\n", stderr);
        return 2;
    }
    std::ifstream in(package, std::ios::binary);
    std::vector<unsigned char> image(Protocol::ImageLimit + 1);  // one more shows a longer file
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!in.is_open() || in.bad()) {
        std::fprintf(stderr, "kelvo-fleet-floor: cannot read the package %s\n", package.c_str());
        return 1;
    }
    image.resize(static_cast<std::size_t>(in.gcount()));
    std::string why;
    if (!Floor::FleetUpload(addresses, image, password, std::chrono::milliseconds(wait), why)) {
        std::fprintf(stderr, "kelvo-fleet-floor: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
