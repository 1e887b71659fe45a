#pragma once
// Another process writing a device: a forked child that holds the device's write claim until it is
// killed (as a kill -9 would end a real writer).

#include "DeviceWriteClaim.h"

#include <QString>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

class ForeignWriteClaim
{
public:
    ForeignWriteClaim() = default;
    ForeignWriteClaim(const ForeignWriteClaim &) = delete;
    ForeignWriteClaim &operator=(const ForeignWriteClaim &) = delete;
    ~ForeignWriteClaim() { kill(); }

    // True once the child holds the claim on devicePath.
    bool start(const QString &devicePath)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return false;
        pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            ::close(ready[0]);
            const DeviceWriteClaim claim(devicePath);
            const char taken = claim.isHeld() ? '1' : '0';
            if (::write(ready[1], &taken, 1) != 1)
                ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char taken = 0;
        const bool read = ::read(ready[0], &taken, 1) == 1;
        ::close(ready[0]);
        return read && taken == '1';
    }

    // SIGKILL, and waits until the child is gone.
    void kill()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
};
