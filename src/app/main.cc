// Provisional entry point until the window shell lands.
#include <cstdio>
int main() { std::puts("tarnow-belfry"); return 0; }
