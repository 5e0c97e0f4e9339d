#include <cstdio>
#include <cstring>

#include "buildinfo.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vyrna-cli version %s\n", buildinfo::kVersion);
        return 0;
    }
    return 0;
}
