#include <cstdio>

int main(int argc, char** argv) {
    std::printf("tavrin %s\n", TAVRIN_VERSION);
    return 0;
}
