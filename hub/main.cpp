/*
 * Hands the process to HubEntry::run, whose result becomes the exit code.
 */
#include "hubentry.h"

int main(int argc, char **argv)
{
    return HubEntry::run(argc, argv);
}
