#include <cstdio>
int main() { std::puts("Quorvel VPN tunnel helper protocol 2"); return 0; }
