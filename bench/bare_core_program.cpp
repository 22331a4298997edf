// The floor of the command-line client's start-up benchmark: a QCoreApplication that prints one
// line and exits, as `merlon-vpn-cli --version` does, with nothing of the product loaded.
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::puts("bench_bare_core_program 1.0.0");
    return 0;
}
