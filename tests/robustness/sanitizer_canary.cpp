// Faults planted on purpose, run only in the sanitizer build, where each test is
// expected to fail: they show that the sanitizer run really catches a memory
// fault, a leak and undefined behaviour in our code, suppressions and all.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile int sink;

int overflowHeap() {
    char* p = static_cast<char*>(std::malloc(8));
    std::memset(p, 1, 8);
    const int value = p[8 + sink];
    std::free(p);
    return value;
}

int leak() {
    int* p = new int[16];
    p[0] = sink;
    p = nullptr;
    return 0;
}

int overflowSigned() {
    int big = 0x7FFFFFFF - sink;
    return big + 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fault = argc > 1 ? argv[1] : "";
    if (fault == "heap-overflow") return overflowHeap() == 0 ? 0 : 0;
    if (fault == "leak") return leak();
    if (fault == "signed-overflow") return overflowSigned() == 0 ? 0 : 0;
    std::fprintf(stderr, "usage: sanitizer_canary heap-overflow|leak|signed-overflow\n");
    return 2;
}
