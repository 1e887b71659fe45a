// Prints the machine identifier, so that tests can compare it across the users who run it.

#include "machineid.h"

#include <cstdio>

int main()
{
    std::printf("%s\n", getMachineId().toUtf8().constData());
    return 0;
}
